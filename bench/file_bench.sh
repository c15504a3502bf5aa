#!/usr/bin/env bash
# File-level benchmark of every program against coreutils base64,
# openssl base64 and the I/O floor, on a random file in a tmpfs.
#
#   bash bench/file_bench.sh [--quick] [build-dir]
#
# Builds the programs (Release) and the timer bench/time_cmd.cpp in build-dir
# (default build-bench in the checkout) if needed. After one
# warm-up run of every command it runs rounds in which every command runs
# once, in an order rotated each round, and reports per command the median
# wall, user and system time and the ratio of each to coreutils base64's
# medians in the same run; also the peak RSS of every program and the
# start-up cost on a 1-byte input against coreutils base64.
#
# The full run (256 MiB, 7 rounds) writes bench/results/file_bench.{md,dat,png}
# and file_bench_runs.dat; --quick (8 MiB, 1 round) writes to a temporary
# directory only and needs no gnuplot.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
root=$(dirname "$here")

quick=0
if [[ "${1:-}" == "--quick" ]]; then
  quick=1
  shift
fi
build=${1:-$root/build-bench}
mkdir -p "$build"
build=$(cd "$build" && pwd)  # the runs below change directory
# The commit measured, taken before the results (tracked files) are rewritten.
rev=$(git -C "$root" describe --always --dirty 2>/dev/null || echo unknown)

if ((quick)); then
  size_mib=8 rounds=1 startup_rounds=2 startup_batch=5
else
  size_mib=256 rounds=7 startup_rounds=10 startup_batch=20
fi

# --- build -----------------------------------------------------------------
if [[ ! -f "$build/CMakeCache.txt" ]]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release -DSIXBIT_TESTS=OFF >/dev/null
fi
# The programs, as the build names them, one a line.
mapfile -t programs <"$build/sixbit_programs.txt"
build_type=$(sed -n 's/^CMAKE_BUILD_TYPE:[A-Z]*=//p' "$build/CMakeCache.txt")
if [[ "$build_type" != "Release" ]]; then
  echo "file_bench: $build is a '$build_type' build; use a Release build directory" >&2
  exit 1
fi
cmake --build "$build" -j2 --target "${programs[@]}" time_cmd >/dev/null
timer="$build/bench/time_cmd"

# --- files -----------------------------------------------------------------
work=$(mktemp -d /dev/shm/sixbit-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
if ((quick)); then
  results="$work/results"
else
  results="$here/results"
fi
mkdir -p "$results"

head -c $((size_mib * 1024 * 1024)) /dev/urandom >"$work/in"
printf 'x' >"$work/one"
for p in "${programs[@]}"; do
  mkdir "$work/$p" "$work/$p-one"
  ln "$work/in" "$work/$p/encode.in"
  ln "$work/one" "$work/$p-one/encode.in"
done
mkdir "$work/base64" "$work/openssl" "$work/floor" "$work/base64-one"

# A file the size of sixbit01's output, for the write half of the floor.
(cd "$work/sixbit01" && "$build/sixbit01")
mv "$work/sixbit01/encode.out" "$work/floor/out"
# The programs' text must be the coreutils text with CRLF line breaks.
if ! cmp -s <(base64 -w 72 "$work/in" | sed 's/$/\r/') "$work/floor/out"; then
  echo "file_bench: sixbit01's output differs from base64 -w 72 with CRLFs" >&2
  exit 1
fi

# --- timed runs --------------------------------------------------------------
# run_cmd NAME: one run; prints "NAME wall user sys rss_kib" and removes the
# output afterwards, so that only one output file is alive at a time.
run_cmd() {
  local name=$1 line
  case "$name" in
    sixbit*)
      line=$("$timer" -C "$work/$name" -r encode.out -- "$build/$name")
      rm -f "$work/$name/encode.out" ;;
    base64)
      line=$("$timer" -C "$work/base64" -o out -r out -- base64 -w 72 "$work/in")
      rm -f "$work/base64/out" ;;
    openssl)
      line=$("$timer" -C "$work/openssl" -r out -- openssl base64 -in "$work/in" -out out)
      rm -f "$work/openssl/out" ;;
    floor)
      # cat in > /dev/null, then cat OUT > copy: the reading and the writing
      # any encoder must do, with no encoding; the two runs are added.
      local a b
      a=$("$timer" -o /dev/null -- cat "$work/in")
      b=$("$timer" -C "$work/floor" -o copy -r copy -- cat out)
      rm -f "$work/floor/copy"
      line=$(echo "$a $b" | awk '{ printf "%.6f %.6f %.6f %d", $1 + $5, $2 + $6, $3 + $7, ($4 > $8 ? $4 : $8) }') ;;
  esac
  echo "$name $line"
}

commands=("${programs[@]}" base64 openssl floor)
if ! command -v openssl >/dev/null; then
  echo "file_bench: openssl not found; left out" >&2
  commands=("${programs[@]}" base64 floor)
fi
n=${#commands[@]}

echo "file_bench: ${size_mib} MiB input in $work; warm-up..." >&2
for c in "${commands[@]}"; do run_cmd "$c" >/dev/null; done

runs="$work/runs.dat"
: >"$runs"
for ((r = 0; r < rounds; r++)); do
  echo "file_bench: round $((r + 1)) of $rounds" >&2
  for ((i = 0; i < n; i++)); do
    c=${commands[$(((i + r * 5) % n))]}
    echo "$r $(run_cmd "$c")" >>"$runs"
  done
done

# Start-up cost: a 1-byte input, in batches, each program alternating with
# coreutils base64 on the same byte.
echo "file_bench: start-up on a 1-byte input..." >&2
startup="$work/startup.dat"
: >"$startup"
for ((r = 0; r < startup_rounds; r++)); do
  for p in "${programs[@]}" base64; do
    if [[ $p == base64 ]]; then
      "$timer" -n "$startup_batch" -C "$work/base64-one" -o out -- base64 -w 72 "$work/one"
    else
      "$timer" -n "$startup_batch" -C "$work/$p-one" -- "$build/$p"
    fi | sed "s/^/$p /" >>"$startup"
  done
done

# --- summary -----------------------------------------------------------------
# median FILE NAMECOL NAME VALUECOL
median() {
  awk -v k="$2" -v name="$3" -v col="$4" '
    $k == name { v[n++] = $col + 0 }
    END {
      for (i = 1; i < n; i++) { x = v[i]; for (j = i - 1; j >= 0 && v[j] > x; j--) v[j + 1] = v[j]; v[j + 1] = x }
      if (n == 0) print "nan"; else if (n % 2) printf "%.6f\n", v[int(n / 2)]; else printf "%.6f\n", (v[n / 2 - 1] + v[n / 2]) / 2
    }' "$1"
}
maximum() {
  awk -v k="$2" -v name="$3" -v col="$4" '$k == name && $col > m { m = $col } END { print m + 0 }' "$1"
}

b_wall=$(median "$runs" 2 base64 3)
b_user=$(median "$runs" 2 base64 4)
b_sys=$(median "$runs" 2 base64 5)
s_base=$(median "$startup" 1 base64 2)

dat="$results/file_bench.dat"
{
  echo "# command wall_s user_s sys_s wall_ratio user_ratio sys_ratio peak_rss_kib startup_s startup_ratio"
  for c in "${commands[@]}"; do
    w=$(median "$runs" 2 "$c" 3)
    u=$(median "$runs" 2 "$c" 4)
    s=$(median "$runs" 2 "$c" 5)
    rss=$(maximum "$runs" 2 "$c" 6)
    case "$c" in
      sixbit* | base64) st=$(median "$startup" 1 "$c" 2) ;;
      *) st=nan ;;
    esac
    awk -v c="$c" -v w="$w" -v u="$u" -v s="$s" -v bw="$b_wall" -v bu="$b_user" -v bs="$b_sys" \
      -v rss="$rss" -v st="$st" -v sb="$s_base" 'BEGIN {
        r = (st == "nan") ? "nan" : sprintf("%.3f", st / sb)
        printf "%s %s %s %s %.3f %.3f %.3f %d %s %s\n", c, w, u, s, w / bw, (bu > 0 ? u / bu : 0), (bs > 0 ? s / bs : 0), rss, st, r
      }'
  done
} >"$dat"

cpu="$(lscpu | sed -n 's/^Model name: *//p' | head -1) (family $(lscpu | sed -n 's/^CPU family: *//p'), model $(lscpu | sed -n 's/^Model: *//p'))"
cores=$(nproc)
# targets: the targets of the full run, met or missed, as a markdown list.
targets() {
  echo
  echo "Targets (wall ratios to coreutils base64 in this run):"
  echo
  awk -v floor="$(median "$runs" 2 floor 3)" '!/^#/ && $1 ~ /^sixbit/ {
    p = $1
    ok = (p == "sixbit01") ? ($5 <= 0.5 && $2 <= floor) : ($5 <= 0.6)
    if (p == "sixbit01")
      printf "- %s: wall %.3f s, %.2f of base64 (at most 0.50) and %.2f of the I/O floor (at most 1.00): %s\n", p, $2, $5, $2 / floor, ok ? "met" : "MISSED"
    else
      printf "- %s: wall %.2f of base64 (at most 0.60): %s\n", p, $5, ok ? "met" : "MISSED"
    big = (p == "sixbit05" || p == "sixbit06" || p == "sixbit07")
    if (!big) {
      cap = (p == "sixbit09") ? 6144 : 2048
      printf "- %s: peak RSS %d KiB (at most %d KiB): %s\n", p, $8, cap, $8 <= cap ? "met" : "MISSED"
    }
    printf "- %s: 1-byte input %.3f ms, %.2f of base64 (at most 1.00): %s\n", p, $9 * 1000, $10, $10 <= 1 ? "met" : "MISSED"
  }' "$dat"
}

md="$results/file_bench.md"
{
  echo "Command: \`bash bench/file_bench.sh$( ((quick)) && echo ' --quick')\`; $(date -u +%Y-%m-%d), commit $rev; ${size_mib} MiB random input in a tmpfs (/dev/shm);"
  echo "$cpu, $cores cores; median of $rounds rounds after a warm-up; ratios are to coreutils \`base64 -w 72\` in the same run."
  echo "Start-up: median of $((startup_rounds * startup_batch)) runs on a 1-byte input, against \`base64\` on the same byte."
  echo
  echo "| command | wall s | user s | sys s | wall / base64 | user / base64 | sys / base64 | peak RSS KiB | 1-byte wall ms | 1-byte / base64 |"
  echo "| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |"
  awk '!/^#/ {
    label = $1
    if ($1 == "base64") label = "`base64 -w 72` (coreutils)"
    if ($1 == "openssl") label = "`openssl base64`"
    if ($1 == "floor") label = "I/O floor (`cat in > /dev/null` + `cat OUT > copy`)"
    st = ($9 == "nan") ? "" : sprintf("%.3f", $9 * 1000)
    sr = ($10 == "nan") ? "" : $10
    printf "| %s | %.3f | %.3f | %.3f | %.2f | %.2f | %.2f | %d | %s | %s |\n", label, $2, $3, $4, $5, $6, $7, $8, st, sr
  }' "$dat"
  # The targets are set for the full run; a quick run only shows the figures.
  ((quick)) || targets
} >"$md"
cp "$runs" "$results/file_bench_runs.dat"
cat "$md"

# --- chart -------------------------------------------------------------------
if ((quick)); then
  exit 0
fi
if ! command -v gnuplot >/dev/null; then
  echo "file_bench: gnuplot not found; no chart (apt-get install -y gnuplot-nox)" >&2
  exit 0
fi
floor_wall=$(median "$runs" 2 floor 3)
gnuplot <<EOF
set terminal pngcairo size 1100,600 font "sans,10"
set output "$results/file_bench.png"
set title "Median wall time, ${size_mib} MiB random file in a tmpfs ($cpu, $cores cores; $rounds rounds)\nfigures in the bars: wall time / coreutils base64 -w 72 in the same run"
set ylabel "seconds (lower is better)"
set style fill solid 0.85 border -1
set boxwidth 0.7
set grid ytics
set yrange [0:*]
set offsets 0, 0, graph 0.08, 0
set xrange [-0.6:$((n - 1)).6]
set xtics rotate by -40 nomirror
set bmargin 6
set key top left opaque box
floor = $floor_wall
label(c) = c eq "base64" ? "base64 -w 72" : (c eq "openssl" ? "openssl base64" : (c eq "floor" ? "I/O floor" : c))
colour(c) = c eq "base64" || c eq "openssl" ? 0x7f8c8d : (c eq "floor" ? 0xc0392b : 0x2e86c1)
plot "$dat" using 0:2:(colour(strcol(1))):xtic(label(strcol(1))) with boxes lc rgb variable notitle, \
     floor with lines dt 2 lw 2 lc rgb "#c0392b" title sprintf("I/O floor (cat in > /dev/null + cat OUT > copy): %.3f s", floor), \
     "" using 0:2:(sprintf("%.2f", \$5)) with labels offset 0,-0.8 tc rgb "white" font ",10:Bold" notitle
EOF
echo "file_bench: chart in $results/file_bench.png" >&2
