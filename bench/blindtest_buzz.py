"""Buzz benchmark of the blind test: N registered players, each on its own
hub connection to the real server (fresh data root, real SQLite file), buzz
at the same instant, round after round (the organiser resumes the game in
between). For each round the load client (bench/buzz_race_client) measures
the delay from the last buzz sent to the last reply received, and until
every connection has the state record of the claim; the table gives the
median and the worst round. Run through blindtest_buzz.sh."""

import argparse
import json
import os
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import requests

from hub_broadcast import cpu_sets, free_port, pinned

ROOT = Path(__file__).resolve().parents[1]
SECRET = "buzz-bench-key"
GOALS_MS = {500: 50, 5000: 200}


def admin_cookie():
    sys.path.insert(0, str(ROOT / "tests" / "e2e"))
    from tokens import admin_cookie as make
    return make(SECRET)


def start_server(build, home, port, cores):
    config = home / ".ombrix" / "config"
    config.mkdir(parents=True)
    (config / "ombrix.ini").write_text(f"[General]\nport = {port}\nenable_logs = false\n")
    env = {k: v for k, v in os.environ.items() if k not in ("DATABASE_URL", "UPLOAD_FOLDER", "SYSTEM_FOLDER")}
    env.update(HOME=str(home), SECRET_KEY=SECRET)
    server = subprocess.Popen(pinned([str(build / "ombrix-server"), "--headless"], cores), env=env,
                              stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    url = f"http://127.0.0.1:{port}"
    for _ in range(500):
        try:
            requests.get(url + "/static/css/main.css", timeout=0.5)
            return server, url
        except requests.RequestException:
            time.sleep(0.02)
    raise RuntimeError("server did not start")


def arrange(url, n):
    """One team, n players; returns their session ids with the game started."""
    http = requests.Session()
    organiser = admin_cookie()
    team = http.post(url + "/api/v1/blindtest/teams", json={"name": "Banc"}).json()["team"]["id"]
    http.post(url + f"/api/v1/admin/blindtest/teams/{team}/approve", cookies=organiser).raise_for_status()
    http.post(url + "/api/v1/admin/blindtest/registration", json={"enabled": True}, cookies=organiser).raise_for_status()
    ids = []
    for i in range(n):
        r = http.post(url + "/api/v1/blindtest/players", json={"name": f"joueur {i}", "team_id": team})
        r.raise_for_status()
        ids.append(r.json()["session_id"])
    http.post(url + "/api/v1/admin/blindtest/game/start", cookies=organiser).raise_for_status()
    return http, organiser, ids


def run(n, args):
    port = free_port()
    server_cores, client_cores = cpu_sets(args.threads)
    with tempfile.TemporaryDirectory(prefix="ombrix-buzz-") as tmp:
        server, url = start_server(args.build, Path(tmp) / "home", port, server_cores)
        try:
            http, organiser, ids = arrange(url, n)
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
            client.stdin.close()
            client.wait(timeout=30)
            return rounds
        finally:
            server.terminate()
            server.wait(timeout=15)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", type=Path, default=ROOT / "build")
    p.add_argument("--sizes", default="500,5000")
    p.add_argument("--rounds", type=int, default=9)
    p.add_argument("--threads", type=int, default=4, help="network threads the server is expected to use")
    p.add_argument("--max-procs", type=int, default=8)
    args = p.parse_args()

    table = []
    for n in (int(s) for s in args.sizes.split(",")):
        rounds = run(n, args)
        fair = all(r["won"] == 1 and r["paused"] == n - 1 and r["other"] == 0 and r["states"] == n for r in rounds)
        table.append((n, rounds, fair))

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


if __name__ == "__main__":
    main()
