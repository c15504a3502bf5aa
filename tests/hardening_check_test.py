#!/usr/bin/env python3
"""The hardening check on a program built without any hardening: it must
fail and name every lack, so that a check dropped from it shows.

    python3 tests/hardening_check_test.py UNHARDENED_PROGRAM BUILD

The program is checked as if it were the one program of a static-PIE build
(BUILD's start file and libraries stand for that build's own)."""
import pathlib
import shutil
import subprocess
import sys
import tempfile

ROOT = pathlib.Path(__file__).resolve().parent.parent
# Each lack the program has, as the check words it.
EXPECTED = [
    "ELF type EXEC, not DYN",
    "no PIE in FLAGS_1",
    "no BIND_NOW",
    "has a program interpreter, not static",
    "needs a shared library, not static",
    "no GNU_RELRO segment",
    "executable stack",
]


def main(argv):
    program, build = pathlib.Path(argv[1]), pathlib.Path(argv[2])
    with tempfile.TemporaryDirectory() as work:
        work = pathlib.Path(work)
        shutil.copy(program, work / "unhardened")
        (work / "sixbit_programs.txt").write_text("unhardened\n")
        (work / "sixbit_link_mode.txt").write_text("static-pie\n")
        for fact in ("sixbit_start_file.txt", "sixbit_program_libraries.txt"):
            shutil.copy(build / fact, work / fact)
        r = subprocess.run([sys.executable, str(ROOT / "scripts/hardening_check.py"), str(work)],
                           capture_output=True, text=True)
    missing = [e for e in EXPECTED if e not in r.stderr]
    if r.returncode != 1 or missing:
        sys.exit(f"the hardening check exited {r.returncode} and did not name: {missing}\n"
                 f"{r.stdout}{r.stderr}")
    print(f"the hardening check names all {len(EXPECTED)} lacks of an unhardened program")


if __name__ == "__main__":
    main(sys.argv)
