#!/usr/bin/env bash
# Soak benchmark (see soak.py): a whole evening's traffic for several
# minutes. Needs a build (build/). Defaults: 10 minutes, 2,000 clients.
#
#     bench/soak.sh [minutes] [clients] [--uploads 5] [--round-every 15] ...
set -euo pipefail
cd "$(dirname "$0")/.."
minutes=${1:-10}
clients=${2:-2000}
shift $(( $# > 2 ? 2 : $# ))
# every watching client is a descriptor of the one server process
ulimit -n "$(ulimit -Hn)"
[ -x build/bench/hub_load_client ] || { echo "build first: cmake -S . -B build -G Ninja && cmake --build build" >&2; exit 1; }
exec /usr/bin/python3 bench/soak.py --minutes "$minutes" --clients "$clients" "$@"
