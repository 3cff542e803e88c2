"""The event archive against the real server: export, restore and reset,
their documents, members, refusals and download names."""

import io
import json
import os
import re
import socket
import time
import zipfile

import pytest
import requests

from archivetools import (DOCUMENTS, admin, archive_of, arrange_event, documents, execute, export, files_in,
                          make_zip, organiser, restore, rows, system, unzip_test, uploads)
from test_upload import png

STAMP = r"\d{8}_\d{6}"


def test_an_empty_database_exports_six_documents(admin, tmp_path):
    r = export(admin)
    assert r.headers["content-type"] == "application/zip"
    assert re.fullmatch(rf"attachment; filename=backup_ombrix_{STAMP}\.zip", r.headers["content-disposition"])
    zf = archive_of(r)
    assert zf.namelist() == DOCUMENTS
    assert all(i.compress_type == zipfile.ZIP_DEFLATED for i in zf.infolist())
    assert [zf.read(n) for n in DOCUMENTS[1:]] == [b"[]"] * 5
    meta = zf.read("backup_meta.json").decode()
    assert re.fullmatch(r'\{\n  "schema_version": 2,\n  "created_at": "\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{6})?",\n'
                        r'  "project_name": "Ombrix"\n\}', meta), meta
    assert zf.testzip() is None
    unzip_test(r.content, tmp_path)
    head = requests.head(admin.url + "/api/v1/admin/export/backup", cookies=admin.cookies, timeout=10)
    assert head.status_code == 200 and head.headers.get("content-length") != "0"


def test_documents_members_and_text_form(admin, tmp_path):
    arrange_event(admin)
    r = export(admin, "/api/admin/export/backup")
    assert re.fullmatch(rf"attachment; filename=backup_Soiree_2024_{STAMP}\.zip; filename\*=UTF-8''backup_Soir%C3%A9e_2024_{STAMP}\.zip",
                        r.headers["content-disposition"])
    zf = archive_of(r)
    names = zf.namelist()
    assert names[:6] == DOCUMENTS
    # one member for the two posts naming a.jpg, none for the text post or the missing file
    assert names[6:8] == ["media/a.jpg", "media/v.mp4"]
    assert sorted(names[8:]) == ["system/client_logo.png", "system/notes.txt"]
    assert zf.read("media/v.mp4") == (uploads(admin) / "v.mp4").read_bytes()
    unzip_test(r.content, tmp_path)
    for name in DOCUMENTS:
        text = zf.read(name).decode("ascii")
        assert text == json.dumps(json.loads(text), indent=2), name  # the JSON text form
    playlist = zf.read("playlist_manifest.json").decode()
    assert '"pseudo": "Zo\\u00e9"' in playlist and '"message": "Bravo \\ud83c\\udf89"' in playlist
    assert '"timestamp": 1718400000.25' in playlist and '"duration": 0.0' in playlist
    post = json.loads(playlist)[0]
    assert list(post) == ["id", "pseudo", "message", "filename", "filetype", "status", "display_order",
                          "duration", "timestamp", "ip", "mac"]
    assert json.loads(zf.read("blindtest_players.json"))[0] == {
        "id": 4, "name": "Ana", "session_id": "sess-a", "points": 12, "team_id": 3}
    assert json.loads(zf.read("banned_macs.json")) == [{"mac": "bad-device", "banned_at": 1718400000.5}]


def test_export_restore_export_gives_the_same_event(admin, tmp_path):
    arrange_event(admin)
    first = archive_of(export(admin))
    before = {t: rows(admin, t) for t in ("posts", "settings", "banned_macs", "blindtest_teams", "blindtest_players")}
    media_before = files_in(uploads(admin))
    del media_before["stray.png"]
    system_before = files_in(system(admin))

    # the event moves on, then the archive comes back
    execute(admin, ("INSERT INTO posts (pseudo, message, filename, filetype, status, display_order, duration,"
                    " timestamp, ip) VALUES ('New', 'x', 'n.jpg', 'image', 'approved', 0, 0.0, 1.0, '1.1.1.1')", ()),
            ("UPDATE settings SET value = 'Autre' WHERE key = 'client_title'", ()),
            ("DELETE FROM blindtest_players", ()))
    (uploads(admin) / "n.jpg").write_bytes(b"new")
    (system(admin) / "client_logo.png").write_bytes(b"changed")
    (system(admin) / "extra.gif").write_bytes(b"gif")
    r = restore(admin, export_bytes := first.fp.getvalue())
    assert r.status_code == 200 and r.json() == {"status": "ok", "message": "5 publications restaurées"}

    after = {t: rows(admin, t) for t in before}
    assert after == before  # ids kept, every table as it was
    assert files_in(uploads(admin)) == media_before  # the files no post names are gone
    assert files_in(system(admin)) == system_before
    assert (system(admin) / "ui" / "manifest.json").exists()  # sub-folders survive
    assert not any(p.name.startswith(".restore") for p in uploads(admin).iterdir())

    second = archive_of(export(admin))
    assert documents(second) == documents(first)
    assert second.namelist()[:8] == first.namelist()[:8]
    assert sorted(second.namelist()) == sorted(first.namelist())
    for name in first.namelist()[6:]:
        assert second.read(name) == first.read(name)
    assert export_bytes  # the archive went through the restore unchanged


@pytest.mark.parametrize("filename, data, status, detail", [
    ("BACKUP.ZIP", make_zip([("playlist_manifest.json", "[]")]), 400, "Fichier ZIP requis"),
    ("backup.zip.txt", make_zip([("playlist_manifest.json", "[]")]), 400, "Fichier ZIP requis"),
    ("backup.zip", b"just some text, not an archive", 400, "Fichier ZIP corrompu"),
    ("backup.zip", b"", 400, "Fichier ZIP corrompu"),
    ("backup.zip", make_zip([("media/x.jpg", b"x"), ("settings_manifest.json", "[]")]), 400,
     "Fichier playlist_manifest.json manquant dans le backup"),
])
def test_refusals_change_nothing(admin, filename, data, status, detail):
    arrange_event(admin)
    before = rows(admin, "posts"), rows(admin, "settings"), files_in(uploads(admin)), files_in(system(admin))
    r = restore(admin, data, filename)
    assert (r.status_code, r.json()) == (status, {"detail": detail})
    assert (rows(admin, "posts"), rows(admin, "settings"), files_in(uploads(admin)), files_in(system(admin))) == before


def corrupt_member(data, member):
    """The archive with one byte of a member's stored data changed."""
    zf = zipfile.ZipFile(__import__("io").BytesIO(data))
    info = zf.getinfo(member)
    start = info.header_offset + 30 + len(info.filename.encode()) + len(info.extra)
    damaged = bytearray(data)
    damaged[start + info.compress_size // 2] ^= 0xFF
    return bytes(damaged)


def many_members(count):
    """The playlist document and count - 1 empty members."""
    return make_zip([("playlist_manifest.json", "[]")] + [(f"other/{i}", b"") for i in range(count - 1)],
                    zipfile.ZIP_STORED)


def big_document():
    """A playlist document past 64 MiB that Deflate hardly shrinks."""
    record = json.dumps({"pseudo": os.urandom(3000).hex(), "ip": "x"})
    return make_zip([("playlist_manifest.json", "[" + ",".join([record] * 11200) + "]")], zipfile.ZIP_STORED)


BAD_CONTENT = [
    ([("playlist_manifest.json", "[{not json")], "playlist_manifest.json: "),
    ([("playlist_manifest.json", "{}")], "playlist_manifest.json: tableau JSON attendu"),
    ([("playlist_manifest.json", "[1]")], "playlist_manifest.json, enregistrement 0: publication: objet attendu"),
    ([("playlist_manifest.json", '[{"id": 1}]')], "playlist_manifest.json, enregistrement 0: pseudo manquant"),
    ([("playlist_manifest.json", "[]"), ("settings_manifest.json", '[{"key": "a", "value": 1}]')],
     "settings_manifest.json, enregistrement 0: réglage: value texte attendu"),
    ([("playlist_manifest.json", "[]"),
      ("settings_manifest.json", '[{"key": "a", "value": "1"}, {"key": "a", "value": "2"}]')],
     "settings_manifest.json: clé en double: a"),
    ([("playlist_manifest.json", '[{"id": 1, "pseudo": "a", "ip": "x"}, {"id": 1, "pseudo": "b", "ip": "y"}]')],
     "playlist_manifest.json, enregistrement 1: UNIQUE"),
    ([("playlist_manifest.json", "[]"), ("blindtest_teams.json", '[{"id": 1, "name": "A"}, {"id": 2, "name": "A"}]')],
     "blindtest_teams.json, enregistrement 1: UNIQUE"),
]


@pytest.mark.parametrize("archive, detail", [
    *[(lambda m=members: make_zip(m + [("media/a.jpg", b"other bytes"), ("system/notes.txt", b"other")]), detail)
      for members, detail in BAD_CONTENT],
    (big_document, "playlist_manifest.json: document trop volumineux (max 64 MB)"),
    (lambda: many_members(200001), "trop de fichiers dans l'archive (max 200000)"),
], ids=["not-json", "not-array", "not-object", "no-pseudo", "value-not-text", "same-key", "same-post-id",
        "same-team-name", "document-too-large", "too-many-members"])
def test_an_archive_that_cannot_become_the_event_is_refused_and_changes_nothing(admin, archive, detail):
    arrange_event(admin)
    before = rows(admin, "posts"), rows(admin, "settings"), files_in(uploads(admin)), files_in(system(admin))
    r = restore(admin, archive())
    assert r.status_code == 400, r.text
    assert r.json()["detail"].startswith("Erreur lors de la restauration: " + detail), r.json()
    assert (rows(admin, "posts"), rows(admin, "settings"), files_in(uploads(admin)), files_in(system(admin))) == before
    assert not any(p.name.startswith(".restore") for p in uploads(admin).iterdir())


MIB = 1 << 20


@pytest.mark.parametrize("archive, detail", [
    # 40 MiB of zeros deflate to 40 KiB
    (lambda: make_zip([("playlist_manifest.json", "[]"), ("media/bomb.bin", bytes(40 * MIB))]),
     "Archive refusée: media/bomb.bin se décompresse plus de 100 fois (archive piégée)"),
    # members small enough to escape the ratio, 640 MiB from an archive of 650 KiB
    (lambda: make_zip([("playlist_manifest.json", "[]")] + [(f"media/f{i}.bin", bytes(16 * MIB)) for i in range(40)]),
     "Archive refusée: son contenu décompressé dépasse "),
], ids=["ratio", "total"])
def test_archives_expanding_beyond_the_bounds_are_refused_and_leave_nothing(admin, archive, detail):
    arrange_event(admin)
    before = rows(admin, "posts"), files_in(uploads(admin)), files_in(system(admin))
    r = restore(admin, archive())
    assert r.status_code == 400 and r.json()["detail"].startswith(detail), r.text
    assert (rows(admin, "posts"), files_in(uploads(admin)), files_in(system(admin))) == before
    assert [p.name for p in uploads(admin).iterdir() if p.name.startswith(".")] == []
    assert [p.name for p in system(admin).iterdir() if p.name.startswith(".")] == []


@pytest.mark.parametrize("member", ["system/.updates", "system/.thumbnails", "media/.restore", "media/sub/.x.jpg"])
def test_hidden_names_are_refused_so_no_work_folder_is_planted(admin, member):
    arrange_event(admin)
    before = rows(admin, "posts"), rows(admin, "settings"), files_in(uploads(admin)), files_in(system(admin))
    r = restore(admin, make_zip([("playlist_manifest.json", "[]"), ("media/a.jpg", b"x"), (member, b"planted")]))
    assert (r.status_code, r.json()) == (400, {"detail": "Nom de fichier refusé dans le backup: " + member})
    assert (rows(admin, "posts"), rows(admin, "settings"), files_in(uploads(admin)), files_in(system(admin))) == before
    for folder in (uploads(admin), system(admin)):
        assert not [p for p in folder.iterdir() if p.name.startswith(".") and p.is_file()]


def test_a_member_that_fails_its_checksum_is_a_corrupt_archive(admin):
    arrange_event(admin)
    before = rows(admin, "posts"), files_in(uploads(admin))
    data = make_zip([("playlist_manifest.json", "[]"), ("media/big.bin", bytes(range(256)) * 400)],
                    zipfile.ZIP_STORED)
    r = restore(admin, corrupt_member(data, "media/big.bin"))
    assert (r.status_code, r.json()) == (400, {"detail": "Fichier ZIP corrompu"})
    assert (rows(admin, "posts"), files_in(uploads(admin))) == before


def test_member_names_land_directly_in_their_folder(admin):
    data = make_zip([
        ("playlist_manifest.json", "[]"),
        ("media/", b""),
        ("media/sub/x.jpg", b"first"),
        ("media/../x.jpg", b"second"),
        ("media/..\\y.jpg", b"back"),
        ("media/a:b.jpg", b"stream"),
        ("media/..", b"dots"),
        ("other/z.jpg", b"ignored"),
        ("system/s.png", b"playlist-only archives have no system members"),
    ])
    r = restore(admin, data)
    assert r.status_code == 200 and r.json()["message"] == "0 publications restaurées"
    assert files_in(uploads(admin)) == {"x.jpg": b"second", "y.jpg": b"back"}
    assert not (admin.root / "content" / "x.jpg").exists() and not (admin.root / "x.jpg").exists()
    assert files_in(system(admin)) == {"s.png": b"playlist-only archives have no system members"}


def test_a_playlist_only_restore_keeps_everything_else(admin):
    arrange_event(admin)
    kept = {t: rows(admin, t) for t in ("settings", "banned_macs", "blindtest_teams", "blindtest_players")}
    system_before = files_in(system(admin))
    playlist = [{"id": 40, "pseudo": "Old", "message": "m", "filename": "old.jpg", "filetype": "image",
                 "status": "approved", "display_order": 0, "duration": 0.0, "timestamp": 5.0, "ip": "1.2.3.4",
                 "mac": None, "not_a_column": 1},
                {"pseudo": "NoId", "ip": "5.6.7.8"}]
    r = restore(admin, make_zip([("playlist_manifest.json", json.dumps(playlist)), ("media/old.jpg", b"old")]),
                path="/api/admin/export/restore")
    assert r.json() == {"status": "ok", "message": "2 publications restaurées"}
    posts = rows(admin, "posts")
    assert [p["id"] for p in posts][0] == 40 and posts[1]["pseudo"] == "NoId" and posts[1]["filename"] == "none"
    assert files_in(uploads(admin)) == {"old.jpg": b"old"}
    assert {t: rows(admin, t) for t in kept} == kept
    assert files_in(system(admin)) == system_before


def test_a_full_restore_without_settings_empties_them(admin):
    arrange_event(admin)
    r = restore(admin, make_zip([("backup_meta.json", '{"schema_version": 2}'), ("playlist_manifest.json", "")]))
    assert r.json()["message"] == "0 publications restaurées"
    assert rows(admin, "settings") == [] and rows(admin, "banned_macs") == [] and rows(admin, "blindtest_teams") == []
    assert files_in(system(admin)) == {}  # a full restore replaces the system folder's files
    assert (system(admin) / "ui" / "manifest.json").exists()
    assert admin.get("/api/v1/admin/data", cookies=admin.cookies).json()["slideshow_enabled"] == "true"


def test_restore_events_and_display_follow_at_once(admin, clients):
    c = clients(admin)
    playlist = [{"id": 1, "pseudo": "P", "message": "hello", "filename": "none", "filetype": "text",
                 "status": "approved", "ip": "1.1.1.1"}]
    settings = [{"key": "slideshow_enabled", "value": "true"}]
    mark = c.mark()
    r = restore(admin, make_zip([("playlist_manifest.json", json.dumps(playlist)),
                                 ("settings_manifest.json", json.dumps(settings))]))
    assert r.status_code == 200
    # the forced tick has already put the restored post on screen
    assert admin.get("/api/v1/admin/data", cookies=admin.cookies).json()["current_active_id"] == 1
    c.wait_for("settings_changed", after=mark)
    names = [n for n, _, _ in c.events[mark:] if n in ("admin_refresh_data", "playlist_changed", "settings_changed")]
    assert names == ["admin_refresh_data", "playlist_changed", "settings_changed"]


def test_reset_hands_over_the_archive_then_empties_posts_and_uploads(admin, tmp_path):
    arrange_event(admin)
    kept = rows(admin, "settings"), rows(admin, "banned_macs"), files_in(system(admin))
    posts_before = rows(admin, "posts")
    r = requests.post(admin.url + "/api/v1/admin/export/reset", cookies=admin.cookies, timeout=60)
    assert r.status_code == 200 and r.headers["content-type"] == "application/zip"
    assert re.fullmatch(rf"attachment; filename=RESET_backup_Soiree_2024_{STAMP}\.zip; filename\*=UTF-8''RESET_backup_Soir%C3%A9e_2024_{STAMP}\.zip",
                        r.headers["content-disposition"])
    unzip_test(r.content, tmp_path)
    zf = archive_of(r)
    assert zf.namelist()[6:8] == ["media/a.jpg", "media/v.mp4"]
    emptied(admin)
    assert (rows(admin, "settings"), rows(admin, "banned_macs"), files_in(system(admin))) == kept

    assert restore(admin, r.content).status_code == 200
    assert rows(admin, "posts") == posts_before
    assert set(files_in(uploads(admin))) == {"a.jpg", "v.mp4"}


def emptied(server, timeout=10):
    """Waits for the reset that follows a whole download (it runs once the
    last byte has gone out): no post, then no file."""
    deadline = time.monotonic() + timeout
    while (rows(server, "posts") or files_in(uploads(server))) and time.monotonic() < deadline:
        time.sleep(0.02)
    assert rows(server, "posts") == [] and files_in(uploads(server)) == {}


def test_a_reset_whose_download_is_cut_leaves_the_event_as_it_was(admin):
    arrange_event(admin)
    (uploads(admin) / "big.mp4").write_bytes(os.urandom(48 << 20))  # more than the socket buffers hold
    execute(admin, ("INSERT INTO posts VALUES (20, 'Big', '', 'big.mp4', 'video', 'approved', 5, 3.0, 1718400005.0, "
                    "'10.0.0.7', NULL)", ()))
    before = rows(admin, "posts"), files_in(uploads(admin))
    with socket.create_connection(("127.0.0.1", admin.port)) as sock:
        sock.sendall(b"POST /api/v1/admin/export/reset HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n"
                     b"Cookie: session=" + admin.cookies["session"].encode() + b"\r\n\r\n")
        got = b""
        while len(got) < (1 << 20):
            got += sock.recv(65536)
        assert got.startswith(b"HTTP/1.1 200")
    # the server notices once its writes fail; whatever it took, nothing is gone
    time.sleep(1.5)
    assert (rows(admin, "posts"), files_in(uploads(admin))) == before
    # and the next reset is not refused as if the first still held its turn
    r = requests.post(admin.url + "/api/v1/admin/export/reset", cookies=admin.cookies, timeout=120)
    assert r.status_code == 200 and zipfile.ZipFile(io.BytesIO(r.content)).testzip() is None
    emptied(admin)


def test_a_post_sent_during_the_reset_download_stays(admin):
    arrange_event(admin)
    (uploads(admin) / "big.mp4").write_bytes(os.urandom(24 << 20))
    execute(admin, ("INSERT INTO posts VALUES (20, 'Big', '', 'big.mp4', 'video', 'approved', 5, 3.0, 1718400005.0, "
                    "'10.0.0.7', NULL)", ()))
    r = requests.post(admin.url + "/api/v1/admin/export/reset", cookies=admin.cookies, timeout=120, stream=True)
    assert r.status_code == 200
    chunks = r.iter_content(1 << 16)
    data = next(chunks)
    late = requests.post(admin.url + "/api/v1/upload", data={"pseudo": "Tard", "message": "pendant"},
                         files={"file": ("late.png", png(4, 4, (5, 6, 7)))}, timeout=30)
    assert late.json() == {"status": "ok"}
    data += b"".join(chunks)
    assert "media/big.mp4" in zipfile.ZipFile(io.BytesIO(data)).namelist()
    deadline = time.monotonic() + 10
    while (len(rows(admin, "posts")) > 1 or len(files_in(uploads(admin))) > 1) and time.monotonic() < deadline:
        time.sleep(0.02)
    [kept] = rows(admin, "posts")
    assert (kept["pseudo"], kept["message"]) == ("Tard", "pendant")
    assert list(files_in(uploads(admin))) == [kept["filename"]]


def test_download_names_beyond_latin1_carry_a_utf8_form(admin):
    execute(admin, ("INSERT INTO settings VALUES ('client_title', 'Фест 2024')", ()))
    cd = export(admin).headers["content-disposition"]
    m = re.fullmatch(rf"attachment; filename=(backup_[_\w]+_{STAMP}\.zip); filename\*=UTF-8''(\S+)", cd)
    assert m, cd
    assert m.group(1).isascii()
    assert requests.utils.unquote(m.group(2)) == "backup_Фест_2024_" + m.group(1)[-19:]


def test_a_stored_empty_title_gives_the_default_slug(admin):
    execute(admin, ("INSERT INTO settings VALUES ('client_title', '')", ()))
    assert "filename=backup_ombrix_" in export(admin).headers["content-disposition"]
