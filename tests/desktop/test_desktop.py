"""ombrix-desktop under a display: the admin page in its window, the bridge
called by the page's own scripts, the display window, closing, and the update
prompt against signed manifests served on loopback."""

import hashlib
import json
import os
import time

from conftest import DESKTOP_BIN, SCREEN, serving, taken_port, wait_until, widget
from localsite import LocalSite
from test_updater import Key, canonical

MAIN = "Ombrix"
DISPLAY = "Ombrix - Écran Géant"
PASSWORD = "secret-organisateur"


def desktop_log(p):
    path = p.root / "logs" / "ombrix_desktop.log"
    return path.read_text() if path.exists() else ""


def log_in(p):
    p.run_js(MAIN, """
        await new Promise(r => { if (document.readyState === 'complete') r(); else addEventListener('load', r); });
        document.getElementById('password').value = password;
        document.querySelector('form').submit();""".replace("password;", json.dumps(PASSWORD) + ";"))
    wait_until(lambda: widget(p.window(MAIN), type="WebKitWebView")["uri"] == p.url + "/admin", 20, "the admin page")
    # the console's scripts have run when the big-screen controls are there
    return wait_until(lambda: p.run_js(MAIN, "const g = document.getElementById('desktop-display-controls');"
                                              "return g ? [...g.querySelectorAll('button')].map(b => b.textContent.trim()) : null;"),
                      20, "the big-screen controls")


def bridge(p, call):
    return p.run_js(MAIN, f"return await window.ombrixDesktop.{call};")


def test_the_admin_page_the_bridge_and_the_display_window(launch, screen):
    site = LocalSite()
    try:
        p = launch(DESKTOP_BIN, env={"ADMIN_PASSWORD": PASSWORD},
                   update={"manifest_url": site.url("/ombrix/manifest.json"), "public_key_b64": ""})
        w = p.window(MAIN, 40)
        assert w["size"] == "1200x800"
        hints = screen.normal_hints(w["xid"])
        assert (hints.min_width, hints.min_height) == (1000, 700)
        # /admin, which sends to the login page first
        wait_until(lambda: widget(p.window(MAIN), type="WebKitWebView")["uri"] == p.url + "/login", 20, "/login")
        assert serving(p.url)

        assert log_in(p) == ["Ouvrir l'écran géant", "Fermer l'écran géant"]
        time.sleep(1)
        screen.save(p.window(MAIN), "desktop_window.png")

        assert bridge(p, "is_desktop()") is True
        assert bridge(p, "get_screens()") == [{"index": 0, "width": SCREEN[0], "height": SCREEN[1], "name": "screen"}]

        # out of the list of screens: the default screen, full screen
        assert bridge(p, "open_display(7)") == {"ok": True}
        first = p.window(DISPLAY)
        assert first["fullscreen"] == "1" and first["size"] == f"{SCREEN[0]}x{SCREEN[1]}"
        wait_until(lambda: widget(p.window(DISPLAY), type="WebKitWebView")["uri"] == p.url + "/display", 20, "/display")
        # a second call replaces it
        assert bridge(p, "open_display(0)") == {"ok": True}
        wait_until(lambda: [x["xid"] for x in p.windows() if x["title"] == DISPLAY] not in ([], [first["xid"]]), 10,
                   "the new display window")
        assert len([x for x in p.windows() if x["title"] == DISPLAY]) == 1
        assert bridge(p, "open_display('deux')") == {"ok": False, "error": "screen_index doit être un entier"}

        assert bridge(p, "close_display()") == {"ok": True}
        p.no_window(DISPLAY)
        assert bridge(p, "close_display()") == {"ok": True}
        # the log's records reach the file within a second
        log = wait_until(lambda: "Écran géant fermé." in desktop_log(p) and desktop_log(p), 5, "the closing logged")
        assert "[DESKTOP] Écran géant ouvert sur écran 7" in log and "[DESKTOP] Écran géant ouvert sur écran 0" in log
        assert log.count("Écran géant fermé.") == 1

        # the console's own button opens it as well
        p.run_js(MAIN, "document.querySelector('#desktop-display-controls button').click();")
        p.window(DISPLAY)

        # no key: no request for the manifest, only the warning
        wait_until(lambda: "public_key_b64 vide -> updates OFF." in desktop_log(p), 10, "the warning")
        assert site.requests == []

        screen.close(p.window(MAIN))
        assert p.wait_exit(10) == 0
        assert not serving(p.url)
        assert "[DESKTOP] Fenêtre principale fermée -> arrêt serveur" in desktop_log(p)
        assert desktop_log(p).startswith(desktop_log(p).split(" - ")[0])  # local time first
        assert " - OMBRIX_ROOT - INFO - [DESKTOP] Desktop main start" in desktop_log(p)
    finally:
        site.close()


def signed_manifest(key, version, setup_url, sha256, notes):
    manifest = {"version": version, "setup_url": setup_url, "sha256": sha256, "notes": notes}
    return json.dumps(dict(manifest, signature=key.sign(canonical(manifest))))


def test_update_prompt_equal_version_then_a_wrong_digest(launch, screen, tmp_path):
    key_folder = tmp_path / "key"
    key_folder.mkdir()
    key = Key(key_folder)
    site = LocalSite()
    try:
        site.put("/same.json", signed_manifest(key, "10.0.12", site.url("/Ombrix-Setup.exe"), "ab" * 32, "rien"))
        p = launch(DESKTOP_BIN, update={"manifest_url": site.url("/same.json"), "public_key_b64": key.public_b64})
        p.window(MAIN, 40)
        wait_until(lambda: "[DESKTOP] Aucune mise à jour disponible." in desktop_log(p), 20, "no update")
        assert site.requested("/same.json") and not site.requested("/Ombrix-Setup.exe")
        assert [x["title"] for x in p.windows()] == [MAIN]
        screen.close(p.window(MAIN))
        assert p.wait_exit(10) == 0

        installer = b"MZ not the installer the manifest names"
        site.put("/Ombrix-Setup.exe", installer)
        site.put("/newer.json", signed_manifest(key, "99.0.0", site.url("/Ombrix-Setup.exe"),
                                                hashlib.sha256(b"another file").hexdigest(), ""))
        # a pkexec that would record being run
        bin_dir = tmp_path / "bin"
        bin_dir.mkdir()
        ran = tmp_path / "ran.txt"
        (bin_dir / "pkexec").write_text(f"#!/bin/sh\necho \"$@\" > '{ran}'\n")
        (bin_dir / "pkexec").chmod(0o755)
        p = launch(DESKTOP_BIN, update={"manifest_url": site.url("/newer.json"), "public_key_b64": key.public_b64},
                   env={"PATH": f"{bin_dir}:{os.environ['PATH']}"})
        ask = p.window("Mise à jour Ombrix", 40)
        assert any(x.get("text") == "Une mise à jour est disponible : 10.0.12 → 99.0.0\n\nNotes:\n(aucune)\n\n"
                                    "Installer maintenant ?" for x in ask["widgets"])
        screen.save(ask, "update_prompt.png")
        screen.click(ask, widget(ask, type="GtkButton", label="_Yes"))

        error = p.window("Mise à jour - Erreur", 40)
        log_file = p.root / "logs" / "ombrix_desktop.log"
        assert any(x.get("text") == f"Impossible d'installer.\n\nSHA-256 invalide.\n\nLog: {log_file}"
                   for x in error["widgets"])
        assert "ERREUR update: runtime_error: SHA-256 invalide." in desktop_log(p)
        downloaded = wait_until(lambda: list((tmp_path / "tmp1" / "OmbrixUpdates").glob("*")), 5, "the download")
        assert [f.name for f in downloaded] == ["Ombrix-Setup.exe"]
        assert downloaded[0].read_bytes() == installer
        assert "Setup téléchargé: " in desktop_log(p)
        agent = dict(next(h for path, h in site.requests if path == "/Ombrix-Setup.exe"))
        assert agent.get("User-Agent") == "Ombrix-Updater/1.0"
        assert not ran.exists()
        assert serving(p.url)  # the server was not asked to stop
        screen.click(error, widget(error, type="GtkButton", label="_OK"))
        p.no_window("Mise à jour - Erreur")
        screen.close(p.window(MAIN))
        assert p.wait_exit(10) == 0
    finally:
        site.close()


def test_a_taken_port_shows_erreur_serveur_at_once_then_the_window(launch, screen):
    with taken_port() as port:
        p = launch(DESKTOP_BIN, port=port)
        box = p.window("Erreur Serveur", 15)  # not after the 140 attempts
        assert any(x.get("text", "").startswith(f"Le serveur n'a pas pu démarrer sur le port {port}.")
                   for x in box["widgets"])
        screen.click(box, widget(box, type="GtkButton", label="_OK"))
        p.window(MAIN, 15)
        screen.close(p.window(MAIN))
        assert p.wait_exit(10) == 0
