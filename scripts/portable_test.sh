#!/usr/bin/env bash
# Builds and tests what a processor with no kernel of its own gets (ppc64el,
# riscv64, mips, ...): the portable kernel alone, -DSIXBIT_PORTABLE_ONLY=ON,
# here on this machine in build-portable. Runs the codec and kernel tests
# and the fuzz replay there, then checks that every program gives byte for
# byte the native build's output (build/) on the same inputs.
#
#   bash scripts/portable_test.sh
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/need.sh
need_build_tools
root=$PWD
build=build-portable
start=$SECONDS

. scripts/compare_programs.sh
native_programs

echo "-- portable only: configure and build in $build"
log=$build/portable_build.log
mkdir -p "$build"
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DSIXBIT_PORTABLE_ONLY=ON -DSIXBIT_BENCH=OFF \
  >"$log" 2>&1 || { cat "$log"; exit 1; }
grep "encoder kernels for" "$log"
if ! cmake --build "$build" -j2 --target "${programs[@]}" codec_test line_writer_test \
  kernels_test encode_fuzz_replay >>"$log" 2>&1; then
  grep -E -B2 -A8 "error|Error" "$log" | head -n 80
  echo "portable only: build failed; the whole log is in $log" >&2
  exit 1
fi
echo "-- portable only: built in $((SECONDS - start)) s"

echo "-- portable only: codec and kernel tests, fuzz replay"
tests='^(EncodeBlock|LineWriter|Kernels|EncodeKernels|encode_fuzz_corpus)'
ctest --test-dir "$build" -j2 -R "$tests" --output-on-failure
kernels=$(ctest --test-dir "$build" -N -R '^Kernels/' | grep -oE 'Kernels/[A-Za-z]+\.[A-Za-z]+/[a-z0-9]+' |
  sed 's|.*/||' | sort -u)
if [ "$kernels" != portable ]; then
  echo "portable only: the kernel tests ran on: $kernels (expected portable alone)" >&2
  exit 1
fi

echo "-- portable only: programs against the native build"
compare_programs "$root/build" "$root/$build" "" 0 1 54 55 865 3000 1000000 4000000
echo "-- portable only: $compared_runs program runs identical to the native build, in $((SECONDS - start)) s"
