#!/usr/bin/env python3
"""Checks that a configured build's license texts agree with what it links.

    python3 scripts/licenses_check.py BUILD_DIR...

The Debian copyright file (packaging/copyright), the tarballs' NOTICE, the
Built-Using field and the package's description and Depends setting
(CPackConfig.cmake) must name the same source packages, name the libraries
that this kind of build links and none that it does not; the copyright file
must keep the shape of a machine-readable Debian copyright file. Exits 1,
naming each disagreement, if any.
"""
import re
import shutil
import sys
from pathlib import Path

# What each kind of build links: words the texts must hold and words they
# must not (libraries not linked, the other link mode), the source packages
# of Built-Using by their name's start (each library's: one of a tuple; a
# cross build's glibc comes from Debian's cross-toolchain-base sources), and
# the license texts shipped.
KINDS = {
    "musl static": {
        "names": ["musl", "libgcc", "statically"],
        "not": ["GNU C Library", "glibc", "libc6", "libstdc++6", "dynamically"],
        "sources": [("musl",), ("gcc-",)],
        "licenses": ["GPL-3"],
    },
    "system static": {
        "names": ["GNU C Library", "libstdc++", "libgcc", "statically"],
        "not": ["musl", "dynamically"],
        "sources": [("glibc", "cross-toolchain-base"), ("gcc-",)],
        "licenses": ["LGPL-2.1", "GPL-3"],
    },
    "dynamic": {
        "names": ["dynamically", "shared"],
        "not": ["musl", "statically", "Built-Using"],
        "sources": [],
        "licenses": [],
    },
}


def cmake_string(config, name):
    """The value of set(NAME "...") in a CPack configuration, or None."""
    match = re.search(r'^set\(%s "((?:[^"\\]|\\.)*)"\)' % name, config, re.M | re.S)
    if not match:
        return None
    return re.sub(r"\\(.)", lambda m: {"n": "\n", "t": "\t"}.get(m[1], m[1]), match[1])


def built_using_pairs(text):
    """{(source, version)} from a Built-Using value "a (= 1), b (= 2)"."""
    return set(re.findall(r"([a-z0-9][a-z0-9+.-]+) \(= ([^)\s]+)\)", " ".join(text.split())))


def dep5_problems(text):
    """What keeps TEXT from the shape of a machine-readable copyright file."""
    problems = []
    paragraphs = [p for p in text.split("\n\n") if p.strip()]
    if not paragraphs or not paragraphs[0].startswith(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"):
        problems.append("the first paragraph does not start with the Format line")
    for number, line in enumerate(text.split("\n"), 1):
        if line and not line.startswith(" ") and not re.match(r"[A-Za-z-]+:( |$)", line):
            problems.append(f"line {number} is neither a field nor a continuation: {line!r}")
        if line.startswith(" ") and not line[1:].strip():
            problems.append(f"line {number} is an empty continuation (write ' .')")
        if len(line) > 80:
            problems.append(f"line {number} is {len(line)} characters long")
    if not any(p.startswith("Files: *\n") for p in paragraphs):
        problems.append("no 'Files: *' paragraph")
    return problems


def named(word, text):
    """Whether TEXT names WORD as a word of its own (lines joined)."""
    flat = " ".join(text.split())
    return re.search(r"(?<![\w+-])%s(?![\w+])" % re.escape(word), flat, re.I) is not None


def check(build):
    problems = []
    fact = lambda name: (build / name).read_text().strip()
    libc, mode = fact("sixbit_libc.txt"), fact("sixbit_link_mode.txt")
    kind = "dynamic" if mode == "dynamic" else f"{libc} static"
    expected = KINDS[kind]
    built_using = fact("sixbit_built_using.txt")
    copyright_text = (build / "packaging/copyright").read_text()
    comment = re.search(r"^Comment:(.*\n(?: .*\n)*)", copyright_text, re.M)
    comment = comment[1] if comment and comment[1].strip() else ""
    notice = (build / "NOTICE").read_text()
    config = (build / "CPackConfig.cmake").read_text()
    description = cmake_string(config, "CPACK_PACKAGE_DESCRIPTION") or ""
    source_field = cmake_string(config, "CPACK_DEBIAN_PACKAGE_SOURCE") or ""
    shlibdeps = cmake_string(config, "CPACK_DEBIAN_PACKAGE_SHLIBDEPS") or ""

    problems += [f"copyright: {p}" for p in dep5_problems(copyright_text)]
    if not comment:
        problems.append("copyright: no Comment on what the programs link")

    # The one list of source packages, wherever it is written.
    sources = built_using_pairs(built_using)
    lists = {
        "copyright": built_using_pairs(comment),
        "NOTICE": set(re.findall(r"^- (\S+) (\S+): ", notice, re.M)),
        "the package's Built-Using": built_using_pairs(source_field.partition("Built-Using:")[2]),
    }
    for where, found in lists.items():
        if found != sources:
            problems.append(f"{where} names the sources {sorted(found)}, Built-Using {sorted(sources)}")
    if expected["sources"] and not sources and shutil.which("dpkg-query"):
        problems.append("a static build with dpkg names no source package in Built-Using")
    if sources:
        for prefixes in expected["sources"]:
            if not any(name.startswith(prefixes) for name, _ in sources):
                problems.append(f"Built-Using names no {' or '.join(prefixes)} package: {built_using}")
        for name, _ in sources:
            if not any(name.startswith(prefixes) for prefixes in expected["sources"]):
                problems.append(f"Built-Using names {name}, which a {kind} build does not link")
    if not sources and re.search(r"^Built-Using:", source_field, re.M):
        problems.append("the package has a Built-Using field with no source in it")

    # The libraries linked, and none other, in every text.
    summary = description.split("\n\n")[-1]
    for where, text in (("copyright", comment), ("NOTICE", notice)):
        for word in expected["names"]:
            if not named(word, text):
                problems.append(f"{where} does not name {word} ({kind} build)")
    for where, text in (("copyright", comment), ("NOTICE", notice), ("the description", summary)):
        for word in expected["not"]:
            if named(word, text):
                problems.append(f"{where} names {word}, which a {kind} build does not link")
    link_word = "dynamically" if kind == "dynamic" else "statically"
    if not named(link_word, summary):
        problems.append(f"the description does not say the programs are {link_word} linked: {summary!r}")
    if (shlibdeps == "ON") != (kind == "dynamic"):
        problems.append(f"CPACK_DEBIAN_PACKAGE_SHLIBDEPS is '{shlibdeps}' in a {kind} build")

    # The files the texts point to, from the same lists.
    for line in filter(None, (build / "sixbit_runtime_copyrights.txt").read_text().split("\n")):
        source, path, _ = line.split("\t")
        if path not in " ".join(comment.split()):
            problems.append(f"copyright does not point to {path}, {source}'s copyright")
    licenses = fact("sixbit_runtime_licenses.txt").split()
    if sources and sorted(licenses) != sorted(expected["licenses"]):
        problems.append(f"the tarball would ship the licenses {licenses}, a {kind} build needs {expected['licenses']}")
    for license in licenses:
        if f"/usr/share/common-licenses/{license}" not in comment:
            problems.append(f"copyright does not point to /usr/share/common-licenses/{license}")
        if not named(license, notice):
            problems.append(f"NOTICE does not name licenses/{license}")
    return kind, problems


def main():
    if len(sys.argv) < 2:
        sys.exit(__doc__)
    failed = False
    for build in map(Path, sys.argv[1:]):
        kind, problems = check(build)
        for problem in problems:
            print(f"{build}: {problem}")
        failed |= bool(problems)
        if not problems:
            print(f"{build}: {kind} build; copyright, NOTICE, Built-Using and the description agree")
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()
