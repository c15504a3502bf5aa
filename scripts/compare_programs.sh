# shellcheck shell=bash
# Sourced by the scripts that check one build's programs against another's.
#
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
