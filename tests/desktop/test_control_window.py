"""The server's control window and its message boxes, as a user sees and
uses them under a display."""

import time

import requests

from conftest import SERVER_BIN, recorder_app, serving, size_of, taken_port, wait_until, widget

TITLE = "Ombrix Server"


def test_the_window_shows_the_address_and_its_buttons_and_quitter_stops(launch, screen):
    p = launch(SERVER_BIN, port=None)
    w = p.window(TITLE)
    assert (w["size"], w["resizable"]) == ("380x250", "0")
    assert widget(w, type="GtkWindow")["bg"] == "#f0f0f0"

    title = widget(w, name="ombrix-title")
    status = widget(w, name="ombrix-status")
    address = widget(w, name="ombrix-address")
    assert (title["text"], title["font"], title["fg"], title["bg"], title["margin"]) == \
        ("Ombrix", "Helvetica Bold 16", "#333333", "#f0f0f0", "20,5")
    assert (status["text"], status["fg"], status["bg"], status["margin"]) == \
        ("✅ Serveur actif (Logs OFF)", "#008000", "#f0f0f0", "5,5")
    assert (address["text"], address["font"], address["fg"], address["bg"], address["margin"]) == \
        (f"Accessible via :\nhttp://localhost:{p.port}", "Arial 10", "#666666", "#f0f0f0", "5,5")
    # top to bottom, each centred in the window
    for label in (title, status, address):
        x = int(label["at"].split(",")[0])
        assert abs(2 * x + size_of(label)[0] - 380) <= 1, label

    row = next(x for x in w["widgets"] if x["type"] == "GtkBox" and x.get("spacing") == "5")
    assert row["margin"] == "20,20"
    buttons = [x for x in w["widgets"] if x["type"] == "GtkButton"]
    assert [(b["label"], b["bg"], b["fg"]) for b in buttons] == [
        ("Site (Admin)", "#2196f3", "#ffffff"), ("Logs", "#607d8b", "#ffffff"), ("Quitter", "#f44336", "#ffffff")]
    assert all(b["padding"].split(",")[1::2] == ["10", "10"] for b in buttons)
    lefts = [int(b["at"].split(",")[0]) for b in buttons]
    assert lefts == sorted(lefts) and lefts[1] - lefts[0] == size_of(buttons[0])[0] + 5

    wait_until(lambda: serving(p.url), 15, "the server")
    screen.save(w, "control_window.png")

    # Logs with logging off
    screen.click(w, widget(w, type="GtkButton", label="Logs"))
    box = p.window("Info")
    assert any(x.get("text") == "Logs désactivés dans le .ini" for x in box["widgets"])
    screen.click(box, widget(box, type="GtkButton", label="_OK"))
    p.no_window("Info")

    # Quitter: "Arrêt..." in orange at once, then the server stops and the process ends with 0.
    screen.click(w, widget(w, type="GtkButton", label="Quitter"))
    orange = wait_until(lambda: any(r > 200 and 120 < g < 190 and b < 60 for r, g, b in screen.grab(w).getdata()),
                        2, "the orange status")
    assert orange
    assert p.wait_exit(10) == 0
    assert not serving(p.url)


def test_logs_on_opens_the_log_and_the_admin_page_and_close_stops(launch, screen):
    p = launch(SERVER_BIN, logs=True)
    record = recorder_app(p.home, "recorder", ["x-scheme-handler/http", "text/plain", "text/x-log"])
    w = p.window(TITLE)
    assert widget(w, name="ombrix-status")["text"] == "✅ Serveur actif"
    wait_until(lambda: serving(p.url), 15, "the server")

    screen.click(w, widget(w, type="GtkButton", label="Site (Admin)"))
    wait_until(lambda: record.exists() and f"http://localhost:{p.port}/admin" in record.read_text(), 10, "the browser")

    log = p.root / "logs" / "debug_ombrix.log"
    screen.click(w, widget(w, type="GtkButton", label="Logs"))
    wait_until(lambda: str(log) in record.read_text() or log.as_uri() in record.read_text(), 10, "the log opened")

    log.unlink()
    screen.click(w, widget(w, type="GtkButton", label="Logs"))
    box = p.window("Info")
    assert any(x.get("text") == "Fichier log vide ou absent" for x in box["widgets"])
    screen.click(box, widget(box, type="GtkButton", label="_OK"))
    p.no_window("Info")

    screen.close(w)  # the window's close button: as "Quitter"
    assert p.wait_exit(10) == 0
    assert not serving(p.url)


def test_a_taken_port_shows_erreur_serveur_and_the_window_stays(launch, screen):
    with taken_port() as port:
        p = launch(SERVER_BIN, port=port)
        box = p.window("Erreur Serveur")
        text = next(x["text"] for x in box["widgets"] if x["type"] == "GtkLabel" and x["text"].startswith("Le serveur"))
        assert text.startswith(f"Le serveur n'a pas pu démarrer sur le port {port}.\n\n"
                               "Cause probable : Port déjà utilisé (Skype, IIS, etc.) ou manque de droits Admin.\n\n"
                               "Erreur: ")
        screen.save(box, "erreur_serveur.png")
        w = p.window(TITLE)
        assert widget(w, name="ombrix-status")["text"] == "✅ Serveur actif (Logs OFF)"
        screen.click(box, widget(box, type="GtkButton", label="_OK"))
        p.no_window("Erreur Serveur")
        assert p.proc.poll() is None
        screen.close(p.window(TITLE))
        assert p.wait_exit(10) == 0


def test_a_settings_error_shows_erreur_fatale_and_ends_with_1(launch, screen):
    p = launch(SERVER_BIN, env={"MAX_UPLOAD_BYTES": "abc"})
    box = p.window("Erreur Fatale")
    assert any(x["type"] == "GtkLabel" and x["text"].startswith("Erreur imports: ") for x in box["widgets"])
    assert all(w["title"] != TITLE for w in p.windows())
    screen.click(box, widget(box, type="GtkButton", label="_OK"))
    assert p.wait_exit(10) == 1


def test_headless_under_a_display_opens_no_window_and_says_there_is_no_password(launch):
    p = launch(SERVER_BIN, args=["--headless"])
    wait_until(lambda: serving(p.url), 15, "the server")
    time.sleep(0.5)
    assert p.windows() == []
    assert requests.get(p.url + "/login", timeout=5).status_code == 200
    p.proc.terminate()
    out, _ = p.proc.communicate(timeout=10)
    lines = out.decode().splitlines()
    notice = [line for line in lines if "ADMIN_PASSWORD" in line]
    assert len(notice) == 1 and "Aucun mot de passe organisateur" in notice[0] and ".env" in notice[0]
