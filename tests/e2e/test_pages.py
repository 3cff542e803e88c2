"""Pages, templates and the organiser's session against the real server."""

import html
import re
import time

import pytest
import requests

from tokens import admin_cookie, sign

KEY = "test-secret-key"
PASSWORD = "Mot2Passe!"


@pytest.fixture
def site(make_server):
    return make_server(env={"SECRET_KEY": KEY, "ADMIN_PASSWORD": PASSWORD})


def login(site, password=PASSWORD):
    return requests.post(site.url + "/login", data={"password": password}, allow_redirects=False, timeout=10)


def test_login_sets_the_cookie_and_opens_the_console_then_logout_removes_it(site):
    r = login(site)
    assert r.status_code == 303 and r.headers["location"] == "/admin"
    cookie = r.headers["set-cookie"]
    assert cookie.startswith("session=")
    attributes = [a.strip().lower() for a in cookie.split(";")[1:]]
    assert set(attributes) == {"httponly", "max-age=604800", "path=/", "samesite=lax"}
    token = r.cookies["session"]
    assert re.fullmatch(r"[A-Za-z0-9_.-]+", token)

    page = site.get("/admin", cookies={"session": token}, allow_redirects=False)
    assert page.status_code == 200 and "Déconnexion" in page.text
    assert site.get("/admin/blindtest", cookies={"session": token}, allow_redirects=False).status_code == 200
    assert site.get("/api/v1/admin/settings", cookies={"session": token}).json() == {}

    out = site.get("/admin/logout", cookies={"session": token}, allow_redirects=False)
    assert out.status_code == 307 and out.headers["location"] == "/"
    assert out.headers["set-cookie"].startswith('session=""') and "Max-Age=0" in out.headers["set-cookie"]


def test_secure_cookie_when_configured(make_server):
    s = make_server(env={"SECRET_KEY": KEY, "ADMIN_PASSWORD": PASSWORD, "SESSION_COOKIE_SECURE": "true",
                         "SESSION_COOKIE_SAMESITE": "strict", "SESSION_MAX_AGE_SECONDS": "60"})
    cookie = login(s).headers["set-cookie"]
    assert "; Secure" in cookie and "SameSite=strict" in cookie and "Max-Age=60" in cookie


@pytest.mark.parametrize("form,status", [
    ({"password": "wrong"}, 200),
    ({"password": PASSWORD.lower()}, 200),
    ({"password": ""}, 422),
    ({}, 422),
])
def test_wrong_or_missing_password(site, form, status):
    r = requests.post(site.url + "/login", data=form, allow_redirects=False, timeout=10)
    assert r.status_code == status
    assert "set-cookie" not in r.headers
    if status == 200:
        assert "Mot de passe incorrect" in r.text
    else:
        assert isinstance(r.json()["detail"], list)


@pytest.mark.parametrize("form", [{"password": PASSWORD}, {"password": "wrong"}, {"password": ""}, {"other": "x"}])
def test_login_answers_a_multipart_form_as_an_urlencoded_one(site, form):
    def answer(**body):
        r = requests.post(site.url + "/login", allow_redirects=False, timeout=10, **body)
        return r.status_code, r.headers.get("location"), "set-cookie" in r.headers, "Mot de passe incorrect" in r.text

    multipart = {name: (None, value) for name, value in form.items()}
    assert answer(files=multipart) == answer(data=form)


def test_login_refuses_a_broken_multipart_body(site):
    r = requests.post(site.url + "/login", data=b"--b\r\nno end", allow_redirects=False, timeout=10,
                      headers={"Content-Type": "multipart/form-data; boundary=b"})
    assert r.status_code == 400 and "set-cookie" not in r.headers
    assert r.json()["detail"].startswith("Formulaire invalide")


NO_PASSWORD_NOTICE = "Aucun mot de passe organisateur n'est configuré sur ce serveur"


@pytest.mark.parametrize("env", [{}, {"ADMIN_PASSWORD": ""}])
def test_no_password_configured_means_nobody_logs_in_and_the_login_page_says_why(make_server, env):
    s = make_server(env={"SECRET_KEY": KEY, **env})
    assert NO_PASSWORD_NOTICE in s.get("/login").text
    r = requests.post(s.url + "/login", data={"password": "anything"}, allow_redirects=False, timeout=10)
    assert r.status_code == 200 and NO_PASSWORD_NOTICE in r.text
    assert "Aucun mot de passe n'est configuré : la connexion est impossible." in html.unescape(r.text)
    assert "Mot de passe incorrect" not in r.text
    r = requests.post(s.url + "/login", data={"password": ""}, allow_redirects=False, timeout=10)
    assert "set-cookie" not in r.headers


def test_with_a_password_the_login_page_has_no_notice(site):
    assert NO_PASSWORD_NOTICE not in site.get("/login").text


@pytest.mark.parametrize("cookies", [
    {},
    {"session": ""},
    admin_cookie(KEY, signed_at=time.time() - 604801),   # 7 days and 1 second old
    admin_cookie("another key"),
    {"session": sign({"admin": False}, KEY)},
    {"session": sign({"admin": "true"}, KEY)},
    {"session": admin_cookie(KEY)["session"][:-2]},       # truncated
    {"session": "x" + admin_cookie(KEY)["session"][1:]},  # tampered payload
])
def test_without_a_valid_organiser_cookie_admin_paths_are_refused(site, cookies):
    for page in ("/admin", "/admin/blindtest"):
        r = site.get(page, cookies=cookies, allow_redirects=False)
        assert r.status_code == 307 and r.headers["location"] == "/login"
    for api in ("/api/v1/admin/settings", "/api/admin/settings", "/api/v1/admin/anything", "/api/admin/moderation/logs?limit=0"):
        r = site.get(api, cookies=cookies)
        assert r.status_code == 401
        assert r.json() == {"detail": "Droits administrateur requis"}


def test_pages_render_with_their_context_and_versioned_assets(site):
    for path in ("/", "/display", "/login", "/blindtest/inscription", "/blindtest/buzzer", "/blindtest/proposer-equipe"):
        r = site.get(path)
        assert r.status_code == 200, path
        assert r.headers["content-type"].startswith("text/html")
        assert re.search(r'/static/css/main\.css\?v=\d+"', r.text), path
        assert "<title>" in r.text and "Ombrix" in r.text
    assert re.search(r'/static/vendor/socket\.io/socket\.io\.min\.js\?v=\d+', site.get("/").text)


def test_titles_reach_pages_escaped_and_after_the_cache_lifetime(site):
    con = site.db()
    con.execute("INSERT INTO settings (key, value) VALUES ('client_title', '<b>Soirée</b> & co')")
    con.commit()
    con.close()
    deadline = time.time() + 5
    while time.time() < deadline:
        text = site.get("/").text
        if "Soirée" in text:
            break
        time.sleep(0.2)
    assert "&lt;b&gt;Soirée&lt;/b&gt; &amp; co" in text
    assert "<b>Soirée</b>" not in text


def test_an_installed_client_page_replaces_the_built_in_one(site):
    override = site.root / "content" / "system" / "ui" / "templates"
    override.mkdir(parents=True)
    (override / "client.html").write_text(
        '{% extends "base.html" %}{% block content %}<p id="custom">Interface installée {{ join.qr_mode }}'
        ' {{ ui_static_url("css/theme.css") }}</p>{% endblock %}')
    r = site.get("/")
    assert 'id="custom"' in r.text and "Interface installée ip" in r.text
    assert "/system/ui/static/css/theme.css" in r.text
    assert site.get("/system/ui/static/css/theme.css").status_code == 404
    (override / "client.html").unlink()
    assert 'id="custom"' not in site.get("/").text


def test_a_broken_installed_template_answers_500_and_the_server_goes_on(site):
    override = site.root / "content" / "system" / "ui" / "templates"
    override.mkdir(parents=True)
    (override / "client.html").write_text("{% if %}never closed")
    assert site.get("/").status_code == 500
    assert site.get("/login").status_code == 200


def test_a_page_over_its_budget_answers_500_at_once_and_is_logged(make_server):
    site = make_server(env={"SECRET_KEY": KEY, "ADMIN_PASSWORD": PASSWORD}, logs=True)
    override = site.root / "content" / "system" / "ui" / "templates"
    override.mkdir(parents=True)
    t = "x" * 3000
    (override / "client.html").write_text(
        '{% set t = "' + t + '" %}{% for a in t %}{% for b in t %}{% endfor %}{% endfor %}')
    r = site.get("/")
    assert r.status_code == 500 and r.json() == {"detail": "Erreur interne du serveur"}
    log = (site.root / "logs" / "debug_ombrix.log").read_text(encoding="utf-8")
    assert "client.html" in log and "render budget exceeded" in log
    assert site.get("/display").status_code == 200


def test_the_console_falls_back_to_its_builtin_pages_when_the_installed_ones_fail(site):
    override = site.root / "content" / "system" / "ui" / "templates"
    (override / "admin").mkdir(parents=True)
    for name in ("login.html", "admin.html", "admin_blindtest.html", "client.html"):
        (override / name).write_text("{% if %}broken")
    (override / "admin" / "updates_panel.html").write_text("{{ nope() }}")
    assert site.get("/").status_code == 500  # guests' pages are not replaced
    page = site.get("/login")
    assert page.status_code == 200 and 'name="password"' in page.text
    token = login(site).cookies["session"]
    for path in ("/admin", "/admin/blindtest"):
        page = site.get(path, cookies={"session": token}, allow_redirects=False)
        assert page.status_code == 200, path
    assert 'id="updates-builtin"' in site.get("/admin", cookies={"session": token}).text


# The guest page says whether posts wait for the organiser, read as the
# moderation itself reads its settings, and shows none of those settings.
REVIEW_CASES = [
    ({}, "always"),
    ({"moderation_mode": "auto", "moderation_auto_approve_safe": "true"}, "when_doubtful"),
    ({"moderation_mode": " AUTO ", "moderation_auto_approve_safe": "TRUE"}, "when_doubtful"),
    ({"moderation_mode": "auto", "moderation_auto_approve_safe": " true"}, "always"),
    ({"moderation_mode": "auto"}, "always"),
    ({"moderation_mode": "auto", "moderation_auto_approve_safe": "false"}, "always"),
    ({"moderation_mode": "log", "moderation_auto_approve_safe": "true"}, "always"),
    ({"moderation_mode": "automatic", "moderation_auto_approve_safe": "true"}, "always"),
]


def test_the_guest_page_says_whether_posts_are_reviewed_without_the_moderation_settings(make_server):
    s = make_server(env={"SECRET_KEY": KEY, "ADMIN_PASSWORD": PASSWORD, "SETTINGS_CACHE_TTL_SECONDS": "-1"})
    cookies = admin_cookie(KEY)
    for settings, expected in REVIEW_CASES:
        con = s.db()
        con.execute("DELETE FROM settings WHERE key LIKE 'moderation_%'")
        con.executemany("INSERT INTO settings (key, value) VALUES (?, ?)", settings.items())
        con.commit()
        con.close()
        page = s.get("/").text
        found = re.search(r'<form id="post-form"[^>]* data-review="([^"]*)"', page)
        assert found and found.group(1) == expected, settings
        assert "moderation_" not in page
        status = s.get("/api/v1/admin/moderation/status", cookies=cookies).json()
        assert (status["mode"] == "auto" and status["auto_approve_safe"]) == (expected == "when_doubtful"), settings
