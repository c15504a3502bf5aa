#!/usr/bin/env python3
"""What a test run skipped and why, which kernels its kernel tests passed
on and how often a program start was forked again, from the JUnit file
CTest wrote for the run (ctest --output-junit FILE):

    python3 scripts/test_summary.py FILE
"""
import collections
import re
import sys
import xml.etree.ElementTree as ET


def main(argv):
    # Each test's output, in test order; a gtest skip names its reason on
    # the line after "FILE:LINE: Skipped".
    outputs = [case.findtext("system-out", "") for case in ET.parse(argv[1]).getroot().iter("testcase")]
    for output in outputs:
        lines = output.splitlines()
        test = ""
        for i, line in enumerate(lines):
            if line.startswith("[ RUN      ]"):
                test = line.split()[3]
            elif line.endswith(": Skipped") and i + 1 < len(lines):
                print(f"skipped {test}: {lines[i + 1]}")
    text = "\n".join(outputs)
    kernels = collections.Counter(re.findall(r"^\[       OK \] Kernels/\w+\.\w+/(\w+)", text, re.M))
    if kernels:
        print("kernel tests passed: " + ", ".join(f"{k} {n}" for k, n in sorted(kernels.items())))
    retries = text.count("hung before exec under the emulator")
    if retries:
        print(f"note: {retries} program starts hung in the emulator before exec and were forked again")


if __name__ == "__main__":
    main(sys.argv)
