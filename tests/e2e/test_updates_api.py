"""Web-interface updates through the organiser's endpoints, against the real
server: UI packages built here, remote manifests and packages served on
loopback, pages rendered from the installed templates right after."""

import hashlib
import io
import json
import threading
import zipfile

import pytest
import requests

from archivetools import understate_size
from tokens import admin_cookie

KEY = "test-secret-key"
API = "/api/v1/admin/updates"


@pytest.fixture
def site(make_server):
    return make_server(env={"SECRET_KEY": KEY})


def call(site, method, path, prefix=API, **kw):
    return requests.request(method, site.url + prefix + path, cookies=admin_cookie(KEY), timeout=30, **kw)


def package(version, prefix="ui/", extra=None, static=True, client=None):
    """A UI package whose guest page names its version and links its style sheet (or is `client`)."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr(prefix + "ui_manifest.json", json.dumps({"ui_version": version}))
        z.writestr(prefix + "templates/client.html", client or
                   '{% extends "base.html" %}{% block content %}<p id="theme">Thème ' + version +
                   '</p><link rel="stylesheet" href="{{ ui_static_url(\'css/theme.css\') }}">{% endblock %}')
        if static:
            z.writestr(prefix + "static/css/theme.css", "/* " + version + " */")
        for name, data in (extra or {}).items():
            z.writestr(name, data)
    return buf.getvalue()


def upload(site, data, field="zip"):
    return call(site, "POST", "/upload", files={field: ("theme.zip", data, "application/zip")})


def settings_of(site):
    con = site.db()
    rows = dict(con.execute("SELECT key, value FROM settings WHERE key LIKE 'updates_%'").fetchall())
    con.close()
    return rows


def staged(site):
    folder = site.root / "content" / "system" / ".updates" / "staging"
    return sorted(p.name for p in folder.iterdir()) if folder.exists() else []


def test_organiser_only(site):
    for method, path in (("GET", "/status"), ("POST", "/manifest-url"), ("POST", "/check"), ("POST", "/upload"),
                         ("POST", "/apply"), ("POST", "/rollback")):
        for prefix in ("/api/v1/admin/updates", "/api/admin/updates"):
            r = requests.request(method, site.url + prefix + path, timeout=10)
            assert r.status_code == 401 and r.json() == {"detail": "Droits administrateur requis"}, (method, path)


def test_status_of_a_fresh_server_and_the_manifest_url(site):
    assert call(site, "GET", "/status").json() == {
        "app_version": "10.0.12", "ui_version": "0.0.0", "manifest_url": "", "available_ui_version": "",
        "available_ui_url": "", "available_ui_sha256": "", "available_ui_source": ""}

    r = call(site, "POST", "/manifest-url", json={"url": "  http://127.0.0.1:1/m.json \n"})
    assert r.json() == {"status": "ok", "manifest_url": "http://127.0.0.1:1/m.json"}
    assert call(site, "GET", "/status", prefix="/api/admin/updates").json()["manifest_url"] == "http://127.0.0.1:1/m.json"
    for body in ({"url": "   "}, {"url": None}, {}):
        assert call(site, "POST", "/manifest-url", json=body).json() == {"status": "ok", "manifest_url": ""}
        assert settings_of(site)["updates_manifest_url"] == ""
    for bad in ("[1]", "pas du json", '"text"'):
        r = call(site, "POST", "/manifest-url", data=bad, headers={"Content-Type": "application/json"})
        assert r.status_code == 422 and isinstance(r.json()["detail"], list)


def test_check_reports_failures_and_writes_nothing(site, local_site):
    r = call(site, "POST", "/check")
    assert r.status_code == 400 and r.json() == {"detail": "URL manifest vide"}
    assert call(site, "POST", "/apply").json() == {"detail": "URL manifest vide"}

    cases = [
        (local_site.url("/absent.json"), None),
        (local_site.put("/notjson.json", "pas du JSON"), None),
        (local_site.put("/list.json", "[1, 2]"), None),
        (local_site.put("/noversion.json", json.dumps({"ui_zip_url": "http://x/p.zip"})),
         "Manifest invalide (ui_version/ui_zip_url manquants)"),
        (local_site.put("/nourl.json", json.dumps({"ui_version": "2.0", "ui_zip_url": ""})),
         "Manifest invalide (ui_version/ui_zip_url manquants)"),
        ("http://127.0.0.1:9/m.json", None),
    ]
    for url, text in cases:
        call(site, "POST", "/manifest-url", json={"url": url})
        r = call(site, "POST", "/check")
        assert r.status_code == 400, url
        detail = r.json()["detail"]
        assert isinstance(detail, str) and detail, url
        if text:
            assert detail == text
        assert set(settings_of(site)) == {"updates_manifest_url"}, url
    call(site, "POST", "/manifest-url", json={"url": cases[0][0]})
    assert "404" in call(site, "POST", "/check").json()["detail"]


def test_check_then_apply_installs_the_announced_package(site, local_site):
    data = package("2.0")
    zip_url = local_site.put("/theme-2.0.zip", data)
    local_site.put("/m.json", json.dumps({"ui_version": "2.0", "ui_zip_url": zip_url,
                                          "ui_sha256": hashlib.sha256(data).hexdigest().upper(),
                                          "notes": "Nouveau thème « été »", "other": [1]}))
    call(site, "POST", "/manifest-url", json={"url": local_site.url("/m.json")})

    r = call(site, "POST", "/check")
    assert r.json() == {"status": "ok", "message": "Manifest OK", "available_ui_version": "2.0",
                        "available_ui_url": zip_url, "available_ui_sha256": hashlib.sha256(data).hexdigest().upper(),
                        "notes": "Nouveau thème « été »"}
    stored = settings_of(site)
    assert stored["updates_available_ui_source"] == "remote"
    assert float(stored["updates_last_check_ts"]) > 1e9 and "." in stored["updates_last_check_ts"]
    assert "Thème" not in site.get("/").text

    r = call(site, "POST", "/apply")
    assert r.json() == {"status": "ok", "message": "UI installée: 2.0", "installed_ui_version": "2.0"}
    # the guest page uses the installed template at once, with its static file served
    page = site.get("/").text
    assert '<p id="theme">Thème 2.0</p>' in page
    css = page.split('href="')[-1].split('"')[0]
    assert css.startswith("/system/ui/static/css/theme.css?v=")
    assert site.get(css).text == "/* 2.0 */"
    status = call(site, "GET", "/status").json()
    assert status["ui_version"] == "2.0" and status["available_ui_url"] == zip_url, "apply keeps the announcement"
    assert len(local_site.requested("/m.json")) == 1, "a stored package URL is reused without a new check"
    assert staged(site) == []


def test_apply_without_announcement_checks_first_and_verifies_the_digest(site, local_site):
    good = package("3.0")
    zip_url = local_site.put("/p.zip", good)
    manifest = {"ui_version": "3.0", "ui_zip_url": zip_url, "ui_sha256": "0" * 64}
    local_site.put("/m.json", json.dumps(manifest))
    call(site, "POST", "/manifest-url", json={"url": local_site.url("/m.json")})

    r = call(site, "POST", "/apply")
    assert r.status_code == 400 and r.json() == {"detail": "SHA256 mismatch sur le ZIP UI"}
    assert staged(site) == [], "extracted before the digest check"
    assert set(settings_of(site)) == {"updates_manifest_url"}, "the check made by a failed apply was committed"
    assert call(site, "GET", "/status").json()["ui_version"] == "0.0.0"

    # no digest: installed without verification; the check's settings are kept this time
    local_site.put("/m.json", json.dumps({"ui_version": "3.0", "ui_zip_url": zip_url}))
    assert call(site, "POST", "/apply").json()["installed_ui_version"] == "3.0"
    assert settings_of(site)["updates_available_ui_version"] == "3.0"
    assert "Thème 3.0" in site.get("/").text

    # a package that is no ZIP
    local_site.put("/bad.zip", b"not a zip at all")
    call(site, "POST", "/manifest-url", json={"url": local_site.put("/m2.json", json.dumps(
        {"ui_version": "4.0", "ui_zip_url": local_site.url("/bad.zip")}))})
    call(site, "POST", "/check")
    r = call(site, "POST", "/apply")
    assert r.status_code == 400 and r.json()["detail"]
    assert "Thème 3.0" in site.get("/").text


def test_upload_install_and_rollback(site):
    r = call(site, "POST", "/upload", files={"other": ("x.zip", b"x")})
    assert r.status_code == 422
    assert call(site, "POST", "/upload", data={"zip": "not a file"}).status_code == 422

    r = upload(site, package("A"))
    assert r.json() == {"status": "ok", "message": "UI installée: A", "ui_version": "A"}
    assert "Thème A" in site.get("/").text
    assert call(site, "POST", "/rollback").json() == {"detail": "Aucun backup"}

    stored = settings_of(site)
    assert stored["updates_available_ui_source"] == "local"
    assert stored["updates_available_ui_version"] == stored["updates_available_ui_url"] == ""

    # a wrapping folder with ui/ inside, a page of the same length as before
    assert upload(site, package("B", prefix="theme/ui/")).json()["ui_version"] == "B"
    assert "Thème B" in site.get("/").text
    backups = sorted((site.root / "content" / "system" / ".updates" / "backups").iterdir())
    assert len(backups) == 1

    for _ in range(2):
        r = call(site, "POST", "/rollback")
        assert r.json() == {"status": "ok", "message": f"Rollback OK ({backups[0].name})"}
        assert "Thème A" in site.get("/").text
        assert call(site, "GET", "/status").json()["ui_version"] == "A"


@pytest.mark.parametrize("data,detail", [
    (package("9", prefix="", static=False), "ZIP UI invalide (structure attendue: ui_manifest.json + templates + static)"),
    (package("9", static=False), "static manquant"),
    (package("9", extra={"../evil.txt": "x"}), "ZIP invalide (zip-slip)"),
    (package("9", extra={"/abs.txt": "x"}), "ZIP invalide (zip-slip)"),
    (b"PK\x03\x04 broken", None),
])
def test_refused_uploads_keep_the_installed_interface(site, data, detail):
    upload(site, package("A"))
    r = upload(site, data)
    assert r.status_code == 400
    if detail:
        assert r.json() == {"detail": detail}
    assert "Thème A" in site.get("/").text
    assert not (site.root / "content" / "system" / ".updates" / "evil.txt").exists()


MIB = 1 << 20


def lying_package():
    """A member of 40 MiB whose headers declare 1,000 bytes."""
    return understate_size(package("9", extra={"ui/static/lie.bin": bytes(40 * MIB)}), "ui/static/lie.bin", 1000)


@pytest.mark.parametrize("make,detail", [
    # 40 MiB of zeros deflate to 40 KiB: a ratio of a thousand
    (lambda: package("9", extra={"ui/static/bomb.bin": bytes(40 * MIB)}),
     "Archive refusée: ui/static/bomb.bin se décompresse plus de 100 fois (archive piégée)"),
    # each member small enough to escape the ratio, 300 MiB in all
    (lambda: package("9", extra={f"ui/static/f{i}.bin": bytes(MIB) for i in range(300)}),
     "Archive refusée: son contenu décompressé dépasse 256 MB"),
    # the headers pass; the data does not, and writing stops at the bound
    (lying_package, "Archive refusée: ui/static/lie.bin se décompresse plus de 100 fois (archive piégée)"),
], ids=["ratio", "total", "lying-header"])
def test_packages_expanding_beyond_the_bounds_are_refused_and_leave_nothing(site, make, detail):
    upload(site, package("A"))
    upload(site, package("B"))
    updates = site.root / "content" / "system" / ".updates"
    before = sorted(p.relative_to(updates) for p in updates.rglob("*"))
    r = upload(site, make())
    assert (r.status_code, r.json()) == (400, {"detail": detail})
    assert "Thème B" in site.get("/").text
    assert sorted(p.relative_to(updates) for p in updates.rglob("*")) == before
    assert staged(site) == []
    assert not [p for p in (site.root / "content" / "system").iterdir() if p.is_file()]  # no received package left


def test_a_failing_backup_is_told_from_the_data_root_and_keeps_the_interface(site):
    upload(site, package("A"))
    backups = site.root / "content" / "system" / ".updates" / "backups"
    backups.write_text("a file where the backups go")
    r = upload(site, package("B"))
    assert r.status_code == 400
    detail = r.json()["detail"]
    assert "[content/system/.updates/backups]" in detail and str(site.root) not in detail, detail
    assert "Thème A" in site.get("/").text
    assert staged(site) == []


def test_an_install_runs_alone_while_guests_are_served(site, local_site):
    upload(site, package("A"))
    release = threading.Event()
    data = package("B")
    local_site.put("/slow.zip", data, gate=release)
    local_site.put("/m.json", json.dumps({"ui_version": "B", "ui_zip_url": local_site.url("/slow.zip")}))
    call(site, "POST", "/manifest-url", json={"url": local_site.url("/m.json")})

    result = {}
    worker = threading.Thread(target=lambda: result.update(r=call(site, "POST", "/apply")))
    worker.start()
    try:
        assert local_site.wait_for_request("/slow.zip"), "the download never started"
        # the package is held back: the install is under way
        assert "Thème A" in site.get("/").text
        assert call(site, "GET", "/status").json()["ui_version"] == "A"
        for method, path, kw in (("POST", "/apply", {}), ("POST", "/rollback", {}), ("POST", "/check", {}),
                                 ("POST", "/upload", {"files": {"zip": ("t.zip", package("C"))}})):
            r = call(site, method, path, **kw)
            assert r.status_code == 409 and "déjà en cours" in r.json()["detail"], path
        assert worker.is_alive()
    finally:
        release.set()
        worker.join(30)
    assert result["r"].json()["installed_ui_version"] == "B"
    assert "Thème B" in site.get("/").text


SLOW = '{% set t = "' + "x" * 3000 + '" %}{% for a in t %}{% for b in t %}{% endfor %}{% endfor %}'


@pytest.mark.parametrize("client,extra,named", [
    (SLOW, {}, "client.html"),
    (None, {"ui/templates/display.html": "{% if %}never closed"}, "display.html"),
    # a part of the console: the console's page is named
    (None, {"ui/templates/admin/updates_panel.html": "{{ no_such_function() }}"}, "admin.html"),
], ids=["slow guest page", "syntax error", "broken part of the console"])
def test_a_package_whose_pages_cannot_render_is_refused_whole(site, client, extra, named):
    upload(site, package("A"))
    backups = site.root / "content" / "system" / ".updates" / "backups"
    r = upload(site, package("B", extra=extra, client=client))
    assert r.status_code == 400
    detail = r.json()["detail"]
    assert detail.startswith("Le modèle " + named + " du paquet ne peut pas être affiché"), detail
    assert "Thème A" in site.get("/").text
    assert call(site, "GET", "/status").json()["ui_version"] == "A"
    assert not backups.exists() or not list(backups.iterdir())
    assert staged(site) == []


def test_the_builtin_interface_is_one_action_away_and_rollback_brings_the_package_back(site):
    assert call(site, "POST", "/builtin").json() == {
        "status": "ok", "message": "Interface d'origine déjà en place", "backup": ""}
    builtin_page = site.get("/").text

    upload(site, package("A"))  # from the built-in interface: no backup to roll back to
    assert call(site, "POST", "/rollback").json() == {"detail": "Aucun backup"}
    r = call(site, "POST", "/builtin").json()
    assert r["status"] == "ok" and r["message"] == f"Interface d'origine rétablie (sauvegarde {r['backup']})"
    assert site.get("/").text == builtin_page
    assert call(site, "GET", "/status").json()["ui_version"] == "0.0.0"
    assert not (site.root / "content" / "system" / "ui").exists()

    assert call(site, "POST", "/rollback").json()["message"] == f"Rollback OK ({r['backup']})"
    assert "Thème A" in site.get("/").text

    # within the same second as the install's own backup: both kept, the newer one rolls back
    upload(site, package("B"))
    again = call(site, "POST", "/builtin").json()["backup"]
    backups = sorted(p.name for p in (site.root / "content" / "system" / ".updates" / "backups").iterdir())
    assert again == backups[-1] and len(backups) == 3
    assert call(site, "POST", "/rollback").json()["message"] == f"Rollback OK ({again})"
    assert "Thème B" in site.get("/").text
    assert requests.post(site.url + API + "/builtin", timeout=10).status_code == 401
