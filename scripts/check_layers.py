#!/usr/bin/env python3
"""Layers point down: programs/ may include from run/ and codec/, run/ from
codec/, codec/ from nothing above it; none of them from tests/ or bench/.

Prints the include graph between the layers, every file-to-file edge that
crosses one, and exits 1 if an include points up. CTest runs it (layers).

    python3 scripts/check_layers.py
"""
import collections
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
RANK = {"codec": 1, "run": 2, "programs": 3}
OUTSIDE = {"tests", "bench"}
INCLUDE = re.compile(r'^\s*#\s*include\s*["<]([a-z_0-9]+/[^">]+)[">]', re.M)


def main():
    within = collections.Counter()
    crossing = collections.defaultdict(list)
    bad = set()
    for layer in RANK:
        for path in sorted((ROOT / layer).rglob("*")):
            if path.suffix not in (".cpp", ".hpp", ".h"):
                continue
            source = path.relative_to(ROOT).as_posix()
            for target in INCLUDE.findall(path.read_text()):
                to = target.split("/")[0]
                if to not in RANK and to not in OUTSIDE:
                    continue  # a system header such as <linux/fs.h>
                if to == layer:
                    within[layer] += 1
                    continue
                pair = f"{layer} -> {to}"
                crossing[pair].append(f"{source} -> {target}")
                if to not in RANK or RANK[to] > RANK[layer]:
                    bad.add(pair)
    print("include graph between the layers (programs -> run -> codec):")
    for pair in sorted(crossing):
        mark = "   POINTS UP" if pair in bad else ""
        print(f"  {pair:<18} {len(crossing[pair]):3d} include(s){mark}")
        for edge in crossing[pair]:
            print(f"    {edge}")
    for layer in RANK:
        print(f"  within {layer:<11} {within[layer]:3d} include(s)")
    if bad:
        sys.exit("layers: an include points up or out of the layers (marked above); programs/ may "
                 "use run/ and codec/, run/ only codec/, codec/ nothing above it")
    print("layers: every include points down")


if __name__ == "__main__":
    main()
