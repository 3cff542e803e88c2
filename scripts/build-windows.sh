#!/usr/bin/env bash
# Builds Ombrix for Windows on Debian 12, cross-compiled with mingw-w64:
#   1. the libraries, from Debian's own source packages, once into a cache
#      outside the checkout (scripts/windows/build-deps.sh);
#   2. the server, its unit tests and the updater's test driver, into
#      build-windows/ (ombrix-server.exe with its DLLs and app/ beside it);
#   3. the installer, build-windows/Ombrix-Setup.exe (NSIS).
# Each stage prints the seconds it took on standard error.
set -euo pipefail
cd "$(dirname "$0")/.."

. scripts/apt-missing.sh
apt_install_missing nsis

stage_start=$SECONDS
timed() { echo "windows build: $1 $((SECONDS - stage_start)) s" >&2; stage_start=$SECONDS; }

prefix="$(./scripts/windows/build-deps.sh | tail -n 1)"
[ -d "$prefix/lib" ] || { echo "build-windows: the libraries' folder is missing: $prefix" >&2; exit 1; }
timed libraries

cmake -S . -B build-windows -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_TOOLCHAIN_FILE="$PWD/cmake/mingw-w64-x86_64.cmake" -DOMBRIX_WINDOWS_PREFIX="$prefix" >/dev/null
cmake --build build-windows
# What ships names only Windows' DLLs and those beside it.
. scripts/windows/imports.sh
check_imports build-windows build-windows/*.exe build-windows/*.dll
timed build

# The licences of what ships: the libraries, and the compiler's runtime and
# POSIX threads that are linked into the executables.
rm -rf build-windows/licenses
cp -r "$prefix/licenses" build-windows/licenses
rm -rf build-windows/licenses/googletest  # the tests are not shipped
mkdir -p build-windows/licenses/mingw-w64-runtime build-windows/licenses/gcc-runtime
cp /usr/share/doc/mingw-w64-x86-64-dev/copyright build-windows/licenses/mingw-w64-runtime/
cp /usr/share/doc/gcc-mingw-w64-base/copyright build-windows/licenses/gcc-runtime/
./packaging/windows/make-installer.sh build-windows build-windows/Ombrix-Setup.exe \
  "$(sed -n 's/^project(ombrix VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)"
timed installer
