#!/usr/bin/env bash
# Hostile-guest benchmark (see hostile_guest.py): bystanders watch the
# display's clock while one guest (or a careless organiser) attacks the
# server in turn. Needs a build (build/). About three minutes; the archive
# bombs take up to 2 GiB of the temporary folder while they run.
#
#     bench/hostile_guest.sh [--attacks join_flood,ping_flood] [--seconds 8] ...
set -euo pipefail
cd "$(dirname "$0")/.."
# the bystanders and the storm's clients are descriptors of the one server process
ulimit -n "$(ulimit -Hn)"
[ -x build/bench/hub_load_client ] || { echo "build first: cmake -S . -B build -G Ninja && cmake --build build" >&2; exit 1; }
exec /usr/bin/python3 bench/hostile_guest.py "$@"
