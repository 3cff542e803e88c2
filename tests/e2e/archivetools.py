"""Helpers of the archive tests: an organiser's server, arranging an event in
its real SQLite file and folders, and reading archives back with Python's
zipfile and Debian's unzip."""

import io
import json
import sqlite3
import subprocess
import zipfile

import pytest
import requests

from tokens import admin_cookie

KEY = "archive-key"
DOCUMENTS = ["backup_meta.json", "playlist_manifest.json", "settings_manifest.json", "banned_macs.json",
             "blindtest_teams.json", "blindtest_players.json"]


@pytest.fixture
def admin(make_server):
    return organiser(make_server)


def organiser(make_server, **kw):
    env = {"SECRET_KEY": KEY}
    env.update(kw.pop("env", {}))
    s = make_server(env=env, **kw)
    s.cookies = admin_cookie(KEY)
    return s


def uploads(server):
    return server.root / "content" / "uploads"


def system(server):
    return server.root / "content" / "system"


def files_in(folder):
    """Regular files directly in a folder (work files excluded), name -> bytes."""
    return {p.name: p.read_bytes() for p in folder.iterdir() if p.is_file() and not p.name.startswith(".")}


def rows(server, table, order="rowid"):
    con = server.db()
    con.row_factory = sqlite3.Row
    out = [dict(r) for r in con.execute(f"SELECT * FROM {table} ORDER BY {order}")]
    con.close()
    return out


def execute(server, *statements):
    con = server.db()
    for sql, params in statements:
        con.execute(sql, params)
    con.commit()
    con.close()


def arrange_event(server):
    """Posts (two naming one file, a text post, one whose file is missing),
    settings with letters beyond ASCII, a ban, teams and players, media and
    system files (and a sub-folder that never enters an archive)."""
    execute(server,
            ("INSERT INTO posts VALUES (7, 'Zoé', 'Bravo 🎉', 'a.jpg', 'image', 'approved', 2, 0.0, 1718400000.25, '10.0.0.2', NULL)", ()),
            ("INSERT INTO posts VALUES (9, 'Max', NULL, ' a.jpg ', 'image', 'pending', 1, 0.0, 1718400001.0, '10.0.0.3', 'dev-1')", ()),
            ("INSERT INTO posts VALUES (11, 'Léa', 'texte\nseul\t\"ok\"', 'none', 'text', 'rejected', 0, 0.0, 1718400002.5, '10.0.0.4', NULL)", ()),
            ("INSERT INTO posts VALUES (12, 'Vid', '', 'v.mp4', 'video', 'active', 3, 12.5, 1718400003.0, '10.0.0.5', NULL)", ()),
            ("INSERT INTO posts VALUES (13, 'Gone', 'x', 'missing.jpg', 'image', 'approved', 4, 0.0, 1718400004.0, '10.0.0.6', NULL)", ()),
            ("INSERT INTO settings VALUES ('client_title', 'Soirée 2024')", ()),
            ("INSERT INTO settings VALUES ('join_label', 'Rejoignez-nous 😀')", ()),
            ("INSERT INTO settings VALUES ('client_logo', 'client_logo.png')", ()),
            ("INSERT INTO banned_macs VALUES ('bad-device', 1718400000.5)", ()),
            ("INSERT INTO blindtest_teams VALUES (3, 'Les Bleus', 'approved')", ()),
            ("INSERT INTO blindtest_teams VALUES (5, 'Proposée', 'pending')", ()),
            ("INSERT INTO blindtest_players VALUES (4, 'Ana', 'sess-a', 12, 3)", ()),
            ("INSERT INTO blindtest_players VALUES (6, 'Bob', 'sess-b', 0, NULL)", ()))
    uploads(server).mkdir(parents=True, exist_ok=True)
    (uploads(server) / "a.jpg").write_bytes(b"\xff\xd8jpeg" * 1000)
    (uploads(server) / "v.mp4").write_bytes(bytes(range(256)) * 5000)
    (uploads(server) / "stray.png").write_bytes(b"no post names me")
    (system(server) / "client_logo.png").write_bytes(b"\x89PNG logo")
    (system(server) / "notes.txt").write_bytes(b"system file")
    (system(server) / "ui").mkdir(exist_ok=True)
    (system(server) / "ui" / "manifest.json").write_text("{}")


def export(server, path="/api/v1/admin/export/backup"):
    r = requests.get(server.url + path, cookies=server.cookies, timeout=60)
    assert r.status_code == 200, r.text
    return r


def archive_of(response):
    return zipfile.ZipFile(io.BytesIO(response.content))


def unzip_test(data, tmp_path, name="archive.zip"):
    path = tmp_path / name
    path.write_bytes(data)
    out = subprocess.run(["unzip", "-t", str(path)], capture_output=True, text=True)
    assert out.returncode == 0, out.stdout + out.stderr


def documents(zf):
    """Document name -> decoded value, created_at left out."""
    docs = {n: json.loads(zf.read(n)) for n in DOCUMENTS if n in zf.namelist()}
    if "backup_meta.json" in docs:
        docs["backup_meta.json"].pop("created_at")
    return docs


def make_zip(members, compression=zipfile.ZIP_DEFLATED):
    """members: list of (name, bytes or str)."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", compression) as zf:
        for name, data in members:
            zf.writestr(name, data)
    return buf.getvalue()


def restore(server, data, filename="backup.zip", path="/api/v1/admin/export/restore", timeout=60):
    return requests.post(server.url + path, files={"file": (filename, data, "application/zip")},
                         cookies=server.cookies, timeout=timeout)


def understate_size(data, member, declared):
    """The archive with `member`'s expanded size declared as `declared`
    bytes in its local header and in the central directory, its data left
    as it is: a header that lies."""
    zf = zipfile.ZipFile(io.BytesIO(data))
    info = zf.getinfo(member)
    out = bytearray(data)
    local = info.header_offset
    assert out[local:local + 4] == b"PK\x03\x04"
    out[local + 22:local + 26] = declared.to_bytes(4, "little")
    central = out.index(b"PK\x01\x02", zf.start_dir)
    name = info.filename.encode()
    while out[central + 46:central + 46 + len(name)] != name:
        central = out.index(b"PK\x01\x02", central + 4)
    out[central + 24:central + 28] = declared.to_bytes(4, "little")
    return bytes(out)

