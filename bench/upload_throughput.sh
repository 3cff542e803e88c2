#!/usr/bin/env bash
# A 500 MiB guest upload over loopback: throughput against dd writing the
# same amount with conv=fsync to the same disk, and the server's peak resident
# memory during the upload against its idle size (it must stay flat).
set -euo pipefail
cd "$(dirname "$0")/.."
[ -x build/ombrix-server ] || ./scripts/build.sh
SIZE_MIB=${1:-500}
WORK=$(mktemp -d -p "${BENCH_DIR:-$PWD/build}")
cleanup() { [ -n "${PID:-}" ] && kill "$PID" 2>/dev/null; rm -rf "$WORK"; }
trap cleanup EXIT

PORT=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$WORK/home/.ombrix/config"
printf '[General]\nport = %s\n' "$PORT" > "$WORK/home/.ombrix/config/ombrix.ini"
head -c $((SIZE_MIB * 1048576)) /dev/urandom > "$WORK/big.mp4"

HOME="$WORK/home" ./build/ombrix-server --headless >/dev/null 2>&1 &
PID=$!
until curl -fs -o /dev/null "http://127.0.0.1:$PORT/static/css/main.css"; do sleep 0.05; done
idle_kb=$(awk '/VmRSS/ {print $2}' /proc/$PID/status)

# Peak resident memory, sampled while the upload runs.
( peak=0; while kill -0 "$PID" 2>/dev/null && [ ! -f "$WORK/done" ]; do
    r=$(awk '/VmRSS/ {print $2}' /proc/$PID/status); [ "$r" -gt "$peak" ] && peak=$r; sleep 0.02; done
  echo "$peak" > "$WORK/peak" ) &
SAMPLER=$!

start=$(date +%s.%N)
/usr/bin/python3 bench/upload_client.py "$PORT" "$WORK/big.mp4" > "$WORK/answer.json"
end=$(date +%s.%N)
touch "$WORK/done"; wait "$SAMPLER"
peak_kb=$(cat "$WORK/peak")
grep -q '"ok"' "$WORK/answer.json" || { echo "upload failed: $(cat "$WORK/answer.json")"; exit 1; }

sync
dd_start=$(date +%s.%N)
dd if="$WORK/big.mp4" of="$WORK/home/.ombrix/content/uploads/dd.bin" bs=1M conv=fsync status=none
dd_end=$(date +%s.%N)

/usr/bin/python3 - "$SIZE_MIB" "$start" "$end" "$dd_start" "$dd_end" "$idle_kb" "$peak_kb" <<'PY'
import sys
mib, s, e, ds, de, idle, peak = sys.argv[1:]
mib = float(mib)
up = mib / (float(e) - float(s))
dd = mib / (float(de) - float(ds))
print(f"| measure | value |")
print(f"|---|---|")
print(f"| upload of {mib:.0f} MiB over loopback | {up:.0f} MiB/s |")
print(f"| dd of the same file, conv=fsync | {dd:.0f} MiB/s |")
print(f"| ratio upload / dd | {up / dd:.2f} |")
print(f"| server RSS idle / peak during upload | {int(idle)/1024:.1f} MiB / {int(peak)/1024:.1f} MiB (+{(int(peak)-int(idle))/1024:.1f} MiB) |")
PY
