#!/usr/bin/env bash
# Time from starting the server on a fresh data root to its first answered
# request, over repeated runs (hyperfine).
set -euo pipefail
cd "$(dirname "$0")/.."
command -v hyperfine >/dev/null || { SUDO=""; [ "$(id -u)" != 0 ] && SUDO=sudo; $SUDO apt-get install -y -qq hyperfine >/dev/null; }
[ -x build/ombrix-server ] || ./scripts/build.sh
WORK=$(mktemp -d); trap 'rm -rf "$WORK"' EXIT
PORT=$(/usr/bin/python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
cat > "$WORK/once.sh" <<SCRIPT
#!/usr/bin/env bash
rm -rf "$WORK/home"; mkdir -p "$WORK/home/.ombrix/config"
printf '[General]\nport = $PORT\n' > "$WORK/home/.ombrix/config/ombrix.ini"
HOME="$WORK/home" "$PWD/build/ombrix-server" --headless >/dev/null 2>&1 & pid=\$!
until curl -fs -o /dev/null "http://127.0.0.1:$PORT/static/css/main.css"; do sleep 0.002; done
kill \$pid; wait \$pid 2>/dev/null || true
SCRIPT
chmod +x "$WORK/once.sh"
hyperfine --warmup 2 --runs 20 "$WORK/once.sh"
