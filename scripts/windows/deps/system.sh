#!/usr/bin/env bash
# What the prefix ($1) takes from the system rather than from a build: the
# header-only libraries, Boost and nlohmann-json (Debian's libboost1.81-dev
# and nlohmann-json3-dev), linked into include/, with nlohmann_json's CMake
# package, and the copyright files of those and of the toolchain's runtime
# that the programs link statically (libgcc, libstdc++, winpthreads and the
# rest of mingw-w64's). CMake finds Boost through
# Boost_INCLUDE_DIR=<prefix>/include (with Boost_NO_BOOST_CMAKE: FindBoost
# reads boost/version.hpp there).
set -euo pipefail
prefix="$1"
mkdir -p "$prefix/include" "$prefix/lib/cmake/nlohmann_json" "$prefix/licenses/boost" "$prefix/licenses/nlohmann-json" \
  "$prefix/licenses/gcc-runtime" "$prefix/licenses/mingw-w64"
[ -f /usr/include/boost/version.hpp ] || { echo "no /usr/include/boost (libboost1.81-dev)" >&2; exit 1; }
[ -f /usr/include/nlohmann/json.hpp ] || { echo "no /usr/include/nlohmann (nlohmann-json3-dev)" >&2; exit 1; }
ln -sfn /usr/include/boost "$prefix/include/boost"
ln -sfn /usr/include/nlohmann "$prefix/include/nlohmann"
# The package's files compute the prefix from their own place (three
# folders up), so that a copy finds the headers of include/.
cp /usr/share/cmake/nlohmann_json/*.cmake "$prefix/lib/cmake/nlohmann_json/"
cp /usr/share/doc/libboost1.81-dev/copyright "$prefix/licenses/boost/copyright"
cp /usr/share/doc/nlohmann-json3-dev/copyright "$prefix/licenses/nlohmann-json/copyright"
if [ -f /usr/share/doc/libboost1.81-dev/LICENSE_1_0.txt ]; then
  cp /usr/share/doc/libboost1.81-dev/LICENSE_1_0.txt "$prefix/licenses/boost/"
fi
cp /usr/share/doc/gcc-mingw-w64-base/copyright "$prefix/licenses/gcc-runtime/copyright"
cp /usr/share/doc/mingw-w64-x86-64-dev/copyright "$prefix/licenses/mingw-w64/copyright"
