#!/usr/bin/env python3
"""Checks the hardening of the programs in a build directory, for any target
architecture (readelf reads every ELF machine):

    python3 scripts/hardening_check.py [build-dir]      (default: build)

Static PIE programs: ELF type DYN with PIE in FLAGS_1, BIND_NOW, no
interpreter and no shared library needed. Every program: a GNU_RELRO segment
and a GNU_STACK segment that is not executable. Control-flow marks (x86-64
IBT and SHSTK, aarch64 BTI and PAC): a linked program carries a mark only
when every object linked in carries it, so the programs must have them when
the C library's start file has them; otherwise this project's own objects
must have them, and the check says what the programs got. Exit status 1 on
any failure, 2 for a build directory that is not ready. CTest runs it as
hardening_check; it reads the facts CMake writes into the build directory.
"""
import pathlib
import re
import shutil
import subprocess
import sys

MARKS = {"X86-64": ("x86 feature", {"IBT", "SHSTK"}), "AArch64": ("AArch64 feature", {"BTI", "PAC"})}


def readelf(*args):
    return subprocess.run(["readelf", *args], capture_output=True, text=True).stdout


def marks_of(path, kind):
    """The control-flow marks of each ELF file in `path` (one, or an archive's
    members), as {file: set of marks}."""
    found, current = {}, str(path)
    for line in readelf("-nW", str(path)).splitlines():
        if line.startswith("File: "):
            current = line[len("File: "):].strip()
            found.setdefault(current, set())
        elif kind + ":" in line:
            found[current] = set(line.split(kind + ":", 1)[1].replace(",", " ").split())
    return found or {str(path): set()}


def not_ready(message):
    print(f"hardening check: {message}", file=sys.stderr)
    sys.exit(2)


def main():
    build = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "build")
    facts = {}
    for name in ("programs", "link_mode", "start_file", "program_libraries"):
        f = build / f"sixbit_{name}.txt"
        if not f.is_file():
            not_ready(f"no {f}: not a configured build directory")
        facts[name] = f.read_text().split()
    if not shutil.which("readelf"):
        not_ready("readelf (binutils) is missing")
    programs, mode = facts["programs"], facts["link_mode"][0]
    problems = []
    first = build / programs[0]
    if not first.is_file():
        not_ready(f"{first} is not built")
    machine = re.search(r"Machine:\s*(.*)", readelf("-hW", str(first))).group(1)
    kind, wanted = next((v for k, v in MARKS.items() if k in machine), ("", set()))

    for p in programs:
        path = build / p
        if not path.is_file():
            problems.append(f"{path} is not built")
            continue
        header, segments, dynamic = readelf("-hW", str(path)), readelf("-lW", str(path)), readelf("-dW", str(path))
        elf_type = re.search(r"Type:\s*([A-Z]+)", header).group(1)
        if mode == "static-pie":
            if elf_type != "DYN":
                problems.append(f"{p}: ELF type {elf_type}, not DYN")
            if not re.search(r"\(FLAGS_1\).*\bPIE\b", dynamic):
                problems.append(f"{p}: no PIE in FLAGS_1")
            if not re.search(r"\(FLAGS\).*\bBIND_NOW\b|\(FLAGS_1\).*\bNOW\b", dynamic):
                problems.append(f"{p}: no BIND_NOW")
        elif mode == "static" and elf_type != "EXEC":
            problems.append(f"{p}: ELF type {elf_type}, not EXEC")
        if mode != "dynamic":
            if " INTERP " in segments:
                problems.append(f"{p}: has a program interpreter, not static")
            if "(NEEDED)" in dynamic:
                problems.append(f"{p}: needs a shared library, not static")
        if " GNU_RELRO " not in segments:
            problems.append(f"{p}: no GNU_RELRO segment")
        stack = next((l for l in segments.splitlines() if " GNU_STACK " in l), "")
        if not stack:
            problems.append(f"{p}: no GNU_STACK segment (the stack would be executable)")
        elif "E" in stack.split()[6]:
            problems.append(f"{p}: executable stack ({stack.strip()})")

    said = [f"type {elf_type}"]
    if mode == "static-pie":
        flags = re.search(r"\(FLAGS_1\)\s*Flags:\s*(.*)", dynamic)
        said.append(f"FLAGS_1 {flags.group(1).strip() if flags else '?'}, BIND_NOW")
    said.append(f"GNU_RELRO, GNU_STACK {stack.split()[6] if stack else '?'}")

    if wanted:
        start_file = facts["start_file"][0]
        # This project's objects in the programs: its libraries' members and
        # each program's main.
        own = {}
        for library in facts["program_libraries"]:
            own.update({f: m for f, m in marks_of(library, kind).items() if f != library})
        for p in programs:
            for o in sorted((build / "CMakeFiles" / f"{p}.dir" / "programs").glob("*.o")):
                own.update(marks_of(o, kind))
        unmarked = [o for o, m in own.items() if not wanted <= m]
        problems += [f"{o} lacks {' '.join(sorted(wanted))}" for o in unmarked]
        got = " ".join(sorted(marks_of(first, kind).get(str(first), set())))
        if wanted <= marks_of(start_file, kind).get(start_file, set()):
            for p in programs:
                if not wanted <= marks_of(build / p, kind).get(str(build / p), set()):
                    problems.append(f"{p} lacks {' '.join(sorted(wanted))} ({got})")
            said.append(f"{kind}: {got}")
        else:
            start = pathlib.Path(start_file).name
            said.append(f"{kind}: {got or 'none'} (the C library's {start} carries no "
                        f"{'/'.join(sorted(wanted))} mark; this project's {len(own)} objects all do)")
    symbols = readelf("-sW", str(first))
    checked = {s for s in re.findall(r"\b__[a-z0-9_]+_chk\b", symbols) if not s.startswith("__stack_chk")}
    if "__stack_chk_fail" in symbols:
        said.append("stack protector linked")
    said.append(f"{len(checked)} fortified libc functions linked")

    for problem in problems:
        print(f"hardening check: {problem}", file=sys.stderr)
    if problems:
        sys.exit(f"hardening check FAILED in {build} ({machine}, {mode})")
    print(f"hardening check: {len(programs)} programs in {build} ({machine}, {mode}): {', '.join(said)}")


if __name__ == "__main__":
    main()
