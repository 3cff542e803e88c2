#!/usr/bin/env bash
# Static-file throughput of the server against nginx (one worker) serving the
# same 60 KB file on this machine, both measured with wrk over loopback.
# Prints both rates and their ratio. Usage: bench/static_vs_nginx.sh [seconds]
set -euo pipefail
cd "$(dirname "$0")/.."
DURATION="${1:-10}"
SUDO=""; [ "$(id -u)" != 0 ] && SUDO=sudo
need=()
command -v wrk >/dev/null || need+=(wrk)
command -v nginx >/dev/null || [ -x /usr/sbin/nginx ] || need+=(nginx-light)
if [ "${#need[@]}" -gt 0 ]; then
  $SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}" >/dev/null
fi
NGINX=$(command -v nginx || echo /usr/sbin/nginx)
[ -x build/ombrix-server ] || ./scripts/build.sh

WORK=$(mktemp -d)
cleanup() {
  [ -n "${OMBRIX_PID:-}" ] && kill "$OMBRIX_PID" 2>/dev/null || true
  [ -f "$WORK/nginx.pid" ] && kill "$(cat "$WORK/nginx.pid")" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT

free_port() { /usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }
P1=$(free_port); P2=$(free_port)

# The same 60 KB file for both servers.
mkdir -p "$WORK/home/.ombrix/config" "$WORK/home/.ombrix/content/system" "$WORK/www"
head -c 61440 /dev/urandom > "$WORK/www/bench.bin"
cp "$WORK/www/bench.bin" "$WORK/home/.ombrix/content/system/bench.bin"
printf '[General]\nport = %s\nenable_logs = false\n' "$P1" > "$WORK/home/.ombrix/config/ombrix.ini"

HOME="$WORK/home" ./build/ombrix-server --headless >/dev/null 2>&1 &
OMBRIX_PID=$!

cat > "$WORK/nginx.conf" <<CONF
worker_processes 1;
daemon on;
pid $WORK/nginx.pid;
error_log $WORK/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 1000000;
  client_body_temp_path $WORK;
  proxy_temp_path $WORK; fastcgi_temp_path $WORK; uwsgi_temp_path $WORK; scgi_temp_path $WORK;
  server { listen 127.0.0.1:$P2; root $WORK/www; }
}
CONF
"$NGINX" -c "$WORK/nginx.conf" -p "$WORK"

for _ in $(seq 100); do
  curl -fs "http://127.0.0.1:$P1/system/bench.bin" -o /dev/null && curl -fs "http://127.0.0.1:$P2/bench.bin" -o /dev/null && break
  sleep 0.05
done

run_wrk() { wrk -t2 -c64 -d"${DURATION}s" "$1" | awk '/Requests\/sec/ {print $2}'; }
ours=$(run_wrk "http://127.0.0.1:$P1/system/bench.bin")
theirs=$(run_wrk "http://127.0.0.1:$P2/bench.bin")
ratio=$(/usr/bin/python3 -c "print(f'{float($ours)/float($theirs):.2f}')")
threads=${OMBRIX_IO_THREADS:-default}
echo "| server | requests/s (60 KB file, wrk -t2 -c64, ${DURATION}s) |"
echo "|---|---|"
echo "| ombrix-server (network threads: $threads) | $ours |"
echo "| nginx, 1 worker | $theirs |"
echo "| ratio ombrix / nginx | $ratio |"
