#!/usr/bin/env bash
# Two builds of the programs side by side (say before and after a change of
# compiler flags or C library), with coreutils base64 and the I/O floor:
#
#   bash bench/builds_bench.sh OLD_BUILD NEW_BUILD [MiB] [rounds]   (256, 7)
#
# On a random file of MiB in a tmpfs, each round runs every command once in
# an order rotated each round (cat to the output file is the floor); the
# table gives each one's median wall, user and system seconds and its wall
# against base64's. Then the start-up on a 1-byte input: perf stat -r 200 of
# each build's sixbit01, alternated five times, task-clock and page faults.
# NEW_BUILD's bench/time_cmd does the timing.
set -euo pipefail
old=$(cd "$1" && pwd)
new=$(cd "$2" && pwd)
mib=${3:-256}
rounds=${4:-7}
timer=$new/bench/time_cmd
[ -x "$timer" ] || { echo "no $timer: build the target time_cmd in $new" >&2; exit 2; }

work=$(mktemp -d /dev/shm/sixbit-builds-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
head -c $((mib * 1024 * 1024)) /dev/urandom >"$work/encode.in"

names=("cat (I/O floor)" "base64 -w 72" "old sixbit01" "new sixbit01" "old sixbit09" "new sixbit09")
# run I: command I once, its output written afresh; prints "wall user sys".
run() {
  rm -f "$work/encode.out"
  case $1 in
    0) "$timer" -n 1 -C "$work" -i "$work/encode.in" -o "$work/encode.out" -- cat ;;
    1) "$timer" -n 1 -C "$work" -i "$work/encode.in" -o "$work/encode.out" -- base64 -w 72 ;;
    2) "$timer" -n 1 -C "$work" -- "$old/sixbit01" ;;
    3) "$timer" -n 1 -C "$work" -- "$new/sixbit01" ;;
    4) "$timer" -n 1 -C "$work" -- "$old/sixbit09" ;;
    5) "$timer" -n 1 -C "$work" -- "$new/sixbit09" ;;
  esac | awk 'NF >= 3 && $1 ~ /^[0-9.]+$/ { print $1, $2, $3; exit }'
}
declare -A times
for ((r = 0; r < rounds; r++)); do
  for ((k = 0; k < ${#names[@]}; k++)); do
    i=$(((k + r) % ${#names[@]}))
    times[$i]+="$(run "$i")"$'\n'
  done
done
# The two builds write the same text.
(cd "$work" && "$old/sixbit01" && mv encode.out old.out && "$new/sixbit01")
cmp "$work/old.out" "$work/encode.out" || { echo "the two builds' sixbit01 differ" >&2; exit 1; }
rm -f "$work/old.out"

echo "$mib MiB in /dev/shm, $rounds rounds, medians:"
echo
echo "| command | wall s | user s | sys s | wall / base64 |"
echo "|---|---|---|---|---|"
base=
for ((i = 0; i < ${#names[@]}; i++)); do
  medians=$(printf '%s' "${times[$i]}" | python3 -c '
import statistics, sys
rows = [list(map(float, l.split())) for l in sys.stdin if l.strip()]
print(" ".join(f"{statistics.median(c):.3f}" for c in zip(*rows)))')
  read -r wall user sys <<<"$medians"
  [ "$i" != 1 ] || base=$wall
  ratio=$( [ -n "$base" ] && python3 -c "print(f'{$wall / $base:.2f}')" || echo -)
  echo "| ${names[$i]} | $wall | $user | $sys | $ratio |"
done

echo
echo "Start-up, 1-byte input, perf stat -r 200 (alternated five times):"
printf x >"$work/encode.in"
for ((r = 0; r < 5; r++)); do
  for which in old new; do
    build=$old
    [ "$which" = new ] && build=$new
    (cd "$work" && perf stat -x, -e task-clock,page-faults -r 200 "$build/sixbit01" 2>&1 >/dev/null) |
      awk -F, -v w="$which" '$3 == "task-clock" { t = $1 } $3 == "page-faults" { f = $1 }
        END { printf "  %s sixbit01: task-clock %.3f ms, page faults %d\n", w, t, f }'
  done
done
