#!/usr/bin/env bash
# The server's peak memory while it checks large guest pictures (see
# picture_memory.py), for this tree's server and, when given, another build
# to compare with.
# Usage: bench/picture_memory.sh [OTHER_SERVER_BINARY]
set -euo pipefail
cd "$(dirname "$0")/.."
[ -d build ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target ombrix-server skin_ratio_bench >/dev/null
WORK=$(mktemp -d); trap 'rm -rf "$WORK"' EXIT
build/bench/skin_ratio_bench make "$WORK/photo.jpg" 6000 4000
servers=("this=$PWD/build/ombrix-server")
[ $# -ge 1 ] && servers=("other=$1" "${servers[@]}")
/usr/bin/python3 bench/picture_memory.py --jpeg "$WORK/photo.jpg" "${servers[@]}"
