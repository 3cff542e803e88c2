"""A full disk under the data root: the guest and the organiser are told in
French how much space their send needs, nothing half-written stays, and the
server goes on. The data root is a small file system of its own (tmpfs),
which needs the right to mount one."""

import os
import subprocess

import pytest
import requests

from conftest import write_ini
from tokens import admin_cookie

SIZE_MIB = 6

pytestmark = pytest.mark.skipif(os.geteuid() != 0, reason="mounting a small file system needs root")


@pytest.fixture
def full_disk_server(make_server):
    s = make_server(start=False, env={"SECRET_KEY": "disk-full-key", "ADMIN_PASSWORD": "x"})
    root = s.root
    subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={SIZE_MIB}m", "tmpfs", str(root)], check=True)
    try:
        write_ini(s.home, s.port)
        s.start()
        yield s
    finally:
        s.stop()
        subprocess.run(["umount", "-l", str(root)], check=False)


def left_behind(s):
    return sorted(str(p.relative_to(s.root)) for p in s.root.rglob("*")
                  if p.is_file() and (".part" in p.name or p.name.startswith(".upload-")))


def test_a_full_disk_is_told_in_french_with_the_space_needed_and_leaves_nothing(full_disk_server):
    s = full_disk_server
    photo = b"\xff\xd8\xff\xe0" + os.urandom((SIZE_MIB + 2) << 20)
    need = f"cet envoi demande au moins {SIZE_MIB + 3} Mo de libre"  # the form's few bytes round it up
    r = requests.post(s.url + "/api/v1/upload", data={"message": "discours"}, files={"file": ("a.jpg", photo)},
                      timeout=60)
    assert r.status_code == 507, r.text
    detail = r.json()["detail"]
    assert detail.startswith("Espace disque insuffisant sur le serveur") and need in detail, detail
    assert "il en reste" in detail and "No space" not in detail and str(s.root) not in detail, detail

    r = requests.post(s.url + "/api/v1/admin/logos?type=client", cookies=admin_cookie("disk-full-key"),
                      files={"file": ("logo.png", b"\x89PNG" + photo)}, timeout=60)
    assert r.status_code == 507, r.text
    assert r.json()["detail"].startswith("Espace disque insuffisant sur le serveur")

    assert left_behind(s) == []
    # what fits is still taken
    assert s.post("/api/v1/upload", data={"message": "toujours là"}).json() == {"status": "ok"}


def test_a_restore_that_would_fill_the_disk_is_refused_before_anything_changes(full_disk_server):
    from archivetools import make_zip
    s = full_disk_server
    s.post("/api/v1/upload", data={"message": "avant"})
    archive = make_zip([("playlist_manifest.json", "[]"), ("media/a.jpg", os.urandom(100_000))])
    r = requests.post(s.url + "/api/v1/admin/export/restore", cookies=admin_cookie("disk-full-key"),
                      files={"file": ("backup.zip", archive, "application/zip")}, timeout=60)
    assert r.status_code == 507, r.text
    detail = r.json()["detail"]
    assert detail.startswith("Espace disque insuffisant sur le serveur : les fichiers du backup demandent au moins ")
    assert "il en reste" in detail, detail
    con = s.db()
    assert [m for (m,) in con.execute("SELECT message FROM posts")] == ["avant"]
    con.close()
    assert left_behind(s) == []
