"""The Windows server's control window and its message boxes under Wine, as a
user sees and uses them."""

import requests

from wine_gui import (ink_box, launch, press, region, save_box, screen, serving, taken_port, wait_until,  # noqa: F401
                      wine_base, xserver)

TITLE = "Ombrix Server"
BACKGROUND = (0xf0, 0xf0, 0xf0)
BUTTONS = [("Site (Admin)", (0x21, 0x96, 0xf3)), ("Logs", (0x60, 0x7d, 0x8b)), ("Quitter", (0xf4, 0x43, 0x36))]
WIDTH, HEIGHT = 380, 250


def green(p):
    r, g, b = p
    return g > 90 and g > r + 50 and g > b + 50


def orange(p):
    r, g, b = p
    return r > 200 and 120 < g < 190 and b < 60


def button_boxes(image):
    """Each button's block, found by its colour, left to right in BUTTONS' order."""
    boxes = [ink_box(image, lambda p, c=colour: p == c) for _, colour in BUTTONS]
    assert all(boxes), f"buttons missing: {boxes}"
    return boxes


def painted(screen, window):
    """The window's picture once it has drawn its buttons."""
    def shot():
        image = screen.grab(window)
        return image if all(ink_box(image, lambda p, c=colour: p == c) for _, colour in BUTTONS) else None
    return wait_until(shot, 10, "the window drawn")


def click_button(screen, window, image, label):
    left, top, right, bottom = button_boxes(image)[[name for name, _ in BUTTONS].index(label)]
    screen.click(window, region(left, top, right, bottom))


def click_ok(screen, box):
    """A click on a message box's one button, centred at its bottom."""
    w, h = box["size"]
    screen.click(box, region(w // 2 - 10, h - 30, w // 2 + 10, h - 10))


def read_lines(path):
    try:
        return [line.strip() for line in path.read_text(errors="replace").splitlines()]
    except FileNotFoundError:
        return []


def test_the_window_its_look_logs_off_and_quitter_stops(launch, screen):
    p = launch()
    w = p.window(TITLE)
    assert w["size"] == (WIDTH, HEIGHT)
    hints = screen.normal_hints(w["xid"])  # not resizable: the smallest size is the largest
    assert (hints.min_width, hints.min_height, hints.max_width, hints.max_height) == (WIDTH, HEIGHT, WIDTH, HEIGHT)
    wait_until(lambda: serving(p.url), 40, "the server")
    assert requests.get(p.url + "/login", timeout=5).status_code == 200

    shot = painted(screen, w)
    screen.save(w, "windows-control-window.png")
    for corner in [(0, 0), (WIDTH - 1, 0), (0, HEIGHT - 1), (WIDTH - 1, HEIGHT - 1)]:
        assert shot.getpixel(corner) == BACKGROUND

    # The buttons: one row, the same height, 5 pixels apart, centred, white text on each.
    boxes = button_boxes(shot)
    assert len({(top, bottom) for _, top, _, bottom in boxes}) == 1, boxes
    assert [b[0] - a[2] for a, b in zip(boxes, boxes[1:])] == [5, 5], boxes
    assert abs(boxes[0][0] + boxes[-1][2] - WIDTH) <= 1, boxes
    for box in boxes:
        assert ink_box(shot, lambda px: px == (255, 255, 255), box), box

    # Top to bottom, centred: the title in #333, the status in green, the address in #666, the buttons.
    title = ink_box(shot, lambda px: px == (0x33, 0x33, 0x33))
    status = ink_box(shot, green)
    address = ink_box(shot, lambda px: px == (0x66, 0x66, 0x66))
    assert title and status and address, (title, status, address)
    assert 20 <= title[1] < title[3] < status[1] < status[3] < address[1] < address[3] < boxes[0][1] - 20
    for ink in (title, status, address):
        assert abs(ink[0] + ink[2] - WIDTH) <= 4, ink

    # Logs with logging off: the information box; Enter closes it, the server goes on.
    click_button(screen, w, shot, "Logs")
    box = p.window("Info")
    save_box(screen, box, "windows-info-logs-off.png")
    press(screen, box, "Return")
    p.no_window("Info")
    assert p.proc.poll() is None and serving(p.url)

    # Quitter: "Arrêt..." in orange at once, then the server stops and the process ends with 0.
    click_button(screen, w, shot, "Quitter")
    wait_until(lambda: ink_box(screen.grab(w), orange, (0, status[1] - 4, WIDTH, status[3] + 4)), 2, "the orange status")
    assert p.wait_exit() == 0
    assert not serving(p.url)


def test_logs_on_the_admin_page_the_log_and_the_close_button(launch, screen):
    p = launch(logs=True, recorders=True)
    w = p.window(TITLE)
    wait_until(lambda: serving(p.url), 40, "the server")
    shot = painted(screen, w)
    opened_url = p.prefix / "drive_c" / "opened-url.txt"
    opened_log = p.prefix / "drive_c" / "opened-log.txt"

    click_button(screen, w, shot, "Site (Admin)")
    wait_until(lambda: f"http://localhost:{p.port}/admin" in read_lines(opened_url), 15, "the admin page opened")

    log = p.root / "logs" / "debug_ombrix.log"
    assert log.exists()
    click_button(screen, w, shot, "Logs")
    wait_until(lambda: any(line.strip('"').lower() == r"c:\programdata\ombrix\logs\debug_ombrix.log"
                           for line in read_lines(opened_log)), 15, "the log opened")

    log.unlink()
    click_button(screen, w, shot, "Logs")
    box = p.window("Info")
    save_box(screen, box, "windows-info-log-missing.png")
    press(screen, box, "Return")
    p.no_window("Info")

    screen.close(w)  # the window manager's close: as "Quitter"
    assert p.wait_exit() == 0
    assert not serving(p.url)


def test_a_taken_port_shows_erreur_serveur_and_the_window_stays(launch, screen):
    with taken_port() as port:
        p = launch(port=port)
        box = p.window("Erreur Serveur")
        save_box(screen, box, "windows-erreur-serveur.png")
        w = p.window(TITLE)
        assert ink_box(painted(screen, w), green), "the status says the server runs, as it does before any failure"
        click_ok(screen, box)  # the box belongs to the server's thread, the keyboard to the window
        p.no_window("Erreur Serveur")
        assert p.proc.poll() is None
        screen.close(w)
        assert p.wait_exit() == 0


def test_a_settings_error_shows_erreur_fatale_and_ends_with_1(launch, screen):
    p = launch(env={"MAX_UPLOAD_BYTES": "abc"})
    box = p.window("Erreur Fatale")
    save_box(screen, box, "windows-erreur-fatale.png")
    assert all(w["title"] != TITLE for w in p.windows())
    press(screen, box, "Return")
    assert p.wait_exit() == 1
