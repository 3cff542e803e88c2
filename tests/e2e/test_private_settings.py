"""The organiser's word filter and moderation settings never reach visitors:
not in the display's snapshot, nor in the playlist every browser receives,
nor in the guest page's settings; the organiser still reads them."""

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
}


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
