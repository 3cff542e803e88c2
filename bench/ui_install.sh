#!/usr/bin/env bash
# Web-interface package installs through the upload endpoint against unzip +
# sync of the same package, and the guest page's latency during the installs
# (the event loop must keep serving). Arguments: files, MiB, rounds.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -x build/ombrix-server ] || ./scripts/build.sh
command -v unzip >/dev/null || { echo "needs unzip (apt-get install unzip)"; exit 1; }
WORK=$(mktemp -d -p "${BENCH_DIR:-$PWD/build}")
trap 'rm -rf "$WORK"' EXIT
/usr/bin/python3 bench/ui_install.py "$PWD/build/ombrix-server" "$WORK" "${1:-2000}" "${2:-40}" "${3:-5}"
