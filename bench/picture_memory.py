"""Picture-check memory: the server's peak resident memory (VmHWM) while it
checks the skin ratio of large guest pictures, over its peak before them.

  png_10k     one 10,000 x 10,000 PNG (0.3 MB on the wire, 300 MB of pixels)
  jpeg_6k     one 6,000 x 4,000 photo-like JPEG
  png_10k_x8  eight of the PNGs at once

Each case runs on a fresh server (its own binary, a fresh data root, the real
SQLite file) with moderation in mode "log", so that every picture is checked.
Prints a markdown table. Run through picture_memory.sh."""

import argparse
import os
import sqlite3
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib
from pathlib import Path

import requests

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "e2e"))
from ports import free_port  # noqa: E402

sys.path.insert(0, str(ROOT / "bench"))
from serving import wait_until_serving  # noqa: E402


def vm_kib(pid, field):
    for line in open(f"/proc/{pid}/status"):
        if line.startswith(field + ":"):
            return int(line.split()[1])
    return 0


def big_png(path, side):
    """A uniform skin-coloured PNG, compressed as it is written."""
    row = b"\x00" + bytes((224, 172, 140)) * side
    packer = zlib.compressobj(9)
    idat = b"".join(packer.compress(row) for _ in range(side)) + packer.flush()

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
    path.write_bytes(b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", side, side, 8, 2, 0, 0, 0))
                     + chunk(b"IDAT", idat) + chunk(b"IEND", b""))


class Server:
    def __init__(self, binary):
        self.home = Path(tempfile.mkdtemp(prefix="picture-memory-"))
        self.port = free_port()
        config = self.home / ".ombrix" / "config"
        config.mkdir(parents=True)
        (config / "ombrix.ini").write_text(f"[General]\nport = {self.port}\nenable_logs = false\n")
        env = dict(os.environ, HOME=str(self.home))
        self.proc = subprocess.Popen([str(binary), "--headless"], env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.url = f"http://127.0.0.1:{self.port}"
        wait_until_serving(self.url, timeout=20, proc=self.proc)
        con = sqlite3.connect(self.home / ".ombrix" / "ombrix.db")
        con.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('moderation_mode', 'log')")
        con.commit()
        con.close()

    def upload(self, name, data):
        r = requests.post(self.url + "/api/v1/upload", data={"message": "m"}, files={"file": (name, data)}, timeout=300)
        r.raise_for_status()

    def stop(self):
        self.proc.kill()
        self.proc.wait()


def reasons(server):
    con = sqlite3.connect(server.home / ".ombrix" / "ombrix.db")
    rows = [r for (r,) in con.execute("SELECT reasons FROM moderation_logs WHERE input_type = 'image'")]
    con.close()
    return sorted(set(rows))


def run(binary, name, payload, count):
    s = Server(binary)
    requests.post(s.url + "/api/v1/upload", data={"message": "warm"}, timeout=30).raise_for_status()
    before = vm_kib(s.proc.pid, "VmHWM")
    threads = [threading.Thread(target=s.upload, args=(name, payload)) for _ in range(count)]
    t0 = time.time()
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    seconds = time.time() - t0
    peak = vm_kib(s.proc.pid, "VmHWM")
    found = reasons(s)
    s.stop()
    return (peak - before) / 1024, seconds, found


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("binaries", nargs="+", help="label=path of each server to measure")
    ap.add_argument("--jpeg", required=True, help="a large JPEG (skin_ratio_bench make)")
    args = ap.parse_args()
    work = Path(tempfile.mkdtemp(prefix="picture-memory-files-"))
    png = work / "big.png"
    big_png(png, 10000)
    cases = [("png_10k", "big.png", png.read_bytes(), 1), ("jpeg_6k", "big.jpg", Path(args.jpeg).read_bytes(), 1),
             ("png_10k_x8", "big.png", png.read_bytes(), 8)]
    print("| server | case | peak RSS over idle (MiB) | seconds | image reasons |")
    print("|---|---|---|---|---|")
    for entry in args.binaries:
        label, binary = entry.split("=", 1)
        for case, name, payload, count in cases:
            mib, seconds, found = run(binary, name, payload, count)
            print(f"| {label} | {case} | {mib:.0f} | {seconds:.1f} | {', '.join(found)} |")


if __name__ == "__main__":
    main()
