"""Broadcast benchmark of the live hub: N WebSocket connections on loopback
receive a display_tick of about 500 bytes once a second, from three servers in
turn:

  hub     our Socket.IO server (bench/hub_broadcast_server: the real HTTP
          server, Engine.IO and Socket.IO layers, with a one-second clock)
  bare    a bare Boost.Beast WebSocket broadcast without Socket.IO framing
          (bench/bare_ws_broadcast, same network threads)
  npm     the npm socket.io server (bench/socketio_reference_server.js)

For each it measures the server's CPU time per second of wall time, its
resident memory per connection, and the delay from send to receipt (p50, p99,
and the last client of each tick, taken as the median over the ticks and the
worst tick). Prints one markdown table. Run through hub_broadcast.sh."""

import argparse
import glob
import json
import os
import resource
import socket
import subprocess
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parents[1]


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def cpu_seconds(pid):
    """CPU time of every thread of the process, from the scheduler's
    nanosecond counters."""
    total = 0
    for f in glob.glob(f"/proc/{pid}/task/*/schedstat"):
        try:
            total += int(open(f).read().split()[0])
        except (OSError, ValueError, IndexError):
            pass
    return total / 1e9


def rss_kib(pid):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


WINE = "/usr/lib/wine/wine64"


def wine_prefix():
    """A fresh Wine prefix for the Windows server (hub-wine), its wineserver
    and Wine's services started first and kept while the runs last."""
    import tempfile
    prefix = Path(tempfile.mkdtemp(prefix="ombrix-bench-wine-")) / "prefix"
    os.environ.update(WINEPREFIX=str(prefix), WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    quiet = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL, "stderr": subprocess.DEVNULL}
    subprocess.run([WINE, "wineboot", "-i"], check=True, **quiet)
    subprocess.run(["wineserver", "-p"], check=False, **quiet)
    subprocess.run([WINE, "cmd", "/c", "exit"], check=False, **quiet)
    return prefix


def server_command(kind, build, port, threads, windows_build=None):
    if kind == "hub-wine":  # the same hub built for Windows, under Wine: a floor, not a Windows figure
        return [WINE, str(windows_build / "bench" / "hub_broadcast_server.exe"), str(port), str(threads)]
    if kind == "hub":
        return [str(build / "bench" / "hub_broadcast_server"), str(port), str(threads)]
    if kind == "bare":
        return [str(build / "bench" / "bare_ws_broadcast"), str(port), str(threads)]
    return ["node", str(ROOT / "bench" / "socketio_reference_server.js"), str(port)]


def cpu_sets(threads):
    """Separate cores for the server (its network threads and loop) and the
    load client, so that neither steals the other's time; nothing when the
    machine has too few."""
    cores = sorted(os.sched_getaffinity(0))
    need = threads + 1
    if len(cores) < need + 2:
        return None, None
    return cores[:need], cores[need:]


def pinned(command, cores):
    return ["taskset", "-c", ",".join(map(str, cores))] + command if cores else command


def run_one(kind, n, args):
    port = free_port()
    server_cores, client_cores = cpu_sets(args.threads)
    server = subprocess.Popen(pinned(server_command(kind, args.build, port, args.threads, args.wine), server_cores),
                              stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
    try:
        if server.stdout.readline().strip() != "READY":
            raise RuntimeError(f"{kind} server did not start")
        time.sleep(0.5)
        base_rss = rss_kib(server.pid)
        procs = max(2, min(args.max_procs, n // 1000))
        mode = "raw" if kind == "bare" else "sio"
        client = subprocess.Popen(
            pinned([str(args.build / "bench" / "hub_load_client"), str(port), str(n), str(procs), mode,
                    str(args.warmup), str(args.duration)], client_cores),
            stdout=subprocess.PIPE, text=True)
        out = {"kind": kind, "n": n}
        for line in client.stdout:
            word, _, rest = line.strip().partition(" ")
            if word == "CONNECTED":
                out["connect_s"] = time.monotonic()
            elif word == "MEASURE_START":
                cpu0, t0 = cpu_seconds(server.pid), time.monotonic()
            elif word == "MEASURE_END":
                cpu1, t1 = cpu_seconds(server.pid), time.monotonic()
                rss = rss_kib(server.pid)
            elif word == "RESULT":
                out.update(json.loads(rest))
        client.wait()
        out["cpu_pct"] = 100.0 * (cpu1 - cpu0) / (t1 - t0)
        out["kib_per_conn"] = (rss - base_rss) / max(1, out.get("connected", n))
        out["rss_mib"] = rss / 1024
        return out
    finally:
        server.terminate()
        try:
            server.wait(timeout=10)
        except subprocess.TimeoutExpired:
            server.kill()
            server.wait()


def median_run(runs):
    """The median of each figure over repeated runs; delivery counts add up."""
    out = dict(runs[0])
    for key in ("cpu_pct", "kib_per_conn", "rss_mib", "p50_ms", "p99_ms", "last_ms", "last_worst_ms"):
        values = sorted(r[key] for r in runs if key in r)
        if values:
            out[key] = values[len(values) // 2]
    for key in ("delivered", "expected", "disconnects", "failed"):
        out[key] = sum(r.get(key, 0) for r in runs)
    return out


def fmt(v, pattern):
    return "n/a" if v is None or v != v else format(v, pattern)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--build", type=Path, default=ROOT / "build")
    p.add_argument("--sizes", default="1000,5000,20000")
    p.add_argument("--servers", default="hub,bare,npm")
    p.add_argument("--threads", type=int, default=4, help="network threads of hub and bare")
    p.add_argument("--warmup", type=float, default=2)
    p.add_argument("--duration", type=float, default=6)
    p.add_argument("--max-procs", type=int, default=8)
    p.add_argument("--wine", type=Path, default=None, metavar="BUILD_WINDOWS",
                   help="also run the Windows build's hub (its bench/hub_broadcast_server.exe) under Wine, as hub-wine")
    p.add_argument("--repeat", type=int, default=3,
                   help="runs of hub and bare per size, interleaved; the table shows their medians "
                        "(npm, far from both, runs once)")
    args = p.parse_args()
    if args.wine:
        args.servers += ",hub-wine"
        prefix = wine_prefix()

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    sizes = []
    for s in args.sizes.split(","):
        n = int(s)
        if n + 64 > soft:  # the server holds every connection in one process
            print(f"note: {n} connections need more descriptors than the limit {soft}; "
                  f"running {soft - 64} instead", file=sys.stderr)
            n = soft - 64
        sizes.append(n)

    results = []
    for n in sizes:
        runs = {}
        kinds = args.servers.split(",")
        for i in range(args.repeat):
            # alternate the order, so that a load that comes and goes on the
            # machine weighs on each server alike
            for kind in (kinds if i % 2 == 0 else kinds[::-1]):
                if kind == "npm" and i > 0:
                    continue
                r = run_one(kind, n, args)
                runs.setdefault(kind, []).append(r)
                print(f"{kind:5} N={n:6}: cpu {r['cpu_pct']:.2f}%  {r['kib_per_conn']:.2f} KiB/conn  "
                      f"p50 {r.get('p50_ms', float('nan')):.2f} ms  p99 {r.get('p99_ms', float('nan')):.2f} ms  "
                      f"last {r.get('last_ms', float('nan')):.2f} ms  "
                      f"delivered {r.get('delivered')}/{r.get('expected')}", file=sys.stderr)
        for kind in args.servers.split(","):
            results.append(median_run(runs[kind]))

    if args.wine:
        subprocess.run(["wineserver", "-k"], check=False)
        import shutil
        shutil.rmtree(prefix.parent, ignore_errors=True)
    names = {"hub": "hub (ours)", "bare": "bare Beast WS", "npm": "npm socket.io",
             "hub-wine": "hub, Windows build under Wine"}
    print()
    print(f"Broadcast of a ~500-byte display_tick at 1 Hz on loopback; {args.duration:g} s measured per run"
          f"{f', hub and bare the median of {args.repeat} interleaved runs' if args.repeat > 1 else ''}; "
          f"hub and bare on {args.threads} network threads; server and load client on separate cores; "
          f"delays from the server's send time to receipt.")
    print()
    print("| N | server | CPU (% of a core) | KiB / connection | p50 (ms) | p99 (ms) | last client, median tick (ms) "
          "| last client, worst tick (ms) | ticks delivered | disconnects |")
    print("|---:|---|---:|---:|---:|---:|---:|---:|---:|---:|")
    for r in results:
        print(f"| {r['n']} | {names[r['kind']]} | {fmt(r['cpu_pct'], '.2f')} | {fmt(r['kib_per_conn'], '.2f')} | "
              f"{fmt(r.get('p50_ms'), '.2f')} | {fmt(r.get('p99_ms'), '.2f')} | {fmt(r.get('last_ms'), '.2f')} | "
              f"{fmt(r.get('last_worst_ms'), '.2f')} | {r.get('delivered')}/{r.get('expected')} | "
              f"{r.get('disconnects')} |")

    by = {(r["kind"], r["n"]): r for r in results}
    if 5000 in sizes and ("hub", 5000) in by and ("bare", 5000) in by:
        hub, bare = by[("hub", 5000)], by[("bare", 5000)]
        print()
        print("Goals at N = 5000:")
        print(f"- CPU within 15 % of the bare broadcast: {hub['cpu_pct']:.2f} vs {bare['cpu_pct']:.2f} "
              f"({100 * (hub['cpu_pct'] / bare['cpu_pct'] - 1):+.1f} %)")
        print(f"- at most 8 KiB per connection: {hub['kib_per_conn']:.2f} KiB")
        print(f"- last client no later than bare: {hub['last_ms']:.2f} ms vs {bare['last_ms']:.2f} ms")
    big = max(sizes)
    if ("hub", big) in by:
        r = by[("hub", big)]
        print(f"- {big} connections at 1 Hz: {r['delivered']}/{r['expected']} ticks delivered, "
              f"{r['disconnects']} disconnects")


if __name__ == "__main__":
    main()
