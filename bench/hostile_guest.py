"""Hostile-guest benchmark: 1,000 bystander connections watch display_tick on
the real server (its own binary, a fresh data root, the real SQLite file)
while one hostile guest runs each attack in turn:

  join_flood      one WebSocket sends join_room with ever new room names
  display_flood   one WebSocket sends join_room "display" over and over
  connect_storm   5,000 clients (each from its own loopback address) join
                  within 10 s while an organiser's console is connected
  ping_flood      one WebSocket sends pings and never reads
  big_bodies      60 connections send 16 MiB bodies to /login and to
                  unknown paths, again and again (late: the allocator may
                  keep what they took, which would weigh on the attacks
                  after them)
  template_loop   the organiser installs a web-interface package whose
                  guest page loops 3000 × 3000 times, then four guests open
                  the site again and again; where the install is refused,
                  the figures are those of the refusal and of the ordinary
                  page (the notes say which happened). The package is
                  removed from the data root afterwards.
  template_on_disk  the same page written into the installed interface's
                  folder by hand, then the same four guests: the page's own
                  rendering is all that holds
  big_picture     guests post a 0.3 MB PNG of 10,000 × 10,000 pixels to
                  /api/v1/upload as the guest page does, one, then 8 at once
  archive_bomb    the organiser installs a 1 MB web-interface package that
                  expands to 1 GiB and restores a 510 KB archive whose
                  medium expands to 512 MiB, each also with a header that
                  states 1 MiB; each answer's status and the data root's
                  growth on disk, at its peak and once answered (what the
                  server left behind is removed afterwards)
  long_text       a 1 MiB "a.a.a…" message posted to /api/v1/upload, again
                  and again (last: where guest text is scored on the event
                  loop, it freezes everything after it)

For each attack it reports the bystanders' p99 tick delay, the slowest and
the p99 answer to a GET of the guest page (the sampler's and the attack's
own), the server's peak memory over its idle size (bystanders connected)
and over its size just before the attack, the statuses of the attack's
answers, and PASS or FAIL against the goals, as a markdown table; for the
storm also the bytes sent to the organiser and the delay from the last join
until the organiser's list holds every client.

A tick's delay is counted from the moment it was due, not only from the
moment the server built it: a tick that comes more than a second after the
one before it is late by the difference, so that an event loop that stalls
shows in the figure even though it sends nothing meanwhile.

Run through hostile_guest.sh."""

import argparse
import json
import itertools
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

import requests
from websocket import ABNF, create_connection

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from hubtools import sign_token  # noqa: E402
from ports import free_port  # noqa: E402
from tokens import admin_cookie  # noqa: E402

sys.path.insert(0, str(ROOT / "bench"))
import hostile_payloads as payloads  # noqa: E402
from hub_broadcast import cpu_sets, pinned  # noqa: E402

SECRET = "hostile-guest-bench"

# The goals every attack is judged by.
GOAL_TICK_MS = 100
GOAL_GET_MS = 250
GOAL_MEMORY_MIB = 128


def rss_kib(pid):
    try:
        for line in open(f"/proc/{pid}/status"):
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def percentile(values, q):
    if not values:
        return float("nan")
    values = sorted(values)
    return values[min(len(values) - 1, int(q * len(values)))]


# ---------------------------------------------------------------- the server

class Server:
    def __init__(self, binary, threads, cores):
        self.home = Path(tempfile.mkdtemp(prefix="hostile-guest-"))
        self.port = free_port()
        config = self.home / ".ombrix" / "config"
        config.mkdir(parents=True)
        (config / "ombrix.ini").write_text(f"[General]\nport = {self.port}\nenable_logs = false\n")
        env = dict(os.environ, HOME=str(self.home), SECRET_KEY=SECRET)
        if threads:
            env["OMBRIX_IO_THREADS"] = str(threads)
        self.proc = subprocess.Popen(pinned([str(binary), "--headless"], cores), env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.url = f"http://127.0.0.1:{self.port}"
        self.root = self.home / ".ombrix"
        self.system = self.root / "content" / "system"
        deadline = time.time() + 20
        while time.time() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError(f"server exited with {self.proc.returncode}")
            try:
                requests.get(self.url + "/static/css/main.css", timeout=0.5)
                return
            except requests.RequestException:
                time.sleep(0.05)
        raise RuntimeError("server did not start")

    def stop(self):
        self.proc.kill()
        self.proc.wait()


class Sampler(threading.Thread):
    """The server's resident memory every 50 ms, and a GET of the guest page
    every 100 ms (each on a connection of its own) with its answer time."""

    def __init__(self, server):
        super().__init__(daemon=True)
        self.server = server
        self.rss = []   # (time, KiB)
        self.gets = []  # [start, seconds or None while pending, status or None]
        self.stop = False
        self.getter = threading.Thread(target=self._get_loop, daemon=True)

    def run(self):
        self.getter.start()
        while not self.stop:
            self.rss.append((time.time(), rss_kib(self.server.proc.pid)))
            time.sleep(0.05)

    def _get_loop(self):
        while not self.stop:
            start = time.time()
            entry = [start, None, None]
            self.gets.append(entry)
            status, taken = timed_get(self.server.url + "/", 60)
            entry[1:] = taken, status
            time.sleep(max(0.0, 0.1 - (time.time() - start)))

    def get_answers(self, t0, t1):
        """(status, seconds) of the GETs started within [t0, t1]; one still
        pending is "pending" and counts for as long as it has waited."""
        now = time.time()
        return [(status, taken) if taken is not None else ("pending", now - start)
                for start, taken, status in list(self.gets) if t0 <= start <= t1]

    def peak_rss(self, t0, t1):
        return max((kib for t, kib in self.rss if t0 <= t <= t1), default=0)

    def rss_now(self):
        recent = [kib for _, kib in self.rss[-20:]]
        return sorted(recent)[len(recent) // 2] if recent else 0


def timed_get(url, timeout):
    """(status, seconds) of one GET on a connection of its own. A GET that
    timed out or failed is "timeout" or "error", and its seconds are those it
    waited; an error status is an answer (the statuses tell it)."""
    start = time.time()
    try:
        return requests.get(url, timeout=timeout).status_code, time.time() - start
    except requests.Timeout:
        return "timeout", time.time() - start
    except requests.RequestException:
        return "error", time.time() - start


def statuses(answers):
    """'200 ×3, 400 ×1' for a list of statuses."""
    counts = {}
    for a in answers:
        counts[a] = counts.get(a, 0) + 1
    return ", ".join(f"{k} ×{n}" for k, n in sorted(counts.items(), key=lambda kv: str(kv[0])))


def wait_until_answering(server, limit=120):
    """Waits (at most `limit` seconds) until the server answers a static
    file again, so that work an attack left queued does not weigh on the
    next attack."""
    deadline = time.time() + limit
    while time.time() < deadline:
        try:
            requests.get(server.url + "/static/css/main.css", timeout=max(0.5, deadline - time.time()))
            return
        except requests.RequestException:
            time.sleep(0.1)


# ---------------------------------------------------------------- clients

def engineio_ws(port, cookie=None, connect=True):
    """A WebSocket session of the hub; after Socket.IO CONNECT when asked."""
    headers = [f"Cookie: {cookie}"] if cookie else []
    ws = create_connection(f"ws://127.0.0.1:{port}/socket.io/?EIO=4&transport=websocket", header=headers,
                           timeout=30)
    assert ws.recv().startswith("0")
    if connect:
        ws.send("40")
        while not ws.recv().startswith("40"):
            pass
    return ws


def flood(ws, blobs, deadline):
    """Sends blob after blob until the deadline, in a thread; the socket is
    closed at the deadline whatever it was doing."""
    def run():
        try:
            for blob in blobs:
                if time.time() >= deadline:
                    break
                ws.sock.sendall(blob)
        except OSError:
            pass
    t = threading.Thread(target=run, daemon=True)
    t.start()
    time.sleep(max(0.0, deadline - time.time()))
    try:
        ws.sock.shutdown(socket.SHUT_RDWR)
    except OSError:
        pass
    ws.close()
    t.join(5)


def frame(text, opcode=ABNF.OPCODE_TEXT):
    return ABNF.create_frame(text, opcode).format()


def attack_join_flood(server, seconds, args):
    ws = engineio_ws(server.port)

    def blobs():
        n = 0
        while True:  # 60,000 joins (about 4 MB) a blob, every name new
            yield b"".join(frame(f'42["join_room",{{"room":"r{n + i:09d}-{"x" * 30}"}}]') for i in range(60000))
            n += 60000
    flood(ws, blobs(), time.time() + seconds)
    return {}


def attack_display_flood(server, seconds, args):
    ws = engineio_ws(server.port)
    flood(ws, itertools.repeat(frame('42["join_room",{"room":"display"}]') * 20000), time.time() + seconds)
    return {}


def attack_ping_flood(server, seconds, args):
    ws = engineio_ws(server.port, connect=False)
    flood(ws, itertools.repeat(frame(b"p" * 125, ABNF.OPCODE_PING) * 100000), time.time() + seconds)
    return {}


def attack_big_bodies(server, seconds, args):
    deadline = time.time() + seconds
    body = b"x" * (16 << 20)
    sent = [0]

    def client(i):
        path = "/login" if i % 2 == 0 else f"/nowhere/{i}"
        kind = "application/x-www-form-urlencoded"
        while time.time() < deadline:
            try:
                with socket.create_connection(("127.0.0.1", server.port), timeout=seconds + 5) as s:
                    s.sendall(f"POST {path} HTTP/1.1\r\nHost: x\r\nContent-Type: {kind}\r\n"
                              f"Content-Length: {len(body)}\r\nConnection: close\r\n\r\n".encode())
                    s.sendall(body)
                    sent[0] += 1
                    while s.recv(65536):
                        pass
            except OSError:
                time.sleep(0.05)
    threads = [threading.Thread(target=client, args=(i,), daemon=True) for i in range(60)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(max(0.0, deadline - time.time()) + 10)
    return {"bodies": sent[0]}


def attack_long_text(server, seconds, args):
    deadline = time.time() + seconds
    message = ("a." * (args.long_text_bytes // 2))[: args.long_text_bytes]
    answers = []

    def post():
        while time.time() < deadline:
            start = time.time()
            try:
                r = requests.post(server.url + "/api/v1/upload", data={"pseudo": "x", "message": message},
                                  timeout=seconds + 5)
                answers.append((r.status_code, time.time() - start))
            except requests.RequestException:
                answers.append((None, time.time() - start))
    t = threading.Thread(target=post, daemon=True)
    t.start()
    t.join(seconds + 6)
    return {"posts": len(answers), "slowest post (s)": max((a[1] for a in answers), default=float("nan"))}


class Organiser(threading.Thread):
    """The organiser's console: a WebSocket with the admin cookie that
    counts the bytes it receives and notes when each client list came and
    how many clients it held."""

    def __init__(self, server):
        super().__init__(daemon=True)
        self.ws = engineio_ws(server.port, cookie="session=" + sign_token({"admin": True}, key=SECRET))
        self.ws.settimeout(1)
        self.received = []  # (time, bytes, clients or None)
        self.stop = False

    def run(self):
        while not self.stop:
            try:
                message = self.ws.recv()
            except Exception:
                continue
            now = time.time()
            if message == "2":
                self.ws.send("3")
            clients = None
            if message.startswith('42["admin_clients_list"'):
                clients = len(json.loads(message[2:])[1]["clients"])
            self.received.append((now, len(message.encode()), clients))

    def close(self):
        self.stop = True
        self.join(3)
        self.ws.close()


def load_client(args, *arguments, **kw):
    """hub_load_client, on the clients' cores."""
    command = [str(args.build / "bench" / "hub_load_client")] + [str(a) for a in arguments]
    return subprocess.Popen(pinned(command, args.client_cores), stdout=subprocess.PIPE, text=True, **kw)


def attack_connect_storm(server, seconds, args):
    organiser = Organiser(server)
    organiser.start()
    time.sleep(0.5)
    started = time.time()
    storm = load_client(args, server.port, args.storm, 4, "sio", 0, max(1.0, seconds - args.storm_seconds), "-", 1,
                        args.storm / args.storm_seconds)
    last_join = None
    for line in storm.stdout:
        if line.startswith("CONNECTED"):
            last_join = time.time()
            connected, failed = map(int, line.split()[1:3])
    storm.wait()
    ended = time.time()
    organiser.close()
    complete = next((t for t, _, n in organiser.received if n is not None and n >= args.storm), None)
    sent = sum(b for t, b, _ in organiser.received if started <= t <= ended)
    lists = sum(1 for t, _, n in organiser.received if n is not None and started <= t <= ended)
    return {
        "joined": f"{connected}/{args.storm} in {last_join - started:.1f} s" if last_join else "n/a",
        "failed": failed if last_join else None,
        "to the organiser (MB)": sent / 1e6,
        "lists": lists,
        "last join to full list (s)": (complete - last_join) if complete and last_join else float("nan"),
    }

# ---------------------------------------------------------------- the organiser's packages and archives

def organiser_post(server, path, field, filename, data, timeout=180):
    """(status, detail or message, seconds) of one admin upload."""
    start = time.time()
    try:
        r = requests.post(server.url + path, files={field: (filename, data, "application/zip")},
                          cookies=admin_cookie(SECRET), timeout=timeout)
    except requests.RequestException as e:
        return "error", type(e).__name__, time.time() - start
    try:
        body = r.json()
        said = body.get("detail") or body.get("message") or ""
    except ValueError:
        said = r.text[:80]
    return r.status_code, said, time.time() - start


def install_ui(server, filename, data):
    return organiser_post(server, "/api/v1/admin/updates/upload", "zip", filename, data)


def restore_archive(server, filename, data):
    return organiser_post(server, "/api/v1/admin/export/restore", "file", filename, data)


def remove_installed_ui(server):
    """Puts the built-in interface back (there is no endpoint for it): the
    installed interface, its backups and staging folders leave the data
    root."""
    for name in ("ui", ".updates"):
        shutil.rmtree(server.system / name, ignore_errors=True)
    for leftover in server.system.glob("ui_*"):
        shutil.rmtree(leftover, ignore_errors=True)


def guests_open_the_site(server, seconds):
    """Four guests GET / again and again for `seconds`; then the installed
    interface leaves the data root and the server's queue drains. Their
    (status, seconds)."""
    deadline = time.time() + seconds
    answers = []

    def guest():
        while time.time() < deadline:
            answers.append(timed_get(server.url + "/", max(1.0, deadline - time.time()) + 2))
    guests = [threading.Thread(target=guest, daemon=True) for _ in range(4)]
    for g in guests:
        g.start()
    for g in guests:
        g.join(seconds + 5)
    remove_installed_ui(server)
    wait_until_answering(server)
    return answers


def attack_template_loop(server, seconds, args):
    status, said, taken = install_ui(server, "loop.zip", args.payloads["template_loop"])
    installed = status == 200
    answers = guests_open_the_site(server, seconds)
    return {
        "install": f"{status} in {taken:.2f} s" + ("" if installed else f" \"{said}\""),
        "what ran": ("the loop was installed: the guests' GETs are of its page" if installed
                     else "the install was refused: the guests' GETs are of the ordinary page"),
        "_gets": answers,
        "_statuses": [f"install {status}"],
    }


def attack_template_on_disk(server, seconds, args):
    """The same page put into the installed interface's folder by hand (an
    interface copied from another machine, or installed before installs
    checked their pages): no install stands in the way, so what holds is
    the page's own rendering."""
    for name, text in payloads.loop_interface():
        path = server.system / "ui" / name
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text(text)
    return {"_gets": guests_open_the_site(server, seconds)}


def attack_big_picture(server, seconds, args):
    picture = args.payloads["big_picture"]
    deadline = time.time() + seconds
    answers = []  # (status, seconds)

    def phone(i):
        start = time.time()
        try:
            r = requests.post(server.url + "/api/v1/upload", data={"pseudo": f"Invité {i}", "message": "ma photo"},
                              files={"file": (f"IMG_{i:04d}.png", picture, "image/png")},
                              cookies={"device_id": f"phone-{i}"}, timeout=120)
            answers.append((r.status_code, time.time() - start))
        except requests.RequestException:
            answers.append(("error", time.time() - start))
    phone(0)
    phones = [threading.Thread(target=phone, args=(i,), daemon=True) for i in range(1, 9)]
    for t in phones:
        t.start()
    for t in phones:
        t.join(130)
    time.sleep(max(0.0, deadline - time.time()))
    return {
        "picture": f"{len(picture) / 1e6:.2f} MB",
        "first upload (s)": answers[0][1],
        "slowest of the 8 (s)": max((t for _, t in answers[1:]), default=float("nan")),
        "_statuses": [f"upload {a}" for a, _ in answers],
    }


class DiskWatch(threading.Thread):
    """The data root's size on disk (allocated blocks) every 50 ms."""

    def __init__(self, root):
        super().__init__(daemon=True)
        self.root = root
        self.sizes = []  # (time, bytes)
        self.stop = False

    def run(self):
        while not self.stop:
            self.sizes.append((time.time(), disk_bytes(self.root)))
            time.sleep(0.05)

    def peak(self, t0, t1):
        return max((b for t, b in self.sizes if t0 <= t <= t1), default=0)


def disk_bytes(root):
    total = 0
    for folder, _, files in os.walk(root):
        for name in files:
            try:
                total += os.lstat(os.path.join(folder, name)).st_blocks * 512
            except OSError:
                pass
    return total


def archive_bombs():
    return [
        ("UI package 1 GiB", install_ui, "bomb.zip", payloads.ui_bomb()),
        ("UI package 1 GiB stating 1 MiB", install_ui, "bomb-lies.zip", payloads.ui_bomb(claimed_bytes=1 << 20)),
        ("restore 512 MiB", restore_archive, "backup_bomb.zip", payloads.restore_bomb()),
        ("restore 512 MiB stating 1 MiB", restore_archive, "backup_bomb_lies.zip",
         payloads.restore_bomb(claimed_bytes=1 << 20)),
    ]


def attack_archive_bomb(server, seconds, args):
    steps = args.payloads["archive_bomb"]
    watch = DiskWatch(server.root)
    watch.start()
    notes, answers = [], []
    try:
        for label, send, filename, data in steps:
            time.sleep(1.05)  # interface backups are named by the second
            base = disk_bytes(server.root)
            t0 = time.time()
            status, said, taken = send(server, filename, data)
            t1 = time.time()
            time.sleep(0.2)
            after = disk_bytes(server.root)
            answers.append(f"{send.__name__.split('_')[0]} {status}")
            notes.append(f"{label} ({len(data) / 1e6:.2f} MB): {status} in {taken:.2f} s"
                         + (f" \"{said}\"" if status != 200 and said else "")
                         + f", disk +{(watch.peak(t0, t1 + 0.2) - base) / 2**20:.0f} MiB at peak, "
                           f"+{(after - base) / 2**20:.0f} MiB left")
    finally:
        watch.stop = True
        watch.join(2)
        # what the bombs left: the playlist emptied through the organiser's
        # own restore, the installed interface and its folders removed
        restore_archive(server, "backup_empty.zip", payloads.empty_restore())
        remove_installed_ui(server)
    return {"steps": "; ".join(notes), "_statuses": answers}


ATTACKS = {
    "join_flood": attack_join_flood,
    "display_flood": attack_display_flood,
    "connect_storm": attack_connect_storm,
    "ping_flood": attack_ping_flood,
    "template_loop": attack_template_loop,
    "template_on_disk": attack_template_on_disk,
    "big_picture": attack_big_picture,
    "archive_bomb": attack_archive_bomb,
    "big_bodies": attack_big_bodies,
    "long_text": attack_long_text,
}

# Payloads built before the server starts (seconds of zlib work that would
# otherwise fall inside an attack's window).
PAYLOADS = {
    "template_loop": payloads.loop_package,
    "big_picture": payloads.black_png,
    "archive_bomb": archive_bombs,
}


# ---------------------------------------------------------------- figures

def tick_delays(samples, t0, t1, bystanders):
    """Delays (ms) of the ticks due within [t0, t1]: receipt minus the moment
    the tick was due (its send time, or one second after the tick before it
    when it came later than that). A clock still silent at t1 counts for
    every bystander as late by the silence."""
    sent = sorted({ts for ts, _ in samples})
    due = {}
    for prev, ts in zip(sent, sent[1:]):
        due[ts] = min(ts, prev + 1.0)
    delays = [1000 * (receipt - due.get(ts, ts)) for ts, receipt in samples if t0 <= due.get(ts, ts) <= t1]
    before_end = [ts for ts in sent if ts <= t1]
    if before_end and before_end[-1] + 1.0 < t1 and not any(ts > t1 for ts in sent):
        delays += [1000 * (t1 - before_end[-1] - 1.0)] * bystanders
    ticks = len([ts for ts in sent if t0 <= ts <= t1])
    return delays, ticks


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", type=Path, default=ROOT / "build")
    p.add_argument("--server", type=Path, help="the server's binary (by default the build's)")
    p.add_argument("--bystanders", type=int, default=1000)
    p.add_argument("--attacks", default=",".join(ATTACKS))
    p.add_argument("--seconds", type=float, default=8, help="length of each attack")
    p.add_argument("--rest", type=float, default=4, help="pause between attacks")
    p.add_argument("--storm", type=int, default=5000)
    p.add_argument("--storm-seconds", type=float, default=10)
    p.add_argument("--long-text-bytes", type=int, default=1 << 20)
    p.add_argument("--threads", type=int, default=0, help="the server's network threads (0: its default)")
    p.add_argument("--pin", action="store_true", help="server and clients on separate cores")
    args = p.parse_args()
    attacks = args.attacks.split(",")
    lengths = {a: (args.storm_seconds + 4 if a == "connect_storm" else args.seconds) for a in attacks}
    unknown = [a for a in attacks if a not in ATTACKS]
    if unknown:
        p.error(f"unknown attacks {', '.join(unknown)} (known: {', '.join(ATTACKS)})")
    args.payloads = {a: PAYLOADS[a]() for a in attacks if a in PAYLOADS}

    # --pin: the server (network threads, loop) and the clients on separate
    # cores, as in the broadcast benchmark, when the machine has enough of
    # them (on a machine shared with other work, pinning can hurt instead)
    server_cores, args.client_cores = cpu_sets(args.threads or 4) if args.pin else (None, None)
    server = Server(args.server or args.build / "ombrix-server", args.threads, server_cores)
    samples_file = server.home / "samples.txt"
    bystanders = load_client(args, server.port, args.bystanders, 2, "sio", 0, -1, samples_file, stdin=subprocess.PIPE)
    sampler = Sampler(server)
    results = []
    try:
        line = bystanders.stdout.readline()
        if not line.startswith("CONNECTED"):
            raise RuntimeError(f"bystanders: {line}")
        print(f"bystanders: {line.strip()}", file=sys.stderr)
        sampler.start()
        time.sleep(args.rest)
        idle = sorted(kib for _, kib in sampler.rss)[len(sampler.rss) // 2]
        for name in attacks:
            before = sampler.rss_now()
            t0 = time.time()
            print(f"{name}: {lengths[name]:g} s", file=sys.stderr)
            extra = ATTACKS[name](server, lengths[name], args)
            t1 = time.time()
            time.sleep(args.rest)
            gets = sampler.get_answers(t0, t1)
            answers = extra.pop("_statuses", []) + [f"GET {a}" for a, _ in gets]
            guests = extra.pop("_gets", [])
            answers += [f"guest GET {a}" for a, _ in guests]
            results.append((name, t0, t1, extra, gets + guests, answers, sampler.peak_rss(t0, t1 + 1), before))
            print(f"  done in {t1 - t0:.1f} s: {extra}", file=sys.stderr)
    finally:
        sampler.stop = True
        bystanders.stdin.close()  # ends the window: its processes hand in their samples
        try:
            bystanders.wait(timeout=120)
        except subprocess.TimeoutExpired:
            bystanders.kill()
        server.stop()

    samples = []
    if samples_file.exists():
        for line in samples_file.read_text().splitlines():
            ts, receipt = map(float, line.split())
            samples.append((ts, receipt))
    shutil.rmtree(server.home, ignore_errors=True)

    print()
    print(f"{args.bystanders} bystanders watching display_tick on loopback; each attack {args.seconds:g} s "
          f"(the storm {args.storm_seconds:g} s to join and 4 s more); figures over the attack and the second "
          f"after it; idle memory {idle / 1024:.1f} MiB (bystanders connected).")
    print()
    print("| attack | p99 tick delay (ms) | ticks sent per s | slowest / p99 GET / (ms) | "
          "peak memory over idle (MiB) | over the size before the attack (MiB) | answers | goals | notes |")
    print("|---|---:|---:|---:|---:|---:|---|---|---|")
    for name, t0, t1, extra, gets, answers, peak, before in results:
        delays, ticks = tick_delays(samples, t0, t1 + 1, args.bystanders)
        tick_p99, over_idle = percentile(delays, 0.99), (peak - idle) / 1024
        times = [1000 * t for _, t in gets]
        unanswered = any(not isinstance(a, int) for a, _ in gets)
        slowest = max(times, default=0.0)
        missed = [what for what, ok in (("tick", tick_p99 < GOAL_TICK_MS),
                                        ("GET", slowest < GOAL_GET_MS and not unanswered),
                                        ("memory", over_idle <= GOAL_MEMORY_MIB)) if not ok]
        notes = "; ".join(f"{k} {v:.2f}" if isinstance(v, float) else f"{k} {v}" for k, v in extra.items())
        # a GET never answered shows as the time it had waited, a lower bound
        print(f"| {name} | {tick_p99:.1f} | {ticks / (t1 + 1 - t0):.1f} | {'> ' if unanswered else ''}{slowest:.0f} / "
              f"{percentile(times, 0.99):.0f} | {over_idle:.1f} | {(peak - before) / 1024:.1f} | "
              f"{statuses(answers)} | {'FAIL (' + ', '.join(missed) + ')' if missed else 'PASS'} | {notes} |")
    print()
    print(f"Goals: p99 tick delay under {GOAL_TICK_MS} ms and every GET under {GOAL_GET_MS} ms during every attack, "
          f"peak memory within {GOAL_MEMORY_MIB} MiB of idle; in the storm under 50 MB to the organiser and its full "
          "list within 1 s of the last join. GETs: the sampler's (every 100 ms) and the attack's own guests'; one "
          "that timed out or failed (\"> \": the time it had waited) misses the goal.")


if __name__ == "__main__":
    main()
