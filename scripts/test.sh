#!/usr/bin/env bash
# Installs the dependencies, builds, and runs every test: the unit tests and
# the end-to-end tests against the real server (all through CTest), then the
# Windows build's tests under Wine (scripts/test-windows.sh; set
# OMBRIX_SKIP_WINDOWS=1 to leave them out).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh
(cd build && ctest --output-on-failure --timeout 600 -j "$(nproc)")
if [ "${OMBRIX_SKIP_WINDOWS:-0}" != 1 ]; then
  ./scripts/test-windows.sh
fi
