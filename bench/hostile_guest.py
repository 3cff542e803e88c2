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
  long_text       a 1 MiB "a.a.a…" message posted to /api/v1/upload, again
                  and again (last: where guest text is scored on the event
                  loop, it freezes everything after it)

For each attack it reports the bystanders' p99 tick delay, the slowest
answer to a GET of the guest page, and the server's peak memory over its
idle size (bystanders connected) and over its size just before the attack,
as a markdown table; for the storm also
the bytes sent to the organiser and the delay from the last join until the
organiser's list holds every client.

A tick's delay is counted from the moment it was due, not only from the
moment the server built it: a tick that comes more than a second after the
one before it is late by the difference, so that an event loop that stalls
shows in the figure even though it sends nothing meanwhile.

Run through hostile_guest.sh."""

import argparse
import json
import itertools
import os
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

sys.path.insert(0, str(ROOT / "bench"))
from hub_broadcast import cpu_sets, pinned  # noqa: E402

SECRET = "hostile-guest-bench"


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
        self.gets = []  # (start, seconds or None while pending)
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
            entry = [start, None]
            self.gets.append(entry)
            try:
                requests.get(self.server.url + "/", timeout=60).raise_for_status()
                entry[1] = time.time() - start
            except requests.RequestException:
                entry[1] = float("inf")
            time.sleep(max(0.0, 0.1 - (time.time() - start)))

    def slowest_get(self, t0, t1):
        now = time.time()
        worst = 0.0
        for start, taken in list(self.gets):
            if t0 <= start <= t1:
                worst = max(worst, taken if taken is not None else now - start)
        return worst

    def peak_rss(self, t0, t1):
        return max((kib for t, kib in self.rss if t0 <= t <= t1), default=0)

    def rss_now(self):
        recent = [kib for _, kib in self.rss[-20:]]
        return sorted(recent)[len(recent) // 2] if recent else 0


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


ATTACKS = {
    "join_flood": attack_join_flood,
    "display_flood": attack_display_flood,
    "connect_storm": attack_connect_storm,
    "ping_flood": attack_ping_flood,
    "big_bodies": attack_big_bodies,
    "long_text": attack_long_text,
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
            results.append((name, t0, t1, extra, sampler.slowest_get(t0, t1), sampler.peak_rss(t0, t1 + 1), before))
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

    print()
    print(f"{args.bystanders} bystanders watching display_tick on loopback; each attack {args.seconds:g} s "
          f"(the storm {args.storm_seconds:g} s to join and 4 s more); figures over the attack and the second "
          f"after it; idle memory {idle / 1024:.1f} MiB (bystanders connected).")
    print()
    print("| attack | p99 tick delay (ms) | ticks sent per s | slowest GET / (ms) | peak memory over idle (MiB) | "
          "over the size before the attack (MiB) | notes |")
    print("|---|---:|---:|---:|---:|---:|---|")
    for name, t0, t1, extra, slowest, peak, before in results:
        delays, ticks = tick_delays(samples, t0, t1 + 1, args.bystanders)
        notes = "; ".join(f"{k} {v:.2f}" if isinstance(v, float) else f"{k} {v}" for k, v in extra.items())
        print(f"| {name} | {percentile(delays, 0.99):.1f} | {ticks / (t1 + 1 - t0):.1f} | {1000 * slowest:.0f} | "
              f"{(peak - idle) / 1024:.1f} | {(peak - before) / 1024:.1f} | {notes} |")
    print()
    print("Goals: p99 tick delay under 100 ms and every GET under 250 ms during every attack, peak memory within "
          "128 MiB of idle; in the storm under 50 MB to the organiser and its full list within 1 s of the last join.")


if __name__ == "__main__":
    main()
