#!/usr/bin/env bash
# The libraries and unit tests under AddressSanitizer and
# UndefinedBehaviorSanitizer (in build-asan), then every program built so:
# each must write what the native build's programs (build/) write, and fail
# cleanly on a missing input. build/ is built first where it lacks them.
#
#   bash scripts/sanitize_test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/need.sh
need_build_tools

# The native programs, to compare with.
. scripts/compare_programs.sh
native_programs

echo "-- sanitizers: libraries and unit tests under ASan and UBSan (build-asan)"
cmake -S . -B build-asan -DSIXBIT_SANITIZE=ON -DSIXBIT_BENCH=OFF -DSIXBIT_LONG_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-asan -j2 >/dev/null
UBSAN_OPTIONS=print_stacktrace=1 ctest --test-dir build-asan -j2 --output-on-failure

echo "-- sanitizers: the programs (the run, its buffers and file I/O) against the normal build"
root=$PWD
compare_programs "$root/build" "$root/build-asan" "" 0 1000 5000000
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
