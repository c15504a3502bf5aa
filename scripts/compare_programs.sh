# shellcheck shell=bash
# Sourced by the scripts that check one build's programs against another's.
#
# native_programs: the native Release programs in build/ that the others are
# compared with. build/ is configured and built only where it lacks them
# (scripts/test.sh builds them first); one that has them is only read, as
# CI runs these checks beside stages that configure build/ (two configures
# of one directory at once fail at random). Sets `programs` to their names.
native_programs() {
  [ -f build/sixbit_programs.txt ] || cmake -S . -B build -DCMAKE_BUILD_TYPE=Release >/dev/null
  mapfile -t programs <build/sixbit_programs.txt
  local prog
  for prog in "${programs[@]}"; do
    if [ ! -x "build/$prog" ]; then
      cmake --build build -j2 --target "${programs[@]}" >/dev/null
      return
    fi
  done
}

# compare_programs REFERENCE BUILD LAUNCHER SIZE...: runs every program named
# in REFERENCE/sixbit_programs.txt from both build directories (BUILD's
# through LAUNCHER, e.g. an emulator; "" for none) on the first SIZE bytes of
# a random file, for each SIZE, and fails on the first output that differs.
# Sets compared_runs to the number of programs times sizes.
compare_programs() {
  local reference=$1 build=$2 launcher=$3
  shift 3
  local work prog size
  local -a programs
  mapfile -t programs <"$reference/sixbit_programs.txt"
  work=$(mktemp -d)
  mkdir "$work/reference" "$work/build"
  head -c "$(printf '%s\n' "$@" | sort -n | tail -n 1)" /dev/urandom >"$work/random"
  compared_runs=0
  for size in "$@"; do
    head -c "$size" "$work/random" >"$work/reference/encode.in"
    cp "$work/reference/encode.in" "$work/build/encode.in"
    for prog in "${programs[@]}"; do
      (cd "$work/reference" && "$reference/$prog")
      # shellcheck disable=SC2086 # the launcher may be a command with arguments, or none
      (cd "$work/build" && $launcher "$build/$prog")
      if ! cmp "$work/reference/encode.out" "$work/build/encode.out"; then
        echo "$build/$prog on $size bytes differs from $reference/$prog" >&2
        rm -rf "$work"
        return 1
      fi
      compared_runs=$((compared_runs + 1))
    done
  done
  rm -rf "$work"
}
