#!/usr/bin/env bash
# Installs the dependencies, builds, and runs every test: the unit tests and
# the end-to-end tests against the real server (all through CTest).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh
cd build
ctest --output-on-failure --timeout 600 -j "$(nproc)"
