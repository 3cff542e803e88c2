"""The organiser's word filter and moderation settings, and the buzzing
player's session id (a player's credential), never reach visitors: not in the
display's snapshot, nor in the playlist the display room receives, nor in any
page or public endpoint; the organiser still reads them."""

import json
import threading

import socketio
from dbtools import set_setting
from tokens import admin_cookie

KEY = "test-secret-key"
PRIVATE = {
    "banned_words": '["fete"]',
    "moderation_mode": "auto",
    "moderation_text_enabled": "true",
    "moderation_image_enabled": "false",
    "moderation_auto_approve_safe": "true",
    "moderation_text_pending": "0.3",
    "moderation_text_reject": "0.6",
    "moderation_image_pending": "0.2",
    "moderation_image_reject": "0.4",
    "blindtest_current_buzzer": "buzzing-player-session-4f1c9e",
}
BUZZER = PRIVATE["blindtest_current_buzzer"]


def test_visitors_never_receive_the_filter_or_the_moderation_settings(make_server):
    site = make_server(env={"SECRET_KEY": KEY, "SETTINGS_CACHE_TTL_SECONDS": "-1"})
    override = site.root / "content" / "system" / "ui" / "templates"
    override.mkdir(parents=True)
    (override / "client.html").write_text('<pre id="s">{{ s | tojson }}</pre>')
    for key, value in PRIVATE.items():
        set_setting(site, key, value)
    set_setting(site, "client_title", "Soirée")

    snapshot = site.get("/api/v1/display/current").json()["settings"]
    assert snapshot == {"client_title": "Soirée"}

    page = site.get("/").text
    assert json.loads(page.split('<pre id="s">')[1].split("</pre>")[0]) == {"client_title": "Soirée"}

    # the playlist that the clock sends to the big screen, after a change
    playlists = []
    got = threading.Event()
    sio = socketio.Client(reconnection=False)

    @sio.on("display_playlist")
    def _(data):
        playlists.append(data)
        if data["settings"].get("client_title") == "Nouvelle soirée":
            got.set()

    sio.connect(site.url, wait_timeout=5)
    sio.emit("join_room", {"room": "display"})  # the record goes to the display pages
    try:
        set_setting(site, "client_title", "Nouvelle soirée")
        assert got.wait(10)
    finally:
        sio.disconnect()
    assert playlists[-1]["settings"] == {"client_title": "Nouvelle soirée"}

    # the organiser's own endpoint keeps every key
    organiser = site.get("/api/v1/admin/settings", cookies=admin_cookie(KEY)).json()
    assert {k: organiser[k] for k in PRIVATE} == PRIVATE


PUBLIC_ROADS = ["/", "/display", "/login", "/galerie", "/blindtest/inscription", "/blindtest/buzzer",
                "/blindtest/proposer-equipe", "/api/v1/display/current", "/api/display/current",
                "/api/v1/display/info", "/api/v1/gallery", "/api/v1/blindtest/game/state",
                "/api/v1/blindtest/scores", "/api/v1/blindtest/teams"]


def test_no_public_road_carries_the_buzzing_players_credential(make_server):
    """With a player holding the buzz, the player's session id (and the
    signing key) appears in no page, no public endpoint and no playlist that a
    guest joined to the display room receives; the organiser's reads keep it."""
    site = make_server(env={"SECRET_KEY": KEY, "SETTINGS_CACHE_TTL_SECONDS": "-1"})
    con = site.db()
    con.execute("INSERT INTO blindtest_teams (id, name, status) VALUES (1, 'Rouges', 'approved')")
    con.execute("INSERT INTO blindtest_players (name, session_id, points, team_id) VALUES ('Léa', ?, 3, 1)", (BUZZER,))
    con.commit()
    con.close()
    set_setting(site, "blindtest_current_buzzer", BUZZER)

    for road in PUBLIC_ROADS:
        r = site.get(road)
        assert r.status_code == 200, road
        assert BUZZER not in r.text and KEY not in r.text, road

    playlists = []
    got = threading.Event()
    guest = socketio.Client(reconnection=False)

    @guest.on("display_playlist")
    def _(data):
        playlists.append(json.dumps(data, ensure_ascii=False))
        got.set()

    guest.connect(site.url, wait_timeout=5)
    guest.emit("join_room", {"room": "display"})
    try:
        set_setting(site, "client_title", "Soirée quiz")  # a change sends the playlist again
        assert got.wait(10)
    finally:
        guest.disconnect()
    assert playlists and all(BUZZER not in p and KEY not in p for p in playlists)

    organiser = site.get("/api/v1/admin/settings", cookies=admin_cookie(KEY)).json()
    assert organiser["blindtest_current_buzzer"] == BUZZER
