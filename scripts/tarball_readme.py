#!/usr/bin/env python3
"""Writes one tarball's README and checks it against the tarball's tree.

    python3 scripts/tarball_readme.py README VERSION TOP STAGE

README is the user's part of README.md. Its '### Tarball' section speaks of
the x86_64 tarball, sixbit-VERSION-linux-x86_64: there each such name becomes
TOP, this tarball's own folder (sixbit-1.3.0-linux-aarch64); the table of
release files elsewhere keeps naming every tarball. The result is written to
STAGE/TOP/README.md. It fails (exit 1, saying why) if the section names no
such tarball or names another tarball's folder, or if its list of contents
(the paragraph that names `bin/`) and the staged tree differ: each path it
names must be there, and each folder of files and each file at the top must
be named.
"""
import re
import sys
from pathlib import Path

# A path as the list writes it: `bin/`, `share/man/man1/`, `LICENSE`.
PATH = re.compile(r"`([A-Za-z0-9_.-]+(?:/[A-Za-z0-9_.-]+)*/?)`")
# Names of the environment, not of files (`MANPATH`).
ENVIRONMENT = re.compile(r"[A-Z_]*PATH")


def tarball_section(lines):
    """The first and the last line (exclusive) of the '### Tarball' section."""
    start = lines.index("### Tarball") + 1 if "### Tarball" in lines else len(lines)
    end = next((i for i in range(start, len(lines)) if re.match(r"#+ ", lines[i])), len(lines))
    return start, end


def prose(section):
    """SECTION without its code blocks."""
    kept, fenced = [], False
    for line in section.split("\n"):
        if line.startswith("```"):
            fenced = not fenced
        elif not fenced:
            kept.append(line)
    return "\n".join(kept)


def contents_list(section):
    """The paths named in the paragraph or list that names `bin/`."""
    for paragraph in re.split(r"\n\s*\n", section):
        if "`bin/`" in paragraph:
            return [p for p in PATH.findall(paragraph) if not ENVIRONMENT.fullmatch(p)]
    return None


def problems_with(section, top, tree):
    problems = []
    for name in sorted(set(re.findall(r"sixbit-[0-9][^\s/`]*-linux-[A-Za-z0-9_]+", section)) - {top}):
        problems.append(f"its Tarball section names {name}, not this tarball's {top}")
    listed = contents_list(prose(section))
    if listed is None:
        return problems + ["its '### Tarball' section has no paragraph naming `bin/` (the contents)"]
    for path in listed:
        found = tree / path
        if not found.exists() or (path.endswith("/") and not found.is_dir()):
            problems.append(f"its Tarball section names `{path}`, which the tarball does not hold")
    # What must be named: each folder that holds files, each file at the top
    # but the README itself ("this README").
    named = {p.rstrip("/") for p in listed}
    for path in sorted(tree.rglob("*")):
        relative = path.relative_to(tree).as_posix()
        if path.is_dir() and any(p.is_file() for p in path.iterdir()) and relative not in named:
            problems.append(f"its Tarball section does not name `{relative}/`, which the tarball holds")
        if path.is_file() and path.parent == tree and relative not in named | {"README.md"}:
            problems.append(f"its Tarball section does not name `{relative}`, which the tarball holds")
    return problems


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    readme, version, top, stage = sys.argv[1:]
    lines = Path(readme).read_text().split("\n")
    start, end = tarball_section(lines)
    section = "\n".join(lines[start:end])
    example = f"sixbit-{version}-linux-x86_64"
    if example not in section:
        sys.exit(f"tarball README of {top}: the '### Tarball' section names no {example} "
                 f"(the tarball's folder, for this tarball's own name to take its place)")
    section = section.replace(example, top)
    tree = Path(stage) / top
    (tree / "README.md").write_text("\n".join(lines[:start] + [section] + lines[end:]))
    problems = problems_with(section, top, tree)
    for problem in problems:
        print(f"tarball README of {top}: {problem}", file=sys.stderr)
    sys.exit(1 if problems else 0)


if __name__ == "__main__":
    main()
