#!/usr/bin/env bash
# Cross-builds for another architecture and tests the build under qemu-user:
#
#   bash scripts/cross_test.sh [--codec] ARCH   (ARCH: one of scripts/targets.sh
#                                                but x86_64, e.g. aarch64, i686)
#
# Builds into build-ARCH with the standard CMake cross variables, runs the
# whole test suite through the emulator, then checks that every program gives
# byte for byte the native build's output (build/) on the same inputs, and
# replays the fuzzer's corpus and random inputs through the target's kernels.
# On the 32-bit targets it also encodes a sparse input just past 4 GiB and
# compares the text's checksum with the native build's.
#
# --codec builds the programs and the codec's tests alone and runs only those
# tests (every kernel with guard pages, the line writer, the fuzz replay)
# and the comparisons with the native programs: the proof that costs least.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/need.sh

. scripts/targets.sh

codec_only=0
if [ "${1:-}" = --codec ]; then
  codec_only=1
  shift
fi
arch=${1:-}
if [ -z "$arch" ] || [ "$arch" = x86_64 ] || ! target "$arch"; then
  echo "usage: scripts/cross_test.sh [--codec] ARCH   (ARCH: ${release_archs[*]:1})" >&2
  exit 2
fi
build=build-$arch
root=$PWD
start=$SECONDS

need_build_tools
need "$triplet-g++" "g++-$triplet"
need "$qemu" qemu-user-static
[ "$libc" != musl ] || need_musl "$deb_arch"
if [ ! -e /usr/src/googletest/CMakeLists.txt ]; then
  need_package libgtest-dev
fi

. scripts/compare_programs.sh
native_programs

echo "-- $arch: configure and build in $build"
mkdir -p "$build"
log=$build/cross_build.log
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release "${cross_args[@]}" \
  -DSIXBIT_BENCH=OFF >"$log" 2>&1 || { cat "$log"; exit 1; }
grep -i "long stream" "$log" || true
codec_tests=(codec_test line_writer_test kernels_test encode_fuzz_replay)
build_targets=()
((codec_only)) && build_targets=(--target "${programs[@]}" "${codec_tests[@]}")
if ! cmake --build "$build" -j2 "${build_targets[@]}" >>"$log" 2>&1; then
  grep -E -B2 -A8 "error|Error" "$log" | head -n 80
  echo "$arch: build failed; the whole log is in $log" >&2
  exit 1
fi
echo "-- $arch: built in $((SECONDS - start)) s"

if ((codec_only)); then
  echo "-- $arch: codec tests under $qemu"
  ctest --test-dir "$build" -j2 --timeout 120 --output-on-failure \
    -R '^(EncodeBlock|EncodeKernels|Kernels/|LineWriter|encode_fuzz_corpus|hardening_check)'
else
  echo "-- $arch: test suite under $qemu"
  ctest --test-dir "$build" -j2 --timeout 120 --output-on-failure
fi
echo "-- $arch: tests done at $((SECONDS - start)) s"
test_log=$build/Testing/Temporary/LastTest.log
# What was skipped under the emulator, and why; which kernels were tested.
awk '/^\[ RUN      \]/ { name = $4 } /: Skipped$/ { getline why; print "skipped " name ": " why }' \
  "$test_log"
grep -oE '^\[       OK \] Kernels/[A-Za-z]+\.[A-Za-z]+/[a-z0-9]+' "$test_log" | sed 's|.*/||' |
  sort | uniq -c | awk '{ printf "%s%s %s", sep, $2, $1; sep = ", " } END { print "" }' |
  sed "s/^/kernel tests passed on $arch: /"
retries=$(grep -c "hung before exec under the emulator" "$test_log" || true)
if [ "$retries" != 0 ]; then
  echo "note: $retries program starts hung in $qemu before exec and were forked again"
fi

echo "-- $arch: programs under $qemu against the native build"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
compare_programs "$root/build" "$root/$build" "$qemu" 0 1 54 55 865 3000 1000000
echo "$arch: $compared_runs program runs (${#programs[@]} programs, 7 sizes up to 1 MB) equal the native output"

# The test suite replayed the corpus and 2000 fixed random inputs; these are
# new ones each run, from a seed that is printed to repeat a failure.
seed=${SIXBIT_FUZZ_SEED:-$((RANDOM * 32768 + RANDOM))}
echo "-- $arch: fuzz replay under $qemu, every kernel (SIXBIT_FUZZ_SEED=$seed repeats it)"
"$qemu" "$build/tests/fuzz/encode_fuzz_replay" --random=4000 --seed="$seed" tests/fuzz/corpus

# A 32-bit build must handle inputs past 4 GiB: any size or position kept in
# 32 bits shows here. The input is sparse (a few known bytes at each end);
# the text goes through a FIFO to a checksum, compared with the native one.
# sixbit13 writes it all as one line; sixbit09 has the largest blocks.
case "$((codec_only)):$arch" in
  0:armhf | 0:armel | 0:i686)
    big=$work/big
    mkdir "$big"
    truncate -s $((4 * 1024 * 1024 * 1024 + 4099)) "$big/encode.in"
    printf 'start of a large input' | dd of="$big/encode.in" conv=notrunc status=none
    printf 'end of a large input' |
      dd of="$big/encode.in" bs=1 seek=$((4 * 1024 * 1024 * 1024 + 4079)) conv=notrunc status=none
    # text_sum NAME PROGRAM [EMULATOR]: runs PROGRAM in big/NAME on the large
    # input and writes the SHA-256 of its text to big/NAME/sum.
    text_sum() {
      local dir=$big/$1 status=0
      mkdir "$dir"
      ln -s "$big/encode.in" "$dir/encode.in"
      mkfifo "$dir/encode.out"
      sha256sum <"$dir/encode.out" >"$dir/sum" &
      local reader=$!
      (cd "$dir" && ${3:-} "$2") || status=$?
      if [ "$status" != 0 ]; then
        kill "$reader" 2>/dev/null || true
        echo "$arch: $2 failed on the large input (exit $status)" >&2
        return 1
      fi
      wait "$reader"
    }
    # The four runs (each program natively and under the emulator) at once:
    # the emulator and the checksums each keep one core busy.
    echo "-- $arch: sixbit13 and sixbit09 on a sparse input of 4 GiB + 4099 bytes, natively and under $qemu"
    runs=()
    for n in 13 09; do
      text_sum "native$n" "$root/build/sixbit$n" &
      runs+=($!)
      text_sum "cross$n" "$root/$build/sixbit$n" "$qemu" &
      runs+=($!)
    done
    for run in "${runs[@]}"; do wait "$run"; done
    for n in 13 09; do
      native=$(cut -d' ' -f1 "$big/native$n/sum")
      cross=$(cut -d' ' -f1 "$big/cross$n/sum")
      if [ "$native" != "$cross" ]; then
        echo "$arch: sixbit$n on 4 GiB + 4099 bytes: checksum $cross, native $native" >&2
        exit 1
      fi
      echo "$arch: sixbit$n past 4 GiB equals the native output (sha256 $native)"
    done
    # Written in place (a second hard link), a copy of the same bytes may be
    # another name for the input and is refused; the bytes are compared past
    # 4 GiB, where a 32-bit offset wraps.
    echo "-- $arch: a copy of the same 4 GiB + 4099 bytes as encode.out, written in place, is refused"
    mkdir "$big/copy"
    cp --sparse=always "$big/encode.in" "$big/copy/encode.in"
    cp --sparse=always "$big/encode.in" "$big/copy/encode.out"
    ln "$big/copy/encode.out" "$big/copy/second.out"
    status=0
    (cd "$big/copy" && "$qemu" "$root/$build/sixbit01" 2>"$big/copy/err") || status=$?
    refusal="sixbit01: encode.out: has the same size and bytes as encode.in and may be another name for it; left as it was"
    if [ "$status" != 1 ] || [ "$(cat "$big/copy/err")" != "$refusal" ]; then
      echo "$arch: the copy past 4 GiB was not refused: exit $status, stderr:" >&2
      cat "$big/copy/err" >&2
      exit 1
    fi
    echo "$arch: the copy past 4 GiB was refused"
    ;;
esac

echo "-- $arch: done in $((SECONDS - start)) s"
