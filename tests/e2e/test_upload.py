"""Guest posting against the real server: the form, the file, moderation,
the post row and its log rows, and the answers the guest sees."""

import json
import re
import shutil
import sqlite3
import subprocess
import struct
import threading
import time
import zlib

import pytest
import requests
from dbtools import set_setting

UUID_NAME = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\.(jpg|jpeg|png|gif|mp4|webm|mov)$")


def png(width, height, rgb):
    """A uniform RGB picture as PNG bytes."""
    raw = b"".join(b"\x00" + bytes(rgb) * width for _ in range(height))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
            + chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


def posts(server):
    con = server.db()
    con.row_factory = __import__("sqlite3").Row
    rows = [dict(r) for r in con.execute("SELECT * FROM posts ORDER BY id")]
    con.close()
    return rows


def logs(server):
    con = server.db()
    rows = con.execute("SELECT post_id, input_type, decision, mode, reasons FROM moderation_logs ORDER BY id").fetchall()
    con.close()
    return rows




def upload(server, data=None, files=None, path="/api/v1/upload"):
    return requests.post(server.url + path, data=data or {}, files=files, timeout=30)


def uploads_folder(server):
    return server.root / "content" / "uploads"


def test_text_post_with_defaults(server):
    r = upload(server, {"message": "Bravo"})
    assert r.status_code == 200 and r.json() == {"status": "ok"}
    [p] = posts(server)
    assert (p["pseudo"], p["message"], p["filename"], p["filetype"], p["status"]) == ("Anonyme", "Bravo", "none", "text", "pending")
    assert p["display_order"] == 0 and p["duration"] == 0.0 and p["mac"] is None and p["ip"] == "127.0.0.1"
    assert logs(server) == []  # mode "off" keeps no log


@pytest.mark.parametrize("data,files,status,body", [
    ({"pseudo": "Zoé"}, None, 400, {"status": "empty"}),
    ({"pseudo": "Zoé", "message": "   \n "}, None, 400, {"status": "empty"}),
    ({"message": "x"}, {"file": ("archive.tar.gz", b"x")}, 400, {"status": "error", "message": "Extension non autorisée"}),
    ({"message": "x"}, {"file": ("photo", b"x")}, 400, {"status": "error", "message": "Extension manquante"}),
    ({"message": "x"}, {"file": ("doc.", b"x")}, 400, {"status": "error", "message": "Extension non autorisée"}),
    ({}, {"file": ("", b"")}, 400, {"status": "empty"}),  # no client file name: no file
])
def test_refusals_store_nothing(server, data, files, status, body):
    r = upload(server, data, files)
    assert r.status_code == status and r.json() == body
    assert posts(server) == []
    assert list(uploads_folder(server).iterdir()) == []


def test_the_nickname_limit_is_the_guest_fields_and_the_servers(server):
    # the page's field and the server count alike: 30 emoji are 60 units, as maxlength counts
    limit = int(re.search(r'<input id="pseudo"[^>]* maxlength="(\d+)"', server.get("/").text).group(1))
    assert limit == 60
    for pseudo in ("é" * limit, "\U0001F389" * (limit // 2)):
        assert upload(server, {"pseudo": pseudo, "message": "x"}).json() == {"status": "ok"}
    assert [p["pseudo"] for p in posts(server)] == ["é" * limit, "\U0001F389" * (limit // 2)]
    for pseudo in ("é" * (limit + 1), "\U0001F389" * (limit // 2) + "a"):
        r = upload(server, {"pseudo": pseudo, "message": "x"}, {"file": ("a.png", png(4, 4, (1, 2, 3)))})
        assert r.status_code == 400
        assert r.json() == {"status": "error", "message": "Pseudo trop long (60 caractères au plus)."}
    assert len(posts(server)) == 2 and list(uploads_folder(server).iterdir()) == []


@pytest.mark.parametrize("data", [
    {"message": "Quelle FÊTE de MERDE"},
    {"pseudo": "MerdeMan", "message": "salut"},
    {"message": "emmerdeur"},            # inside a longer word
])
def test_banned_words_refuse_the_post_and_its_file(server, data):
    set_setting(server, "banned_words", json.dumps(["  Merde ", ""]))
    r = upload(server, data, {"file": ("a.png", png(4, 4, (1, 2, 3)))})
    assert r.status_code == 400
    assert r.json() == {"status": "error", "message": "Contenu refusé : mot interdit détecté."}
    assert posts(server) == [] and list(uploads_folder(server).iterdir()) == []


def test_a_broken_banned_words_value_skips_the_check(server):
    set_setting(server, "banned_words", "not json")
    assert upload(server, {"message": "merde"}).json() == {"status": "ok"}


UNICODE_SPACES = ["\u00a0", "\u2003", "\u3000", "\u2028", "\u0085", "\u202f", "\x1c", "\x1f"]


@pytest.mark.parametrize("space", UNICODE_SPACES, ids=lambda c: f"U+{ord(c):04X}")
def test_unicode_white_space_is_blank_and_trims_stored_words(server, space):
    # only white space and no file: nothing to show
    assert upload(server, {"message": space * 3}).json() == {"status": "empty"}
    assert upload(server, {"pseudo": space * 2, "message": ""}).json() == {"status": "empty"}
    assert posts(server) == []
    # a stored word padded with it still matches
    set_setting(server, "banned_words", json.dumps([space + "zut" + space]))
    r = upload(server, {"message": "oh zut alors"})
    assert r.status_code == 400 and r.json()["message"] == "Contenu refusé : mot interdit détecté."
    # the guest's own text is stored as sent
    assert upload(server, {"pseudo": space + "Léa" + space, "message": space + "salut"}).json() == {"status": "ok"}
    [p] = posts(server)
    assert (p["pseudo"], p["message"]) == (space + "Léa" + space, space + "salut")


def test_size_limit_accepts_the_limit_and_refuses_one_byte_more(make_server):
    s = make_server(env={"MAX_UPLOAD_BYTES": "1000"})
    picture = png(4, 4, (1, 2, 3))
    assert upload(s, {"message": ""}, {"file": ("ok.png", picture.ljust(1000, b"\0"))}).json() == {"status": "ok"}
    r = upload(s, {"message": "x"}, {"file": ("big.png", picture.ljust(1001, b"\0"))})
    assert r.status_code == 400 and r.json() == {"status": "error", "message": "Fichier trop volumineux (max 1 MB)"}
    assert len(posts(s)) == 1
    assert len(list(uploads_folder(s).iterdir())) == 1
    # a much larger one is stopped early and still leaves nothing
    r = upload(s, {"message": "x"}, {"file": ("huge.jpg", b"a" * (5 << 20))})
    assert r.json()["message"] == "Fichier trop volumineux (max 1 MB)"
    assert len(list(uploads_folder(s).iterdir())) == 1


def test_photo_is_stored_under_a_new_uuid_name_and_served_back(server):
    data = png(8, 8, (10, 20, 30))
    assert upload(server, {"pseudo": "Léa", "message": "  espaces  "}, {"file": ("Photo.JPG", data)}).json() == {"status": "ok"}
    [p] = posts(server)
    assert UUID_NAME.match(p["filename"]) and p["filename"].endswith(".jpg")
    assert (p["filetype"], p["duration"], p["message"]) == ("image", 0.0, "  espaces  ")
    assert server.get("/uploads/" + p["filename"]).content == data
    # the same endpoint answers under /api too
    assert upload(server, {"message": "deux"}, path="/api/upload").json() == {"status": "ok"}


@pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="ffmpeg missing")
def test_video_gets_its_length(server, tmp_path):
    clip = tmp_path / "clip.mp4"
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=c=red:s=64x64:d=3",
                    "-c:v", "mpeg4", str(clip)], check=True, timeout=60)
    assert upload(server, {"message": ""}, {"file": ("Clip.MP4", clip.read_bytes())}).json() == {"status": "ok"}
    [p] = posts(server)
    assert p["filetype"] == "video" and abs(p["duration"] - 3.0) < 0.1


def test_auto_mode_approves_safe_content_and_logs_both_decisions(server):
    set_setting(server, "moderation_mode", "auto")
    set_setting(server, "moderation_auto_approve_safe", "true")
    assert upload(server, {"pseudo": "Marie", "message": "Bravo aux mariés !"},
                  {"file": ("paysage.png", png(30, 20, (255, 255, 255)))}).json() == {"status": "ok"}
    [p] = posts(server)
    assert p["status"] == "approved"
    assert logs(server) == [(p["id"], "text", "approved", "auto", "text:ok"),
                            (p["id"], "image", "approved", "auto", "skin_ratio:0.000")]
    snapshot = server.get("/api/v1/display/current").json()
    assert [x["id"] for x in snapshot["playlist"]] == [p["id"]]


def test_auto_mode_rejects_a_skin_coloured_picture_but_keeps_its_file(server):
    set_setting(server, "moderation_mode", "log")
    assert upload(server, {"message": "hello"}, {"file": ("x.png", png(20, 20, (224, 172, 140)))}).json() == {"status": "ok"}
    [p] = posts(server)
    assert p["status"] == "rejected"
    assert (uploads_folder(server) / p["filename"]).exists()
    assert logs(server)[1][2:] == ("rejected", "log", "skin_ratio:1.000")


def clip(tmp_path, name, codec):
    """A real one-second video made by ffmpeg, as bytes."""
    out = tmp_path / name
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=c=blue:s=32x32:d=1",
                    "-c:v", codec, str(out)], check=True, timeout=60)
    return out.read_bytes()


def jpeg(tmp_path):
    out = tmp_path / "still.jpg"
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "color=c=green:s=16x16",
                    "-frames:v", "1", str(out)], check=True, timeout=60)
    return out.read_bytes()


REFUSED_CONTENT = "Fichier illisible : seules les photos JPEG, PNG ou GIF et les vidéos MP4, WebM ou MOV sont acceptées"


@pytest.mark.skipif(shutil.which("ffmpeg") is None, reason="ffmpeg missing")
def test_a_file_must_be_the_media_its_extension_names(server, tmp_path):
    random = bytes((i * 7919 + 13) % 251 for i in range(4096))
    real_jpeg = jpeg(tmp_path)
    cases = [  # client name, bytes, stored type or None when refused
        ("cadeau.jpg", b"MZ\x90\x00\x03\x00\x00\x00\x04\x00" + random, None),
        ("note.png", "Bonjour à tous, ceci n'est pas une image.\n".encode() * 20, None),
        ("film.mp4", random, None),
        ("film.webm", random, None),
        ("coupee.jpg", real_jpeg[:40], None),  # the header stops before the picture's size
        ("vide.gif", b"GIF89a", None),
        ("capture.jpg", png(6, 4, (9, 9, 9)), "image"),  # a PNG named .jpg is still a picture
        ("photo.jpeg", real_jpeg, "image"),
        ("clip.mp4", clip(tmp_path, "c.mp4", "mpeg4"), "video"),
        ("clip.webm", clip(tmp_path, "c.webm", "libvpx"), "video"),
    ]
    stored = 0
    for name, data, filetype in cases:
        r = upload(server, {"message": "regardez"}, {"file": (name, data)})
        if filetype is None:
            assert (r.status_code, r.json()) == (400, {"status": "error", "message": REFUSED_CONTENT}), name
        else:
            assert (r.status_code, r.json()) == (200, {"status": "ok"}), name
            stored += 1
            assert posts(server)[-1]["filetype"] == filetype, name
        # a refusal keeps neither a post nor a file, not even the received one
        assert len(posts(server)) == stored, name
        assert len(list(uploads_folder(server).iterdir())) == stored, name
    assert [round(p["duration"]) for p in posts(server)] == [0, 0, 1, 1]


def test_a_picture_too_large_to_decode_is_stored_and_waits_for_review(server):
    set_setting(server, "moderation_mode", "auto")
    set_setting(server, "moderation_auto_approve_safe", "true")
    # a well-formed header announcing 40000 x 40000 pixels, and no pixels
    header = png(1, 1, (0, 0, 0)).replace(struct.pack(">II", 1, 1), struct.pack(">II", 40000, 40000), 1)
    header = header[:16] + header[16:29] + struct.pack(">I", zlib.crc32(header[12:29]) & 0xffffffff) + header[33:]
    assert upload(server, {"message": "ok"}, {"file": ("geante.png", header)}).json() == {"status": "ok"}
    [p] = posts(server)
    assert p["status"] == "pending"
    assert logs(server)[1][4].startswith("image_error:")


def test_malformed_forms_get_a_clear_error_and_the_server_goes_on(server):
    r = requests.post(server.url + "/api/v1/upload", data=b"--b\r\nContent-Disposition: form-data; name=\"message\"\r\n\r\nno end",
                      headers={"Content-Type": "multipart/form-data; boundary=b"}, timeout=10)
    assert r.status_code == 400 and "detail" in r.json()
    assert upload(server, {"message": "still fine"}).json() == {"status": "ok"}


def test_a_banned_device_never_reaches_the_endpoint(server):
    con = server.db()
    con.execute("INSERT INTO banned_macs VALUES ('dev-9', 1.0)")
    con.commit()
    con.close()
    r = requests.post(server.url + "/api/v1/upload", data={"message": "x"}, cookies={"device_id": "dev-9"}, timeout=10)
    assert r.status_code == 403 and posts(server) == []


def test_a_mebibyte_of_adversarial_text_is_scored_as_its_content_asks(server):
    # "a.a.a…" once took the address pattern minutes, on the event loop
    set_setting(server, "moderation_mode", "log")
    assert upload(server, {"message": "a." * (1 << 19)}).json() == {"status": "ok"}
    assert [row[1:] for row in logs(server)] == [("text", "pending", "log", "very_long_text")]


def test_start_up_removes_media_files_that_no_post_names(server):
    assert upload(server, {"message": "m"}, {"file": ("a.png", png(4, 4, (1, 2, 3)))}).json() == {"status": "ok"}
    [p] = posts(server)
    folder = uploads_folder(server)
    # as an upload stopped between its file and its post would leave it
    orphan = folder / "7c9e6679-7425-40de-944b-e07fc1f90ae7.mp4"
    orphan.write_bytes(b"\x00" * 1000)
    foreign = folder / "notes.txt"
    foreign.write_text("not the file manager's")
    server.stop()
    server.start()
    assert (folder / p["filename"]).exists() and foreign.exists()
    assert not orphan.exists()
    assert server.get("/uploads/" + orphan.name).status_code == 404


def test_a_busy_database_delays_a_post_without_stalling_other_guests(server):
    # another program holds the database's write lock
    holder = sqlite3.connect(server.root / "ombrix.db", isolation_level=None, timeout=0)
    holder.execute("BEGIN IMMEDIATE")
    answer = {}
    posting = threading.Thread(target=lambda: answer.update(r=upload(server, {"message": "Bravo"})))
    posting.start()
    time.sleep(0.5)  # the post reaches its write and waits for the lock
    other = server.get("/api/v1/display/info")
    still_waiting = posting.is_alive()
    holder.execute("COMMIT")
    holder.close()
    posting.join()
    assert other.status_code == 200 and still_waiting
    assert answer["r"].status_code == 200 and [p["message"] for p in posts(server)] == ["Bravo"]


def test_a_database_held_by_another_program_answers_503_and_keeps_nothing(make_server):
    from archivetools import organiser
    s = organiser(make_server)
    holder = sqlite3.connect(s.root / "ombrix.db", isolation_level=None, timeout=0)
    holder.execute("BEGIN EXCLUSIVE")
    try:
        posted = upload(s, {"message": "Bravo"}, {"file": ("a.png", png(4, 4, (1, 2, 3)))})
        titled = requests.post(s.url + "/api/v1/admin/brand_title", data={"title": "Soirée"}, cookies=s.cookies,
                               timeout=30)
        # reading is not held up by another program's write lock
        read = requests.get(s.url + "/api/v1/admin/settings", cookies=s.cookies, timeout=30)
    finally:
        holder.execute("ROLLBACK")
        holder.close()
    busy = {"detail": "Base de données momentanément occupée, réessayez dans quelques secondes."}
    for r in (posted, titled):
        assert (r.status_code, r.json(), r.headers.get("Retry-After")) == (503, busy, "5")
    assert read.status_code == 200
    assert posts(s) == [] and list(uploads_folder(s).iterdir()) == []
    # once the lock is gone, the same requests go through
    assert upload(s, {"message": "Bravo"}).json() == {"status": "ok"}
    r = requests.post(s.url + "/api/v1/admin/brand_title", data={"title": "Soirée"}, cookies=s.cookies, timeout=30)
    assert r.json() == {"status": "ok"}
