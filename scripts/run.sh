#!/usr/bin/env bash
# Installs the dependencies, builds and starts the server without a window.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
./scripts/build.sh
exec ./build/ombrix-server --headless "$@"
