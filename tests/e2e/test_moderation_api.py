"""The organiser's moderation endpoints against the real server."""

import pytest
import requests

from tokens import admin_cookie

KEY = "moderation-key"


@pytest.fixture
def admin(make_server):
    s = make_server(env={"SECRET_KEY": KEY})
    s.cookies = admin_cookie(KEY)
    return s


def stored(server):
    con = server.db()
    rows = dict(con.execute("SELECT key, value FROM settings WHERE key LIKE 'moderation_%'").fetchall())
    con.close()
    return rows


def test_status_defaults_then_a_partial_update_resets_the_rest(admin):
    status = admin.get("/api/v1/admin/moderation/status", cookies=admin.cookies).json()
    assert status == {"mode": "off", "text_enabled": True, "image_enabled": True, "auto_approve_safe": False,
                      "text_pending": 0.35, "text_reject": 0.7, "image_pending": 0.18, "image_reject": 0.32}
    body = {"mode": " LOG ", "image_enabled": "false", "text_pending": "0,5", "text_reject": 0.2,
            "image_pending": True, "image_reject": "0.25", "auto_approve_safe": []}
    r = admin.post("/api/admin/moderation/settings", json=body, cookies=admin.cookies)
    assert r.status_code == 200 and r.json() == {"status": "ok"}
    assert stored(admin) == {
        "moderation_mode": "log", "moderation_text_enabled": "true", "moderation_image_enabled": "true",
        "moderation_auto_approve_safe": "false", "moderation_text_pending": "0.2", "moderation_text_reject": "0.35",
        "moderation_image_pending": "0.25", "moderation_image_reject": "1.0"}
    admin.post("/api/v1/admin/moderation/settings", json={"mode": "strict"}, cookies=admin.cookies)
    assert admin.get("/api/v1/admin/moderation/status", cookies=admin.cookies).json()["mode"] == "off"


@pytest.mark.parametrize("body", [b"[1, 2]", b"not json", b"\"text\"", b""])
def test_a_body_that_is_not_an_object_is_422(admin, body):
    r = requests.post(admin.url + "/api/v1/admin/moderation/settings", data=body, cookies=admin.cookies,
                      headers={"Content-Type": "application/json"}, timeout=10)
    assert r.status_code == 422 and isinstance(r.json()["detail"], list)


def test_logs_newest_first_with_a_bounded_limit(admin):
    con = admin.db()
    for i in range(90):
        con.execute("INSERT INTO moderation_logs (post_id, created_at, input_type, score, decision, mode, reasons)"
                    " VALUES (?, ?, 'text', 0.0, 'pending', 'log', 'text:ok')", (i, 1000.0 + i))
    con.commit()
    con.close()
    items = admin.get("/api/v1/admin/moderation/logs", cookies=admin.cookies).json()["items"]
    assert len(items) == 80 and items[0]["post_id"] == 89
    assert list(items[0]) == ["id", "post_id", "created_at", "input_type", "score", "decision", "mode", "reasons"]
    assert len(admin.get("/api/v1/admin/moderation/logs?limit=3", cookies=admin.cookies).json()["items"]) == 3
    for bad in ("0", "501", "abc", "-1", "2.5"):
        assert admin.get("/api/v1/admin/moderation/logs?limit=" + bad, cookies=admin.cookies).status_code == 422, bad
    # the guard comes before the validation
    assert admin.get("/api/v1/admin/moderation/logs?limit=0").status_code == 401
