"""Buzz benchmark of the blind test: N registered players, each on its own
hub connection to the real server (fresh data root, real SQLite file), buzz
at the same instant, round after round (the organiser resumes the game in
between). For each round the load client (bench/buzz_race_client) measures
the delay from the last buzz sent to the last reply received, and until
every connection has the state record of the claim; the table gives the
median and the worst round.

Then the verdicts: what one verdict costs (its scores record goes to every
connection), and what a burst of verdicts costs (one more player buzzes
alone, the organiser judges and resumes, --burst times in a row): scores
records and bytes each connection received, the delay until the last one
arrived, the server's CPU time beyond its idle rate, and the connections the
server closed for falling behind. --server runs another build of the server
against the same load (the one before a change).

The players are written into the SQLite file before the game starts (one
address may register only a few per minute). Run through blindtest_buzz.sh."""

import argparse
import json
import os
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import time
import uuid
from pathlib import Path

import requests
import socketio

from hub_broadcast import cpu_seconds, cpu_sets, free_port, pinned

ROOT = Path(__file__).resolve().parents[1]
SECRET = "buzz-bench-key"
GOALS_MS = {500: 50, 5000: 200}


def admin_cookie():
    sys.path.insert(0, str(ROOT / "tests" / "e2e"))
    from tokens import admin_cookie as make
    return make(SECRET)


def start_server(binary, home, port, cores):
    config = home / ".ombrix" / "config"
    config.mkdir(parents=True)
    (config / "ombrix.ini").write_text(f"[General]\nport = {port}\nenable_logs = false\n")
    env = {k: v for k, v in os.environ.items() if k not in ("DATABASE_URL", "UPLOAD_FOLDER", "SYSTEM_FOLDER")}
    env.update(HOME=str(home), SECRET_KEY=SECRET)
    server = subprocess.Popen(pinned([str(binary), "--headless"], cores), env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    url = f"http://127.0.0.1:{port}"
    for _ in range(500):
        try:
            requests.get(url + "/static/css/main.css", timeout=0.5)
            return server, url
        except requests.RequestException:
            time.sleep(0.02)
    raise RuntimeError("server did not start")


def arrange(url, home, n):
    """One team, n players and a soloist; returns their session ids with the
    game started."""
    http = requests.Session()
    organiser = admin_cookie()
    team = http.post(url + "/api/v1/blindtest/teams", json={"name": "Banc"}).json()["team"]["id"]
    http.post(url + f"/api/v1/admin/blindtest/teams/{team}/approve", cookies=organiser).raise_for_status()
    ids = [str(uuid.uuid4()) for _ in range(n + 1)]
    with sqlite3.connect(home / ".ombrix" / "ombrix.db") as con:
        con.executemany("INSERT INTO blindtest_players (name, session_id, points, team_id) VALUES (?, ?, 0, ?)",
                        [(f"joueur {i}", sid, team) for i, sid in enumerate(ids)])
    http.post(url + "/api/v1/admin/blindtest/game/start", cookies=organiser).raise_for_status()
    return http, organiser, ids[:n], ids[n]


def watch(client, server, act):
    """Runs act() while the load client counts the scores records; returns
    its report with the delay, the time act() took and the server's CPU time
    beyond its idle rate."""
    idle_from, idle_cpu = time.time(), cpu_seconds(server.pid)
    time.sleep(1.0)
    idle_rate = (cpu_seconds(server.pid) - idle_cpu) / (time.time() - idle_from)
    client.stdin.write("WATCH\n")
    client.stdin.flush()
    if client.stdout.readline().strip() != "WATCHING":
        raise RuntimeError("load client stopped")
    t0, c0 = time.time(), cpu_seconds(server.pid)
    act()
    acted = time.time() - t0
    word, _, rest = client.stdout.readline().partition(" ")
    if word != "WATCHED":
        raise RuntimeError("load client stopped")
    t1, c1 = time.time(), cpu_seconds(server.pid)
    result = json.loads(rest)
    result["delay_ms"] = (result["last_at"] - t0) * 1000.0
    result["act_ms"] = acted * 1000.0
    result["cpu_ms"] = max(0.0, (c1 - c0) - idle_rate * (t1 - t0)) * 1000.0
    result["kb_per_connection"] = result["bytes"] / max(1, result["live"]) / 1024.0
    return result


def run(n, args):
    port = free_port()
    server_cores, client_cores = cpu_sets(args.threads)
    with tempfile.TemporaryDirectory(prefix="ombrix-buzz-") as tmp:
        home = Path(tmp) / "home"
        server, url = start_server(args.server or args.build / "ombrix-server", home, port, server_cores)
        soloist = None
        try:
            http, organiser, ids, solo = arrange(url, home, n)
            id_file = Path(tmp) / "ids.txt"
            id_file.write_text("\n".join(ids) + "\n")
            procs = max(2, min(args.max_procs, n // 500))
            client = subprocess.Popen(
                pinned([str(args.build / "bench" / "buzz_race_client"), str(port), str(procs), str(id_file)],
                       client_cores),
                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
            line = client.stdout.readline().split()
            if not line or line[0] != "CONNECTED" or int(line[2]) != 0:
                raise RuntimeError(f"load client: {line}")
            rounds = []
            for r in range(args.rounds):
                if r > 0:
                    http.post(url + "/api/v1/admin/blindtest/game/resume", cookies=organiser).raise_for_status()
                time.sleep(0.5)  # every phone has the reopened state
                client.stdin.write("GO\n")
                client.stdin.flush()
                word, _, rest = client.stdout.readline().partition(" ")
                if word != "ROUND":
                    raise RuntimeError("load client stopped")
                result = json.loads(rest)
                rounds.append(result)
                print(f"N={n} round {r + 1}: reply {result['reply_ms']:.2f} ms, state {result['state_ms']:.2f} ms, "
                      f"sends spread over {result['send_spread_ms']:.2f} ms, won {result['won']}, "
                      f"paused {result['paused']}, other {result['other']}", file=sys.stderr)

            # the last round's buzz is pending: one verdict
            def validate():
                http.post(url + "/api/v1/admin/blindtest/buzz/validate", json={"validated": True, "points": 1},
                          cookies=organiser).raise_for_status()
            one = watch(client, server, validate)
            print(f"N={n} one verdict: {one}", file=sys.stderr)

            # a burst: the soloist buzzes alone, the organiser judges and resumes
            soloist = socketio.Client(reconnection=False)
            soloist.connect(url, transports=["websocket"], wait_timeout=10)

            def burst():
                for _ in range(args.burst):
                    http.post(url + "/api/v1/admin/blindtest/game/resume", cookies=organiser).raise_for_status()
                    soloist.call("blindtest_buzz", {"session_id": solo}, timeout=60)
                    validate()
            many = watch(client, server, burst)
            print(f"N={n} burst of {args.burst}: {many}", file=sys.stderr)
            client.stdin.close()
            client.wait(timeout=30)
            return rounds, one, many
        finally:
            if soloist:
                soloist.disconnect()
            server.terminate()
            server.wait(timeout=15)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", type=Path, default=ROOT / "build")
    p.add_argument("--server", type=Path, help="server binary (default: the build's ombrix-server)")
    p.add_argument("--burst", type=int, default=10, help="verdicts in a row for the burst")
    p.add_argument("--sizes", default="500,5000")
    p.add_argument("--rounds", type=int, default=9)
    p.add_argument("--threads", type=int, default=4, help="network threads the server is expected to use")
    p.add_argument("--max-procs", type=int, default=8)
    args = p.parse_args()

    table = []
    verdicts = []
    for n in (int(s) for s in args.sizes.split(",")):
        rounds, one, many = run(n, args)
        fair = all(r["won"] == 1 and r["paused"] == n - 1 and r["other"] == 0 and r["states"] == n for r in rounds)
        table.append((n, rounds, fair))
        verdicts.append((n, one, many))

    print()
    print(f"Buzzes of N players at one instant on loopback, {args.rounds} rounds per size; server and load client "
          f"on separate cores; delays from the last buzz sent (real-time clock of the machine).")
    print()
    print("| N | reply, median (ms) | reply, worst (ms) | state everywhere, median (ms) | state everywhere, worst (ms) "
          "| sends spread over, median (ms) | one winner, others paused | goal (ms) |")
    print("|---:|---:|---:|---:|---:|---:|---|---:|")
    for n, rounds, fair in table:
        reply = [r["reply_ms"] for r in rounds]
        state = [r["state_ms"] for r in rounds]
        spread = [r["send_spread_ms"] for r in rounds]
        print(f"| {n} | {statistics.median(reply):.2f} | {max(reply):.2f} | {statistics.median(state):.2f} | "
              f"{max(state):.2f} | {statistics.median(spread):.2f} | {'yes' if fair else 'NO'} | "
              f"{GOALS_MS.get(n, '')} |")

    print()
    print(f"Verdicts with N players connected: one verdict, then {args.burst} verdicts in a row (each after a "
          f"lone buzz, as fast as the soloist's replies come); how long the verdicts took to send, the scores "
          f"records each connection received (fewest-most), their size per connection, the delay from the first "
          f"verdict sent until the last record arrived, the server's CPU time beyond idle, and the connections "
          f"the server closed for falling behind.")
    print()
    print("| N | verdicts | sent over (ms) | records per connection | KiB per connection "
          "| delay to the last record (ms) | server CPU (ms) | closed |")
    print("|---:|---:|---:|---|---:|---:|---:|---:|")
    for n, one, many in verdicts:
        for count, r in ((1, one), (args.burst, many)):
            print(f"| {n} | {count} | {r['act_ms']:.0f} | {r['records_min']}-{r['records_max']} | "
                  f"{r['kb_per_connection']:.0f} | {r['delay_ms']:.0f} | {r['cpu_ms']:.0f} | {r['closed']} |")


if __name__ == "__main__":
    main()
