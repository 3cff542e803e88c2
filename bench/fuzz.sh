#!/usr/bin/env bash
# Runs every fuzz target under libFuzzer for a fixed number of executions
# from its seeds, built with Clang, AddressSanitizer and UndefinedBehavior-
# Sanitizer in a build folder of its own (build-fuzz/), and prints one line
# per target: executions, executions per second, coverage (edges and
# features), peak memory and the result. Any crash, sanitizer report, input
# slower than the time-out or memory past the limit fails the run; the
# input that did it is kept in build-fuzz/fuzz-artifacts/.
#
#     bench/fuzz.sh [executions per target, default 100000] [target ...]
#
# Needs clang and libclang-rt-14-dev (scripts/install-deps.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
runs="${1:-100000}"
shift || true
build=build-fuzz

# -O1 with line tables, asserts kept: the usual fuzzing build.
CC=clang CXX=clang++ cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_FLAGS_RELWITHDEBINFO="-O1 -g1" -DCMAKE_C_FLAGS_RELWITHDEBINFO="-O1 -g1" \
  -DOMBRIX_ASAN=ON -DOMBRIX_LIBFUZZER=ON -DOMBRIX_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target ombrix_fuzzers

fuzz_dir="$PWD/$build/tests/fuzz"
if [ "$#" -gt 0 ]; then
  targets=("$@")
else
  targets=()
  for bin in "$fuzz_dir"/ombrix_fuzz_*_libfuzzer; do
    name="${bin##*/ombrix_fuzz_}"
    targets+=("${name%_libfuzzer}")
  done
fi

work="$PWD/$build/fuzz-runs"
artifacts="$PWD/$build/fuzz-artifacts"
rm -rf "$work"
mkdir -p "$work" "$artifacts"
export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:symbolize=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

status=0
rows=()
for t in "${targets[@]}"; do
  corpus="$work/$t"
  "$fuzz_dir/ombrix_fuzz_$t" --write-seeds "$corpus" >/dev/null
  log="$work/$t.log"
  result=ok
  start=$(date +%s.%N)
  "$fuzz_dir/ombrix_fuzz_${t}_libfuzzer" -runs="$runs" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$artifacts/$t-" "$corpus" >"$log" 2>&1 || result=FAILED
  end=$(date +%s.%N)
  if grep -q -E "ERROR: (AddressSanitizer|LeakSanitizer|libFuzzer)|runtime error:" "$log"; then result=FAILED; fi
  [ "$result" = ok ] || status=1
  stat() { sed -n "s/^stat::$1: *//p" "$log" | tail -1; }
  done_line=$(grep -E "^#[0-9]+[[:space:]]+DONE" "$log" | tail -1 || true)
  cov=$(sed -n 's/.* cov: \([0-9]*\).*/\1/p' <<<"$done_line")
  ft=$(sed -n 's/.* ft: \([0-9]*\).*/\1/p' <<<"$done_line")
  executions=$(stat number_of_executed_units)
  # libFuzzer's own figure counts whole seconds: the rate is taken over the
  # run's wall time (its start-up included).
  rate=$(awk -v n="${executions:-0}" -v a="$start" -v b="$end" 'BEGIN { printf "%d", n / (b - a) }')
  rows+=("$(printf '| %-12s | %10s | %8s | %6s | %6s | %6s MB | %-6s |' "$t" "${executions:--}" "$rate" \
    "${cov:--}" "${ft:--}" "$(stat peak_rss_mb)" "$result")")
  [ "$result" = ok ] || { echo "==== $t: $log" >&2; tail -40 "$log" >&2; }
done

echo
echo "| target       | executions |   exec/s |    cov |     ft |  peak RSS | result |"
echo "|--------------|-----------:|---------:|-------:|-------:|----------:|--------|"
printf '%s\n' "${rows[@]}"
exit "$status"
