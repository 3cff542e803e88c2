#!/usr/bin/env bash
# The display's frame rate at 1920 x 1080 while it animates, from headless
# Chromium's performance trace (default windows of 6 s).
set -euo pipefail
cd "$(dirname "$0")/.."
[ -x build/ombrix-server ] || ./scripts/build.sh
[ -d node_modules/playwright-core ] || npm ci
OMBRIX_BIN=build/ombrix-server exec node bench/display_frames.mjs "${1:-6}"
