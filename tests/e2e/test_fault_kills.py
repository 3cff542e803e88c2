"""The server killed (SIGKILL) at seeded moments during the four operations
that write stored files: a guest upload, a logo upload, an archive restore
and an interface install. Each operation starts from an "old" state and, done,
leaves a "new" one; a kill anywhere, from the first byte of the request to
just after its answer, must leave after the restart either state whole (the
new one once the answer came), with a sound database, no work file left
behind, every post's media on the disk and no media without its post, and
a server that serves its pages and display endpoints."""

import hashlib
import http.client
import json
import random
import shutil
import signal
import sqlite3
import struct
import subprocess
import tempfile
import threading
import time
import uuid
from dataclasses import dataclass
from typing import Callable

import pytest

from archivetools import execute, make_zip, organiser, system, uploads
from test_updates_crash import package
from test_upload import png

CHUNK = 256 * 1024
HELD = "while the database is held"


def digest(data):
    return hashlib.sha256(data).hexdigest()[:16]


def multipart(field, filename, data, fields=()):
    boundary = uuid.uuid4().hex
    head = b"".join(f'--{boundary}\r\nContent-Disposition: form-data; name="{k}"\r\n\r\n{v}\r\n'.encode()
                    for k, v in fields)
    head += (f'--{boundary}\r\nContent-Disposition: form-data; name="{field}"; filename="{filename}"\r\n'
             f"Content-Type: application/octet-stream\r\n\r\n").encode()
    return f"multipart/form-data; boundary={boundary}", head + data + f"\r\n--{boundary}--\r\n".encode()


def slow_post(server, path, content_type, body, pace):
    """Sends the body in chunks `pace` seconds apart (a large file in flight
    for a while), then returns the answer's status; None when the server died
    first."""
    conn = http.client.HTTPConnection("127.0.0.1", server.port, timeout=60)
    try:
        conn.putrequest("POST", path)
        conn.putheader("Content-Type", content_type)
        conn.putheader("Content-Length", str(len(body)))
        for k, v in getattr(server, "cookies", {}).items():
            conn.putheader("Cookie", f"{k}={v}")
        conn.endheaders()
        for i in range(0, len(body), CHUNK):
            conn.send(body[i:i + CHUNK])
            time.sleep(pace)
        answer = conn.getresponse()
        answer.read()
        return answer.status
    except (OSError, http.client.HTTPException):
        return None
    finally:
        conn.close()


# ------------------------------------------------------------- the operations

def padded_video(size):
    """A real MP4 (index first), made `size` bytes long by a trailing "free"
    box of random bytes: a large file whose container still reads."""
    with tempfile.TemporaryDirectory() as work:
        out = f"{work}/clip.mp4"
        subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=c=red:s=32x32:d=1",
                        "-c:v", "mpeg4", "-movflags", "+faststart", out], check=True, timeout=60)
        with open(out, "rb") as f:
            clip = f.read()
    pad = size - len(clip)
    return clip + struct.pack(">I4s", pad, b"free") + random.Random(1).randbytes(pad - 8)


def guest_upload():
    video = padded_video(12 * 1024 * 1024)
    content_type, body = multipart("file", "clip.mp4", video, [("pseudo", "Zoé"), ("message", "en vol")])

    def arrange(s):
        for message, data in (("ancien", png(4, 4, (1, 2, 3))), ("texte", None)):
            files = {"file": ("a.jpg", data)} if data else None
            r = s.post("/api/v1/upload", data={"pseudo": "x", "message": message}, files=files)
            assert r.json() == {"status": "ok"}

    def state(s):
        con = s.db()
        posts = con.execute("SELECT message, filename, filetype FROM posts ORDER BY message").fetchall()
        con.close()
        return tuple((m, t, digest((uploads(s) / f).read_bytes()) if t != "text" else None) for m, f, t in posts)

    return Operation("guest upload", arrange,
                     lambda s: slow_post(s, "/api/v1/upload", content_type, body, 0.02), state)


def logo_upload():
    old, new = b"\x89PNG old logo", random.Random(2).randbytes(6 * 1024 * 1024)
    content_type, body = multipart("file", "Nouveau.JPG", new)

    def arrange(s):
        r = s.post("/api/v1/admin/logos?type=client", cookies=s.cookies, files={"file": ("old.png", old)})
        assert r.status_code == 200, r.text

    def state(s):
        con = s.db()
        [name] = con.execute("SELECT value FROM settings WHERE key = 'client_logo'").fetchone()
        con.close()
        stored = (system(s) / name).read_bytes()
        assert s.get("/system/" + name).content == stored, "the logo served is not the stored one"
        assert stored in (old, new), "a partial logo"
        return name, digest(stored)

    return Operation("logo upload", arrange,
                     lambda s: slow_post(s, "/api/v1/admin/logos?type=client", content_type, body, 0.02), state)


def archive_restore():
    playlist, members = [], []
    for i in range(150):
        name = f"new-{i:03d}.jpg"
        playlist.append({"id": 100 + i, "pseudo": "n", "message": "m", "filename": name, "filetype": "image",
                         "status": "approved", "display_order": i, "duration": 0.0, "timestamp": float(i),
                         "ip": "1.1.1.1", "mac": None})
        members.append((f"media/{name}", random.Random(i).randbytes(32 * 1024)))
    archive = make_zip([("playlist_manifest.json", json.dumps(playlist)),
                        ("settings_manifest.json", json.dumps([{"key": "client_title", "value": "Nouveau"}])),
                        ("system/client_logo.png", b"new logo")] + members)
    content_type, body = multipart("file", "backup.zip", archive)

    def arrange(s):
        execute(s, *[("INSERT INTO posts (id, pseudo, message, filename, filetype, status, display_order,"
                      " duration, timestamp, ip) VALUES (?, 'o', 'm', ?, 'image', 'approved', 0, 0.0, 1.0, 'x')",
                      (i + 1, f"old-{i}.jpg")) for i in range(10)],
                ("INSERT INTO settings VALUES ('client_title', 'Ancien')", ()))
        for i in range(10):
            (uploads(s) / f"old-{i}.jpg").write_bytes(b"old %d" % i)
        (system(s) / "client_logo.png").write_bytes(b"old logo")

    def state(s):
        con = s.db()
        posts = con.execute("SELECT id, filename FROM posts ORDER BY id").fetchall()
        title = con.execute("SELECT value FROM settings WHERE key = 'client_title'").fetchall()
        con.close()
        logo = (system(s) / "client_logo.png").read_bytes()
        return tuple(posts), tuple(title), logo

    return Operation("archive restore", arrange,
                     lambda s: slow_post(s, "/api/v1/admin/export/restore", content_type, body, 0.01), state)


def interface_install():
    old, new = package("A", 20), package("B", 200)
    content_type, body = multipart("zip", "ui.zip", new)

    def arrange(s):
        r = s.post("/api/v1/admin/updates/upload", cookies=s.cookies, files={"zip": ("ui.zip", old)})
        assert r.status_code == 200, r.text
        # backups are named by the second: the next install must not meet this one's
        shutil.rmtree(system(s) / ".updates" / "backups", ignore_errors=True)

    def state(s):
        ui = system(s) / "ui"
        files = tuple((str(p.relative_to(ui)), digest(p.read_bytes())) for p in sorted(ui.rglob("*")) if p.is_file())
        return files, s.get("/").text

    return Operation("interface install", arrange,
                     lambda s: slow_post(s, "/api/v1/admin/updates/upload", content_type, body, 0.01), state)


@dataclass
class Operation:
    name: str
    arrange: Callable  # puts the old state in place on a running server
    run: Callable      # the operation; returns the answer's status or None
    state: Callable    # what a whole state looks like (raises on a broken one)


OPERATIONS = [guest_upload(), logo_upload(), archive_restore(), interface_install()]


# ------------------------------------------------------------------ the checks

def assert_sound(s):
    con = s.db()
    assert con.execute("PRAGMA integrity_check").fetchall() == [("ok",)]
    named = {f for f, t in con.execute("SELECT filename, filetype FROM posts") if t != "text"}
    con.close()
    stored = {p.name for p in uploads(s).iterdir()}
    assert named <= stored, f"posts without their media: {named - stored}"
    assert stored == named, f"media without a post or work files: {stored - named}"
    left = [p.name for p in system(s).iterdir() if p.name.startswith(".") and p.name != ".updates"]
    assert left == [], f"work files left in the system folder: {left}"
    for path in ("/", "/display", "/api/v1/display/current", "/api/v1/display/info", "/api/display/qr.png"):
        assert s.get(path).status_code == 200, path


@pytest.mark.parametrize("op", OPERATIONS, ids=[o.name for o in OPERATIONS])
def test_a_kill_at_any_moment_leaves_the_old_or_the_new_state_whole(make_server, op):
    # A whole run gives the new state and how long the operation takes.
    reference = organiser(make_server)
    op.arrange(reference)
    old = op.state(reference)
    started = time.monotonic()
    assert op.run(reference) == 200
    duration = time.monotonic() - started
    new = op.state(reference)
    assert new != old
    reference.stop()

    rng = random.Random(op.name)
    # None: just after the answer; HELD: while another program holds the
    # database, so that the operation has written its files and waits to
    # record them
    moments = [rng.uniform(0, duration * 1.2) for _ in range(4)] + [None, HELD]
    seen = []
    for moment in moments:
        s = organiser(make_server)
        op.arrange(s)
        holder = None
        if moment is HELD:
            holder = sqlite3.connect(s.root / "ombrix.db", timeout=0, isolation_level=None)
            holder.execute("BEGIN IMMEDIATE")
        answer = []
        sender = threading.Thread(target=lambda: answer.append(op.run(s)))
        sender.start()
        if moment is None:
            sender.join(60)
        else:
            time.sleep(duration + 0.5 if moment is HELD else moment)
        s.proc.send_signal(signal.SIGKILL)
        s.proc.wait()
        sender.join(60)
        if holder:
            holder.close()

        s.start()
        found = op.state(s)
        where = f"killed at {'the answer' if moment is None else moment}"
        assert found in (old, new), f"{where}: a mixed state"
        if answer == [200]:
            assert found == new, f"{where}: answered, then lost"
        assert_sound(s)
        seen.append("new" if found == new else "old")
        s.stop()
    print(op.name, "states after the kills:", seen)
