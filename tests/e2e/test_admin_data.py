"""The organiser's data endpoints, logos and brand title against the real
server."""

import pytest
import requests

from archivetools import admin, execute, files_in, organiser, rows, system

ENDPOINTS = [("GET", "/admin/posts"), ("GET", "/admin/settings"), ("GET", "/admin/data"), ("GET", "/admin/banned"),
             ("GET", "/admin/banned-words"), ("POST", "/admin/logos?type=bad"), ("DELETE", "/admin/logos?type=bad"),
             ("POST", "/admin/brand_title"), ("POST", "/admin/export/reset"), ("GET", "/admin/export/backup"),
             ("POST", "/admin/export/restore")]


@pytest.mark.parametrize("prefix", ["/api/v1", "/api"])
def test_every_endpoint_needs_the_organiser(server, prefix):
    for method, path in ENDPOINTS:
        for cookies in ({}, {"session": "forged.token.value"}):
            r = requests.request(method, server.url + prefix + path, cookies=cookies, timeout=10)
            assert (r.status_code, r.json()) == (401, {"detail": "Droits administrateur requis"}), path


def get(server, path):
    r = requests.get(server.url + path, cookies=server.cookies, timeout=10)
    assert r.status_code == 200, r.text
    return r.json()


def test_data_defaults_and_lists(admin):
    data = get(admin, "/api/v1/admin/data")
    assert data == get(admin, "/api/admin/data")
    assert {k: data[k] for k in ("pending", "approved", "rejected", "settings", "current_active_id",
                                 "slideshow_enabled", "display_enabled", "slideshow_exclude_videos",
                                 "admin_broadcast_name", "video_status", "video_playing")} == {
        "pending": [], "approved": [], "rejected": [], "settings": {}, "current_active_id": None,
        "slideshow_enabled": "true", "display_enabled": "true", "slideshow_exclude_videos": "false",
        "admin_broadcast_name": "ADMIN", "video_status": {"current": 0, "duration": 0}, "video_playing": True}
    assert list(data) == ["pending", "approved", "rejected", "settings", "current_active_id", "slideshow_enabled",
                          "display_enabled", "slideshow_exclude_videos", "admin_broadcast_name", "video_status",
                          "video_playing", "clients"]

    post = "INSERT INTO posts (id, pseudo, message, filename, filetype, status, display_order, duration, timestamp, ip)" \
           " VALUES (?, 'p', 'm', 'none', 'text', ?, ?, 0.0, ?, '1.1.1.1')"
    execute(admin, (post, (1, "pending", 1, 10.0)), (post, (2, "active", 0, 11.0)), (post, (3, "approved", 0, 12.0)),
            (post, (4, "rejected", 0, 13.0)), (post, (5, "odd", 0, 14.0)),
            ("INSERT INTO settings VALUES ('video_paused', 'true')", ()),
            ("INSERT INTO settings VALUES ('slideshow_enabled', 'false')", ()))
    data = get(admin, "/api/v1/admin/data")
    assert [p["id"] for p in data["approved"]] == [3, 2]  # display_order, then newest first
    assert [p["id"] for p in data["pending"]] == [1] and [p["id"] for p in data["rejected"]] == [4]
    assert data["video_playing"] is False and data["slideshow_enabled"] == "false"
    assert [p["id"] for p in get(admin, "/api/v1/admin/posts")["posts"]] == [5, 4, 3, 2, 1]


def test_data_lists_the_open_connections(admin, clients):
    c = clients(admin)
    data = get(admin, "/api/v1/admin/data")
    # each connection by its Engine.IO session id (the transport's), not its Socket.IO one
    assert {"id": c.sio.eio.sid, "ip": "Client", "name": "Connecté"} in data["clients"]
    assert c.sid not in [entry["id"] for entry in data["clients"]]
    assert all(entry["ip"] == "Client" and entry["name"] == "Connecté" for entry in data["clients"])


def test_posts_carry_their_newest_verdict_per_input_type(admin):
    post = "INSERT INTO posts (id, pseudo, message, filename, filetype, status, display_order, duration, timestamp, ip)" \
           " VALUES (?, 'p', 'm', 'x.jpg', 'image', 'pending', 0, 0.0, 1.0, '1.1.1.1')"
    log = "INSERT INTO moderation_logs (post_id, created_at, input_type, score, decision, mode, reasons)" \
          " VALUES (?, ?, ?, ?, ?, 'auto', ?)"
    execute(admin, (post, (1,)), (post, (2,)),
            (log, (1, 10.0, "text", 0.1, "approved", "")), (log, (1, 20.0, "text", 0.8, "rejected", "insult")),
            (log, (1, 15.0, "image", 0.25, "pending", "skin:0.25")), (log, (1, 16.0, "audio", 0.9, "rejected", "")))
    posts = {p["id"]: p for p in get(admin, "/api/v1/admin/posts")["posts"]}
    assert posts[1]["moderation"] == {
        "text": {"score": 0.8, "decision": "rejected", "mode": "auto", "created_at": 20.0, "reasons": "insult"},
        "image": {"score": 0.25, "decision": "pending", "mode": "auto", "created_at": 15.0, "reasons": "skin:0.25"}}
    assert "moderation" not in posts[2]


@pytest.mark.parametrize("stored, expected", [(None, []), ("", []), ("not json", []), ('["a", "b"]', ["a", "b"])])
def test_banned_words(admin, stored, expected):
    if stored is not None:
        execute(admin, ("INSERT INTO settings VALUES ('banned_words', ?)", (stored,)))
    assert get(admin, "/api/v1/admin/banned-words") == expected


def test_banned_devices_and_settings(admin):
    execute(admin, ("INSERT INTO banned_macs VALUES ('dev-b', 2.0)", ()), ("INSERT INTO banned_macs VALUES ('dev-a', 1.0)", ()),
            ("INSERT INTO settings VALUES ('k', 'v')", ()))
    assert get(admin, "/api/v1/admin/banned") == ["dev-b", "dev-a"]
    assert get(admin, "/api/v1/admin/settings") == {"k": "v"}


def logo(server, type_, name, data, path="/api/v1/admin/logos"):
    return requests.post(server.url + path, params={"type": type_}, files={"file": (name, data)},
                         cookies=server.cookies, timeout=30)


def setting(server, key):
    found = [r["value"] for r in rows(server, "settings") if r["key"] == key]
    return found[0] if found else None


def test_logos_one_file_per_type(admin, clients):
    c = clients(admin)
    mark = c.mark()
    r = logo(admin, "client", "Logo.PNG", b"png bytes")
    assert r.json() == {"status": "ok", "filename": "client_logo.png"}
    c.wait_for("settings_changed", after=mark)
    assert setting(admin, "client_logo") == "client_logo.png"
    assert logo(admin, "client", "banner.jpg", b"jpg bytes").json()["filename"] == "client_logo.jpg"
    assert files_in(system(admin)) == {"client_logo.jpg": b"jpg bytes"}
    assert logo(admin, "screensaver", "loop.webm", b"video").json()["filename"] == "screensaver_logo.webm"
    assert setting(admin, "blackout_logo") == "screensaver_logo.webm"
    assert logo(admin, "screensaver", "", b"nameless").json()["filename"] == "screensaver_logo.png"
    assert admin.get("/system/client_logo.jpg").content == b"jpg bytes"


@pytest.mark.parametrize("name", ["archive.tar.gz", "logo", "photo.bmp"])
def test_logo_formats_refused(admin, name):
    r = logo(admin, "client", name, b"x")
    assert (r.status_code, r.json()) == (400, {"detail": "Format non supporté"})
    assert files_in(system(admin)) == {} and setting(admin, "client_logo") is None


def test_logo_size_limit_keeps_the_previous_logo(admin):
    limit = 10485760
    assert logo(admin, "client", "big.png", b"\x01" * limit).status_code == 200
    r = logo(admin, "client", "bigger.jpg", b"\x02" * (limit + 1))
    assert (r.status_code, r.json()) == (413, {"detail": "Fichier trop volumineux (max 10 MB)"})
    assert files_in(system(admin)) == {"client_logo.png": b"\x01" * limit}
    assert setting(admin, "client_logo") == "client_logo.png"


def test_logo_limit_message_is_at_least_one_mb(make_server):
    s = organiser(make_server, env={"MAX_LOGO_UPLOAD_BYTES": "500000"})
    r = logo(s, "client", "a.png", b"x" * 500001)
    assert (r.status_code, r.json()) == (413, {"detail": "Fichier trop volumineux (max 1 MB)"})


@pytest.mark.parametrize("query", ["", "?type=banner", "?type=Client"])
def test_logo_type_is_validated(admin, query):
    r = requests.post(admin.url + "/api/v1/admin/logos" + query, files={"file": ("a.png", b"x")},
                      cookies=admin.cookies, timeout=10)
    assert r.status_code == 422
    assert requests.delete(admin.url + "/api/v1/admin/logos" + query, cookies=admin.cookies, timeout=10).status_code == 422


def test_logo_without_a_file_is_invalid(admin):
    r = requests.post(admin.url + "/api/v1/admin/logos?type=client", data={"other": "x"}, files={"f": ("a", b"1")},
                      cookies=admin.cookies, timeout=10)
    assert r.status_code == 422


def test_deleting_logos(admin, clients):
    logo(admin, "client", "a.gif", b"gif")
    (admin.root / "content" / "outside.txt").write_text("keep me")
    c = clients(admin)
    for stored in ("client_logo.gif", "", None, "../outside.txt", "C:evil", ".."):
        if stored is None:
            execute(admin, ("DELETE FROM settings WHERE key = 'client_logo'", ()))
        else:
            execute(admin, ("INSERT OR REPLACE INTO settings VALUES ('client_logo', ?)", (stored,)))
        mark = c.mark()
        r = requests.delete(admin.url + "/api/admin/logos?type=client", cookies=admin.cookies, timeout=10)
        assert r.json() == {"status": "ok"}
        c.wait_for("settings_changed", after=mark)
        assert setting(admin, "client_logo") == (None if stored is None else "")
    assert files_in(system(admin)) == {}
    assert (admin.root / "content" / "outside.txt").read_text() == "keep me"


def test_brand_title(admin):
    for body in ({"title": "  Soirée 2024  "},):
        r = requests.post(admin.url + "/api/v1/admin/brand_title", data=body, cookies=admin.cookies, timeout=10)
        assert r.json() == {"status": "ok"}
    assert setting(admin, "client_title") == "  Soirée 2024  "
    r = requests.post(admin.url + "/api/v1/admin/brand_title", files={"title": (None, "Multipart")},
                      cookies=admin.cookies, timeout=10)
    assert r.json() == {"status": "ok"} and setting(admin, "client_title") == "Multipart"
    for body in ({}, {"title": ""}):
        r = requests.post(admin.url + "/api/v1/admin/brand_title", data=body, cookies=admin.cookies, timeout=10)
        assert r.status_code == 422
    assert setting(admin, "client_title") == "Multipart"
