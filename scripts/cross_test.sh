#!/usr/bin/env bash
# Cross-builds for another architecture and tests the build under qemu-user:
#
#   bash scripts/cross_test.sh ARCH     (ARCH: aarch64 or s390x)
#
# Builds into build-ARCH with the standard CMake cross variables, runs the
# whole test suite through the emulator, then checks that every program gives
# byte for byte the native build's output (build/) on the same inputs, and
# replays the fuzzer's corpus and random inputs through the target's kernels.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/need.sh

arch=${1:-}
case "$arch" in
  aarch64 | s390x) ;;
  *)
    echo "usage: scripts/cross_test.sh aarch64|s390x" >&2
    exit 2
    ;;
esac
build=build-$arch
emulator=qemu-$arch-static
root=$PWD
start=$SECONDS

need_build_tools
need "$arch-linux-gnu-g++" "g++-$arch-linux-gnu"
need "$emulator" qemu-user-static
if [ ! -e /usr/src/googletest/CMakeLists.txt ]; then
  need __no_such_command__ libgtest-dev
fi

# The native programs to compare with; scripts/test.sh builds them too.
if [ ! -f build/sixbit_programs.txt ]; then
  cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
mapfile -t programs <build/sixbit_programs.txt
for prog in "${programs[@]}"; do
  if [ ! -x "build/$prog" ]; then
    cmake --build build -j2 --target "${programs[@]}" >/dev/null
    break
  fi
done

echo "-- $arch: configure and build in $build"
mkdir -p "$build"
log=$build/cross_build.log
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR="$arch" \
  -DCMAKE_CXX_COMPILER="$arch-linux-gnu-g++" -DCMAKE_CROSSCOMPILING_EMULATOR="$emulator" \
  -DSIXBIT_BENCH=OFF >"$log" 2>&1 || { cat "$log"; exit 1; }
grep -i "long stream" "$log" || true
if ! cmake --build "$build" -j2 >>"$log" 2>&1; then
  grep -E -B2 -A8 "error|Error" "$log" | head -n 80
  echo "$arch: build failed; the whole log is in $log" >&2
  exit 1
fi
echo "-- $arch: built in $((SECONDS - start)) s"

echo "-- $arch: test suite under $emulator"
ctest --test-dir "$build" -j2 --timeout 120 --output-on-failure
test_log=$build/Testing/Temporary/LastTest.log
# What was skipped under the emulator, and why; which kernels were tested.
awk '/^\[ RUN      \]/ { name = $4 } /: Skipped$/ { getline why; print "skipped " name ": " why }' \
  "$test_log"
grep -oE '^\[       OK \] Kernels/[A-Za-z]+\.[A-Za-z]+/[a-z0-9]+' "$test_log" | sed 's|.*/||' |
  sort | uniq -c | awk '{ printf "%s%s %s", sep, $2, $1; sep = ", " } END { print "" }' |
  sed "s/^/kernel tests passed on $arch: /"
retries=$(grep -c "hung before exec under the emulator" "$test_log" || true)
if [ "$retries" != 0 ]; then
  echo "note: $retries program starts hung in $emulator before exec and were forked again"
fi

echo "-- $arch: programs under $emulator against the native build"
. scripts/compare_programs.sh
compare_programs "$root/build" "$root/$build" "$emulator" 0 1 54 55 865 3000 1000000
echo "$arch: $compared_runs program runs (${#programs[@]} programs, 7 sizes up to 1 MB) equal the native output"

# The test suite replayed the corpus and 2000 fixed random inputs; these are
# new ones each run, from a seed that is printed to repeat a failure.
seed=${SIXBIT_FUZZ_SEED:-$((RANDOM * 32768 + RANDOM))}
echo "-- $arch: fuzz replay under $emulator, every kernel (SIXBIT_FUZZ_SEED=$seed repeats it)"
"$emulator" "$build/tests/fuzz/encode_fuzz_replay" --random=4000 --seed="$seed" tests/fuzz/corpus

echo "-- $arch: done in $((SECONDS - start)) s"
