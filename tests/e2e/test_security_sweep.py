"""A sweep of what an outsider can reach: every organiser route of the REST
API and every organiser event of the hub, read from the server's own route
and event tables so that a new one cannot be forgotten, refused to anyone
without a valid organiser cookie; and the three file folders, which never
give out a file outside themselves, whatever the encoding of the path."""

import re
import time
from pathlib import Path

import pytest
import requests

from conftest import ROOT
from hubtools import CLOCK_EVENTS, SECRET, HubClient, admin_cookie, sign_token
from rawhttp import raw_request, status_of
from test_hub_admin_controls import OrderedClient

SOURCES = ROOT / "src"


# ------------------------------------------------------------ REST routes

def admin_routes():
    """(method, path) of every route under /admin/ in the API's route table."""
    found = set()
    for source in (SOURCES / "api").glob("*.cpp"):
        for method, path in re.findall(r'\{"(GET|POST|PUT|PATCH|DELETE)",\s*"(/admin/[^"]*)"', source.read_text()):
            found.add((method, re.sub(r"\{[^}]*\}", "1", path)))
    return sorted(found)


ROUTES = admin_routes()

NOT_ORGANISER = {
    "none": {},
    "empty": {"session": ""},
    "another key": {"session": sign_token({"admin": True}, key="another-key")},
    "expired": {"session": sign_token({"admin": True}, signed_at=time.time() - 7 * 86400 - 1)},
    "from the future": {"session": sign_token({"admin": True}, signed_at=time.time() + 3600)},
    "not admin": {"session": sign_token({"admin": False})},
    "tampered payload": {"session": "f" + sign_token({"admin": True})[1:]},
    "tampered signature": {"session": sign_token({"admin": True})[:-3] + "AAA"},
}


def test_the_route_table_is_read_whole():
    # the routes a reading of the sources must find, in every group
    for route in [("GET", "/admin/posts"), ("POST", "/admin/logos"), ("POST", "/admin/export/reset"),
                  ("POST", "/admin/updates/rollback"), ("POST", "/admin/blindtest/teams/1/1"),
                  ("POST", "/admin/moderation/settings")]:
        assert route in ROUTES
    # every admin path the sources spell is in a route this reading found
    spelled = {re.sub(r"\{[^}]*\}", "1", p) for source in (SOURCES / "api").glob("*.cpp")
               for p in re.findall(r'"(/admin/[^"]*)"', source.read_text())}
    assert spelled == {path for _, path in ROUTES}
    assert len(ROUTES) > 25


def test_every_admin_route_refuses_anyone_but_the_organiser(make_server):
    s = make_server(env={"SECRET_KEY": SECRET})
    con = s.db()
    con.execute("INSERT INTO posts (pseudo, message, filename, filetype, status, display_order, duration,"
                " timestamp, ip) VALUES ('p', 'm', 'none', 'text', 'approved', 0, 0.0, 1.0, 'x')")
    con.execute("INSERT INTO blindtest_teams (name, status) VALUES ('Rouges', 'pending')")
    con.commit()
    before = dump(s)
    http = requests.Session()
    refused = []
    for prefix in ("/api/v1", "/api"):
        for method, path in ROUTES:
            for label, cookies in NOT_ORGANISER.items():
                http.cookies.clear()
                r = http.request(method, s.url + prefix + path, cookies=cookies, timeout=10,
                                 files={"file": ("x.zip", b"PK")} if method == "POST" else None)
                if r.status_code != 401 or r.json() != {"detail": "Droits administrateur requis"}:
                    refused.append((method, prefix + path, label, r.status_code))
    assert refused == []
    assert dump(s) == before
    # and the organiser's cookie does open them (the sweep reached real routes)
    assert http.get(s.url + "/api/v1/admin/posts", cookies={"session": sign_token({"admin": True})}).status_code == 200


def dump(s):
    con = s.db()
    tables = [t for (t,) in con.execute("SELECT name FROM sqlite_master WHERE type = 'table' ORDER BY name")]
    out = {t: con.execute(f"SELECT * FROM {t} ORDER BY rowid").fetchall() for t in tables}
    con.close()
    return out


# ------------------------------------------------------------ hub events

def organiser_events():
    table = (SOURCES / "hub_handlers" / "event_table.cpp").read_text()
    names = set(re.findall(r'\{"(admin_[a-z_]+)",', table))
    blindtest = (SOURCES / "hub_handlers" / "blindtest_events.cpp").read_text()
    names |= set(re.findall(r'\{"([a-z_]+)",\s*&Group::\w+,\s*Who::organiser\}', blindtest))
    return names


# One attempt per organiser event, with a payload that would change
# something (or tell something) if it came from the organiser.
ATTEMPTS = {
    "admin_get_clients": None,
    "admin_get_banned_macs": None,
    "admin_ban_mac": {"mac": "watcher-device"},
    "admin_unban_mac": {"mac": "banned-device"},
    "admin_action": {"action": "delete", "id": 1},
    "admin_edit": {"id": 1, "pseudo": "x", "message": "y"},
    "admin_broadcast": {"message": "intrus"},
    "admin_clear": {"type": "active"},
    "admin_approve_all": {"ids": [1, 2]},
    "admin_settings": {"slideshow_enabled": False},
    "admin_video_control": {"action": "pause"},
    "admin_reorder": {"order": [2, 1]},
    "admin_manual_control": {"action": "next"},
    "admin_add_banned_word": {"word": "zut"},
    "admin_remove_banned_word": {"word": "flute"},
    "admin_update_setting": {"key": "blindtest_enabled", "value": False},
    "blindtest_enable_registration": None,
    "blindtest_disable_registration": None,
    "blindtest_start_game": None,
    "blindtest_stop_game": None,
    "blindtest_resume_game": None,
    "blindtest_validate": {"validated": True, "points": 5},
    "blindtest_reset_scores": None,
    "blindtest_toggle_display_scores": {"enabled": True},
    "blindtest_get_all_teams": None,
    "blindtest_team_action": {"team_id": 1, "action": "approve"},
    "blindtest_create_team": {"name": "Intrus"},
    "blindtest_update_team": {"team_id": 1, "name": "Intrus"},
    "blindtest_delete_team": {"team_id": 1},
    "blindtest_delete_player": {"player_id": 1},
    "blindtest_get_late_buzzes": None,
}


def test_every_organiser_event_of_the_event_table_has_an_attempt():
    assert set(ATTEMPTS) == organiser_events()


@pytest.mark.parametrize("cookie", [None, admin_cookie(key="another-key"),
                                    admin_cookie(signed_at=time.time() - 7 * 86400 - 1)],
                         ids=["visitor", "another key", "expired"])
def test_organiser_events_from_a_visitor_change_nothing_and_tell_no_one(make_server, cookie):
    s = make_server(env={"SECRET_KEY": SECRET})
    con = s.db()
    for i in (1, 2):
        con.execute("INSERT INTO posts (id, pseudo, message, filename, filetype, status, display_order, duration,"
                    " timestamp, ip) VALUES (?, 'p', 'm', 'none', 'text', 'approved', ?, 0.0, 1.0, 'x')", (i, i))
    con.execute("INSERT INTO settings VALUES ('banned_words', '[\"flute\"]')")
    con.execute("INSERT INTO settings VALUES ('blindtest_enabled', 'true')")
    con.execute("INSERT INTO banned_macs VALUES ('banned-device', 1.0)")
    con.execute("INSERT INTO blindtest_teams (id, name, status) VALUES (1, 'Rouges', 'pending')")
    con.execute("INSERT INTO blindtest_players (id, name, session_id, points, team_id) VALUES (1, 'Léa', 's', 3, 1)")
    con.commit()
    con.close()
    before = dump(s)

    organiser = HubClient(s, cookie=admin_cookie()).connect()
    watcher = HubClient(s).connect()
    watcher.emit("register_device", {"device_id": "watcher-device"})
    visitor = OrderedClient(s, cookie=cookie)
    time.sleep(0.5)  # the client lists of these connections reach the organiser first
    seen = organiser.mark(), watcher.mark()
    try:
        for event, payload in ATTEMPTS.items():
            got = [name for name, _ in visitor.send(event, payload) if name not in CLOCK_EVENTS]
            assert got == [], f"{event} answered a visitor with {got}"
        time.sleep(0.3)
        told = [e[0] for e in organiser.events[seen[0]:]], [e[0] for e in watcher.events[seen[1]:]]
        assert told == ([], []), "an event from a visitor reached others"
        assert not watcher.disconnected.is_set()
        assert dump(s) == before
    finally:
        visitor.close()
        watcher.close()
        organiser.close()


# ------------------------------------------------------------ file folders

MARK = b"outside-the-folder-7c1e"

# Spellings of "one folder up" and of a separator.
UP = ["..", "%2e%2e", "%2E%2E", ".%2e", "%2e.", "%252e%252e", "%c0%ae%c0%ae", "%e0%80%ae%e0%80%ae",
      "%uff0e%uff0e", "..%00"]
SEP = ["/", "%2f", "%2F", "%5c", "\\", "%252f", "%c0%af", "%e0%80%af"]


def escapes(prefix, depth, name):
    for up in UP:
        for sep in SEP:
            yield prefix + "/" + (up + sep) * depth + name
    yield prefix + "/" + "../" * depth + name + "%00.png"


ABSOLUTE = ["//etc/passwd", "/%2fetc%2fpasswd", "/%2Fetc/passwd", "/etc/passwd", "/C:%5cWindows%5cwin.ini",
            "/%00/etc/passwd", "/\\etc\\passwd", "/.%2f..%2f..%2f..%2f..%2f..%2f..%2fetc%2fpasswd"]


def test_no_spelling_of_a_path_leaves_its_folder(server):
    content = server.root / "content"
    (server.root / "secret.txt").write_bytes(MARK)
    (content / "secret.txt").write_bytes(MARK)
    (content / "uploads" / "link.txt").symlink_to(server.root / "secret.txt")
    (content / "uploads" / "dir").symlink_to(server.root)
    (content / "system" / "link.txt").symlink_to("../secret.txt")
    (content / "system" / "inside.txt").write_bytes(b"fine")
    (content / "uploads" / "own.txt").symlink_to("plain.txt")
    (content / "uploads" / "plain.txt").write_bytes(b"fine")
    outside_static = (Path(server.binary).parent / "app" / "templates" / "client.html").read_bytes()[:60]

    paths = []
    for prefix in ("/uploads", "/system"):
        paths += list(escapes(prefix, 1, "secret.txt")) + list(escapes(prefix, 2, "secret.txt"))
        paths += [prefix + a for a in ABSOLUTE] + [prefix + "/link.txt", prefix + "/dir/secret.txt"]
    paths += list(escapes("/static", 1, "templates/client.html"))
    paths += ["/static" + a for a in ABSOLUTE] + ["/static/css/" + "..%2f" * 3 + "templates/client.html"]

    leaks = []
    for path in paths:
        answer = raw_request(server.port, f"GET {path} HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n".encode(),
                             timeout=5)
        if status_of(answer) not in (400, 404) or MARK in answer or b"root:x:0" in answer \
                or outside_static in answer:
            leaks.append((path, status_of(answer)))
    assert leaks == []
    # a raw NUL in the request line is a malformed request
    assert status_of(raw_request(server.port, b"GET /system/inside.txt\x00 HTTP/1.1\r\nHost: x\r\n\r\n")) == 400
    # the folders still serve what is theirs, a link within the folder included
    assert server.get("/system/inside.txt").content == b"fine"
    assert server.get("/uploads/own.txt").content == b"fine"
