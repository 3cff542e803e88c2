"""The organiser's live controls against the real server and its SQLite file,
with two hub clients over WebSocket: one logged in as organiser, one
visitor. Each event is sent with an acknowledgement, which the server sends
once the handler has finished; the client reads its one WebSocket in order up
to that acknowledgement, so it sees exactly what the handler sent and in
which order, the forced display tick included. (python-socketio hands each
message to a thread of its own, which loses that order.)"""

import io
import json
import sqlite3
import threading
import time
import zipfile

import pytest
import requests

from hubtools import SECRET, admin_cookie, ws_connect

NOTIFICATIONS = ("playlist_changed", "settings_changed", "slide_control", "banned_words_changed",
                 "settings_updated", "blindtest_display_scores_changed", "blindtest_state_changed")


class OrderedClient:
    """A Socket.IO client over a raw WebSocket that keeps the server's order."""

    def __init__(self, server, cookie=None):
        self.ws, _ = ws_connect(server.port, headers=[f"Cookie: {cookie}"] if cookie else [])
        self.ack = 0

    def send(self, event, payload=None):
        """Every event received from the last call up to this one's
        acknowledgement, in order: (name, argument)."""
        self.ack += 1
        self.ws.send(f"42{self.ack}" + json.dumps([event] if payload is None else [event, payload]))
        got = []
        deadline = time.monotonic() + 15
        while True:
            assert time.monotonic() < deadline, f"no acknowledgement of {event}; got {[n for n, _ in got]}"
            message = self.ws.recv()
            if message == "2":
                self.ws.send("3")
            elif message.startswith(f"43{self.ack}["):
                return got
            elif message.startswith("42"):
                data = json.loads(message[2:])
                got.append((data[0], data[1] if len(data) > 1 else None))

    def received(self):
        """What came since the last call (a request that changes nothing
        brings it in)."""
        return self.send("admin_get_clients")

    def close(self):
        self.ws.close()


@pytest.fixture
def hub(make_server):
    return make_server(env={"SECRET_KEY": SECRET})


@pytest.fixture
def organiser(hub):
    c = OrderedClient(hub, cookie=admin_cookie())
    yield c
    c.close()


@pytest.fixture
def visitor(hub):
    c = OrderedClient(hub)
    yield c
    c.close()


def send(client, event, payload):
    return client.send(event, payload)


def names(events):
    """The names of what a handler sent: the display clock's events before the
    first notification left out (the regular ticker's), then consecutive ticks
    folded; display_playlist (it follows only a changed fingerprint) and the
    client lists (connections come and go on their own) dropped."""
    out = []
    for n, _ in events:
        if n in ("display_playlist", "admin_clients_list") or (n == "display_tick" and (not out or out[-1] == n)):
            continue
        out.append(n)
    return out


def last_tick(events):
    return [a for n, a in events if n == "display_tick"][-1]


def add_post(server, status, post_id=None, filetype="image", filename="f.jpg", pseudo="p", message="m", order=0):
    with server.db() as con:
        cur = con.execute(
            "INSERT INTO posts (id, pseudo, message, filename, filetype, status, display_order, duration, timestamp, ip)"
            " VALUES (?, ?, ?, ?, ?, ?, ?, 0.0, 1.0, '10.0.0.9')",
            (post_id, pseudo, message, filename, filetype, status, order))
        return cur.lastrowid


def posts(server):
    with server.db() as con:
        return {r[0]: {"status": r[1], "order": r[2], "pseudo": r[3], "message": r[4]}
                for r in con.execute("SELECT id, status, display_order, pseudo, message FROM posts")}


def settings(server):
    with server.db() as con:
        return dict(con.execute("SELECT key, value FROM settings"))


def set_setting(server, key, value):
    with server.db() as con:
        con.execute("INSERT INTO settings (key, value) VALUES (?, ?)"
                    " ON CONFLICT(key) DO UPDATE SET value = excluded.value", (key, value))


def uploads(server):
    return server.root / "content" / "uploads"


# ---------------------------------------------------------------- privilege

VISITOR_ATTEMPTS = [
    ("admin_action", {"action": "delete", "id": 1}),
    ("admin_action", {"action": "set_active", "id": 1}),
    ("admin_edit", {"id": 1, "pseudo": "x", "message": "y"}),
    ("admin_broadcast", {"message": "hello"}),
    ("admin_clear", {"type": "active"}),
    ("admin_clear", {"type": "rejected"}),
    ("admin_approve_all", {"ids": [1, 2]}),
    ("admin_settings", {"slideshow_enabled": False, "custom": "v"}),
    ("admin_video_control", {"action": "pause"}),
    ("admin_reorder", {"order": [2, 1]}),
    ("admin_manual_control", {"action": "next"}),
    ("admin_add_banned_word", {"word": "zut"}),
    ("admin_remove_banned_word", {"word": "flute"}),
    ("admin_update_setting", {"key": "blindtest_enabled", "value": True}),
]


def test_a_visitors_organiser_events_change_nothing_and_tell_no_one(hub, organiser, visitor):
    add_post(hub, "approved", filename="a.jpg")
    add_post(hub, "rejected", filename="b.jpg")
    set_setting(hub, "banned_words", '["flute"]')
    (uploads(hub) / "a.jpg").write_bytes(b"x")
    before = (posts(hub), settings(hub))
    organiser.received()
    for event, payload in VISITOR_ATTEMPTS:
        got = send(visitor, event, payload)
        assert [n for n, _ in got if n in NOTIFICATIONS] == [], event
    assert (posts(hub), settings(hub)) == before
    assert (uploads(hub) / "a.jpg").exists()
    assert [n for n, _ in organiser.received() if n in NOTIFICATIONS] == []


def test_payloads_that_are_not_objects_change_nothing(hub, organiser):
    pid = add_post(hub, "pending")
    before = (posts(hub), settings(hub))
    for event, _ in VISITOR_ATTEMPTS:
        for payload in ([pid], "delete", 7):
            assert [n for n, _ in send(organiser, event, payload) if n in NOTIFICATIONS] == [], (event, payload)
    assert names(send(organiser, "admin_reorder", {"order": "7,3"})) == []
    assert (posts(hub), settings(hub)) == before


# ---------------------------------------------------------------- admin_action

def test_set_active_over_another_forced_post_notifies_twice_before_the_tick(hub, organiser):
    old = add_post(hub, "active", filename="old.jpg")
    target = add_post(hub, "approved", filename="new.jpg")
    got = send(organiser, "admin_action", {"action": "set_active", "id": target})

    assert names(got) == ["playlist_changed", "settings_changed", "display_tick"]
    tick = last_tick(got)
    assert tick["mode"] == "force" and tick["current_item_id"] == target
    assert posts(hub)[old]["status"] == "approved" and posts(hub)[target]["status"] == "active"
    assert settings(hub)["slideshow_enabled"] == "false"


def test_set_active_of_a_missing_post_still_stops_the_slideshow(hub, organiser):
    forced = add_post(hub, "active")
    got = send(organiser, "admin_action", {"action": "set_active", "id": 999})
    assert names(got) == ["playlist_changed", "settings_changed", "display_tick"]
    assert posts(hub)[forced]["status"] == "approved"
    assert settings(hub)["slideshow_enabled"] == "false"
    assert last_tick(got)["mode"] == "screensaver"


@pytest.mark.parametrize("filetype,filename,file_removed", [
    ("text", "none", False),
    ("image", "photo.jpg", True),
    ("video", "clip.mp4", True),
])
def test_delete_removes_the_row_and_a_stored_file(hub, organiser, filetype, filename, file_removed):
    keep = uploads(hub) / "keep.jpg"
    keep.write_bytes(b"k")
    stored = uploads(hub) / filename
    if filename != "none":
        stored.write_bytes(b"media")
    pid = add_post(hub, "approved", filetype=filetype, filename=filename)
    got = send(organiser, "admin_action", {"action": "delete", "id": str(pid)})
    assert names(got) == ["playlist_changed", "display_tick"]
    assert pid not in posts(hub)
    if file_removed:
        assert not stored.exists()
    assert keep.exists()


@pytest.mark.parametrize("action,start,end", [
    ("approve", "pending", "approved"),
    ("reject", "pending", "rejected"),
    ("restore", "rejected", "pending"),
    ("approve", "active", "approved"),
    ("reject", "active", "rejected"),
    ("unknown", "pending", "pending"),
])
def test_review_actions_set_the_status_and_always_notify(hub, organiser, action, start, end):
    pid = add_post(hub, start)
    got = send(organiser, "admin_action", {"action": action, "id": pid})
    assert names(got) == ["playlist_changed", "display_tick"]
    assert posts(hub)[pid]["status"] == end
    if start == "active":
        assert last_tick(got)["mode"] != "force"


def test_an_action_waits_out_a_database_held_by_another_program(hub, organiser):
    pid = add_post(hub, "pending")
    other = sqlite3.connect(hub.root / "ombrix.db", isolation_level=None, check_same_thread=False)
    other.execute("BEGIN IMMEDIATE")  # the write lock, for half a second
    threading.Timer(0.5, lambda: other.execute("COMMIT")).start()
    got = send(organiser, "admin_action", {"action": "approve", "id": pid})
    other.close()
    assert names(got) == ["playlist_changed", "display_tick"]
    assert posts(hub)[pid]["status"] == "approved"


@pytest.mark.parametrize("payload", [{"action": "approve"}, {"id": 1}, {"action": "", "id": 1},
                                     {"action": "approve", "id": ""}, {"action": "approve", "id": "-"},
                                     {"action": "approve", "id": "1.5"}, {"action": "approve", "id": 1.5},
                                     {"action": "approve", "id": None}, {"action": "approve", "id": [1]}])
def test_action_without_an_action_or_an_id_sends_nothing(hub, organiser, payload):
    add_post(hub, "pending", post_id=1)
    assert names(send(organiser, "admin_action", payload)) == []
    assert posts(hub)[1]["status"] == "pending"


def restore_posts(server, playlist):
    """The posts of an archive, brought in by the real restore."""
    data = io.BytesIO()
    with zipfile.ZipFile(data, "w", zipfile.ZIP_DEFLATED) as zf:
        zf.writestr("playlist_manifest.json", json.dumps(playlist))
        zf.writestr("media/neg.jpg", b"restored photo")
    r = requests.post(server.url + "/api/v1/admin/export/restore", headers={"Cookie": admin_cookie()},
                      files={"file": ("backup.zip", data.getvalue(), "application/zip")}, timeout=60)
    assert r.status_code == 200, r.text


def test_every_post_control_acts_on_restored_negative_ids(hub, organiser):
    def post(pid, status, filename="none", filetype="text", order=0):
        return {"id": pid, "pseudo": f"p{pid}", "message": "m", "filename": filename, "filetype": filetype,
                "status": status, "display_order": order, "duration": 0.0, "timestamp": 1.0, "ip": "10.0.0.1"}
    restore_posts(hub, [post(-5, "pending", "neg.jpg", "image"), post(-6, "pending"), post(-7, "approved", order=3),
                        post(-8, "approved", order=4)])
    assert set(posts(hub)) == {-5, -6, -7, -8}
    organiser.received()  # the restore's own notifications

    assert names(send(organiser, "admin_action", {"action": "approve", "id": -6})) == ["playlist_changed", "display_tick"]
    send(organiser, "admin_action", {"action": "reject", "id": "-5"})
    assert (posts(hub)[-6]["status"], posts(hub)[-5]["status"]) == ("approved", "rejected")
    send(organiser, "admin_action", {"action": "restore", "id": -5})
    assert posts(hub)[-5]["status"] == "pending"
    got = send(organiser, "admin_action", {"action": "set_active", "id": -7})
    assert posts(hub)[-7]["status"] == "active" and last_tick(got)["mode"] == "force"
    send(organiser, "admin_edit", {"id": "-7", "pseudo": "Régie", "message": "corrigé"})
    assert (posts(hub)[-7]["pseudo"], posts(hub)[-7]["message"]) == ("Régie", "corrigé")
    send(organiser, "admin_reorder", {"order": ["-8", -6, -7]})
    assert {k: v["order"] for k, v in posts(hub).items() if k != -5} == {-8: 0, -6: 1, -7: 2}

    assert (uploads(hub) / "neg.jpg").exists()
    assert names(send(organiser, "admin_action", {"action": "delete", "id": -5})) == ["playlist_changed", "display_tick"]
    assert -5 not in posts(hub) and not (uploads(hub) / "neg.jpg").exists()


# ---------------------------------------------------------------- admin_edit

def test_edit_trims_both_texts_accepts_an_empty_nickname_and_keeps_the_rest(hub, organiser):
    pid = add_post(hub, "approved", order=4, pseudo="Old", message="old")
    got = send(organiser, "admin_edit", {"id": pid, "pseudo": "  ", "message": "  <b>Nouveau</b> texte \n"})
    assert names(got) == ["playlist_changed", "display_tick"]
    assert posts(hub)[pid] == {"status": "approved", "order": 4, "pseudo": "", "message": "<b>Nouveau</b> texte"}


def test_edit_with_a_blank_message_stops_and_a_missing_post_still_notifies(hub, organiser):
    pid = add_post(hub, "approved", pseudo="A", message="a")
    assert names(send(organiser, "admin_edit", {"id": pid, "pseudo": "B", "message": " \t"})) == []
    assert names(send(organiser, "admin_edit", {"id": pid, "pseudo": "B"})) == []
    assert names(send(organiser, "admin_edit", {"id": 999, "pseudo": "B", "message": "b"})) == \
        ["playlist_changed", "display_tick"]
    assert posts(hub)[pid]["message"] == "a"


# ---------------------------------------------------------------- admin_broadcast

def test_a_blank_broadcast_does_nothing(hub, organiser):
    assert names(send(organiser, "admin_broadcast", {"message": "   \n"})) == []
    assert names(send(organiser, "admin_broadcast", {})) == []
    assert posts(hub) == {} and "slideshow_enabled" not in settings(hub)


def test_broadcast_forces_an_organiser_post_named_admin_by_default(hub, organiser):
    forced = add_post(hub, "active")
    got = send(organiser, "admin_broadcast", {"message": "  Le buffet est ouvert  "})
    assert names(got) == ["playlist_changed", "settings_changed", "display_tick"]
    with hub.db() as con:
        row = con.execute("SELECT pseudo, message, filename, filetype, status, ip, display_order, mac"
                          " FROM posts WHERE id != ?", (forced,)).fetchone()
    assert row == ("ADMIN", "Le buffet est ouvert", "none", "text", "active", "127.0.0.1", 0, "organisateur")
    assert posts(hub)[forced]["status"] == "approved"
    assert settings(hub)["slideshow_enabled"] == "false"
    tick = last_tick(got)
    assert tick["mode"] == "force" and tick["item"]["message"] == "Le buffet est ouvert"


@pytest.mark.parametrize("name", ["", "Régie"])
def test_broadcast_takes_the_stored_name_even_empty(hub, organiser, name):
    set_setting(hub, "admin_broadcast_name", name)
    send(organiser, "admin_broadcast", {"message": "Salut"})
    assert [p["pseudo"] for p in posts(hub).values()] == [name]


def organiser_rows(server):
    with server.db() as con:
        return con.execute("SELECT message, status, mac FROM posts WHERE ip = '127.0.0.1' ORDER BY id").fetchall()


# Each way of taking a message down: a message shown until then leaves the
# playlist, one kept ("Garder dans le diaporama") stays as an approved slide.
TAKE_DOWN = {
    "resume": lambda c, pid, other: send(c, "admin_settings", {"slideshow_enabled": True}),
    "another forced": lambda c, pid, other: send(c, "admin_action", {"action": "set_active", "id": other}),
    "another message": lambda c, pid, other: send(c, "admin_broadcast", {"message": "Suivant", "keep": True}),
    "approved": lambda c, pid, other: send(c, "admin_action", {"action": "approve", "id": pid}),
    "rejected": lambda c, pid, other: send(c, "admin_action", {"action": "reject", "id": pid}),
}


@pytest.mark.parametrize("way", TAKE_DOWN)
@pytest.mark.parametrize("keep, after", [(False, []), (True, [("Buffet", "approved", "organisateur:garde")])])
def test_a_message_taken_down_leaves_the_playlist_unless_kept(hub, organiser, way, keep, after):
    other = add_post(hub, "approved")
    send(organiser, "admin_broadcast", {"message": "Buffet", "keep": keep})
    (pid,) = [i for i in posts(hub) if i != other]
    got = TAKE_DOWN[way](organiser, pid, other)
    rows = [r for r in organiser_rows(hub) if r[0] == "Buffet"]
    if way == "rejected" and keep:
        after = [("Buffet", "rejected", "organisateur:garde")]
    assert rows == after
    assert "playlist_changed" in names(got)
    shown = last_tick(got)["item"]
    assert shown is None or shown["message"] != "Buffet"


def test_a_timed_message_ends_by_itself_and_the_slideshow_resumes(hub, organiser):
    guest = add_post(hub, "approved")
    got = send(organiser, "admin_broadcast", {"message": "Gâteau", "minutes": 0.02})
    assert last_tick(got)["mode"] == "force"
    deadline = time.monotonic() + 10
    while any(r[0] == "Gâteau" for r in organiser_rows(hub)):
        assert time.monotonic() < deadline, "the timed message is still there"
        time.sleep(0.2)
    assert settings(hub)["slideshow_enabled"] == "true"
    seen = organiser.received()
    assert {"playlist_changed", "settings_changed"} <= set(names(seen))
    assert last_tick(seen)["mode"] == "slideshow" and last_tick(seen)["item"]["id"] == guest


def test_a_timed_message_taken_down_early_leaves_the_next_one_alone(hub, organiser):
    send(organiser, "admin_broadcast", {"message": "Premier", "minutes": 0.02})
    send(organiser, "admin_settings", {"slideshow_enabled": True})
    send(organiser, "admin_broadcast", {"message": "Second"})  # may take the first one's id again
    time.sleep(2.5)
    assert organiser_rows(hub) == [("Second", "active", "organisateur")]
    assert settings(hub)["slideshow_enabled"] == "false"


@pytest.mark.parametrize("extra", [{"keep": "yes"}, {"banner": 1}, {"minutes": 0}, {"minutes": -3},
                                   {"minutes": "5"}, {"minutes": 24 * 60 + 1}, {"minutes": True}])
def test_a_malformed_message_form_changes_nothing(hub, organiser, extra):
    assert names(send(organiser, "admin_broadcast", {"message": "Salut", **extra})) == []
    assert posts(hub) == {} and settings(hub) == {}


def test_a_banner_runs_over_the_slideshow_without_a_post(hub, organiser):
    forced = add_post(hub, "active")
    set_setting(hub, "admin_broadcast_name", "Régie")
    before = time.time()
    got = send(organiser, "admin_broadcast", {"message": " Photo de groupe ! ", "banner": True, "minutes": 2})
    assert names(got) == ["settings_changed", "display_tick"]
    banner = json.loads(settings(hub)["display_banner"])
    assert banner["message"] == "Photo de groupe !" and banner["pseudo"] == "Régie"
    assert before + 119 < banner["until"] < time.time() + 121
    assert list(posts(hub)) == [forced] and posts(hub)[forced]["status"] == "active"
    (playlist,) = [a for n, a in got if n == "display_playlist"]
    assert json.loads(playlist["settings"]["display_banner"]) == banner

    send(organiser, "admin_broadcast", {"message": "Sans durée", "banner": True})
    assert 299 < json.loads(settings(hub)["display_banner"])["until"] - time.time() < 301


def test_the_gallery_never_lists_organiser_messages(hub, organiser):
    with hub.db() as con:  # a guest on the venue's own machine has the organiser's address
        local = con.execute("INSERT INTO posts (pseudo, message, filename, filetype, status, display_order,"
                            " duration, timestamp, ip) VALUES ('Léa', 'coucou', 'none', 'text', 'approved', 0, 0,"
                            " 1.0, '127.0.0.1')").lastrowid
    send(organiser, "admin_broadcast", {"message": "Gardé", "keep": True})
    send(organiser, "admin_settings", {"slideshow_enabled": True})
    send(organiser, "admin_broadcast", {"message": "À l'écran"})
    assert len(organiser_rows(hub)) == 3
    listed = requests.get(f"http://127.0.0.1:{hub.port}/api/v1/gallery", timeout=10).json()["posts"]
    assert [p["id"] for p in listed] == [local]


# ---------------------------------------------------------------- admin_clear

def test_clear_active_deletes_the_playlist_and_keeps_pending_and_rejected(hub, organiser):
    for name in ("a.jpg", "f.jpg", "p.jpg", "r.jpg"):
        (uploads(hub) / name).write_bytes(b"x")
    approved = add_post(hub, "approved", filename="a.jpg")
    forced = add_post(hub, "active", filename="f.jpg")
    text = add_post(hub, "approved", filetype="text", filename="none")
    pending = add_post(hub, "pending", filename="p.jpg")
    rejected = add_post(hub, "rejected", filename="r.jpg")
    got = send(organiser, "admin_clear", {"type": "active"})
    assert names(got) == ["playlist_changed", "display_tick"]
    assert set(posts(hub)) == {pending, rejected}
    assert sorted(p.name for p in uploads(hub).iterdir() if not p.name.startswith(".")) == ["p.jpg", "r.jpg"]
    assert approved and forced and text
    assert last_tick(got)["mode"] == "screensaver"


def test_clear_rejected_and_unknown_types(hub, organiser):
    (uploads(hub) / "r.jpg").write_bytes(b"x")
    keep = add_post(hub, "approved")
    add_post(hub, "rejected", filename="r.jpg")
    add_post(hub, "rejected", filetype="text", filename="none")
    assert names(send(organiser, "admin_clear", {"type": "pending"})) == []
    assert names(send(organiser, "admin_clear", {})) == []
    assert names(send(organiser, "admin_clear", {"type": "rejected"})) == ["playlist_changed", "display_tick"]
    assert set(posts(hub)) == {keep}
    assert not (uploads(hub) / "r.jpg").exists()


# ---------------------------------------------------------------- admin_approve_all

def test_approve_all_approves_the_listed_posts_that_still_wait(hub, organiser):
    shown = [add_post(hub, "pending"), add_post(hub, "pending", post_id=-3), add_post(hub, "pending")]
    later = add_post(hub, "pending")      # came after the console showed its list
    taken = add_post(hub, "rejected")     # refused meanwhile from another console
    got = send(organiser, "admin_approve_all", {"ids": shown + [taken, 999, "x", None]})
    assert names(got) == ["playlist_changed", "display_tick"]
    status = {i: p["status"] for i, p in posts(hub).items()}
    assert status == {shown[0]: "approved", -3: "approved", shown[2]: "approved", later: "pending", taken: "rejected"}
    # nothing to approve, or no list: nothing changes and nobody is told
    for payload in ({"ids": [taken, 999]}, {"ids": []}, {"ids": "all"}, {}):
        assert names(send(organiser, "admin_approve_all", payload)) == [], payload
    assert posts(hub)[later]["status"] == "pending"


# ---------------------------------------------------------------- admin_settings

def test_settings_are_stored_as_texts(hub, organiser):
    got = send(organiser, "admin_settings", {
        "slideshow_interval": 15, "slideshow_shuffle": True, "display_qr_enabled": False,
        "ratio": 2.5, "whole": 3.0, "join_label": "  Rejoignez-nous ", "nothing": None,
        "list": [1, "a"], "any key at all": "ok"})
    assert names(got) == ["settings_changed", "display_tick"]
    assert settings(hub) == {
        "slideshow_interval": "15", "slideshow_shuffle": "true", "display_qr_enabled": "false",
        "ratio": "2.5", "whole": "3.0", "join_label": "  Rejoignez-nous ", "nothing": "",
        "list": '[1,"a"]', "any key at all": "ok"}


@pytest.mark.parametrize("value", [True, False])
def test_writing_slideshow_enabled_releases_a_forced_post(hub, organiser, value):
    forced = add_post(hub, "active")
    got = send(organiser, "admin_settings", {"slideshow_enabled": value})
    assert names(got) == ["playlist_changed", "settings_changed", "display_tick"]
    assert posts(hub)[forced]["status"] == "approved"
    assert settings(hub)["slideshow_enabled"] == ("true" if value else "false")
    assert last_tick(got)["mode"] == ("slideshow" if value else "screensaver")
    # nothing forced any more: only settings_changed
    assert names(send(organiser, "admin_settings", {"slideshow_enabled": True})) == ["settings_changed", "display_tick"]


# ---------------------------------------------------------------- video and manual control

@pytest.mark.parametrize("payload,stored", [({"action": "pause"}, "true"), ({"action": "play"}, "false"),
                                            ({}, "false"), ({"action": "PAUSE"}, "false")])
def test_video_control_stores_the_pause_and_sends_slide_control(hub, organiser, payload, stored):
    got = send(organiser, "admin_video_control", payload)
    assert [n for n in names(got) if n != "display_tick"] == ["slide_control"]
    assert settings(hub)["video_paused"] == stored


def test_manual_control_steps_at_once_and_any_action_ticks(hub, organiser):
    first = add_post(hub, "approved", order=0)
    second = add_post(hub, "approved", order=1)
    send(organiser, "admin_manual_control", {"action": "noop"})
    assert last_tick(send(organiser, "admin_manual_control", {})).get("current_item_id") == first
    assert last_tick(send(organiser, "admin_manual_control", {"action": "next"}))["current_item_id"] == second
    assert last_tick(send(organiser, "admin_manual_control", {"action": "next"}))["current_item_id"] == first
    assert last_tick(send(organiser, "admin_manual_control", {"action": "prev"}))["current_item_id"] == second


# ---------------------------------------------------------------- admin_reorder

def test_reorder_numbers_listed_posts_skips_unknown_ids_and_keeps_the_rest(hub, organiser):
    add_post(hub, "approved", post_id=7, order=5)
    add_post(hub, "approved", post_id=3, order=5)
    add_post(hub, "pending", post_id=4, order=9)
    got = send(organiser, "admin_reorder", {"order": [7, 99, 3]})
    assert names(got) == ["playlist_changed", "display_tick"]
    assert {k: v["order"] for k, v in posts(hub).items()} == {7: 0, 3: 2, 4: 9}
    assert names(send(organiser, "admin_reorder", {})) == ["playlist_changed", "display_tick"]
    assert {k: v["order"] for k, v in posts(hub).items()} == {7: 0, 3: 2, 4: 9}


# ---------------------------------------------------------------- banned words

def test_banned_words_are_trimmed_lower_cased_and_unique(hub, organiser):
    assert names(send(organiser, "admin_add_banned_word", {"word": "  GrosMot "})) == ["banned_words_changed"]
    assert names(send(organiser, "admin_add_banned_word", {"word": "grosmot"})) == ["banned_words_changed"]
    send(organiser, "admin_add_banned_word", {"word": "ÉCOLE"})
    assert json.loads(settings(hub)["banned_words"]) == ["grosmot", "école"]
    assert names(send(organiser, "admin_add_banned_word", {"word": "   "})) == []

    assert names(send(organiser, "admin_remove_banned_word", {"word": " GROSMOT"})) == ["banned_words_changed"]
    assert names(send(organiser, "admin_remove_banned_word", {"word": "absent"})) == ["banned_words_changed"]
    assert json.loads(settings(hub)["banned_words"]) == ["école"]


def test_a_stored_word_list_that_is_not_a_list_is_left_alone(hub, organiser):
    set_setting(hub, "banned_words", '{"a": 1}')
    assert names(send(organiser, "admin_add_banned_word", {"word": "b"})) == []
    assert names(send(organiser, "admin_remove_banned_word", {"word": "a"})) == []
    assert settings(hub)["banned_words"] == '{"a": 1}'


def test_banned_words_reach_the_guest_upload_check(hub, organiser):
    send(organiser, "admin_add_banned_word", {"word": " Zut "})
    answer = hub.post("/api/v1/upload", data={"pseudo": "x", "message": "Oh ZUT alors"}).json()
    assert answer["status"] == "error"
    assert posts(hub) == {}


# ---------------------------------------------------------------- admin_update_setting

@pytest.mark.parametrize("value,stored", [("YES", "true"), (" On ", "true"), ("1", "true"), (1, "true"),
                                          (True, "true"), ("peut-être", "false"), (False, "false"),
                                          ("off", "false"), (None, "false")])
def test_update_setting_converts_the_registration_switch(hub, organiser, value, stored):
    got = send(organiser, "admin_update_setting", {"key": "blindtest_enabled", "value": value})
    assert [n for n in names(got) if n != "display_tick"] == ["settings_updated", "blindtest_state_changed"]
    assert dict(got)["settings_updated"] == {"blindtest_enabled": stored}
    assert dict(got)["blindtest_state_changed"]["enabled"] == (stored == "true")
    assert settings(hub)["blindtest_enabled"] == stored


def test_update_setting_of_the_scores_switch_tells_every_page(hub, organiser, visitor):
    visitor.received()
    got = send(organiser, "admin_update_setting", {"key": "blindtest_display_scores", "value": "TRUE"})
    assert [n for n in names(got) if n != "display_tick"] == ["settings_updated", "blindtest_display_scores_changed",
                                                               "blindtest_state_changed"]
    assert dict(got)["blindtest_display_scores_changed"] == {"display_scores": True}
    assert dict(got)["blindtest_state_changed"]["display_scores"] is True
    seen = [n for n, _ in visitor.received()]
    assert "blindtest_display_scores_changed" in seen and "blindtest_state_changed" in seen
    assert "settings_updated" not in seen
    assert settings(hub)["blindtest_display_scores"] == "true"


def test_update_setting_opens_registration_even_during_a_game(hub, organiser):
    cookies = {"session": admin_cookie().split("=", 1)[1]}
    assert hub.post("/api/v1/admin/blindtest/game/start", cookies=cookies).status_code == 200
    assert settings(hub)["blindtest_enabled"] == "false"  # starting a game closes it
    got = send(organiser, "admin_update_setting", {"key": "blindtest_enabled", "value": "on"})
    state = dict(got)["blindtest_state_changed"]
    assert state["game_active"] is True and state["enabled"] is True
    assert settings(hub)["blindtest_enabled"] == "true"


@pytest.mark.parametrize("payload", [{"key": "slideshow_enabled", "value": "false"}, {"value": True}, None,
                                     {"key": "BLINDTEST_ENABLED", "value": True}])
def test_update_setting_accepts_only_the_two_blind_test_keys(hub, organiser, payload):
    assert names(send(organiser, "admin_update_setting", payload)) == []
    assert settings(hub) == {}
