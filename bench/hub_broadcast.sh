#!/usr/bin/env bash
# Broadcast benchmark of the live hub against a bare Beast WebSocket broadcast
# and the npm socket.io server (see hub_broadcast.py). Needs a build (build/)
# and the npm packages (npm ci). A few minutes.
#
#     bench/hub_broadcast.sh [--sizes 1000,5000,20000] [--duration 12] ...
set -euo pipefail
cd "$(dirname "$0")/.."
# every connection is a descriptor of the one server process
ulimit -n "$(ulimit -Hn)"
[ -x build/bench/hub_load_client ] || { echo "build first: cmake -S . -B build -G Ninja && cmake --build build" >&2; exit 1; }
[ -d node_modules/socket.io ] || npm ci --no-audit --no-fund --loglevel=error
exec /usr/bin/python3 bench/hub_broadcast.py "$@"
