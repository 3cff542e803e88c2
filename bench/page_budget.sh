#!/usr/bin/env bash
# A guest page whose template loops without end (placed in the installed
# interface's folder, as a package's would be): its answer times, and a
# bystander's page times while it is asked for. Arguments: requests.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -x build/ombrix-server ] || ./scripts/build.sh
WORK=$(mktemp -d -p "${BENCH_DIR:-$PWD/build}")
trap 'rm -rf "$WORK"' EXIT
/usr/bin/python3 bench/page_budget.py "$PWD/build/ombrix-server" "$WORK" "${1:-50}"
