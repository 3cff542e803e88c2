#!/usr/bin/env bash
# Buzz benchmark of the blind test (see blindtest_buzz.py): 500 and 5,000
# players on the live hub buzzing at one instant, then what verdicts cost.
# Needs a build (build/).
#
#     bench/blindtest_buzz.sh [--sizes 500,5000] [--rounds 9] [--burst 10] [--server binary]
set -euo pipefail
cd "$(dirname "$0")/.."
# every connection is a descriptor of the one server process
ulimit -n "$(ulimit -Hn)"
[ -x build/bench/buzz_race_client ] || { echo "build first: ./scripts/build.sh" >&2; exit 1; }
exec /usr/bin/python3 bench/blindtest_buzz.py "$@"
