#!/usr/bin/env bash
# The picture check (decode + resize to the 420-pixel sample + skin count) of
# a 4000 x 3000 JPEG against libjpeg-turbo's djpeg decoding the same file to
# /dev/null, both timed by hyperfine. Prints both means and their ratio; the
# aim is at most 1.3.
# Usage: bench/skin_ratio.sh [runs]
set -euo pipefail
cd "$(dirname "$0")/.."
RUNS="${1:-30}"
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

# One process per run for both: the check pays here for mapping a fresh
# 36 MB picture buffer, which djpeg, writing row by row, never needs.
hyperfine -N --warmup 3 --runs "$RUNS" --export-json "$WORK/times.json" \
  -n djpeg "djpeg -outfile /dev/null $WORK/photo.jpg" \
  -n skin_ratio "$BENCH $WORK/photo.jpg"
# In one long-running process, as in the server (buffer already mapped).
"$BENCH" "$WORK/photo.jpg" "$RUNS" | tee "$WORK/warm.txt"

/usr/bin/python3 - "$WORK/times.json" "$WORK/warm.txt" <<'PY'
import json, re, sys
r = {x["command"]: x for x in json.load(open(sys.argv[1]))["results"]}
d, s = r["djpeg"]["mean"] * 1000, r["skin_ratio"]["mean"] * 1000
dm, sm = r["djpeg"]["median"] * 1000, r["skin_ratio"]["median"] * 1000
warm = float(re.search(r"total ([0-9.]+) ms", open(sys.argv[2]).read()).group(1))
print(f"djpeg decode, per process          mean {d:6.1f} ms   median {dm:6.1f} ms")
print(f"skin ratio check, per process      mean {s:6.1f} ms   median {sm:6.1f} ms   ratio {s/d:4.2f} (median {sm/dm:4.2f})")
print(f"skin ratio check, in a running process  {warm:6.1f} ms   ratio {warm/d:4.2f}   (aim: <= 1.30)")
PY
