#!/usr/bin/env python3
"""Peak memory of every program, as the README's table of block sizes gives it.

    python3 bench/peak_memory.py [--write | --check] BUILD_DIR

Each program encodes a 64 MiB file of random bytes three times under GNU
time (/usr/bin/time, package time), which reports the run's peak resident
set (the kernel's ru_maxrss of the forked child); so does coreutils base64,
for comparison. (A wrapper that starts the program with vfork, as
posix_spawn does, would have its own resident set counted in the child's.) Each row of
the README's block-size table gets the lowest and highest figure of its
programs' runs, in MiB to two places. Prints the rows; --write puts the
figures into README.md (the table's last column and the sentence after it
naming base64); --check fails when a row's measured figures fall outside
the range README.md gives, give or take SLACK_MIB, so that the README
cannot go stale unseen (CI runs it).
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
GNU_TIME = "/usr/bin/time"
SLACK_MIB = 0.15  # the spread seen here between runs: up to 0.15 MiB at 0.5 MiB

# A row of the block-size table: | programs | block | read at once | peak |
ROW = re.compile(r"^\| ((?:`sixbit\d+`(?:, )?)+) \| (\d+) \| ([^|]+) \| ([^|]+) \|$")
BASE64_SENTENCE = re.compile(r"coreutils `base64` takes [0-9.]+ MiB(\s+)there")


def peak_kib(workdir, command):
    """The peak RSS of each of RUNS runs of command in workdir, in KiB."""
    kibs = []
    for _ in range(RUNS):
        out = os.path.join(workdir, "encode.out")
        if os.path.exists(out):
            os.remove(out)
        r = subprocess.run([GNU_TIME, "-f", "%M", *command], cwd=workdir, check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
        kibs.append(int(r.stderr.split()[-1]))
    return kibs


def mib(kib):
    return f"{kib / 1024:.2f}"


def span(kibs):
    low, high = min(kibs), max(kibs)
    return f"{mib(low)} MiB" if mib(low) == mib(high) else f"{mib(low)} to {mib(high)} MiB"


def agrees(written, measured):
    """Whether the measured figures fall within the written range, give or
    take SLACK_MIB, and the written range is not above them all."""
    if not written or not measured:
        return False
    return (min(measured) >= min(written) - SLACK_MIB and max(measured) <= max(written) + SLACK_MIB
            and min(written) <= max(measured) + SLACK_MIB)


def figures_of(text):
    return [float(x) for x in re.findall(r"[0-9]+\.[0-9]+", text)]


def main():
    args = sys.argv[1:]
    mode = args.pop(0) if args and args[0] in ("--write", "--check") else None
    if len(args) != 1:
        sys.exit(__doc__)
    build = os.path.abspath(args[0])
    if not os.access(GNU_TIME, os.X_OK):
        sys.exit(f"{GNU_TIME} is missing: install the Debian package time")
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
            kibs = [k for p in programs for k in peak_kib(work, [os.path.join(build, p)])]
            measured = span(kibs)
            print(f"| {m.group(1)} | {m.group(2)} | {m.group(3)} | {measured} |")
            written = m.group(4)
            if not agrees(figures_of(written), figures_of(measured)):
                stale.append(f"{', '.join(programs)}: README says {written}, measured {measured}")
            lines[i] = f"| {m.group(1)} | {m.group(2)} | {m.group(3)} | {measured} |"
        base64 = shutil.which("base64")
        if base64:
            b = span(peak_kib(work, [base64, os.path.join(work, "encode.in")]))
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
