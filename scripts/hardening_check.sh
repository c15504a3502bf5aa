#!/usr/bin/env bash
# Checks the hardening of the programs in a build directory, for any target
# architecture (readelf reads every ELF machine):
#
#   bash scripts/hardening_check.sh [build-dir]      (default: build)
#
# Static PIE programs (cmake/hardening.cmake): ELF type DYN with PIE in
# FLAGS_1, BIND_NOW, no interpreter and no shared library needed. Every
# program: a GNU_RELRO segment and a GNU_STACK segment that is not executable.
# Control-flow marks (x86-64 IBT and SHSTK, aarch64 BTI and PAC): a linked
# program carries a mark only when every object linked in carries it, so the
# programs must have them when the C library's start file has them; otherwise
# this project's own objects must have them and the script says what the
# program got. Exit status 1 on any failure. CTest runs it as hardening_check.
set -euo pipefail
build=${1:-build}
fail=0
problem() {
  echo "hardening check: $*" >&2
  fail=1
}
for f in sixbit_programs.txt sixbit_link_mode.txt sixbit_start_file.txt sixbit_program_libraries.txt CMakeCache.txt; do
  [ -f "$build/$f" ] || { echo "hardening check: no $build/$f: not a configured build directory" >&2; exit 2; }
done
command -v readelf >/dev/null || { echo "hardening check: readelf (binutils) is missing" >&2; exit 2; }
mapfile -t programs <"$build/sixbit_programs.txt"
mode=$(cat "$build/sixbit_link_mode.txt")

first="$build/${programs[0]}"
[ -f "$first" ] || { echo "hardening check: $first is not built" >&2; exit 2; }
machine=$(readelf -hW "$first" | sed -n 's/^ *Machine: *//p')
case "$machine" in
  *X86-64*) marks_kind="x86 feature" marks_wanted="IBT SHSTK" ;;
  *AArch64*) marks_kind="AArch64 feature" marks_wanted="BTI PAC" ;;
  *) marks_kind="" marks_wanted="" ;;
esac
# The control-flow marks of one ELF file, space-separated (none: empty).
marks_of() {
  readelf -n "$1" 2>/dev/null | sed -n "s/.*$marks_kind: *//p" | tr -d ',' | head -n 1
}
has_marks() {
  local got=" $1 " m
  for m in $marks_wanted; do [[ $got == *" $m "* ]] || return 1; done
}

for p in "${programs[@]}"; do
  file="$build/$p"
  [ -f "$file" ] || { problem "$file is not built"; continue; }
  header=$(readelf -hW "$file")
  segments=$(readelf -lW "$file")
  dynamic=$(readelf -dW "$file")
  type=$(sed -n 's/^ *Type: *\([A-Z]*\).*/\1/p' <<<"$header")
  case "$mode" in
    static-pie)
      [ "$type" = DYN ] || problem "$p: ELF type $type, not DYN"
      grep -Eq '\(FLAGS_1\).*\<PIE\>' <<<"$dynamic" || problem "$p: no PIE in FLAGS_1"
      grep -Eq '\(FLAGS\).*\<BIND_NOW\>|\(FLAGS_1\).*\<NOW\>' <<<"$dynamic" || problem "$p: no BIND_NOW"
      ;;
    static)
      [ "$type" = EXEC ] || problem "$p: ELF type $type, not EXEC"
      ;;
    *) ;;
  esac
  if [ "$mode" != dynamic ]; then
    grep -q ' INTERP ' <<<"$segments" && problem "$p: has a program interpreter, not static"
    grep -q '(NEEDED)' <<<"$dynamic" && problem "$p: needs a shared library, not static"
  fi
  grep -q ' GNU_RELRO ' <<<"$segments" || problem "$p: no GNU_RELRO segment"
  stack=$(grep ' GNU_STACK ' <<<"$segments" || true)
  if [ -z "$stack" ]; then
    problem "$p: no GNU_STACK segment (the stack would be executable)"
  elif [[ $(awk '{ print $7 }' <<<"$stack") == *E* ]]; then
    problem "$p: executable stack ($stack)"
  fi
done

facts="type $type"
[ "$mode" = static-pie ] && facts+=", FLAGS_1 $(sed -n 's/.*(FLAGS_1) *Flags: *//p' <<<"$dynamic"), BIND_NOW"
facts+=", GNU_RELRO, GNU_STACK $(awk '{ print $7 }' <<<"$stack")"

if [ -n "$marks_wanted" ]; then
  # The C library's start file: its marks say whether the C library has them.
  start_file=$(cat "$build/sixbit_start_file.txt")
  start=${start_file##*/}
  # This project's objects in the programs, with their marks: the members of
  # its libraries (an object left over from a renamed source is not one)
  # and each program's main.
  mapfile -t libraries <"$build/sixbit_program_libraries.txt"
  own=$(readelf -n "${libraries[@]}" 2>/dev/null | awk -v kind="$marks_kind: " '
    /^File: / { if (f != "") print f "\t" m; f = $2; m = "" }
    index($0, kind) { m = substr($0, index($0, kind) + length(kind)); gsub(",", "", m) }
    END { if (f != "") print f "\t" m }')
  for p in "${programs[@]}"; do
    for o in "$build/CMakeFiles/$p.dir"/programs/*.o; do own+=$'\n'"$o"$'\t'"$(marks_of "$o")"; done
  done
  objects=0 unmarked=0
  while IFS=$'\t' read -r o m; do
    objects=$((objects + 1))
    has_marks "$m" || { problem "$o lacks $marks_wanted"; unmarked=$((unmarked + 1)); }
  done <<<"$own"
  program_marks=$(marks_of "$first")
  if has_marks "$(marks_of "$start_file")"; then
    for p in "${programs[@]}"; do
      has_marks "$(marks_of "$build/$p")" || problem "$p lacks $marks_wanted ($(marks_of "$build/$p"))"
    done
    facts+=", $marks_kind: $program_marks"
  else
    facts+=", $marks_kind: ${program_marks:-none} (the C library's $start carries no ${marks_wanted// /\/}"
    facts+=" mark; this project's $objects objects all do)"
    [ "$unmarked" = 0 ] || facts+=" -- $unmarked of them lack it"
  fi
fi
symbols=$(readelf -sW "$first")
chk=$(grep -oE '__[a-z0-9_]+_chk\>' <<<"$symbols" | sort -u | grep -vc '^__stack_chk' || true)
[[ $symbols == *__stack_chk_fail* ]] && facts+=", stack protector linked"
facts+=", $chk fortified libc functions linked"

if [ "$fail" != 0 ]; then
  echo "hardening check FAILED in $build ($machine, $mode)" >&2
  exit 1
fi
echo "hardening check: ${#programs[@]} programs in $build ($machine, $mode): $facts"
