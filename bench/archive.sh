#!/usr/bin/env bash
# Export and restore of an event with 1 GiB of media (incompressible, like
# photos and videos) over loopback: throughput against `zip -r -1` of the
# same files, and the server's peak resident memory during each against its
# idle size.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -x build/ombrix-server ] || ./scripts/build.sh
command -v zip >/dev/null || { echo "zip is missing: ./scripts/install-deps.sh"; exit 1; }
MEDIA_MIB=${1:-1024}
FILE_MIB=${2:-8}
KEY=bench-archive-key
WORK=$(mktemp -d -p "${BENCH_DIR:-$PWD/build}")
cleanup() { [ -n "${PID:-}" ] && kill "$PID" 2>/dev/null; rm -rf "$WORK"; }
trap cleanup EXIT

PORT=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
mkdir -p "$WORK/home/.ombrix/config"
printf '[General]\nport = %s\n' "$PORT" > "$WORK/home/.ombrix/config/ombrix.ini"
UPLOADS="$WORK/home/.ombrix/content/uploads"

HOME="$WORK/home" SECRET_KEY=$KEY ./build/ombrix-server --headless >/dev/null 2>&1 &
PID=$!
until curl -fs -o /dev/null "http://127.0.0.1:$PORT/static/css/main.css"; do sleep 0.05; done

# The event: one post per media file.
COUNT=$((MEDIA_MIB / FILE_MIB))
for i in $(seq 1 "$COUNT"); do head -c $((FILE_MIB * 1048576)) /dev/urandom > "$UPLOADS/media-$i.mp4"; done
/usr/bin/python3 - "$WORK/home/.ombrix/ombrix.db" "$COUNT" <<'EOF'
import sqlite3, sys
con = sqlite3.connect(sys.argv[1])
con.executemany("INSERT INTO posts (pseudo, message, filename, filetype, status, display_order, duration, timestamp, ip)"
                " VALUES ('p', 'm', ?, 'video', 'approved', 0, 1.0, 1.0, '1.1.1.1')",
                [(f"media-{i}.mp4",) for i in range(1, int(sys.argv[2]) + 1)])
con.commit()
EOF
COOKIE=$(cd tests/e2e && /usr/bin/python3 -c "import tokens; print(tokens.admin_cookie('$KEY')['session'])")
sync
sleep 1
idle_kb=$(awk '/VmRSS/ {print $2}' /proc/$PID/status)

# Peak resident memory of one step: the peak is reset first.
measure() {  # measure NAME command...
  local name=$1; shift
  echo 5 > /proc/$PID/clear_refs
  local start end
  start=$(date +%s.%N)
  "$@"
  end=$(date +%s.%N)
  local peak_kb
  peak_kb=$(awk '/VmHWM/ {print $2}' /proc/$PID/status)
  echo "$name $(echo "$end - $start" | bc) $peak_kb" >> "$WORK/results"
}

measure export curl -fsS -o "$WORK/backup.zip" -b "session=$COOKIE" "http://127.0.0.1:$PORT/api/v1/admin/export/backup"
unzip -tq "$WORK/backup.zip" >/dev/null
measure restore curl -fsS -o "$WORK/answer.json" -b "session=$COOKIE" -F "file=@$WORK/backup.zip" \
  "http://127.0.0.1:$PORT/api/v1/admin/export/restore"
grep -q '"ok"' "$WORK/answer.json" || { echo "restore failed: $(cat "$WORK/answer.json")"; exit 1; }

zip_start=$(date +%s.%N)
(cd "$UPLOADS" && zip -q -r -1 "$WORK/reference.zip" .)
zip_end=$(date +%s.%N)
zip_s=$(echo "$zip_end - $zip_start" | bc)

mib=$MEDIA_MIB
echo "| step | seconds | MiB/s | against zip -r -1 | peak RSS - idle (MiB) |"
echo "|---|---:|---:|---:|---:|"
printf '| zip -r -1 | %.2f | %.1f | 1.00 | |\n' "$zip_s" "$(echo "$mib / $zip_s" | bc -l)"
while read -r name secs peak; do
  printf '| %s | %.2f | %.1f | %.2f | %.1f |\n' "$name" "$secs" "$(echo "$mib / $secs" | bc -l)" \
    "$(echo "$zip_s / $secs" | bc -l)" "$(echo "($peak - $idle_kb) / 1024" | bc -l)"
done < "$WORK/results"
echo
echo "idle RSS $((idle_kb / 1024)) MiB; $COUNT files of $FILE_MIB MiB; $(nproc) cores"
