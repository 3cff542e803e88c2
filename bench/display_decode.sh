#!/usr/bin/env bash
# The big screen showing a 7200 x 5000 photo, from the original file and from
# its screen-sized copy: img.decode() time and Chromium's memory.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -x build/ombrix-server ] || ./scripts/build.sh
[ -d node_modules/playwright-core ] || npm ci
OMBRIX_BIN=build/ombrix-server exec node bench/display_decode.mjs "${1:-5}"
