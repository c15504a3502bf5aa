#!/usr/bin/env python3
"""Static throughput model of the encoder kernels.

Cycles per 48-byte step (one call) and per line of each fast line width (the
fused line loops; 72 and 128 characters today), from llvm-mca run on the hot loops that g++ emits. aarch64
is cross-built here, so its figures are estimates for cores we do not have;
the x86 kernels are modelled for this machine's core and set beside what
encode_micro measures, as a check of how far the model can be trusted.

    python3 bench/mca_model.py [--quick] [--keep DIR] [build-dir]

build-dir (default build) is the native build; it is configured and built if
needed. The aarch64 codec is built in build-mca-aarch64 with the cross
settings of its preset in CMakePresets.json. --quick: fewer simulated iterations and one
encode_micro run instead of three (CI). --keep DIR: leave the loops as given
to llvm-mca in DIR (ARCH-KERNEL-{step,line72,line128}.s), to read them.

The kernels, their step sizes and the fast line widths come from the build
itself: bench/kernel_table prints the codec's own list of its processor's
kernels and its fast_line_widths (the aarch64 one runs under qemu-user), so a
new kernel, a new width or a renamed namespace needs no edit here. Loops are found in
`objdump -d` of each kernel's entry functions (encode_block_NAME and
encode_lines_NAME): a loop is a backward branch and the code from its target to
it; the one that steps the input and the output by a step's (or a line's) bytes
and characters, or a small multiple of them, and holds no more than one inner
loop is taken. The script fails if a kernel's loop is not found. Stack accesses
inside a loop are counted and flagged: in a NEON loop they mean g++ ran out of
registers.
"""

import argparse
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
AARCH64_CPUS = ["cortex-a72", "neoverse-n1", "neoverse-v1", "neoverse-v2", "apple-m1"]
CROSS_BUILD = "build-mca-aarch64"

BRANCH = re.compile(r"^(b(\.\w+)?|cbn?z|tbn?z|j\w+)$")
BRANCH_TARGET = re.compile(r"(?:^|,\s*)([0-9a-f]+) <")
INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\t(\S+)\s*(.*?)\s*$")
STACK = re.compile(r"\[sp\b|\bsp,|\(%[re]sp\)|\(%[re]bp\)|\bx29\b")


def run(*cmd, input_text=None):
    """Runs a command in the checkout and returns its standard output; fails on an error."""
    return subprocess.run(cmd, cwd=ROOT, check=True, stdout=subprocess.PIPE, text=True,
                          input=input_text).stdout


def bash(script, *args):
    """Runs a bash snippet in the checkout with scripts/need.sh sourced."""
    return run("bash", "-c", ". scripts/need.sh && " + script, "bash", *args)


def cross_target(arch):
    """The GNU triplet, the qemu emulator and the configure preset of ARCH."""
    sys.path.insert(0, str(ROOT / "scripts"))
    import architectures  # the table in CMakePresets.json

    a = next(a for a in architectures.architectures() if a["arch"] == arch)
    return a["triplet"], a["qemu"], ["--preset", a["preset"]]


def build(directory, configure_args, targets):
    """Configures DIRECTORY (again, so that its settings hold) and builds TARGETS."""
    run("cmake", "-B", directory, "-DCMAKE_BUILD_TYPE=Release", *configure_args)
    run("cmake", "--build", directory, "-j2", "--target", *targets)


def codec_facts(table, launcher):
    """What bench/kernel_table prints: [(name, step bytes)] of each kernel and
    the fast line widths, in characters."""
    kernels, widths = [], []
    for line in run(*launcher, str(ROOT / table)).splitlines():
        fact, *values = line.split()
        if fact == "kernel":
            kernels.append((values[0], int(values[1])))
        elif fact == "fast_line_width":
            widths.append(int(values[0]))
    if not kernels or not widths:
        sys.exit(f"no kernels or no fast line widths listed by {table}")
    return kernels, widths


def line_loops(widths):
    """(kind, input bytes, output characters) of the line loop of each width:
    a line's bytes, and its characters with the CRLF."""
    return [(f"line{w}", w // 4 * 3, w + 2) for w in widths]


def entry_symbols(nm, lib):
    """The mangled name of every function in LIB, by its demangled form."""
    mangled = [line.split()[-1] for line in run(nm, "--defined-only", lib).splitlines()
               if re.match(r"^[0-9a-f]+ [Tt] ", line)]
    demangled = run("c++filt", input_text="\n".join(mangled)) if mangled else ""
    return dict(zip(demangled.splitlines(), mangled))


def find_symbol(symbols, entry):
    """The mangled name of the function ENTRY (e.g. encode_block_avx2), in any namespace."""
    pattern = re.compile(r"(^|::)" + re.escape(entry) + r"\(")
    for demangled, mangled in symbols.items():
        if pattern.search(demangled):
            return mangled
    sys.exit(f"no function {entry} in the codec library")


def immediate(value):
    """An immediate or displacement of VALUE, in decimal or hex."""
    return re.compile(r"(?<![\w.])[#$-]?(?:%d|0x%x)(?![\w.])" % (value, value))


class Function:
    """One function's instructions from objdump, and its loops."""

    def __init__(self, objdump_text):
        self.addr, self.text, self.loops = [], [], []
        seen = set()
        for line in objdump_text.splitlines():
            m = INSTRUCTION.match(line)
            if not m:
                continue
            addr, mnemonic, operands = int(m.group(1), 16), m.group(2), m.group(3)
            if addr in seen:  # an archive may list a member twice
                continue
            seen.add(addr)
            self.addr.append(addr)
            self.text.append((mnemonic, operands))
            t = BRANCH_TARGET.search(operands)
            if BRANCH.match(mnemonic) and t and int(t.group(1), 16) <= addr:
                self.loops.append((int(t.group(1), 16), addr))

    def inside(self, loop):
        return [i for i, a in enumerate(self.addr) if loop[0] <= a <= loop[1]]

    def body(self, indices):
        return "\n".join(f"{self.text[i][0]} {self.text[i][1]}" for i in indices)

    def emit(self, path, indices):
        """Writes the instructions as assembler, every branch to the loop
        label; returns the number of stack accesses among them."""
        stack = 0
        with open(path, "w", encoding="utf-8") as f:
            f.write(".Lloop:\n")
            for i in indices:
                mnemonic, operands = self.text[i]
                if BRANCH.match(mnemonic):
                    operands = re.sub(r"(^|,\s*)[0-9a-f]+ <[^>]*>.*$", r"\1.Lloop", operands)
                else:
                    operands = re.sub(r"\s*//.*$|\s+#\s.*$", "", operands)  # objdump comments
                    operands = re.sub(r"\b0 <[^>]*>", "table", operands)  # left to the linker
                if STACK.search(operands):
                    stack += 1
                f.write(f"\t{mnemonic}\t{operands}\n")
        return stack

    def find_loop(self, bytes_in, chars_out, step, asm):
        """Finds the loop that advances the input by k * BYTES_IN and the
        output by k * CHARS_OUT (k = 1, 2, 4 or 8) and writes it to ASM.
        A loop holding one inner loop that steps STEP input bytes (a kernel
        step not unrolled) is written in two parts: the inner loop to
        ASM.inner, taken k * BYTES_IN / STEP times per iteration (trips),
        and the rest to ASM. Returns (k, trips, stack accesses)."""
        for k in (1, 2, 4, 8):
            want_in, want_out = immediate(k * bytes_in), immediate(k * chars_out)
            found = [(loop, self.inside(loop)) for loop in self.loops]
            found = [(loop, idx) for loop, idx in found
                     if want_in.search(self.body(idx)) and want_out.search(self.body(idx))]
            if not found:
                continue
            loop, idx = min(found, key=lambda f: len(f[1]))
            inner = [l for l in self.loops if l[0] >= loop[0] and l[1] < loop[1]]
            trips, stack = 0, 0
            if inner:
                if len(inner) > 1:
                    raise LookupError("the loop at %x-%x holds more than one inner loop" % loop)
                inner_idx = self.inside(inner[0])
                if not immediate(step).search(self.body(inner_idx)):
                    raise LookupError("the inner loop at %x-%x does not step %d bytes"
                                      % (*inner[0], step))
                trips = k * bytes_in // step
                stack += self.emit(f"{asm}.inner", inner_idx)
                idx = [i for i in idx if i not in set(inner_idx)]
            stack += self.emit(asm, idx)
            return k, trips, stack
        raise LookupError(f"no loop steps the input by {bytes_in} bytes and the output by "
                          f"{chars_out} characters")


class Unsupported(Exception):
    """llvm-mca's model of a core lacks an instruction of the loop."""


class Model:
    """llvm-mca on the loops, one row per kernel and core."""

    def __init__(self, mca, iterations, work):
        self.mca, self.iterations, self.work = mca, iterations, work
        self.rows = []  # (arch, kernel, core, [per step, per line of each width], stack)

    def cycles(self, asm, triple, cpu):
        """Cycles per iteration of the loop in ASM, to one decimal."""
        out = subprocess.run([self.mca, f"-mtriple={triple}", f"-mcpu={cpu}",
                              f"-iterations={self.iterations}", asm],
                             check=False, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
        m = re.search(r"^Total Cycles:\s+(\d+)", out.stdout, re.M)
        if "unsupported instruction" in out.stderr:
            raise Unsupported(out.stderr.strip().splitlines()[-1].strip())
        if out.returncode != 0 or not m:
            sys.stderr.write(out.stderr)
            sys.exit(f"llvm-mca failed on {asm} for {cpu}")
        return float("%.1f" % (int(m.group(1)) / self.iterations))

    def model(self, arch, objdump, nm, lib, triple, facts, cpus):
        listed, widths = facts
        symbols = entry_symbols(nm, lib)
        for kernel, step in sorted(listed):
            kinds = [("step", step, step // 3 * 4)] + line_loops(widths)
            per, trips, stacks = {}, {}, {}
            for kind, bytes_in, chars_out in kinds:
                entry = ("encode_block_" if kind == "step" else "encode_lines_") + kernel
                sym = find_symbol(symbols, entry)
                code = run(objdump, "-d", "--no-show-raw-insn", f"--disassemble={sym}", lib)
                asm = f"{self.work}/{arch}-{kernel}-{kind}.s"
                try:
                    units, trips[kind], stacks[kind] = Function(code).find_loop(
                        bytes_in, chars_out, step, asm)
                except LookupError as e:
                    sys.exit(f"{arch} {kernel}: no {kind} loop found in {sym}: {e}")
                # What one iteration does, in the table's units: a 48-byte step
                # is 48 / (units * step) iterations of the one-call loop; a line
                # loop may do `units` lines per iteration.
                per[kind] = 48 / (units * bytes_in) if kind == "step" else 1 / units
            for cpu in cpus:
                figures = []
                try:
                    for kind, _, _ in kinds:
                        asm = f"{self.work}/{arch}-{kernel}-{kind}.s"
                        c = self.cycles(asm, triple, cpu)
                        if trips[kind]:
                            c = float("%.6g" % (c + trips[kind] * self.cycles(f"{asm}.inner",
                                                                              triple, cpu)))
                        figures.append(float("%.2f" % (c * per[kind])))
                except Unsupported as e:
                    # A host core without the kernel's instructions (AVX-512
                    # on a core that has only AVX2): no row, said so.
                    print(f"-- {arch} {kernel} not modelled on {cpu}, which lacks its "
                          f"instructions ({e})", file=sys.stderr)
                    continue
                stack = "/".join(str(stacks[k]) for k, _, _ in kinds)
                self.rows.append((arch, kernel, cpu, figures, stack))


def print_model(rows, widths, mca_version, gxx_versions):
    print()
    print(f"Static throughput model: llvm-mca {mca_version} on the")
    print(f"code of g++ {gxx_versions[0]} (aarch64) and g++ {gxx_versions[1]} (x86), release builds.")
    print("Estimates from a throughput model, not measurements. "
          + ", ".join(f"{w}-character line = {w // 4 * 3} bytes" for w in widths) + ";")
    print("x portable = that kernel's bytes per cycle over the portable kernel's on the same core.")
    print("stack = stack accesses in the " + "/".join(["step"] + [str(w) for w in widths])
          + " loops.")
    print()
    print("| arch | core | kernel | cycles / 48 B step | B/cycle | x portable | "
          + "".join(f"cycles / {w}-char line | B/cycle | x portable | " for w in widths)
          + "stack |")
    print("| --- | --- | --- |" + " ---: | ---: | ---: |" * (1 + len(widths)) + " --- |")
    sizes = [48] + [w // 4 * 3 for w in widths]
    portable = {(r[0], r[2]): r[3] for r in rows if r[1] == "portable"}
    for arch, kernel, cpu, figures, stack in rows:
        base = portable.get((arch, cpu), [0] * len(figures))
        cells = []
        for cycles, size, ref in zip(figures, sizes, base):
            cells.append("%.1f | %.2f | %.2f" % (cycles, size / cycles, ref / cycles))
        print(f"| {arch} | {cpu} | {kernel} | " + " | ".join(cells) + f" | {stack} |")
    flagged = sorted({r[1] for r in rows if r[0] == "aarch64" and r[1] != "portable"
                      and set(r[4].split("/")) != {"0"}})
    if flagged:
        print()
        print(f"FLAG: stack access inside a NEON loop (kernel: {' '.join(flagged)}): "
              "g++ spills registers there.")


def print_calibration(rows, width, micro, host_cpu, runs):
    """The x86 model against encode_micro on this machine. Predicted GB/s =
    bytes per cycle x the clock that /proc/cpuinfo reports (the real clock may
    be higher under turbo, which the ratio then shows)."""
    mhz = None
    try:
        with open("/proc/cpuinfo", encoding="utf-8") as f:
            m = re.search(r"^cpu MHz\s*:\s*([0-9.]+)", f.read(), re.M)
            mhz = float(m.group(1)) if m else None
    except OSError:
        pass
    measured = {}
    for name, gbs in micro:
        measured.setdefault(name, []).append(gbs)
    print()
    print(f"Calibration on this machine ({host_cpu} model, clock "
          f"{'%g' % mhz if mhz else 'unknown'} MHz from /proc/cpuinfo):")
    block = 16 * (width // 4 * 3)  # encode_micro's block: 16 lines
    print(f"encode_micro on {10 * block} bytes (10 blocks, in L1 cache), median of {runs} run(s):"
          " one call = encode_block in one call,")
    print(f"lines = fused {width}-column lines over {block}-byte blocks (with the line writer's"
          " per-block work).")
    print()
    print("| kernel | path | model B/cycle | model GB/s | measured GB/s | measured / model |")
    print("| --- | --- | ---: | ---: | ---: | ---: |")
    for arch, kernel, _, figures, _ in rows:
        if arch != "x86":
            continue
        for path, name, bpc in (("one call", f"encode_block {kernel}, one call", 48 / figures[0]),
                                (f"{width}-col lines", f"lines {kernel}, fused",
                                 (width // 4 * 3) / figures[1])):
            values = measured.get(name, [])
            med = statistics.median_low(values) if values else 0
            model = bpc * (mhz or 0) / 1000
            ratio = med / model if model > 0 else 0
            print(f"| {kernel} | {path} | {bpc:.2f} | {model:.1f} | {med:.1f} | {ratio:.2f} |")


def main():
    parser = argparse.ArgumentParser(description="Static throughput model of the encoder kernels.")
    parser.add_argument("--quick", action="store_true", help="fewer iterations, one encode_micro run")
    parser.add_argument("--keep", metavar="DIR", help="leave the modelled loops in DIR")
    parser.add_argument("build", nargs="?", default="build", help="the native build directory")
    args = parser.parse_args()
    iterations = 200 if args.quick else 1000
    runs = 1 if args.quick else 3

    triplet, qemu, cross_args = cross_target("aarch64")
    bash(f'need_build_tools && need "$1" "$2" && need "$3" qemu-user-static',
         f"{triplet}-g++", f"g++-{triplet}", qemu)
    mca = shutil.which("llvm-mca-19")
    if mca is None and os.access("/usr/lib/llvm-19/bin/llvm-mca", os.X_OK):
        mca = "/usr/lib/llvm-19/bin/llvm-mca"
    if mca is None:
        bash("need llvm-mca-19 llvm-19")
        mca = "llvm-mca-19"

    print(f"== building: native codec and benchmarks in {args.build}, aarch64 in {CROSS_BUILD}",
          file=sys.stderr)
    if not (ROOT / args.build / "CMakeCache.txt").exists():
        run("cmake", "-S", ".", "-B", args.build, "-DCMAKE_BUILD_TYPE=Release")
    run("cmake", "--build", args.build, "-j2", "--target", "sixbit_codec", "encode_micro",
        "kernel_table")
    build(CROSS_BUILD, [*cross_args, "-DSIXBIT_TESTS=OFF", "-DSIXBIT_BENCH=ON"],
          ["sixbit_codec", "kernel_table"])

    version = run(mca, "--version")
    m = re.search(r"^\s*Host CPU:\s*(\S+)", version, re.M)
    host_cpu = m.group(1) if m and m.group(1) != "generic" else "native"
    mca_version = re.search(r"LLVM version (\S+)", version).group(1)

    with tempfile.TemporaryDirectory() as work:
        model = Model(mca, iterations, work)
        print(f"== finding the loops and running llvm-mca ({iterations} iterations)", file=sys.stderr)
        native = codec_facts(f"{args.build}/bench/kernel_table", [])
        cross = codec_facts(f"{CROSS_BUILD}/bench/kernel_table", [qemu])
        if cross[1] != native[1]:
            sys.exit(f"the fast line widths differ: {cross[1]} (aarch64), {native[1]} (native)")
        widths = native[1]
        model.model("aarch64", f"{triplet}-objdump", f"{triplet}-nm",
                    f"{CROSS_BUILD}/libsixbit_codec.a", triplet, cross, AARCH64_CPUS)
        model.model("x86", "objdump", "nm", f"{args.build}/libsixbit_codec.a", "x86_64-linux-gnu",
                    native, [host_cpu])
        if args.keep:
            os.makedirs(args.keep, exist_ok=True)
            for name in os.listdir(work):
                if ".s" in name:
                    shutil.copy(os.path.join(work, name), args.keep)

    gxx = (run(f"{triplet}-g++", "-dumpfullversion").strip(), run("g++", "-dumpfullversion").strip())
    print_model(model.rows, widths, mca_version, gxx)

    print(file=sys.stderr)
    # encode_micro lays lines of the first fast width, in blocks of 16 lines.
    size = 10 * 16 * (widths[0] // 4 * 3)
    print(f"== encode_micro {size}, {runs} run(s)", file=sys.stderr)
    micro = []
    for _ in range(runs):
        for line in run(f"{ROOT / args.build}/bench/encode_micro", str(size)).splitlines():
            m = re.match(r"^  (.*[^ ]) +([0-9.]+) GB/s", line)
            if m:
                micro.append((m.group(1), float(m.group(2))))
    print_calibration(model.rows, widths[0], micro, host_cpu, runs)


if __name__ == "__main__":
    main()
