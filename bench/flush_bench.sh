#!/usr/bin/env bash
# The cost of flushing the new text before it takes a name: sixbit01 of a
# new build against an old one that does not flush, the old one's run
# followed by `sync -d encode.out` so that both leave the text equally
# durable. Every run replaces an existing encode.out; the input stays in the
# page cache (nothing is dropped).
#
#   bash bench/flush_bench.sh [--quick] [--dir DIR] NEW_BUILD_DIR OLD_BUILD_DIR
#
# Places: an ext4 image on the disk (a sparse file under DIR, by default
# NEW_BUILD_DIR or, if that is in memory, /var/tmp; attached with losetup;
# needs root, else tmpfs only) and a tmpfs (/dev/shm). Sizes: 1 byte and
# 256 MiB of random bytes (--quick: 1 byte and 16 MiB, one round; NEW and OLD
# may then be one build, as in CI). The commands run interleaved, their order
# swapped every round. Prints per place and size the median wall times, the
# ratios of the medians new / (old + sync) and new / old and the quartiles of
# the per-round ratios; then the system calls of one run of each build (1 KiB
# input, tmpfs, strace). A full run also checks the targets (on ext4 at most
# 1.2 times old + sync; on tmpfs no change beyond the noise) and writes
# bench/results/flush_bench.md. NEW_BUILD_DIR must hold bench/time_cmd.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

args="$*"
quick=0
dir=
while (($#)); do
  case "$1" in
    --quick) quick=1 ;;
    --dir) dir=$2; shift ;;
    -*) echo "flush_bench: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
  shift
done
if (($# != 2)); then
  echo "usage: bash bench/flush_bench.sh [--quick] [--dir DIR] NEW_BUILD_DIR OLD_BUILD_DIR" >&2
  exit 2
fi
new=$(realpath "$1")
old=$(realpath "$2")
for b in "$new" "$old"; do
  [[ -x "$b/sixbit01" ]] || { echo "flush_bench: no $b/sixbit01; build it first" >&2; exit 1; }
done
timer="$new/bench/time_cmd"
[[ -x "$timer" ]] || { echo "flush_bench: no $timer; build the target time_cmd" >&2; exit 1; }
if [[ "$new" == "$old" ]] && ((!quick)); then
  echo "flush_bench: NEW and OLD are one build; only --quick runs so" >&2
  exit 1
fi
in_memory() { case $(stat -f -c %T "$1") in tmpfs | ramfs) return 0 ;; esac; return 1; }
# The image's directory must be on a disk: the build's unless given.
if [[ -n "$dir" ]]; then
  dir=$(realpath "$dir")
  in_memory "$dir" && { echo "flush_bench: $dir is in memory; give --dir on a disk" >&2; exit 1; }
else
  dir=$new
  in_memory "$dir" && dir=/var/tmp
fi

if ((quick)); then
  big_mib=16 rounds_one=1 rounds_big=1 rounds_big_tmpfs=1
else
  # More rounds where they are cheap: the noise is the same.
  big_mib=256 rounds_one=201 rounds_big=11 rounds_big_tmpfs=31
fi

# The commit a build was made from, as its source tree describes it.
commit_of() {
  local src
  src=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$1/CMakeCache.txt" 2>/dev/null)
  git -C "${src:-/nonexistent}" describe --always --dirty 2>/dev/null || echo unknown
}
new_rev=$(commit_of "$new")
old_rev=$(commit_of "$old")

# --- places --------------------------------------------------------------
work=$(mktemp -d /dev/shm/sixbit-flush.XXXXXX)
image='' loopdev='' mnt=''
cleanup() {
  if [[ -n "$mnt" ]] && mountpoint -q "$mnt"; then umount "$mnt" || true; fi
  if [[ -n "$loopdev" ]]; then losetup -d "$loopdev" || true; fi
  [[ -n "$image" ]] && rm -f "$image"
  [[ -n "$mnt" ]] && rmdir "$mnt" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 1' INT TERM

# make_image: the ext4 place, mounted at $mnt; non-zero where it cannot be
# made.
make_image() {
  image=$(mktemp "$dir/flush_bench.XXXXXX.img")
  # Room for the input and two outputs, sparse.
  truncate -s $((big_mib * 8 + 256))M "$image"
  # Inode tables and journal written now, not by a kernel thread mid-run.
  mkfs.ext4 -q -F -E lazy_itable_init=0,lazy_journal_init=0 "$image" || return 1
  # Direct I/O to the image file, as a disk takes the writes; buffered
  # (through the host's page cache, written out on each flush) where refused.
  if loopdev=$(losetup -f --show --direct-io=on "$image" 2>/dev/null); then
    ext4_note="direct I/O to the image"
  else
    loopdev=$(losetup -f --show "$image") || { loopdev=; return 1; }
    ext4_note="buffered I/O to the image"
  fi
  mnt=$(mktemp -d "$work.mnt.XXXXXX")
  mount -t ext4 "$loopdev" "$mnt"
}
places=(tmpfs)
ext4_note=
if (($(id -u) != 0)); then
  echo "flush_bench: not root: no ext4 image; tmpfs only" >&2
elif ! command -v losetup >/dev/null || ! command -v mkfs.ext4 >/dev/null; then
  echo "flush_bench: losetup or mkfs.ext4 missing: no ext4 image; tmpfs only" >&2
elif ! make_image; then
  echo "flush_bench: no ext4 image (no loop device?); tmpfs only" >&2
else
  places=(ext4 tmpfs)
fi
place_dir() { if [[ $1 == ext4 ]]; then echo "$mnt"; else echo "$work/place"; fi; }

head -c $((big_mib * 1024 * 1024)) /dev/urandom >"$work/big"
printf x >"$work/one"
# coreutils' sync with a file fsyncs it; -d (fdatasync) where it has it.
sync_cmd=(sync -d)
sync -d "$work/one" 2>/dev/null || sync_cmd=(sync)
for p in "${places[@]}"; do
  for s in one big; do
    for b in new old; do
      mkdir -p "$(place_dir "$p")/$s-$b"
      cp "$work/$s" "$(place_dir "$p")/$s-$b/encode.in"
    done
  done
done
# The copies reach the disk now, not during the timed runs.
[[ ${places[0]} == ext4 ]] && sync -f "$mnt"

# --- timed runs ----------------------------------------------------------
runs="$work/runs.dat"
: >"$runs"
# run_new DIR / run_old DIR: one timed run; prints the wall seconds. The old
# build's line holds its run and the sync after it. The timer's line is cut
# by the shell: no other process starts while a command runs.
wall() {
  local line
  line=$("$timer" -C "$@")
  echo "${line%% *}"
}
run_new() { wall "$1" -- "$new/sixbit01"; }
run_old() { echo "$(wall "$1" -- "$old/sixbit01") $(wall "$1" -- "${sync_cmd[@]}" encode.out)"; }
for p in "${places[@]}"; do
  for s in one big; do
    rounds=$rounds_one
    [[ $s == big ]] && rounds=$rounds_big
    [[ $s$p == bigtmpfs ]] && rounds=$rounds_big_tmpfs
    d=$(place_dir "$p")
    echo "flush_bench: $p, $s: warm-up and $rounds rounds" >&2
    # Warm-up: the first run makes the encode.out that every timed run replaces.
    run_new "$d/$s-new" >/dev/null
    run_old "$d/$s-old" >/dev/null
    for ((r = 0; r < rounds; r++)); do
      if ((r % 2 == 0)); then
        a=$(run_new "$d/$s-new")
        b=$(run_old "$d/$s-old")
      else
        b=$(run_old "$d/$s-old")
        a=$(run_new "$d/$s-new")
      fi
      echo "$p $s $r $a $b" >>"$runs"
    done
  done
done

# --- system calls --------------------------------------------------------
# Every call of one ordinary run (1 KiB input, encode.out there), execve to
# exit_group, as strace -f lists them.
calls=
if command -v strace >/dev/null; then
  for b in new old; do
    d="$work/calls-$b"
    mkdir "$d"
    head -c 1024 "$work/big" >"$d/encode.in"
    printf 'old\r\n' >"$d/encode.out"
    bin=$new
    [[ $b == old ]] && bin=$old
    if ! (cd "$d" && strace -f -o "$work/trace-$b" "$bin/sixbit01"); then
      echo "flush_bench: strace failed; no system call counts" >&2
      calls=
      break
    fi
    calls+="$(grep -cvE '^[0-9]+ +(\+\+\+|---)' "$work/trace-$b") "
  done
else
  echo "flush_bench: strace not found; no system call counts" >&2
fi

# --- summary -------------------------------------------------------------
cpu="$(lscpu | sed -n 's/^Model name: *//p' | head -1) (family $(lscpu | sed -n 's/^CPU family: *//p'), model $(lscpu | sed -n 's/^Model: *//p'))"
disk=$(findmnt -n -o SOURCE,FSTYPE -T "$dir" | tr -s ' ' | sed 's/ / (/; s/$/)/')
{
  echo "Command: \`bash bench/flush_bench.sh $args\`; $(date -u +%Y-%m-%d); new: commit $new_rev, old: commit $old_rev;"
  ext4="a sparse image file on $disk, attached with losetup ($ext4_note)"
  [[ ${places[0]} == ext4 ]] || ext4="not run (needs root and a loop device)"
  echo "$cpu, $(nproc) cores; ext4: $ext4; tmpfs: /dev/shm."
  echo "Every run replaces an existing encode.out, its input in the page cache. \"old + sync\" is the old build's run and then \`${sync_cmd[*]} encode.out\`, timed apart and added. Medians of interleaved rounds."
  echo
  # shellcheck disable=SC2086 # the counts are words
  python3 - "$runs" "$big_mib" "$quick" $calls <<'EOF'
import statistics, sys
rows = [l.split() for l in open(sys.argv[1])]
big_mib, quick, calls = sys.argv[2], sys.argv[3] == "1", sys.argv[4:]
def quartiles(v):
    return statistics.quantiles(v, n=4)[::2] if len(v) > 1 else [v[0], v[0]]
print("| place | input | rounds | new ms | old ms | old + sync ms | new / (old + sync) | per round, quartiles | new / old | per round, quartiles |")
print("| --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
targets = []
for place in ("ext4", "tmpfs"):
    for size in ("one", "big"):
        rs = [r for r in rows if r[0] == place and r[1] == size]
        if not rs:
            continue
        label = "1 byte" if size == "one" else big_mib + " MiB"
        new = [float(r[3]) for r in rs]
        old = [float(r[4]) for r in rs]
        both = [float(r[4]) + float(r[5]) for r in rs]
        mn, mo, mb = (statistics.median(v) * 1000 for v in (new, old, both))
        qb = quartiles([a / b for a, b in zip(new, both)])
        qo = quartiles([a / b for a, b in zip(new, old)])
        print("| %s | %s | %d | %.3f | %.3f | %.3f | %.2f | %.2f–%.2f | %.2f | %.2f–%.2f |" % (
            place, label, len(rs), mn, mo, mb, mn / mb, *qb, mn / mo, *qo))
        # On the disk the flush may cost at most 1.2 times the old build's
        # run and sync; in memory a run starts as fast as before, within the
        # noise (the middle half of the per-round ratios holds 1).
        if place == "ext4":
            targets.append("- ext4, %s: new / (old + sync) %.2f (at most 1.20): %s" % (
                label, mn / mb, "met" if mn / mb <= 1.2 else "MISSED"))
        elif size == "one":
            targets.append("- tmpfs, 1 byte: new / old %.2f, per round %.2f–%.2f (holds 1.00: within noise): %s" % (
                mn / mo, *qo, "met" if qo[0] <= 1 <= qo[1] else "MISSED"))
        else:
            targets.append("- tmpfs, %s (no change expected, no target): new / old %.2f, per round %.2f–%.2f" % (
                label, mn / mo, *qo))
if calls:
    print("\nSystem calls of one run (1 KiB input, encode.out there, tmpfs; `strace -f`, execve to exit_group): new %s, old %s." % tuple(calls))
if not quick:
    print("\nTargets:\n")
    print("\n".join(targets))
EOF
} >"$work/flush_bench.md"
((quick)) || cp "$work/flush_bench.md" "$here/results/flush_bench.md"
cat "$work/flush_bench.md"
