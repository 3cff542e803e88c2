#!/usr/bin/env bash
# Builds Ombrix for Windows (scripts/build-windows.sh) and proves it under
# Wine, each part in a Wine prefix made fresh for it:
#   1. the unit tests (ombrix_unit_tests.exe);
#   2. the end-to-end suite of tests/e2e against `wine64 ombrix-server.exe`
#      (the fixture's OMBRIX_TARGET=wine switch);
#   3. tests/windows: the control window and the message boxes on a private
#      X server, and the installer, installed, used and uninstalled silently.
# Each stage prints the seconds it took on standard error.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/apt-missing.sh
apt_install_missing wine64 xvfb python3-pytest python3-requests python3-socketio python3-websocket python3-xlib python3-pil

./scripts/build-windows.sh

stage_start=$SECONDS
timed() { echo "windows tests: $1 $((SECONDS - stage_start)) s" >&2; stage_start=$SECONDS; }

out="$PWD/build-windows"
wine64=/usr/lib/wine/wine64
export WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
work="$(mktemp -d "${TMPDIR:-/tmp}/ombrix-wine.XXXXXX")"
trap 'WINEPREFIX="$work/units" wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT

# 1. Unit tests, with the shipped DLLs found beside the server.
export WINEPREFIX="$work/units"
"$wine64" wineboot -i >/dev/null 2>&1
WINEPATH="Z:${out//\//\\}" "$wine64" "$out/tests/unit/ombrix_unit_tests.exe" --gtest_brief=1
wineserver -k 2>/dev/null || true
unset WINEPREFIX
timed units

# 2. The end-to-end suite against the Windows server.
OMBRIX_TARGET=wine OMBRIX_BIN="$out/ombrix-server.exe" \
  OMBRIX_UPDATER_PROBE="$out/tests/tools/ombrix_updater_probe.exe" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider --basetemp="$work/e2e" tests/e2e
timed end-to-end

# 3. Windows' own: the control window, the message boxes, the installer.
mkdir -p "$out/test-artifacts"
OMBRIX_WINDOWS_BIN="$out/ombrix-server.exe" OMBRIX_WINDOWS_SETUP="$out/Ombrix-Setup.exe" \
  OMBRIX_TEST_ARTIFACTS="$out/test-artifacts" \
  /usr/bin/python3 -m pytest -q -p no:cacheprovider --basetemp="$work/windows" tests/windows
timed windows
