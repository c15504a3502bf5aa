#!/usr/bin/env python3
"""Peak memory of every program, as the README's table of block sizes gives it.

    python3 bench/peak_memory.py [--write | --check] BUILD_DIR

Each program encodes a 64 MiB file of random bytes three times under
BUILD_DIR/bench/time_cmd, which reports the run's peak resident set (the
kernel's ru_maxrss); so does coreutils base64, for comparison. Each row of
the README's block-size table gets the lowest and highest figure of its
programs' runs, in MiB to two places. Prints the rows; --write puts the
figures into README.md (the table's last column and the sentence after it
naming base64); --check fails when a row's figures in README.md are more
than 0.1 MiB away from the measured ones, so that the README cannot go
stale unseen (CI runs it).
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
README = os.path.join(ROOT, "README.md")
INPUT_BYTES = 64 << 20
RUNS = 3
SLACK_MIB = 0.1  # run-to-run and kernel-to-kernel spread seen here: under 0.02

# A row of the block-size table: | programs | block | read at once | peak |
ROW = re.compile(r"^\| ((?:`sixbit\d+`(?:, )?)+) \| (\d+) \| ([^|]+) \| ([^|]+) \|$")
BASE64_SENTENCE = re.compile(r"coreutils `base64` takes [0-9.]+ MiB(\s+)there")


def peak_kib(time_cmd, workdir, command):
    """The peak RSS of each of RUNS runs of command in workdir, in KiB."""
    out = subprocess.run(
        [time_cmd, "-n", str(RUNS), "-C", workdir, "-r", os.path.join(workdir, "encode.out"),
         "-o", "/dev/null", "--", *command],
        check=True, capture_output=True, text=True).stdout
    return [int(line.split()[3]) for line in out.splitlines()]


def mib(kib):
    return f"{kib / 1024:.2f}"


def span(kibs):
    low, high = min(kibs), max(kibs)
    return f"{mib(low)} MiB" if mib(low) == mib(high) else f"{mib(low)} to {mib(high)} MiB"


def figures_of(text):
    return [float(x) for x in re.findall(r"[0-9]+\.[0-9]+", text)]


def main():
    args = sys.argv[1:]
    mode = args.pop(0) if args and args[0] in ("--write", "--check") else None
    if len(args) != 1:
        sys.exit(__doc__)
    build = os.path.abspath(args[0])
    time_cmd = os.path.join(build, "bench", "time_cmd")
    with open(README, encoding="utf-8") as f:
        lines = f.read().split("\n")
    rows = [(i, ROW.match(line)) for i, line in enumerate(lines) if ROW.match(line)]
    if not rows:
        sys.exit("README.md has no table of block sizes with peak memory")

    work = tempfile.mkdtemp(prefix="sixbit-peak-")
    try:
        with open(os.path.join(work, "encode.in"), "wb") as f:
            f.write(os.urandom(INPUT_BYTES))
        stale = []
        for i, m in rows:
            programs = re.findall(r"sixbit\d+", m.group(1))
            kibs = [k for p in programs for k in peak_kib(time_cmd, work, [os.path.join(build, p)])]
            measured = span(kibs)
            print(f"| {m.group(1)} | {m.group(2)} | {m.group(3)} | {measured} |")
            written = m.group(4)
            if any(abs(a - b) > SLACK_MIB for a, b in zip(figures_of(written), figures_of(measured))) \
                    or len(figures_of(written)) == 0:
                stale.append(f"{', '.join(programs)}: README says {written}, measured {measured}")
            lines[i] = f"| {m.group(1)} | {m.group(2)} | {m.group(3)} | {measured} |"
        base64 = shutil.which("base64")
        if base64:
            b = span(peak_kib(time_cmd, work, [base64, os.path.join(work, "encode.in")]))
            print(f"coreutils base64: {b}")
            text = "\n".join(lines)
            top = b.split(" to ")[-1]
            text = BASE64_SENTENCE.sub(lambda m: f"coreutils `base64` takes {top}{m.group(1)}there",
                                       text)
            lines = text.split("\n")
    finally:
        shutil.rmtree(work)

    if mode == "--write":
        with open(README, "w", encoding="utf-8") as f:
            f.write("\n".join(lines))
        print("README.md written")
    elif mode == "--check" and stale:
        sys.exit("README.md's peak memory is stale (python3 bench/peak_memory.py --write BUILD):\n  "
                 + "\n  ".join(stale))


if __name__ == "__main__":
    main()
