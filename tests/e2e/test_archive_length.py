"""The event archive's length is known before it is sent: media go stored,
the download announces its Content-Length and keeps to it, even when a file
goes or shrinks while a slow download is under way."""

import io
import os
import re
import time
import zipfile

import requests

from archivetools import (admin, archive_of, arrange_event, execute, export, restore, rows, system, unzip_test,
                          uploads)


def stored_and_deflated(zf):
    kinds = {zipfile.ZIP_STORED: set(), zipfile.ZIP_DEFLATED: set()}
    for info in zf.infolist():
        kinds[info.compress_type].add(info.filename)
    return kinds


def test_export_and_reset_announce_their_length_and_store_media(admin, tmp_path):
    arrange_event(admin)
    (system(admin) / "screensaver_logo.MOV").write_bytes(os.urandom(3000))
    (uploads(admin) / "v.mp4").write_bytes(os.urandom(3 << 20))  # several blocks
    r = export(admin)
    assert "transfer-encoding" not in r.headers
    assert int(r.headers["content-length"]) == len(r.content)
    zf = archive_of(r)
    kinds = stored_and_deflated(zf)
    assert kinds[zipfile.ZIP_STORED] == {"media/a.jpg", "media/v.mp4", "system/client_logo.png",
                                         "system/screensaver_logo.MOV"}
    assert "system/notes.txt" in kinds[zipfile.ZIP_DEFLATED] and "playlist_manifest.json" in kinds[zipfile.ZIP_DEFLATED]
    assert zf.read("media/v.mp4") == (uploads(admin) / "v.mp4").read_bytes()
    assert zf.testzip() is None
    unzip_test(r.content, tmp_path)
    head = requests.head(admin.url + "/api/v1/admin/export/backup", cookies=admin.cookies, timeout=10)
    assert int(head.headers["content-length"]) > 0

    reset = requests.post(admin.url + "/api/v1/admin/export/reset", cookies=admin.cookies, timeout=60)
    assert reset.status_code == 200 and "transfer-encoding" not in reset.headers
    assert int(reset.headers["content-length"]) == len(reset.content)
    assert archive_of(reset).testzip() is None
    unzip_test(reset.content, tmp_path, "reset.zip")


def test_files_deleted_or_truncated_during_a_slow_download_keep_the_length(admin, tmp_path):
    uploads(admin).mkdir(parents=True, exist_ok=True)
    first = os.urandom(64 << 20)  # far more than the sender reads ahead and the sockets hold
    gone, cut, kept = os.urandom(300000), os.urandom(2 << 20), b"\xff\xd8 kept" * 100
    for name, data in (("first.mp4", first), ("gone.jpg", gone), ("cut.mp4", cut), ("kept.jpg", kept)):
        (uploads(admin) / name).write_bytes(data)
    execute(admin, *[("INSERT INTO posts (pseudo, message, filename, filetype, status, display_order, duration, "
                      "timestamp, ip) VALUES ('p', 'm', ?, 'image', 'approved', 0, 1.0, 1.0, '1.1.1.1')", (name,))
                     for name in ("first.mp4", "gone.jpg", "cut.mp4", "kept.jpg")])
    r = requests.get(admin.url + "/api/v1/admin/export/backup", cookies=admin.cookies, timeout=120, stream=True)
    assert r.status_code == 200
    announced = int(r.headers["content-length"])
    chunks = r.iter_content(1 << 16)
    data = next(chunks)
    # the organiser deletes one post's file and another's shrinks meanwhile
    (uploads(admin) / "gone.jpg").unlink()
    with open(uploads(admin) / "cut.mp4", "r+b") as f:
        f.truncate(1000)
    data += b"".join(chunks)
    assert len(data) == announced

    zf = zipfile.ZipFile(io.BytesIO(data))
    assert zf.testzip() is None
    unzip_test(data, tmp_path)
    assert zf.read("media/first.mp4") == first
    assert zf.read("media/gone.jpg") == bytes(len(gone))
    assert zf.read("media/cut.mp4") == cut[:1000] + bytes(len(cut) - 1000)
    assert zf.read("media/kept.jpg") == kept
    # the archive still restores: only the two files' contents are lost
    assert restore(admin, data).status_code == 200
    assert len(rows(admin, "posts")) == 4
    assert (uploads(admin) / "cut.mp4").stat().st_size == len(cut)
    assert (uploads(admin) / "kept.jpg").read_bytes() == kept


def test_the_evenings_photos_have_readable_names_post_times_and_one_texts_page(admin, tmp_path):
    uploads(admin).mkdir(parents=True, exist_ok=True)
    (uploads(admin) / "u1.jpg").write_bytes(b"\xff\xd8 one")
    (uploads(admin) / "u2.MP4").write_bytes(b"video two")
    (uploads(admin) / "u3.jpg").write_bytes(b"\xff\xd8 pending")
    when = time.mktime((2027, 1, 4, 21, 13, 30, 0, 0, -1))
    long_message = "Les mariés sous la pluie de pétales, enfin réunis devant tous leurs amis"
    execute(admin, *[("INSERT INTO posts (pseudo, message, filename, filetype, status, display_order, duration, "
                      "timestamp, ip) VALUES (?, ?, ?, ?, ?, 0, 1.0, ?, '1.1.1.1')", row) for row in (
        ("Marie", long_message, "u1.jpg", "image", "approved", when),
        ("Paul/Jo", "Vive <les> mariés", "u2.MP4", "video", "active", when + 60),
        ("Marie", "", "u1.jpg", "image", "approved", when + 120),   # the same file again
        ("Cachée", "en attente", "u3.jpg", "image", "pending", when),
        ("Texte", "Bravo\nà vous deux", "none", "text", "approved", when + 180))])
    r = requests.get(admin.url + "/api/v1/admin/export/photos", cookies=admin.cookies, timeout=60)
    assert r.status_code == 200 and int(r.headers["content-length"]) == len(r.content)
    assert re.search(r"filename=Photos_ombrix_\d{8}_\d{6}\.zip", r.headers["content-disposition"])
    zf = archive_of(r)
    unzip_test(r.content, tmp_path)
    photo = "2027-01-04 21h13 — Marie — Les mariés sous la pluie de pétales….jpg"
    video = "2027-01-04 21h14 — Paul_Jo — Vive _les_ mariés.mp4"
    assert zf.namelist() == [photo, video, "Messages de la soirée.html"]
    assert zf.read(photo) == b"\xff\xd8 one" and zf.read(video) == b"video two"
    assert zf.getinfo(photo).date_time == (2027, 1, 4, 21, 13, 30)
    assert zf.getinfo(video).date_time == (2027, 1, 4, 21, 14, 30)
    page = zf.read("Messages de la soirée.html").decode()
    assert "Vive &lt;les&gt; mariés" in page and "Bravo<br>à vous deux" in page and "en attente" not in page
    assert 'href="2027-01-04%2021h13%20%E2%80%94%20Marie' in page
    # the restore's archive is not this one
    assert restore(admin, r.content).json()["detail"] == "Fichier playlist_manifest.json manquant dans le backup"
