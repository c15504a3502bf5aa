#!/usr/bin/env bash
# Cross-builds for another architecture, with its preset in CMakePresets.json,
# and tests the build under qemu-user:
#
#   bash scripts/cross_test.sh [--codec] ARCH   (python3 scripts/architectures.py names)
#
# The whole suite: every test, among them every program against the native
# build's (compare_with_reference), new fuzz inputs through the target's
# kernels and, on a 32-bit target, an input past 4 GiB (large_input).
# --codec builds the programs and the codec's tests alone (target
# codec_stage) and runs those with the comparison and the build checks
# (test preset ARCH-codec): the proof that costs least. Then what the run
# skipped and why, from its JUnit file (scripts/test_summary.py).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/need.sh
codec_only=0
if [ "${1:-}" = --codec ]; then
  codec_only=1
  shift
fi
eval "$(python3 scripts/architectures.py shell "${1:?usage: scripts/cross_test.sh [--codec] ARCH}")"
if [ "$preset" = native ]; then
  echo "cross_test: $arch is this machine's own architecture (scripts/test.sh tests it)" >&2
  exit 2
fi
start=$SECONDS
need_build_tools
need "$triplet-g++" "g++-$triplet"
need "$qemu" qemu-user-static
[ "$libc" != musl ] || need_musl "$deb_arch"
[ -e /usr/src/googletest/CMakeLists.txt ] || need_package libgtest-dev
need_native_programs

echo "-- $arch: configure and build in $build (preset $preset)"
mkdir -p "$build"
log=$build/cross_build.log
cmake --preset "$preset" >"$log" 2>&1 || { cat "$log"; exit 1; }
targets=() tests=$preset
((codec_only)) && targets=(--target codec_stage) tests=$preset-codec
if ! cmake --build --preset "$preset" "${targets[@]}" >>"$log" 2>&1; then
  grep -E -B2 -A8 "error|Error" "$log" | head -n 80
  echo "$arch: build failed; the whole log is in $log" >&2
  exit 1
fi
echo "-- $arch: built in $((SECONDS - start)) s; tests under $qemu"
# The summary reads each test's whole output: CTest keeps only 1 KiB of a
# passed test's output for its JUnit file unless told otherwise.
junit=$PWD/$build/Testing/junit.xml
ctest --preset "$tests" --output-junit "$junit" --test-output-size-passed 10000000
python3 scripts/test_summary.py "$junit"
echo "-- $arch: done in $((SECONDS - start)) s"
