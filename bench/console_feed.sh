#!/usr/bin/env bash
# The console's feed with N stored posts (default 3000): login to every card
# shown, and one refresh (fetch, merge by id, layout).
set -euo pipefail
cd "$(dirname "$0")/.."
[ -x build/ombrix-server ] || ./scripts/build.sh
[ -d node_modules/playwright-core ] || npm ci
OMBRIX_BIN=build/ombrix-server exec node bench/console_feed.mjs "${1:-3000}" "${2:-20}"
