#!/usr/bin/env bash
# The console's devices panel with N guest devices connected (default 5000):
# list arrival to first paint, the panel's work per list and per scroll
# step, against building every row at once. Needs 2 N + 500 descriptors.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -x build/ombrix-server ] || ./scripts/build.sh
[ -d node_modules/playwright-core ] || npm ci
OMBRIX_BIN=build/ombrix-server exec node bench/console_devices.mjs "${1:-5000}" "${2:-30}"
