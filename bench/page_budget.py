"""Answer times of a guest page whose template loops 3000 x 3000 times, and
of the display page asked for at the same time by a bystander, against the
display page on an idle server.

usage: page_budget.py SERVER_BINARY WORK_FOLDER [REQUESTS]"""

import os
import socket
import subprocess
import sys
import threading
import time
from pathlib import Path

import requests

sys.path.insert(0, str(Path(__file__).resolve().parent))
from serving import wait_until_serving  # noqa: E402

binary, work = sys.argv[1], Path(sys.argv[2])
count = int(sys.argv[3]) if len(sys.argv) > 3 else 50

with socket.socket() as s:
    s.bind(("127.0.0.1", 0))
    port = s.getsockname()[1]
home = work / "home"
(home / ".ombrix" / "config").mkdir(parents=True)
(home / ".ombrix" / "config" / "ombrix.ini").write_text(f"[General]\nport = {port}\n")
templates = home / ".ombrix" / "content" / "system" / "ui" / "templates"
templates.mkdir(parents=True)
loop = "x" * 3000
(templates / "client.html").write_text(
    '{% set t = "' + loop + '" %}{% for a in t %}{% for b in t %}{% endfor %}{% endfor %}')
env = dict(os.environ, HOME=str(home))
server = subprocess.Popen([binary, "--headless"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
url = f"http://127.0.0.1:{port}"


def timed(session, path):
    t = time.perf_counter()
    r = session.get(url + path, timeout=120)
    return time.perf_counter() - t, r.status_code


try:
    wait_until_serving(url)
    bystander = requests.Session()
    idle = [timed(bystander, "/display")[0] for _ in range(count)]

    stop, beside = threading.Event(), []

    def watch():
        while not stop.is_set():
            beside.append(timed(bystander, "/display")[0])

    th = threading.Thread(target=watch)
    th.start()
    hostile = requests.Session()
    answers = [timed(hostile, "/") for _ in range(count)]
    stop.set()
    th.join()
finally:
    server.terminate()
    server.wait()


def pct(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))] * 1000


times = [t for t, _ in answers]
print("| measure | value |")
print("|---|---|")
print(f"| looping page: status | {sorted(set(s for _, s in answers))} |")
print(f"| looping page: p50 / max ({count} requests) | {pct(times, .5):.1f} / {max(times) * 1000:.1f} ms |")
print(f"| display page beside it: p50 / max ({len(beside)} requests) | {pct(beside, .5):.2f} / {max(beside) * 1000:.1f} ms |")
print(f"| display page, idle server: p50 / max | {pct(idle, .5):.2f} / {max(idle) * 1000:.1f} ms |")
