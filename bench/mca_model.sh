#!/usr/bin/env bash
# Static throughput model of the encoder kernels: cycles per 48-byte step
# (one call) and per 72- and 128-character line (the fused line loops), from
# llvm-mca run on the hot loops that g++ emits. aarch64 is cross-built here,
# so its figures are estimates for cores we do not have; the x86 kernels are
# modelled for this machine's core and set beside what encode_micro
# measures, as a check of how far the model can be trusted.
#
#   bash bench/mca_model.sh [--quick] [--keep DIR] [build-dir]
#
# build-dir (default build) is the native build; it is configured and built
# if needed. The aarch64 codec is built in build-mca-aarch64. --quick: fewer
# simulated iterations and one encode_micro run instead of three (CI).
# --keep DIR: leave the loops as given to llvm-mca in DIR
# (ARCH-KERNEL-{step,line72,line128}.s), to read them.
#
# Loops are found in `objdump -d` of each kernel's entry functions: a loop is
# a backward branch and the code from its target to it; the one that steps
# the input and the output by a step's (or a line's) bytes and characters,
# or a small multiple of them, and holds no inner loop is taken. The script
# fails if a kernel's loop is not found. Stack accesses inside a loop are
# counted and flagged: in a NEON loop they mean g++ ran out of registers.
set -euo pipefail
cd "$(dirname "$0")/.."

quick=0
keep=
while [ $# -gt 0 ]; do
  case $1 in
    --quick) quick=1 ;;
    --keep)
      keep=${2:?--keep needs a directory}
      shift
      ;;
    *) break ;;
  esac
  shift
done
build=${1:-build}
iterations=$((quick ? 200 : 1000))

. scripts/need.sh
need_build_tools
need aarch64-linux-gnu-g++ g++-aarch64-linux-gnu
if command -v llvm-mca-19 >/dev/null 2>&1; then
  mca=llvm-mca-19
elif [ -x /usr/lib/llvm-19/bin/llvm-mca ]; then
  mca=/usr/lib/llvm-19/bin/llvm-mca
else
  need llvm-mca-19 llvm-19
  mca=llvm-mca-19
fi

echo "== building: native codec and encode_micro in $build, aarch64 codec in build-mca-aarch64" >&2
if [ ! -e "$build/CMakeCache.txt" ]; then
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
cmake --build "$build" -j2 --target sixbit_codec encode_micro >/dev/null
if [ ! -e build-mca-aarch64/CMakeCache.txt ]; then
  cmake -S . -B build-mca-aarch64 -DCMAKE_SYSTEM_NAME=Linux -DCMAKE_SYSTEM_PROCESSOR=aarch64 \
    -DCMAKE_CXX_COMPILER=aarch64-linux-gnu-g++ -DCMAKE_BUILD_TYPE=Release \
    -DSIXBIT_TESTS=OFF -DSIXBIT_BENCH=OFF >/dev/null
fi
cmake --build build-mca-aarch64 -j2 --target sixbit_codec >/dev/null

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
if [ -n "$keep" ]; then
  mkdir -p "$keep"
  trap 'cp "$work"/*.s* "$keep"/ 2>/dev/null; rm -rf "$work"' EXIT
fi

# find_loop IN OUT STEP ASM: reads objdump output of one function and finds
# the loop that advances the input by a multiple k (1, 2, 4 or 8) of IN bytes
# and the output by k * OUT characters. Writes its code as assembler for
# llvm-mca to ASM and prints "k trips stack_accesses". A loop that holds one
# inner loop stepping STEP input bytes (a kernel step not unrolled) is
# written as two parts: the inner loop to ASM.inner, taken IN / STEP times
# per iteration (trips), and the rest to ASM. Fails with a message if there
# is no such loop.
find_loop() {
  perl -e '
    use strict; use warnings;
    my ($in, $out, $step, $asm) = @ARGV;
    my (@addr, @text, @loops, %seen);
    my $branch = qr/^(b(\.\w+)?|cbn?z|tbn?z|j\w+)$/;
    while (<STDIN>) {
      next unless /^\s*([0-9a-f]+):\t(\S+)\s*(.*?)\s*$/;
      my ($a, $m, $o) = (hex $1, $2, $3);
      next if $seen{$a}++;    # an archive may list a member twice
      push @addr, $a;
      push @text, [$m, $o];
      if ($m =~ $branch && $o =~ /(?:^|,\s*)([0-9a-f]+) </) {
        my $t = hex $1;
        push @loops, [$t, $a] if $t <= $a;
      }
    }
    # An immediate or displacement of value v, in decimal or hex.
    sub imm { my $v = shift; my $h = sprintf "0x%x", $v;
              return qr/(?<![\w.])[#\$-]?(?:$v|$h)(?![\w.])/ }
    sub inside { my $l = shift; return grep { $addr[$_] >= $l->[0] && $addr[$_] <= $l->[1] } 0 .. $#addr }
    my $stack = 0;
    # Writes instructions as assembler, every branch to the loop label.
    sub emit {
      my ($file, @idx) = @_;
      open(my $f, ">", $file) or die "$file: $!\n";
      print $f ".Lloop:\n";
      for my $i (@idx) {
        my ($m, $o) = @{$text[$i]};
        if ($m =~ $branch) {
          $o =~ s{(^|,\s*)[0-9a-f]+ <[^>]*>.*$}{$1.Lloop};
        } else {
          $o =~ s{\s*//.*$|\s+#\s.*$}{};  # objdump comments
          $o =~ s{\b0 <[^>]*>}{table};      # symbols left to the linker
        }
        $stack++ if $o =~ /\[sp\b|\bsp,|\(%[re]sp\)|\(%[re]bp\)|\bx29\b/;
        print $f "\t$m\t$o\n";
      }
      close $f;
    }
    for my $k (1, 2, 4, 8) {
      my ($ri, $ro) = (imm($k * $in), imm($k * $out));
      my @found;
      for my $l (@loops) {
        my @idx = inside($l);
        my $body = join "\n", map { "$text[$_][0] $text[$_][1]" } @idx;
        push @found, [$l, \@idx] if $body =~ $ri && $body =~ $ro;
      }
      next unless @found;
      my ($l, $idx) = @{(sort { @{$a->[1]} <=> @{$b->[1]} } @found)[0]};
      my @inner = grep { $_->[0] >= $l->[0] && $_->[1] < $l->[1] } @loops;
      my $trips = 0;
      if (@inner) {
        die sprintf("the loop at %x-%x holds more than one inner loop\n", @$l) if @inner > 1;
        my @in_idx = inside($inner[0]);
        my $body = join "\n", map { "$text[$_][0] $text[$_][1]" } @in_idx;
        die sprintf("the inner loop at %x-%x does not step %d bytes\n", @{$inner[0]}, $step)
          unless $body =~ imm($step);
        my %skip = map { $_ => 1 } @in_idx;
        $trips = int($k * $in / $step);
        emit("$asm.inner", @in_idx);
        $idx = [grep { !$skip{$_} } @$idx];
      }
      emit($asm, @$idx);
      print "$k $trips $stack\n";
      exit 0;
    }
    die "no loop steps the input by $in bytes and the output by $out characters\n";
  ' "$@"
}

# cycles ASM TRIPLE CPU: cycles per iteration of the loop in ASM.
cycles() {
  "$mca" -mtriple="$2" -mcpu="$3" -iterations="$iterations" "$1" 2>"$work/mca.err" |
    awk -v n="$iterations" '/^Total Cycles:/ { printf "%.1f", $3 / n; found = 1 }
      END { exit !found }' || {
    cat "$work/mca.err" >&2
    echo "llvm-mca failed on $1 for $3" >&2
    return 1
  }
}

# Input bytes and output characters per step of each kernel's one-call loop.
step_of() {
  case $1 in
    neon | avx512vbmi) echo "48 64" ;;
    avx2) echo "24 32" ;;
    portable) echo "12 16" ;;
    *)
      echo "kernel $1: add its step to step_of in bench/mca_model.sh" >&2
      return 1
      ;;
  esac
}

# model ARCH OBJDUMP NM LIB TRIPLE CPUS...: one row per kernel and core in
# $work/rows: "arch kernel core cycles_per_48B cycles_per_72 cycles_per_128
# stack", stack being the stack accesses in the three loops.
model() {
  local arch=$1 objdump=$2 nm=$3 lib=$4 triple=$5
  shift 5
  local k kind sym in out step_in found units trips stack asm cpu c row
  local kernels
  kernels=$("$nm" "$lib" |
    sed -nE 's/.* T _ZN6sixbit6detail[0-9]+encode_block_([a-z0-9_]+)EPKhiPc$/\1/p' | sort -u)
  [ -n "$kernels" ] || {
    echo "no kernels found in $lib" >&2
    return 1
  }
  for k in $kernels; do
    step_in=$(step_of "$k" | cut -d' ' -f1)
    local -A per=() inner=() stacks=()
    for kind in step line72 line128; do
      case $kind in
        step) read -r in out <<<"$(step_of "$k")" ;;
        line72) in=54 out=74 ;;
        line128) in=96 out=130 ;;
      esac
      if [ "$kind" = step ]; then
        sym=$("$nm" "$lib" | grep -oE "_ZN6sixbit6detail[0-9]+encode_block_${k}EPKhiPc" | head -1)
      else
        sym=$("$nm" "$lib" | grep -oE "_ZN6sixbit6detail[0-9]+encode_lines_${k}EPKhiiPc" | head -1)
      fi
      asm="$work/$arch-$k-$kind.s"
      if ! found=$("$objdump" -d --no-show-raw-insn --disassemble="$sym" "$lib" |
        find_loop "$in" "$out" "$step_in" "$asm"); then
        echo "$arch $k: no $kind loop found in $sym" >&2
        return 1
      fi
      read -r units trips stack <<<"$found"
      # What one iteration does, in the table's units: a 48-byte step is
      # 48 / (units * in) iterations of the one-call loop; a line loop may do
      # `units` lines per iteration.
      if [ "$kind" = step ]; then
        per[$kind]=$(awk -v u="$units" -v b="$in" 'BEGIN { print 48 / (u * b) }')
      else
        per[$kind]=$(awk -v u="$units" 'BEGIN { print 1 / u }')
      fi
      inner[$kind]=$trips
      stacks[$kind]=$stack
    done
    for cpu in "$@"; do
      row="$arch $k $cpu"
      for kind in step line72 line128; do
        asm="$work/$arch-$k-$kind.s"
        c=$(cycles "$asm" "$triple" "$cpu")
        if [ "${inner[$kind]}" != 0 ]; then
          c=$(awk -v a="$c" -v t="${inner[$kind]}" -v b="$(cycles "$asm.inner" "$triple" "$cpu")" \
            'BEGIN { print a + t * b }')
        fi
        row="$row $(awk -v c="$c" -v p="${per[$kind]}" 'BEGIN { printf "%.2f", c * p }')"
      done
      echo "$row ${stacks[step]}/${stacks[line72]}/${stacks[line128]}" >>"$work/rows"
    done
  done
}

host_cpu=$("$mca" --version | sed -n 's/^ *Host CPU: *//p')
[ -n "$host_cpu" ] && [ "$host_cpu" != generic ] || host_cpu=native
aarch64_cpus=(cortex-a72 neoverse-n1 neoverse-v1 neoverse-v2 apple-m1)

echo "== finding the loops and running llvm-mca ($iterations iterations)" >&2
: >"$work/rows"
model aarch64 aarch64-linux-gnu-objdump aarch64-linux-gnu-nm \
  build-mca-aarch64/libsixbit_codec.a aarch64-linux-gnu "${aarch64_cpus[@]}"
model x86 objdump nm "$build/libsixbit_codec.a" x86_64-linux-gnu "$host_cpu"

# The table: cycles and bytes per cycle per kernel and core, with the speed
# against the portable kernel on the same core.
echo
echo "Static throughput model: llvm-mca $("$mca" --version | sed -n 's/.*LLVM version //p') on the"
echo "code of g++ $(aarch64-linux-gnu-g++ -dumpfullversion) (aarch64) and g++ $(g++ -dumpfullversion) (x86), release builds."
echo "Estimates from a throughput model, not measurements. 72-character line = 54 bytes,"
echo "128-character line = 96 bytes; x portable = that kernel's bytes per cycle over the"
echo "portable kernel's on the same core. stack = stack accesses in the step/72/128 loops."
echo
echo "| arch | core | kernel | cycles / 48 B step | B/cycle | x portable | cycles / 72-char line | B/cycle | x portable | cycles / 128-char line | B/cycle | x portable | stack |"
echo "| --- | --- | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | --- |"
awk '
  { row[NR] = $0; split($0, f, " ")
    if (f[2] == "portable") { ps[f[1] f[3]] = f[4]; pl[f[1] f[3]] = f[5]; pm[f[1] f[3]] = f[6] } }
  END {
    for (i = 1; i <= NR; i++) {
      split(row[i], f, " "); key = f[1] f[3]
      printf "| %s | %s | %s | %.1f | %.2f | %.2f | %.1f | %.2f | %.2f | %.1f | %.2f | %.2f | %s |\n",
        f[1], f[3], f[2], f[4], 48 / f[4], ps[key] / f[4], f[5], 54 / f[5], pl[key] / f[5],
        f[6], 96 / f[6], pm[key] / f[6], f[7]
    }
  }' "$work/rows"

flagged=$(awk '$1 == "aarch64" && $2 != "portable" && $7 != "0/0/0" { print $2 }' "$work/rows" | sort -u)
if [ -n "$flagged" ]; then
  echo
  echo "FLAG: stack access inside a NEON loop (kernel: $flagged): g++ spills registers there."
fi

# Calibration: the x86 model against encode_micro on this machine. Predicted
# GB/s = bytes per cycle x the clock that /proc/cpuinfo reports (the real
# clock may be higher under turbo, which the ratio then shows).
mhz=$(awk -F: '/^cpu MHz/ { print $2 + 0; exit }' /proc/cpuinfo 2>/dev/null || true)
runs=$((quick ? 1 : 3))
echo >&2
echo "== encode_micro 8640, $runs run(s)" >&2
for _ in $(seq "$runs"); do
  "$build/bench/encode_micro" 8640 | sed -n 's/^  \(.*[^ ]\) \+\([0-9.]\+\) GB\/s.*/\1|\2/p' >>"$work/micro"
done
echo
echo "Calibration on this machine ($host_cpu model, clock ${mhz:-unknown} MHz from /proc/cpuinfo):"
echo "encode_micro on 8640 bytes (10 blocks, in L1 cache), median of $runs run(s): one call = encode_block in one call,"
echo "lines = fused 72-column lines over 864-byte blocks (with the line writer's per-block work)."
echo
echo "| kernel | path | model B/cycle | model GB/s | measured GB/s | measured / model |"
echo "| --- | --- | ---: | ---: | ---: | ---: |"
awk -v mhz="${mhz:-0}" -F'|' '
  FILENAME == ARGV[1] { v[$1] = v[$1] " " $2; next }
  {
    split($0, f, " "); if (f[1] != "x86") next
    k = f[2]
    for (p = 1; p <= 2; p++) {
      name = p == 1 ? "encode_block " k ", one call" : "lines " k ", fused"
      bpc = p == 1 ? 48 / f[4] : 54 / f[5]
      n = split(v[name], s, " "); asort_n(s, n); med = n ? s[int((n + 1) / 2)] : 0
      model = bpc * mhz / 1000
      printf "| %s | %s | %.2f | %.1f | %.1f | %.2f |\n", k, (p == 1 ? "one call" : "72-col lines"),
        bpc, model, med, (model > 0 ? med / model : 0)
    }
  }
  function asort_n(a, n,   i, j, t) {
    for (i = 2; i <= n; i++) for (j = i; j > 1 && a[j - 1] + 0 > a[j] + 0; j--) { t = a[j]; a[j] = a[j - 1]; a[j - 1] = t }
  }' "$work/micro" FS=' ' "$work/rows"
