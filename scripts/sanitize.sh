#!/usr/bin/env bash
# Builds the server under a sanitizer in a build folder of its own and runs
# tests under it; fails when any sanitizer report was written.
#
#     scripts/sanitize.sh asan   AddressSanitizer + UndefinedBehaviorSanitizer (build-asan/):
#                                the unit tests, the fuzz targets' standalone drivers
#                                and the whole end-to-end suite (with the application
#                                updater's driver)
#     scripts/sanitize.sh tsan   ThreadSanitizer (build-tsan/): the live hub's end-to-end tests
#
# The server sends its standard error into its log (or nowhere), so the
# sanitizers write their reports to files (log_path) in <build>/sanitizer-reports/,
# which this script prints. Needs the dependencies (scripts/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
kind="${1:?usage: scripts/sanitize.sh asan|tsan}"

case "$kind" in
  asan) build=build-asan; option=-DOMBRIX_ASAN=ON; targets=(ombrix-server ombrix_unit_tests ombrix_updater_probe ombrix_fuzz_drivers) ;;
  tsan) build=build-tsan; option=-DOMBRIX_TSAN=ON; targets=(ombrix-server) ;;
  *) echo "unknown sanitizer: $kind (asan or tsan)" >&2; exit 2 ;;
esac

# Unoptimised with line tables only: the sanitizers see every access, and the
# coroutine-heavy network sources build several times faster than at -O2 -g.
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O0 -g1 -DNDEBUG" \
  "$option" -DOMBRIX_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target "${targets[@]}"

reports="$PWD/$build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
# ASan stops at its first report (exit status 23); UBSan and TSan report and
# go on, so that one run shows every report. Both ASan and UBSan need the same
# log_path: the one read last applies to both.
export ASAN_OPTIONS="log_path=$reports/asan:halt_on_error=1:exitcode=23:detect_leaks=1"
export UBSAN_OPTIONS="log_path=$reports/asan:print_stacktrace=1:halt_on_error=0"
export TSAN_OPTIONS="log_path=$reports/tsan:halt_on_error=0:exitcode=66:second_deadlock_stack=1"
export OMBRIX_BIN="$PWD/$build/ombrix-server"
export OMBRIX_UPDATER_PROBE="$PWD/$build/tests/tools/ombrix_updater_probe"
pytest=(/usr/bin/python3 -m pytest -q -p no:cacheprovider)

status=0
if [ "$kind" = asan ]; then
  (cd "$build/tests/unit" && ./ombrix_unit_tests --gtest_brief=1) || status=1
  (cd "$build" && ctest -R '^fuzz_' --output-on-failure) || status=1
  "${pytest[@]}" tests/e2e || status=1
else
  "${pytest[@]}" tests/e2e/test_hub_*.py || status=1
fi

if compgen -G "$reports/*" >/dev/null; then
  echo "==== $kind: sanitizer reports" >&2
  for f in "$reports"/*; do
    echo "---- $f" >&2
    cat "$f" >&2
  done
  status=1
fi
exit "$status"
