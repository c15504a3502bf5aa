#!/usr/bin/env python3
"""What a test run in a build directory skipped and why, and which kernels
its kernel tests passed on, from CTest's log of the last run:

    python3 scripts/test_summary.py BUILD
"""
import collections
import pathlib
import re
import sys


def main(argv):
    log = pathlib.Path(argv[1], "Testing", "Temporary", "LastTest.log").read_text(errors="replace")
    lines = log.splitlines()
    test = ""
    for i, line in enumerate(lines):
        if line.startswith("[ RUN      ]"):
            test = line.split()[3]
        elif line.endswith(": Skipped") and i + 1 < len(lines):
            print(f"skipped {test}: {lines[i + 1]}")
    kernels = collections.Counter(re.findall(r"^\[       OK \] Kernels/\w+\.\w+/(\w+)", log, re.M))
    if kernels:
        print("kernel tests passed: " + ", ".join(f"{k} {n}" for k, n in sorted(kernels.items())))
    retries = log.count("hung before exec under the emulator")
    if retries:
        print(f"note: {retries} program starts hung in the emulator before exec and were forked again")


if __name__ == "__main__":
    main(sys.argv)
