#!/usr/bin/env bash
# The console with N photo posts (default 500, 12-megapixel JPEGs): bytes and
# time to its first full paint with the originals (before) and thumbnails.
set -euo pipefail
cd "$(dirname "$0")/.."
[ -x build/ombrix-server ] || ./scripts/build.sh
[ -d node_modules/playwright-core ] || npm ci
OMBRIX_BIN=build/ombrix-server exec node bench/console_bytes.mjs "${1:-500}"
