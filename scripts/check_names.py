#!/usr/bin/env python3
"""Every call in run/ that creates, links, renames, removes or empties a name
is one the argument at the top of run/run_encoder.cpp lists, in the function
and file it names; and every row there names a function of that file.

The argument's table rows read "call ... function file", e.g.
    //      ftruncate                     empty_in_place    output_changes.cpp
CTest runs it (names); it exits 1, naming each call out of place.

    python3 scripts/check_names.py
"""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
RUN = ROOT / "run"
ARGUMENT = RUN / "run_encoder.cpp"

# What changes a name, by the text of the call, and the argument's word for it.
CALLS = [
    (re.compile(r"\bO_CREAT\b"), "O_CREAT"),
    (re.compile(r"\blinkat\s*\("), "linkat"),
    (re.compile(r"\bunlinkat\s*\(|\bunlink\s*\(|\bremove\s*\("), "unlinkat"),
    (re.compile(r"\brenameat\s*\(|\brename\s*\("), "renameat"),
    (re.compile(r"\brename_no_replace\s*\(|\bSYS_renameat2\b"), "renameat2"),
    (re.compile(r"\bftruncate\s*\(|\btruncate\s*\("), "ftruncate"),
    (re.compile(r"\bmkdirat?\s*\(|\bmknodat?\s*\(|\bsymlinkat?\s*\(|\brmdir\s*\("), "mkdir"),
]
ROW = re.compile(r"^//\s+(.+?)\s{2,}(\w+)\s+([\w.]+\.cpp)\s*$")
DEFINITION = re.compile(r"^(?!namespace|using|struct|class|enum|template|return|if|for)"
                        r"[A-Za-z_][\w:<>,\s\*&]*?\b(\w+)\s*\(")


def argument_rows():
    """(word, function, file) for each call the argument lists."""
    rows = set()
    for line in ARGUMENT.read_text().splitlines():
        if not line.startswith("//"):
            break
        m = ROW.match(line)
        if not m or m.group(2) == "function":
            continue
        calls, function, file = m.groups()
        for call in re.split(r"[,\s]+", calls):
            for word in ("O_CREAT", "linkat", "unlinkat", "renameat2", "renameat", "ftruncate"):
                if call == word or (word == "O_CREAT" and "O_CREAT" in call):
                    rows.add((word, function, file))
    return rows


def calls_in(path):
    """(word, function, line number) for each name-changing call in a file."""
    function = None
    found = []
    for number, line in enumerate(path.read_text().splitlines(), 1):
        m = DEFINITION.match(line)
        if m and not line.rstrip().endswith(";"):
            function = m.group(1)
        code = line.split("//", 1)[0]
        for pattern, word in CALLS:
            if pattern.search(code):
                found.append((word, function, number))
    return found


def main():
    rows = argument_rows()
    if not rows:
        sys.exit(f"names: no table of calls in the argument at the top of {ARGUMENT.name}")
    bad = []
    seen = set()
    for path in sorted(RUN.glob("*.cpp")):
        for word, function, number in calls_in(path):
            if (word, function, path.name) in rows:
                seen.add((word, function, path.name))
            else:
                bad.append(f"  {path.relative_to(ROOT)}:{number}: {word} in {function}, "
                           "which the argument does not list")
    for word, function, file in sorted(rows - seen):
        bad.append(f"  the argument lists {word} in {function} ({file}), which makes no such call")
    print(f"names: {len(seen)} listed calls found in run/")
    if bad:
        print("\n".join(bad))
        sys.exit("names: a call that changes a name is out of the argument's table")


if __name__ == "__main__":
    main()
