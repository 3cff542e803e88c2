#!/usr/bin/env bash
# The picture check (decode + resize to the 420-pixel sample + skin count) of
# a 4000 x 3000 JPEG against libjpeg-turbo's djpeg decoding the same file to
# /dev/null, timed by hyperfine in alternating rounds (so that a change in
# the machine's load hits both alike). Prints the medians and their ratio;
# the aim is at most 1.3.
# Usage: bench/skin_ratio.sh [rounds] [runs per round]
set -euo pipefail
cd "$(dirname "$0")/.."
ROUNDS="${1:-6}"
RUNS="${2:-10}"
SUDO=""; [ "$(id -u)" != 0 ] && SUDO=sudo
need=()
command -v hyperfine >/dev/null || need+=(hyperfine)
command -v djpeg >/dev/null || need+=(libjpeg-turbo-progs)
if [ "${#need[@]}" -gt 0 ]; then
  $SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq "${need[@]}" >/dev/null
fi
[ -d build ] || cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build --target skin_ratio_bench >/dev/null
BENCH=build/bench/skin_ratio_bench

WORK=$(mktemp -d); trap 'rm -rf "$WORK"' EXIT
"$BENCH" make "$WORK/photo.jpg" 4000 3000

# One process per run for both. The check also pays here for mapping a
# fresh 36 MB picture buffer, which djpeg, writing row by row, never needs.
for round in $(seq "$ROUNDS"); do
  hyperfine -N --style none --warmup 2 --runs "$RUNS" --export-json "$WORK/round$round.json" \
    -n djpeg "djpeg -outfile /dev/null $WORK/photo.jpg" \
    -n skin_ratio "$BENCH $WORK/photo.jpg" >/dev/null
done
# In one long-running process, as in the server (picture buffer kept).
"$BENCH" "$WORK/photo.jpg" $((ROUNDS * RUNS)) | tee "$WORK/warm.txt"

/usr/bin/python3 - "$WORK" "$ROUNDS" <<'PY'
import json, re, statistics, sys
work, rounds = sys.argv[1], int(sys.argv[2])
times = {"djpeg": [], "skin_ratio": []}
for i in range(1, rounds + 1):
    for r in json.load(open(f"{work}/round{i}.json"))["results"]:
        times[r["command"]] += r["times"]
d = statistics.median(times["djpeg"]) * 1000
s = statistics.median(times["skin_ratio"]) * 1000
warm = float(re.search(r"total ([0-9.]+) ms", open(f"{work}/warm.txt").read()).group(1))
n = len(times["djpeg"])
print(f"djpeg decode, per process (median of {n})        {d:6.1f} ms")
print(f"skin ratio check, per process (median of {n})    {s:6.1f} ms   ratio {s / d:4.2f}")
print(f"skin ratio check, in a running process (mean)   {warm:6.1f} ms   ratio {warm / d:4.2f}   (aim: <= 1.30)")
PY
