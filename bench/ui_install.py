"""Installs of a web-interface package through the organiser's upload, against
unzip + sync doing the same extraction on the same disk, and the guest page's
latency while the installs run against its latency on an idle server.

usage: ui_install.py SERVER_BINARY WORK_FOLDER [FILES] [MIB] [ROUNDS]"""

import io
import json
import os
import socket
import statistics
import subprocess
import sys
import threading
import time
import zipfile
from pathlib import Path

import requests

sys.path.insert(0, str(Path(__file__).resolve().parent))
from serving import wait_until_serving  # noqa: E402

sys.path.insert(0, str(Path(__file__).resolve().parents[1] / "tests" / "e2e"))
from tokens import admin_cookie  # noqa: E402

binary, work = sys.argv[1], Path(sys.argv[2])
files = int(sys.argv[3]) if len(sys.argv) > 3 else 2000
mib = int(sys.argv[4]) if len(sys.argv) > 4 else 40
rounds = int(sys.argv[5]) if len(sys.argv) > 5 else 5
KEY = "bench-key"

# A package of `files` static files (random, so deflate cannot shrink them) and a guest page.
buf = io.BytesIO()
each = mib * 1048576 // files
with zipfile.ZipFile(buf, "w", zipfile.ZIP_DEFLATED) as z:
    z.writestr("ui/ui_manifest.json", json.dumps({"ui_version": "bench"}))
    z.writestr("ui/templates/client.html", "<p>bench</p>")
    for i in range(files):
        z.writestr(f"ui/static/img/{i // 100}/f{i}.bin", os.urandom(each))
package = buf.getvalue()
(work / "p.zip").write_bytes(package)

with socket.socket() as s:
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
home = work / "home"
(home / ".ombrix" / "config").mkdir(parents=True)
(home / ".ombrix" / "config" / "ombrix.ini").write_text(f"[General]\nport = {port}\n")
env = dict(os.environ, HOME=str(home), SECRET_KEY=KEY)
server = subprocess.Popen([binary, "--headless"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
url = f"http://127.0.0.1:{port}"
try:
    wait_until_serving(url)

    guest = requests.Session()

    def page_times(stop, out):
        while not stop.is_set():
            t = time.perf_counter()
            guest.get(url + "/", timeout=30)
            out.append(time.perf_counter() - t)

    def sample(seconds=None, during=None):
        stop, out = threading.Event(), []
        th = threading.Thread(target=page_times, args=(stop, out))
        th.start()
        result = None
        if during:
            result = during()
        else:
            time.sleep(seconds)
        stop.set()
        th.join()
        return out, result

    idle, _ = sample(seconds=3)

    def installs():
        times = []
        for i in range(rounds):
            time.sleep(1.05)  # backups are named by the second
            t = time.perf_counter()
            r = requests.post(url + "/api/v1/admin/updates/upload", cookies=admin_cookie(KEY),
                              files={"zip": ("p.zip", package, "application/zip")}, timeout=120)
            times.append(time.perf_counter() - t)
            assert r.status_code == 200, r.text
        return times

    busy, install_times = sample(during=installs)
finally:
    server.terminate()
    server.wait()

# The reference: unzip into a fresh folder and flush it, as many times.
ref = []
for i in range(rounds):
    target = work / f"unzip{i}"
    subprocess.run(["sync"])
    t = time.perf_counter()
    subprocess.run(["unzip", "-q", str(work / "p.zip"), "-d", str(target)], check=True)
    subprocess.run(["sync", "-f", str(target)], check=True)
    ref.append(time.perf_counter() - t)


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))] * 1000


ours, theirs = statistics.median(install_times), statistics.median(ref)
print(f"package: {files} files, {len(package) / 1048576:.1f} MiB; {rounds} installs (each also backs up the last one)")
print("| measure | value |")
print("|---|---|")
print(f"| install through the upload endpoint, median | {ours * 1000:.0f} ms |")
print(f"| unzip + sync of the same package, median | {theirs * 1000:.0f} ms |")
print(f"| ratio install / unzip+sync | {ours / theirs:.2f} |")
print(f"| guest page idle: p50 / p99 ({len(idle)} requests) | {pct(idle, .5):.2f} / {pct(idle, .99):.2f} ms |")
print(f"| guest page during installs: p50 / p99 / max ({len(busy)} requests) | "
      f"{pct(busy, .5):.2f} / {pct(busy, .99):.2f} / {max(busy) * 1000:.2f} ms |")
