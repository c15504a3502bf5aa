#!/usr/bin/env python3
"""The release architectures, read from CMakePresets.json: the one table.

Each configure preset that builds for a release architecture carries, under
the vendor key below, its name as the tarballs give it, its Debian name and
the suite CI runs for it ("whole" or "codec"); its cache variables say the
rest (compiler, processor, emulator, C library). The native preset comes
first, then the others in the file's order.

    python3 scripts/architectures.py names          one name a line
    python3 scripts/architectures.py shell NAME     shell assignments for NAME:
        arch deb_arch preset build triplet processor qemu libc ci
"""
import json
import pathlib
import shlex
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
VENDOR = "sixbit.example/architecture"


def architectures():
    """Each release architecture as a dict, the native one first."""
    presets = json.loads((ROOT / "CMakePresets.json").read_text())["configurePresets"]
    by_name = {p["name"]: p for p in presets}

    def cache(preset):
        values = {}
        parents = preset.get("inherits", [])
        for parent in [parents] if isinstance(parents, str) else parents:
            values.update(cache(by_name[parent]))
        values.update(preset.get("cacheVariables", {}))
        return values

    result = []
    for p in presets:
        info = p.get("vendor", {}).get(VENDOR)
        if not info:
            continue
        c = cache(p)
        compiler = c.get("CMAKE_CXX_COMPILER", "")
        result.append({
            "arch": info["name"],
            "deb_arch": info["debian"],
            "ci": info["ci"],
            "preset": p["name"],
            "build": "build" if p["name"] == "native" else "build-" + p["name"],
            "triplet": compiler[:-len("-g++")] if compiler.endswith("-g++") else "",
            "processor": c.get("CMAKE_SYSTEM_PROCESSOR", ""),
            "qemu": c.get("CMAKE_CROSSCOMPILING_EMULATOR", ""),
            "libc": c.get("SIXBIT_LIBC", "musl"),
        })
    result.sort(key=lambda a: a["preset"] != "native")
    return result


def find(name):
    for a in architectures():
        if name in (a["arch"], a["deb_arch"]):
            return a
    names = " ".join(a["arch"] for a in architectures())
    sys.exit(f"unknown architecture '{name}' (known: {names})")


def main(argv):
    if argv[1:] == ["names"]:
        print("\n".join(a["arch"] for a in architectures()))
    elif len(argv) == 3 and argv[1] == "shell":
        a = find(argv[2])
        print(" ".join(f"{k}={shlex.quote(v)}" for k, v in a.items()))
    else:
        sys.exit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
