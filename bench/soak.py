"""Soak benchmark: a whole evening's traffic on the real server (its own
binary, a fresh data root, the real SQLite file) for several minutes:

  - N Socket.IO clients (bench/hub_load_client, WebSocket transport) watch
    the 1 Hz display clock (display_tick);
  - guests post 5 times a second through /api/v1/upload (a small JPEG
    photo, or a text) under moderation "auto" with safe posts approved at
    once; one text in ten is held for review;
  - the organiser, on its own Socket.IO connection with the session cookie,
    acts every few seconds: approves what waits, changes a setting, sends a
    message to the big screen (then resumes the slideshow), deletes the
    oldest posts so that the playlist stays near 300 posts (a long evening's
    size, so that memory reflects leaks, not the data kept);
  - a blind-test round every 15 s: 10 players on their own connections buzz
    at once, the organiser validates the winner.

It reports the errors of each kind, the p50/p99 delay of display_tick over
the whole run after the warm-up (counted from the moment each tick was due,
as the hostile-guest benchmark counts it), the ticks each client got against
the ticks sent, the guests' upload answer times, and the server's resident
memory (RSS) at the start (end of the warm-up, every client connected and
the load running) and at the end. Goal: no growth beyond 5 %.

Run through soak.sh."""

import argparse
import io
import json
import os
import random
import sqlite3
import statistics
import subprocess
import sys
import threading
import time
import uuid
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import requests
import socketio
from PIL import Image, ImageDraw

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "bench"))
import hostile_guest as hg  # noqa: E402
from hostile_guest import Sampler, Server, load_client, percentile, tick_delays  # noqa: E402

sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from tokens import sign  # noqa: E402

PLAYLIST_KEPT = 300


class Errors:
    def __init__(self):
        self.lock = threading.Lock()
        self.counts = {}
        self.first = {}
        self.started = time.time()

    def add(self, kind, what):
        with self.lock:
            self.counts[kind] = self.counts.get(kind, 0) + 1
            self.first.setdefault(kind, f"at {time.time() - self.started:.0f} s: {str(what)[:200]}")


def photos(count=8):
    """Small JPEG photos of colours far from any skin tone."""
    out = []
    for i in range(count):
        im = Image.new("RGB", (800, 600), (20 + 25 * i, 60, 200 - 20 * i))
        ImageDraw.Draw(im).ellipse((200 + 10 * i, 150, 600, 450), fill=(240, 240, 240))
        buf = io.BytesIO()
        im.save(buf, "JPEG", quality=80)
        out.append(buf.getvalue())
    return out


class Guests(threading.Thread):
    """`rate` uploads a second, each on a connection of its own, from a pool."""

    def __init__(self, url, rate, errors):
        super().__init__(daemon=True)
        self.url, self.rate, self.errors = url, rate, errors
        self.stop = False
        self.sent = 0
        self.answers = []  # seconds
        self.pictures = photos()

    def post(self, n):
        files = None
        message = f"Message {n} de la soirée"
        if n % 10 == 3:
            message = "ouiiiiiiii " + message  # held for review
        elif n % 2 == 0:
            files = {"file": (f"photo{n}.jpg", self.pictures[n % len(self.pictures)], "image/jpeg")}
        t = time.time()
        try:
            r = requests.post(self.url + "/api/v1/upload", data={"pseudo": f"Invité {n % 50}", "message": message},
                              files=files, timeout=30)
            if r.status_code != 200 or r.json().get("status") != "ok":
                self.errors.add("upload", f"{r.status_code} {r.text}")
            self.answers.append(time.time() - t)
        except requests.RequestException as e:
            self.errors.add("upload", e)

    def run(self):
        with ThreadPoolExecutor(16) as pool:
            start = time.time()
            while not self.stop:
                due = start + self.sent / self.rate
                time.sleep(max(0.0, due - time.time()))
                pool.submit(self.post, self.sent)
                self.sent += 1


def hub_client(url, cookie=None):
    c = socketio.Client(reconnection=False)
    c.connect(url, transports=["websocket"], headers={"Cookie": cookie} if cookie else {}, wait_timeout=10)
    return c


class Organiser(threading.Thread):
    """Acts every `every` seconds, in turn: approve what waits, a setting,
    a message and the slideshow resumed, the playlist trimmed."""

    def __init__(self, url, cookie, every, errors):
        super().__init__(daemon=True)
        self.url, self.every, self.errors = url, every, errors
        self.cookies = {"session": cookie.split("=", 1)[1]}
        self.hub = hub_client(url, cookie)
        self.stop = False
        self.actions = {}

    def call(self, event, payload):
        try:
            self.hub.call(event, payload, timeout=15)
            self.actions[event] = self.actions.get(event, 0) + 1
        except Exception as e:  # noqa: BLE001 (any failure is counted)
            self.errors.add(f"organiser {event}", e)

    def posts(self):
        r = requests.get(self.url + "/api/v1/admin/posts", cookies=self.cookies, timeout=30)
        r.raise_for_status()
        return r.json()["posts"]

    def run(self):
        turn = 0
        while not self.stop:
            time.sleep(self.every)
            turn += 1
            try:
                if turn % 4 == 1:
                    for p in self.posts():
                        if p["status"] == "pending":
                            self.call("admin_action", {"action": "approve", "id": p["id"]})
                elif turn % 4 == 2:
                    self.call("admin_settings", {"slideshow_interval": 5 + turn % 3, "slideshow_shuffle": turn % 8 == 2})
                elif turn % 4 == 3:
                    self.call("admin_broadcast", {"message": f"Annonce n° {turn}"})
                    time.sleep(1.5)
                    self.call("admin_settings", {"slideshow_enabled": True})
                else:
                    kept = sorted((p for p in self.posts() if p["status"] in ("approved", "active")),
                                  key=lambda p: p["id"])
                    for p in kept[:max(0, len(kept) - PLAYLIST_KEPT)]:
                        self.call("admin_action", {"action": "delete", "id": p["id"]})
                    for p in self.posts():
                        if p["status"] == "rejected":
                            self.call("admin_action", {"action": "delete", "id": p["id"]})
            except requests.RequestException as e:
                self.errors.add("organiser posts list", e)


class Quiz(threading.Thread):
    """A buzz round every `every` seconds: every player buzzes at once, one
    wins, the organiser gives it a point and opens the next question."""

    def __init__(self, url, root, cookie, players, every, errors):
        super().__init__(daemon=True)
        self.url, self.every, self.errors = url, every, errors
        self.cookies = {"session": cookie.split("=", 1)[1]}
        self.stop = False
        self.rounds = 0
        self.won = 0
        http = requests.Session()
        team = http.post(url + "/api/v1/blindtest/teams", json={"name": "Soak"}).json()["team"]["id"]
        http.post(url + f"/api/v1/admin/blindtest/teams/{team}/approve", cookies=self.cookies).raise_for_status()
        self.ids = [str(uuid.uuid4()) for _ in range(players)]
        with sqlite3.connect(root / "ombrix.db") as con:
            con.executemany("INSERT INTO blindtest_players (name, session_id, points, team_id) VALUES (?, ?, 0, ?)",
                            [(f"joueur {i}", sid, team) for i, sid in enumerate(self.ids)])
        self.players = [hub_client(url) for _ in self.ids]
        self.http = http

    def admin(self, path, body=None):
        r = self.http.post(self.url + "/api/v1/admin/blindtest/" + path, json=body, cookies=self.cookies, timeout=30)
        if r.status_code != 200:
            raise RuntimeError(f"{path}: {r.status_code} {r.text}")

    def run(self):
        try:
            self.admin("game/start")
        except Exception as e:  # noqa: BLE001
            self.errors.add("quiz", e)
            return
        while not self.stop:
            time.sleep(self.every)
            replies = [None] * len(self.players)

            def buzz(i):
                try:
                    replies[i] = self.players[i].call("blindtest_buzz", {"session_id": self.ids[i]}, timeout=15)
                except Exception as e:  # noqa: BLE001
                    self.errors.add("buzz", e)
            threads = [threading.Thread(target=buzz, args=(i,)) for i in range(len(self.players))]
            for t in threads:
                t.start()
            for t in threads:
                t.join()
            try:
                self.admin("buzz/validate", {"validated": True, "points": 1})
                self.admin("game/resume")
                self.rounds += 1
            except Exception as e:  # noqa: BLE001
                self.errors.add("quiz", e)

    def close(self):
        for p in self.players:
            p.disconnect()


def median_rss(sampler, t0, t1):
    values = sorted(kib for t, kib in sampler.rss if t0 <= t <= t1)
    return values[len(values) // 2] if values else 0


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--minutes", type=float, default=10)
    p.add_argument("--clients", type=int, default=2000)
    p.add_argument("--uploads", type=float, default=5, help="uploads a second")
    p.add_argument("--organiser-every", type=float, default=3)
    p.add_argument("--round-every", type=float, default=15)
    p.add_argument("--players", type=int, default=10)
    p.add_argument("--warmup", type=float, default=60, help="seconds of load before the start figures")
    p.add_argument("--build", type=Path, default=ROOT / "build")
    p.add_argument("--server", type=Path, help="the server's binary (by default the build's)")
    args = p.parse_args()
    args.client_cores = None

    errors = Errors()
    server = Server(args.server or args.build / "ombrix-server", 0, None)
    cookie = "session=" + sign({"admin": True}, hg.SECRET)
    samples_file = server.home / "samples.txt"
    procs = max(1, min(8, args.clients // 500))
    watchers = load_client(args, server.port, args.clients, procs, "sio", 0, -1, samples_file, stdin=subprocess.PIPE)
    sampler = Sampler(server)
    threads = []
    try:
        line = watchers.stdout.readline()
        if not line.startswith("CONNECTED"):
            raise RuntimeError(f"watchers: {line}")
        connected, failed = map(int, line.split()[1:3])
        if failed:
            errors.add("client connect", f"{failed} of {args.clients}")
        print(f"watchers: {line.strip()}", file=sys.stderr)
        sampler.start()
        time.sleep(2)
        idle = median_rss(sampler, 0, time.time())
        requests.post(server.url + "/api/v1/admin/moderation/settings", json={"mode": "auto", "auto_approve_safe": True},
                      cookies={"session": cookie.split("=", 1)[1]}, timeout=10).raise_for_status()
        errors.started = time.time()
        guests = Guests(server.url, args.uploads, errors)
        organiser = Organiser(server.url, cookie, args.organiser_every, errors)
        quiz = Quiz(server.url, server.home / ".ombrix", cookie, args.players, args.round_every, errors)
        threads = [guests, organiser, quiz]
        t_load = time.time()
        for t in threads:
            t.start()
        t_start = t_load + args.warmup
        t_end = t_load + args.minutes * 60
        while time.time() < t_end:
            time.sleep(min(30, max(0.1, t_end - time.time())))
            elapsed = time.time() - t_load
            print(f"  {elapsed / 60:5.1f} min: RSS {sampler.rss_now() / 1024:.1f} MiB, {guests.sent} uploads, "
                  f"{quiz.rounds} rounds, errors {errors.counts}", file=sys.stderr)
        for t in threads:
            t.stop = True
        t_end = time.time()
    finally:
        sampler.stop = True
        # the end of its input ends the window: its processes hand in their samples
        out = watchers.communicate(timeout=300)[0]
        for t in threads:
            t.join(30)
        if threads:
            quiz.close()
            organiser.hub.disconnect()
        load = os.getloadavg()
        with sqlite3.connect(server.home / ".ombrix" / "ombrix.db") as con:
            stored = dict(con.execute("SELECT status, count(*) FROM posts GROUP BY status").fetchall())
        server.stop()

    result = json.loads(next(line for line in out.splitlines() if line.startswith("RESULT"))[7:])
    if result["disconnects"]:
        errors.add("client disconnect", result["disconnects"])
    samples = []
    for line in samples_file.read_text().splitlines():
        ts, receipt = map(float, line.split())
        samples.append((ts, receipt))
    delays, ticks = tick_delays(samples, t_start, t_end, connected)
    per_client = len([1 for ts, _ in samples if t_start <= ts <= t_end]) / max(1, connected)
    rss_start = median_rss(sampler, t_start - 10, t_start)
    rss_end = median_rss(sampler, t_end - 10, t_end)
    answers = guests.answers
    growth = 100.0 * (rss_end - rss_start) / rss_start if rss_start else float("nan")

    print()
    print(f"Soak: {args.clients} clients watching display_tick for {args.minutes:g} min, {args.uploads:g} uploads/s, "
          f"the organiser every {args.organiser_every:g} s, a buzz round of {args.players} players every "
          f"{args.round_every:g} s; figures after a {args.warmup:g} s warm-up; load average at the end "
          f"{load[0]:.1f} / {load[1]:.1f} / {load[2]:.1f} on {os.cpu_count()} cores.")
    print()
    print("| figure | value |")
    print("|---|---:|")
    print(f"| clients connected / failed / dropped | {connected} / {failed} / {result['disconnects']} |")
    print(f"| ticks sent in the window / received per client | {ticks} / {per_client:.1f} |")
    print(f"| display_tick delay p50 / p99 / max (ms) | {percentile(delays, 0.5):.1f} / "
          f"{percentile(delays, 0.99):.1f} / {max(delays, default=float('nan')):.1f} |")
    print(f"| uploads sent / answer p50 / p99 (ms) | {guests.sent} / {1000 * percentile(answers, 0.5):.0f} / "
          f"{1000 * percentile(answers, 0.99):.0f} |")
    print(f"| organiser actions | {', '.join(f'{k} {v}' for k, v in sorted(organiser.actions.items()))} |")
    print(f"| buzz rounds played | {quiz.rounds} |")
    print(f"| posts stored at the end | {', '.join(f'{k} {v}' for k, v in sorted(stored.items()))} |")
    print(f"| slowest GET / (ms) | {1000 * sampler.slowest_get(t_start, t_end):.0f} |")
    print(f"| RSS idle / start / end (MiB) | {idle / 1024:.1f} / {rss_start / 1024:.1f} / {rss_end / 1024:.1f} |")
    print(f"| RSS growth start to end | {growth:+.1f} % |")
    print(f"| errors | {sum(errors.counts.values())} |")
    for kind, n in sorted(errors.counts.items()):
        print(f"| error: {kind} | {n} (first: {errors.first[kind]}) |")
    print()
    print("Goals: no error, RSS growth within 5 %.")


if __name__ == "__main__":
    main()
