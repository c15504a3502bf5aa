#!/usr/bin/env bash
# A run's cost must not grow with its directory: 1-byte runs of sixbit01
# beside an existing encode.out in an empty directory, beside 100,000 other
# files, and in a sticky world-writable directory where another user
# (nobody) has planted 20,000 directories under hidden names of the kind
# the run uses. Prints the median wall time of each and its ratio to the
# empty directory's (target: 1.5 at most). Needs root (for the planted
# directories) and the build's bench/time_cmd.
#
#   bash bench/directory_bench.sh [BUILD_DIR] [RUNS]
set -euo pipefail
build=${1:-build}
runs=${2:-101}
program=$(realpath "$build/sixbit01")
timer=$(realpath "$build/bench/time_cmd")
[ -x "$program" ] && [ -x "$timer" ] || {
  echo "build $build first (sixbit01 and bench/time_cmd)" >&2
  exit 1
}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# make_place DIR: encode.in of one byte and an old encode.out.
make_place() {
  mkdir -p "$1"
  printf x >"$1/encode.in"
  printf 'old\r\n' >"$1/encode.out"
}
make_place "$work/empty"
make_place "$work/files"
(cd "$work/files" && seq -f 'file%06g' 1 100000 | xargs touch)
make_place "$work/planted"
chmod 1777 "$work/planted"
# Hidden names as the run makes them: the first few fixed, the rest random.
(cd "$work/planted" && python3 -c '
import os, random
random.seed(7)
names = [".encode.out.sixbit-%016x" % i for i in range(16)]
names += [".encode.out.sixbit-%016x" % random.getrandbits(64) for _ in range(20000 - 16)]
print("\n".join(names))' | setpriv --reuid=65534 --regid=65534 --clear-groups xargs mkdir)

# median PLACE: the median wall time in milliseconds of $runs runs there.
median() {
  "$timer" -n "$runs" -C "$1" -- "$program" | awk '{print $1 * 1000}' | sort -n |
    awk '{v[NR] = $1} END {printf "%.3f", v[int((NR + 1) / 2)]}'
}
# Interleaved rounds, so that the machine's noise falls on all three alike.
declare -A total
for round in 1 2 3; do
  for place in empty files planted; do
    total[$place]+="$(median "$work/$place") "
  done
done
mid() { tr ' ' '\n' <<<"$1" | sed '/^$/d' | sort -n | sed -n 2p; }
base=$(mid "${total[empty]}")
echo "| directory | median of $runs runs × 3 rounds (ms) | ratio to empty |"
echo "|---|---|---|"
for place in empty files planted; do
  m=$(mid "${total[$place]}")
  printf '| %s | %s | %.2f |\n' "$place" "$m" "$(awk -v a="$m" -v b="$base" 'BEGIN {print a / b}')"
done
