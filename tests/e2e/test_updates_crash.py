"""A server killed at moments spread over an install finds, at its next start,
either the interface it had or the new one, each whole, under ui/."""

import io
import json
import shutil
import threading
import time
import zipfile

import requests

from tokens import admin_cookie

KEY = "test-secret-key"


def package(version, files):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
        z.writestr("ui/ui_manifest.json", json.dumps({"ui_version": version}))
        z.writestr("ui/templates/client.html", f"<p id=theme>{version}</p>")
        for i in range(files):
            z.writestr(f"ui/static/{i % 10}/f{i}.bin", (version * 20000)[:20000])
    return buf.getvalue()


def tree(folder):
    """{relative path: bytes} of every file below folder."""
    return {str(p.relative_to(folder)): p.read_bytes() for p in sorted(folder.rglob("*")) if p.is_file()}


def expected(data):
    with zipfile.ZipFile(io.BytesIO(data)) as z:
        return {n[len("ui/"):]: z.read(n) for n in z.namelist() if not n.endswith("/")}


def upload(server, data, timeout=60):
    return requests.post(server.url + "/api/v1/admin/updates/upload", cookies=admin_cookie(KEY),
                         files={"zip": ("p.zip", data)}, timeout=timeout)


def test_a_kill_during_an_install_leaves_one_whole_interface(make_server):
    server = make_server(env={"SECRET_KEY": KEY})
    old, new = package("A", 40), package("B", 400)
    ui = server.root / "content" / "system" / "ui"
    assert upload(server, old).status_code == 200

    # How long a whole install of the new package takes here (upload included).
    start = time.perf_counter()
    assert upload(server, new).status_code == 200
    full = time.perf_counter() - start
    assert tree(ui) == expected(new)

    backups = server.root / "content" / "system" / ".updates" / "backups"
    seen = set()
    for i in range(10):
        shutil.rmtree(backups, ignore_errors=True)  # backups are named by the second: two installs in one would collide
        if tree(ui) != expected(old):
            assert upload(server, old).status_code == 200
            shutil.rmtree(backups, ignore_errors=True)
        sender = threading.Thread(target=lambda: _quietly(lambda: upload(server, new)), daemon=True)
        sender.start()
        if i < 9:
            time.sleep(full * 1.25 * i / 9)  # from the upload's start to past its answer
        else:
            sender.join(60)  # the answer came: the new interface must survive the kill
        server.proc.kill()
        server.proc.wait()
        sender.join(30)

        server.start()
        found = tree(ui)
        assert found in (expected(old), expected(new)), f"kill {i}: a mixed or partial interface"
        version = "B" if found == expected(new) else "A"
        seen.add(version)
        assert server.get("/").text == f"<p id=theme>{version}</p>"
    assert seen == {"A", "B"}


def _quietly(fn):
    try:
        fn()
    except requests.RequestException:
        pass
