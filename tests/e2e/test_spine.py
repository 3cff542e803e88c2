"""The server's foundation, end to end: data root, configuration file,
database, static folders, ban check, malformed requests, failures at start."""

import re
import socket
import shutil
import sqlite3
import subprocess
import time
from pathlib import Path

import pytest
import requests

from conftest import BINARY, free_port
from rawhttp import get_status, raw_request, status_of

DEFAULT_INI = (
    "[General]\nport = 80\nenable_logs = false\n\n"
    "[Update]\nmanifest_url = https://updates.ombrix.app/ombrix/manifest.json\npublic_key_b64 = \n\n"
)

TABLES = {
    "posts": [("id", "INTEGER", 1, 1), ("pseudo", "TEXT", 1, 0), ("message", "TEXT", 0, 0),
              ("filename", "TEXT", 1, 0), ("filetype", "TEXT", 1, 0), ("status", "TEXT", 1, 0),
              ("display_order", "INTEGER", 1, 0), ("duration", "REAL", 1, 0), ("timestamp", "REAL", 1, 0),
              ("ip", "TEXT", 1, 0), ("mac", "TEXT", 0, 0)],
    "settings": [("key", "TEXT", 1, 1), ("value", "TEXT", 1, 0)],
    "banned_macs": [("mac", "TEXT", 1, 1), ("banned_at", "REAL", 1, 0)],
    "moderation_logs": [("id", "INTEGER", 1, 1), ("post_id", "INTEGER", 0, 0), ("created_at", "REAL", 1, 0),
                        ("input_type", "TEXT", 1, 0), ("score", "REAL", 1, 0), ("decision", "TEXT", 1, 0),
                        ("mode", "TEXT", 1, 0), ("reasons", "TEXT", 1, 0)],
    "blindtest_teams": [("id", "INTEGER", 1, 1), ("name", "TEXT", 1, 0), ("status", "TEXT", 1, 0)],
    "blindtest_players": [("id", "INTEGER", 1, 1), ("name", "TEXT", 1, 0), ("session_id", "TEXT", 1, 0),
                          ("points", "INTEGER", 1, 0), ("team_id", "INTEGER", 0, 0)],
    "blindtest_player_devices": [("session_id", "TEXT", 1, 1), ("device_id", "TEXT", 1, 0)],
}


def port_80_free():
    try:
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            s.bind(("0.0.0.0", 80))
        return True
    except OSError:
        return False


def tree(root):
    return sorted(str(p.relative_to(root)) for p in Path(root).rglob("*") if "ombrix.db" not in p.name)


def schema_and_rows(db_file):
    con = sqlite3.connect(db_file)
    try:
        schema = con.execute("SELECT type, name, sql FROM sqlite_master ORDER BY name").fetchall()
        rows = {t: con.execute(f"SELECT * FROM {t}").fetchall() for t in TABLES}
        return schema, rows
    finally:
        con.close()


@pytest.mark.skipif(not port_80_free(), reason="port 80 is taken on this machine")
def test_first_start_on_a_clean_machine_then_a_second_start_changes_nothing(make_server, tmp_path):
    from conftest import Server, BINARY
    from target import data_root
    import os
    home = tmp_path / "clean"
    home.mkdir()
    env = {k: v for k, v in os.environ.items()
           if k not in ("DATABASE_URL", "UPLOAD_FOLDER", "SYSTEM_FOLDER", "OMBRIX_DATA_ROOT")}
    env["HOME"] = str(home)
    first = Server(home, 80, BINARY, env).start()
    assert requests.get("http://127.0.0.1:80/static/css/main.css", timeout=5).status_code == 200
    assert first.stop() == 0

    root = data_root(home)
    for folder in ("config", "logs", "content/uploads", "content/system"):
        assert (root / folder).is_dir()
    assert (root / "config" / "ombrix.ini").read_bytes() == DEFAULT_INI.encode()
    assert not (root / "logs" / "debug_ombrix.log").exists()
    con = sqlite3.connect(root / "ombrix.db")
    for table, columns in TABLES.items():
        info = [(c[1], c[2], c[3], c[5]) for c in con.execute(f"PRAGMA table_info({table})")]
        assert info == columns, table
        assert con.execute(f"SELECT COUNT(*) FROM {table}").fetchone() == (0,)
    con.close()

    before = (tree(root), (root / "config" / "ombrix.ini").read_bytes(), schema_and_rows(root / "ombrix.db"))
    second = Server(home, 80, BINARY, env).start()
    assert second.stop() == 0
    after = (tree(root), (root / "config" / "ombrix.ini").read_bytes(), schema_and_rows(root / "ombrix.db"))
    assert after == before


def test_existing_tables_of_an_older_version_are_left_as_they_are(make_server):
    s = make_server(start=False)
    s.root.mkdir(parents=True, exist_ok=True)
    con = sqlite3.connect(s.root / "ombrix.db")
    con.execute("CREATE TABLE posts (id INTEGER PRIMARY KEY, pseudo TEXT, extra TEXT)")
    con.execute("INSERT INTO posts (pseudo, extra) VALUES ('old', 'kept')")
    con.commit()
    con.close()
    s.start()
    s.stop()
    con = s.db()
    assert [c[1] for c in con.execute("PRAGMA table_info(posts)")] == ["id", "pseudo", "extra"]
    assert con.execute("SELECT pseudo, extra FROM posts").fetchall() == [("old", "kept")]
    assert {r[0] for r in con.execute("SELECT name FROM sqlite_master WHERE type='table'")} == set(TABLES)
    con.close()


def test_banned_device_is_refused_on_pages_and_api_but_not_on_files(server):
    (server.root / "content" / "uploads" / "photo.jpg").write_bytes(b"\xff\xd8jpeg")
    (server.root / "content" / "system" / "client_logo.png").write_bytes(b"\x89PNG")
    con = server.db()
    con.execute("INSERT INTO banned_macs (mac, banned_at) VALUES ('dev-123', 1.0)")
    con.commit()
    con.close()

    banned = {"device_id": "dev-123"}
    for path in ("/", "/api/v1/upload", "/api/display/current", "/admin"):
        r = server.get(path, cookies=banned)
        assert r.status_code == 403, path
        assert r.text == "<h1>ACCÈS INTERDIT</h1>"
        assert r.headers["content-type"].startswith("text/html")
    for path in ("/static/css/main.css", "/uploads/photo.jpg", "/system/client_logo.png"):
        assert server.get(path, cookies=banned).status_code == 200, path
    # the HTTP check compares exactly: another letter case is not this device
    assert server.get("/api/v1/upload", cookies={"device_id": "DEV-123"}).status_code != 403
    assert server.get("/api/v1/upload", cookies={"device_id": ""}).status_code != 403
    # Socket.IO paths never meet this check
    assert server.get("/socket.io/?EIO=4&transport=polling", cookies=banned).status_code != 403


@pytest.mark.parametrize("path", [
    "/static/../CMakeLists.txt",
    "/static/%2e%2e/%2e%2e/README.md",
    "/static/..%2f..%2fREADME.md",
    "/static/%2E%2E%2F%2E%2E%2FREADME.md",
    "/uploads/..%2fombrix.db",
    "/uploads/%2e%2e/ombrix.db",
    "/system/../ombrix.db",
    "/static/css/..%5c..%5cmain.css",
    "/static/%252e%252e/README.md",
    "/static/css",
    "/static/",
    "/uploads/",
    "/static/css/main.css%00.png",
])
def test_paths_never_leave_their_folder(server, path):
    assert get_status(server.port, path) in (400, 404)


def test_static_files_content_types_head_and_ranges(server):
    media = server.root / "content" / "uploads" / "clip.mp4"
    media.write_bytes(bytes(range(256)) * 40)
    r = server.get("/uploads/clip.mp4", headers={"Range": "bytes=100-199"})
    assert r.status_code == 206
    assert r.headers["content-range"] == "bytes 100-199/10240"
    assert r.content == (bytes(range(256)) * 40)[100:200]
    assert r.headers["content-type"] == "video/mp4"
    r = server.get("/uploads/clip.mp4", headers={"Range": "bytes=-16"})
    assert r.status_code == 206 and len(r.content) == 16
    assert server.get("/uploads/clip.mp4", headers={"Range": "bytes=99999-"}).status_code == 416
    head = requests.head(server.url + "/uploads/clip.mp4", timeout=5)
    assert head.status_code == 200 and head.headers["content-length"] == "10240" and head.content == b""
    css = server.get("/static/css/main.css")
    assert css.headers["content-type"].startswith("text/css")
    assert server.get("/static/css/main.css", headers={"If-None-Match": css.headers["etag"]}).status_code == 304
    assert server.post("/static/css/main.css").status_code == 405
    assert server.get("/uploads/missing.jpg").status_code == 404
    # a large file streams from disk in pieces, and changes are picked up
    big = server.root / "content" / "uploads" / "big.webm"
    big.write_bytes(b"x" * (5 << 20))
    assert len(server.get("/uploads/big.webm").content) == 5 << 20
    small = server.root / "content" / "system" / "note.txt"
    small.write_text("one")
    assert server.get("/system/note.txt").text == "one"
    time.sleep(0.01)
    small.write_text("two!")
    assert server.get("/system/note.txt").text == "two!"


def test_unknown_paths_and_methods_answer_with_a_detail(server):
    r = server.get("/api/v1/nothing-here")
    assert r.status_code == 404 and r.json() == {"detail": "Not Found"}
    assert server.get("/api/nothing-here").json() == {"detail": "Not Found"}


@pytest.mark.parametrize("request_bytes,expected", [
    (b"GARBAGE\r\n\r\n", 400),
    (b"GET /static/css/main.css HTTP/9.9\r\nHost: x\r\n\r\n", 400),
    (b"GET /static/css/main.css HTTP/1.1\r\nHost: x\r\nBad Header Line\r\n\r\n", 400),
    (b"GET /static/css/main.css HTTP/1.1\r\nHost: x\r\nX-Big: " + b"a" * 20000 + b"\r\n\r\n", 431),
    (b"POST /api/v1/x HTTP/1.1\r\nHost: x\r\nContent-Length: 3\r\n\r\nabcdefgh-not-http\r\n\r\n", 400),
    (b"POST /api/v1/x HTTP/1.1\r\nHost: x\r\nContent-Length: -5\r\n\r\n", 400),
    (b"POST /api/v1/x HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", 400),
])
def test_malformed_requests_get_4xx_and_the_server_goes_on(server, request_bytes, expected):
    answer = raw_request(server.port, request_bytes)
    statuses = [int(code) for code in re.findall(rb"HTTP/1\.1 (\d{3}) ", answer)]
    assert expected in statuses
    assert server.get("/static/css/main.css").status_code == 200


def test_a_second_server_on_a_taken_port_fails_and_the_first_is_unaffected(server, make_server):
    second = make_server(port=server.port, start=False)
    second.start(wait=False)
    out, err = second.proc.communicate(timeout=20)
    assert second.proc.returncode == 1
    text = err.decode()
    assert "Erreur Serveur" in text
    assert f"Le serveur n'a pas pu démarrer sur le port {server.port}." in text
    assert "Cause probable : Port déjà utilisé (Skype, IIS, etc.) ou manque de droits Admin." in text
    # where to change it
    assert re.search(r"la clé « port » de la section \[General\] dans \S+ombrix\.ini, puis redémarrez", text), text
    # the system's message, not the library's source location
    assert "Address already in use" in text and "/usr/include" not in text and "[system:" not in text
    assert server.get("/static/css/main.css").status_code == 200


def posts_in_file_alone(server, folder):
    """The posts of a copy of ombrix.db taken without its -wal and -shm files."""
    folder.mkdir(exist_ok=True)
    copy = folder / "ombrix.db"
    copy.write_bytes((server.root / "ombrix.db").read_bytes())
    with sqlite3.connect(copy) as db:
        try:
            return [row[0] for row in db.execute("SELECT message FROM posts ORDER BY id")]
        except sqlite3.OperationalError:  # not even the tables
            return None


def test_the_database_file_alone_is_current_once_the_server_is_quiet_and_after_a_stop(server, tmp_path):
    assert server.post("/api/v1/upload", data={"message": "un"}).json() == {"status": "ok"}
    deadline = time.time() + 10
    while posts_in_file_alone(server, tmp_path / "quiet") != ["un"] and time.time() < deadline:
        time.sleep(0.25)
    assert posts_in_file_alone(server, tmp_path / "quiet") == ["un"]

    assert server.post("/api/v1/upload", data={"message": "deux"}).json() == {"status": "ok"}
    assert server.stop() == 0
    assert posts_in_file_alone(server, tmp_path / "stopped") == ["un", "deux"]
    wal = server.root / "ombrix.db-wal"
    assert not wal.exists() or wal.stat().st_size == 0


@pytest.mark.parametrize("offset", [65536, -65536])
def test_a_port_outside_the_range_fails_like_a_taken_one(make_server, offset):
    # Cut to 16 bits, the configured port would land on a free one.
    free = free_port()
    configured = free + offset
    s = make_server(port=configured, start=False)
    s.start(wait=False)
    try:
        out, err = s.proc.communicate(timeout=20)
    except subprocess.TimeoutExpired:
        s.stop()
        pytest.fail(f"the server kept running with port {configured}")
    assert s.proc.returncode == 1
    text = err.decode()
    assert "Erreur Serveur" in text
    assert f"Le serveur n'a pas pu démarrer sur le port {configured}." in text
    assert "Accessible via" not in out.decode()


def test_a_data_root_that_cannot_be_made_is_a_fatal_error_with_its_cause(make_server):
    s = make_server(start=False)
    shutil.rmtree(s.root)
    s.root.write_text("a file where the data root should be\n")
    s.start(wait=False)
    out, err = s.proc.communicate(timeout=20)
    assert s.proc.returncode == 1
    text = err.decode()
    assert "Erreur Fatale" in text and "Impossible de préparer le dossier de données" in text, text
    assert s.root.read_text() == "a file where the data root should be\n"


@pytest.mark.parametrize("where", ["dotenv", "environment"])
def test_a_setting_that_does_not_convert_is_a_fatal_error(make_server, installed_copy, where):
    if where == "dotenv":
        (installed_copy.parent / ".env").write_text("MAX_UPLOAD_BYTES=abc\n")
        s = make_server(binary=installed_copy, start=False)
    else:
        s = make_server(env={"MAX_UPLOAD_BYTES": "abc"}, start=False)
    s.start(wait=False)
    out, err = s.proc.communicate(timeout=20)
    assert s.proc.returncode == 1
    assert "Erreur Fatale" in err.decode()
    assert "Erreur imports: " in err.decode()


def test_folders_from_dotenv_do_not_move_the_data_root_but_the_environment_does(make_server, installed_copy, tmp_path):
    elsewhere = tmp_path / "elsewhere"
    (installed_copy.parent / ".env").write_text(f"UPLOAD_FOLDER={elsewhere}\n")
    s = make_server(binary=installed_copy)
    (s.root / "content" / "uploads" / "a.jpg").write_bytes(b"data-root")
    assert s.get("/uploads/a.jpg").content == b"data-root"
    s.stop()

    real = tmp_path / "real-env-uploads"
    real.mkdir()
    (real / "a.jpg").write_bytes(b"from-env")
    s2 = make_server(env={"UPLOAD_FOLDER": str(real)})
    assert s2.get("/uploads/a.jpg").content == b"from-env"


def test_logging_on_writes_the_log_lines_and_shutdown(make_server):
    s = make_server(logs=True)
    assert s.get("/static/css/main.css").status_code == 200
    assert s.stop() == 0
    lines = (s.root / "logs" / "debug_ombrix.log").read_text(encoding="utf-8").splitlines()
    import re
    pattern = re.compile(r"^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - [\w.]+ - (INFO|WARNING|ERROR|CRITICAL) - ")
    assert all(pattern.match(l) for l in lines), lines
    assert any(l.endswith(f"- OMBRIX_ROOT - INFO - 🏁 Démarrage (Port={s.port}, Logs=ON)") for l in lines)
    assert any(l.endswith("- OMBRIX_ROOT - INFO - 🚀 Startup...") for l in lines)
    assert any(l.endswith("- OMBRIX_ROOT - INFO - 🛑 Shutdown...") for l in lines)
    assert any('"GET /static/css/main.css HTTP/1.1" 200' in l for l in lines)


def test_a_failure_the_server_gets_over_is_a_warning_written_at_once(make_server):
    s = make_server(logs=True)
    with s.db() as db:
        db.execute("INSERT INTO settings (key, value) VALUES ('banned_words', 'not json')")
    assert s.post("/api/v1/upload", data={"message": "merde"}).json() == {"status": "ok"}
    lines = (s.root / "logs" / "debug_ombrix.log").read_text(encoding="utf-8").splitlines()
    assert any(re.search(r" - OMBRIX_ROOT - WARNING - Erreur lors de la vérification des mots bannis : ", l)
               for l in lines), lines


def test_logging_off_writes_nothing_and_headless_prints_the_addresses_and_its_stop(make_server):
    s = make_server(logs=False)
    assert s.stop() == 0
    assert not (s.root / "logs" / "debug_ombrix.log").exists()
    out = s.stdout.decode()
    assert f"Accessible via : http://localhost:{s.port}" in out
    # the phones' address is the machine's, never the loopback name
    guests = re.search(r"^Invités \(téléphones sur le Wi-Fi de la salle\) : (http://[^/\s]+:(\d+)/)$", out, re.M)
    assert guests and guests.group(2) == str(s.port) and "localhost" not in guests.group(1), out
    assert f"Console de l'organisateur : http://localhost:{s.port}/admin" in out
    assert f"Grand écran : http://localhost:{s.port}/display" in out
    # the stop says what it waits for before it waits, and when it is over
    assert re.search(r"^Arrêt… \(.+\)$", out, re.M) and out.rstrip().endswith("Serveur arrêté."), out


def test_a_copied_build_serves_its_own_web_files(make_server, installed_copy):
    # the build folder holds the web interface itself, not a link back to the sources
    assert not (BINARY.parent / "app").is_symlink()
    page = installed_copy.parent / "app" / "templates" / "login.html"
    page.write_text(page.read_text(encoding="utf-8").replace("Mot de passe", "Mot de passe (copie)"), encoding="utf-8")
    s = make_server(binary=installed_copy)
    assert "Mot de passe (copie)" in s.get("/login").text


def test_help_says_how_to_use_it():
    import subprocess
    from conftest import BINARY
    from target import program_command, program_env
    out = subprocess.run(program_command(BINARY) + ["--help"], env=program_env(), capture_output=True, text=True,
                         timeout=10)
    assert out.returncode == 0 and "--headless" in out.stdout
