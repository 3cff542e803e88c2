#!/usr/bin/env bash
# Checks the Windows libraries of build-deps.sh: builds check-deps.cpp (each
# library used once) against the prefix with mingw-w64, linked as the
# server is (static C++ runtime and libraries, FFmpeg and libqrencode as
# DLLs), checks that the program and the DLLs of bin/ name no DLL but
# Windows' own and those of bin/, and runs it under Wine in a fresh prefix.
#
#   scripts/windows/check-deps.sh [PREFIX]    (default: the one build-deps.sh prints)
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
if [ $# -gt 0 ]; then prefix="$1"; else prefix="$("$here/build-deps.sh" | tail -n 1)"; fi
[ -d "$prefix/lib/pkgconfig" ] || { echo "check-deps: not a prefix of build-deps.sh: $prefix" >&2; exit 2; }
prefix="$(cd "$prefix" && pwd)"
. "$here/../apt-missing.sh"
apt_install_missing wine64 >&2

work="$(mktemp -d "${TMPDIR:-/tmp}/ombrix-check-deps.XXXXXX")"
trap 'WINEPREFIX="$work/wine" wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT

# The build, with pkg-config's plain answers. A -static link takes only
# static libraries for -l: the DLLs' import libraries go by their path.
export PKG_CONFIG_LIBDIR="$prefix/lib/pkgconfig" PKG_CONFIG_PATH="" PKG_CONFIG_SYSROOT_DIR=""
modules="gtest_main gtest sqlite3 icu-uc icu-i18n libpcre2-8 libturbojpeg libpng libqrencode libcurl libzip zlib spdlog
  fmt libavformat libavcodec libswscale libavutil libcrypto stb"
read -ra cflags <<< "$(pkg-config --cflags $modules | sed 's/-I/-isystem /g')"
libs=()
for l in $(pkg-config --libs $modules); do
  case "$l" in -l*) [ ! -f "$prefix/lib/lib${l#-l}.dll.a" ] || l="$prefix/lib/lib${l#-l}.dll.a" ;; esac
  libs+=("$l")
done
x86_64-w64-mingw32-g++-posix -std=c++20 -O1 -Wall -Wextra -o "$work/check-deps.exe" "$here/check-deps.cpp" \
  -isystem "$prefix/include" "${cflags[@]}" -DSQLITE_ENABLE_COLUMN_METADATA -L"$prefix/lib" -lSQLiteCpp -lgif "${libs[@]}" -static

# Only Windows' DLLs and ours.
. "$here/imports.sh"
check_imports "$prefix/bin" "$work/check-deps.exe" "$prefix"/bin/*.dll

# The run, the DLLs beside the program as they ship.
cp "$prefix"/bin/*.dll "$work/"
export WINEPREFIX="$work/wine" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
/usr/lib/wine/wine64 wineboot -i > /dev/null 2>&1
(cd "$work" && /usr/lib/wine/wine64 ./check-deps.exe --gtest_brief=1)
echo "check-deps: $prefix works under Wine" >&2
