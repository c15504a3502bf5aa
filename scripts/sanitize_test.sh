#!/usr/bin/env bash
# The libraries and unit tests under AddressSanitizer and
# UndefinedBehaviorSanitizer (in build-asan), then every program built so:
# each must write what the normal build's programs write, and fail cleanly on
# a missing input. Alone it configures and builds the normal build in build/;
# given a normal build already built (CI: build/, while the release packs it
# in the background), it only reads that build's programs: two configures of
# one directory at once fail at random.
#
#   bash scripts/sanitize_test.sh [NORMAL_BUILD]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/need.sh
need_build_tools

# The normal build's programs, to compare with.
if [ $# -gt 0 ]; then
  normal=$1
  [ -f "$normal/sixbit_programs.txt" ] || { echo "$normal: not a configured build" >&2; exit 1; }
  mapfile -t programs <"$normal/sixbit_programs.txt"
  for program in "${programs[@]}"; do
    [ -x "$normal/$program" ] || { echo "$normal/$program: not built" >&2; exit 1; }
  done
else
  normal=build
  cmake -S . -B "$normal" -DCMAKE_BUILD_TYPE=Release >/dev/null
  mapfile -t programs <"$normal/sixbit_programs.txt"
  cmake --build "$normal" -j2 --target "${programs[@]}" >/dev/null
fi

echo "-- sanitizers: libraries and unit tests under ASan and UBSan (build-asan)"
cmake -S . -B build-asan -DSIXBIT_SANITIZE=ON -DSIXBIT_BENCH=OFF -DSIXBIT_LONG_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-asan -j2 >/dev/null
UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build-asan -j2 --output-on-failure

echo "-- sanitizers: the programs (the run, its buffers and file I/O) against the normal build"
root=$PWD
. scripts/compare_programs.sh
compare_programs "$(cd "$normal" && pwd)" "$root/build-asan" "" 0 1000 5000000
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
(cd "$work" && "$root/build-asan/${programs[0]}" 2>"$work/err") || status=$?
if [ "$status" != 1 ] || [ "$(cat "$work/err")" != "${programs[0]}: encode.in: No such file or directory" ]; then
  echo "sanitized ${programs[0]} without an input: exit $status, stderr:" >&2
  cat "$work/err" >&2
  exit 1
fi
echo "sanitized programs: $compared_runs runs match the normal build; a missing input fails cleanly"
