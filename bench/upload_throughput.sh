#!/usr/bin/env bash
# A guest upload of one large file over loopback, against dd writing the same
# file with conv=fsync to the same disk: like with like, since the server's
# "ok" comes only once the file and its post are on the disk. Three
# alternating runs (upload, dd, upload, dd, ...), each after a sync; the ratio
# of each pair (dd's time over the upload's), its median and range, and the
# server's peak resident memory during the uploads over its idle size.
#
#   bench/upload_throughput.sh [MiB] [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
[ -x build/ombrix-server ] || ./scripts/build.sh
SIZE_MIB=${1:-500}
RUNS=${2:-3}
WORK=$(mktemp -d -p "${BENCH_DIR:-$PWD/build}")
cleanup() { [ -n "${PID:-}" ] && kill "$PID" 2>/dev/null; rm -rf "$WORK"; }
trap cleanup EXIT

PORT=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$WORK/home/.ombrix/config"
printf '[General]\nport = %s\n' "$PORT" > "$WORK/home/.ombrix/config/ombrix.ini"
# A real video (the server reads a video's container before it stores it),
# its index first, then random bytes to the full size in a trailing "free"
# box, which players skip: the upload still carries SIZE_MIB of data.
ffmpeg -loglevel error -y -f lavfi -i color=c=blue:s=64x64:d=1 -c:v mpeg4 -movflags +faststart "$WORK/clip.mp4"
/usr/bin/python3 - "$WORK/clip.mp4" "$WORK/big.mp4" "$SIZE_MIB" <<'PY'
import os, shutil, struct, sys
clip, big, mib = sys.argv[1], sys.argv[2], int(sys.argv[3])
pad = max(mib * 1048576 - os.path.getsize(clip), 16)
with open(big, "wb") as out:
    with open(clip, "rb") as f:
        shutil.copyfileobj(f, out)
    out.write(struct.pack(">I4s", 1, b"free") + struct.pack(">Q", pad))
    left = pad - 16
    while left > 0:
        out.write(os.urandom(min(left, 1 << 20)))
        left -= 1 << 20
PY
UPLOADS="$WORK/home/.ombrix/content/uploads"

HOME="$WORK/home" ./build/ombrix-server --headless >/dev/null 2>&1 &
PID=$!
until curl -fs -o /dev/null "http://127.0.0.1:$PORT/static/css/main.css"; do
  kill -0 "$PID" 2>/dev/null || { echo "the server did not start"; exit 1; }
  sleep 0.05
done
idle_kb=$(awk '/VmRSS/ {print $2}' /proc/$PID/status)

# Peak resident memory, sampled until told to stop.
( peak=0; while kill -0 "$PID" 2>/dev/null && [ ! -f "$WORK/done" ]; do
    r=$(awk '/VmRSS/ {print $2}' /proc/$PID/status); [ "$r" -gt "$peak" ] && peak=$r; sleep 0.01; done
  echo "$peak" > "$WORK/peak" ) &
SAMPLER=$!

: > "$WORK/times"
for run in $(seq "$RUNS"); do
  sync
  up=$(/usr/bin/python3 bench/upload_client.py "$PORT" "$WORK/big.mp4")
  case "$up" in *'"ok"'*) ;; *) echo "upload failed: $up"; exit 1 ;; esac
  find "$UPLOADS" -maxdepth 1 -name '*.mp4' -delete
  sync
  dd_start=$(date +%s.%N)
  dd if="$WORK/big.mp4" of="$UPLOADS/dd.bin" bs=1M conv=fsync status=none
  dd_end=$(date +%s.%N)
  rm -f "$UPLOADS/dd.bin"
  echo "${up%% *} $dd_start $dd_end" >> "$WORK/times"
done
touch "$WORK/done"; wait "$SAMPLER"
peak_kb=$(cat "$WORK/peak")

/usr/bin/python3 - "$SIZE_MIB" "$idle_kb" "$peak_kb" "$WORK/times" <<'PY'
import statistics, sys
mib, idle, peak, times = float(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]), sys.argv[4]
runs = [list(map(float, line.split())) for line in open(times) if line.strip()]
pairs = [(up, end - start) for up, start, end in runs]
ratios = [dd / up for up, dd in pairs]
print("| run | upload (synced) | dd conv=fsync | ratio upload / dd |")
print("|---:|---:|---:|---:|")
for i, ((up, dd), r) in enumerate(zip(pairs, ratios), 1):
    print(f"| {i} | {mib / up:.0f} MiB/s | {mib / dd:.0f} MiB/s | {r:.2f} |")
print()
print(f"ratio: median {statistics.median(ratios):.2f}, range {min(ratios):.2f} to {max(ratios):.2f} ({len(ratios)} runs of {mib:.0f} MiB)")
print(f"server RSS: idle {idle / 1024:.1f} MiB, peak during the uploads {peak / 1024:.1f} MiB (+{(peak - idle) / 1024:.1f} MiB)")
PY
