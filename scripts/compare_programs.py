#!/usr/bin/env python3
"""Every program of one build against the same program of a reference build
(the native one): the same bytes of encode.out on each input size, and the
same failure without an input. CTest runs it as compare_with_reference in
every build configured with SIXBIT_REFERENCE_BUILD (cross, portable-only,
sanitizers).

    python3 scripts/compare_programs.py REFERENCE BUILD [EMULATOR]

EMULATOR (e.g. qemu-arm-static) starts BUILD's programs; "" for none.
"""
import os
import pathlib
import subprocess
import sys
import tempfile

# Around the block and line edges of every profile, several blocks of the
# small-block programs, and more than two blocks of the largest (1769472).
SIZES = [0, 1, 54, 55, 865, 3000, 1000000, 4000000]


def run(command, directory):
    return subprocess.run(command, cwd=directory, capture_output=True)


def main(argv):
    if len(argv) not in (3, 4):
        sys.exit(__doc__)
    reference, build = pathlib.Path(argv[1]), pathlib.Path(argv[2])
    emulator = argv[3].split() if len(argv) == 4 else []
    programs = (build / "sixbit_programs.txt").read_text().split()
    missing = [p for p in programs if not (reference / p).is_file()]
    if missing:
        sys.exit(f"the reference build {reference} lacks {' '.join(missing)}: build it first "
                 "(cmake --build --preset native)")
    data = os.urandom(max(SIZES))
    with tempfile.TemporaryDirectory() as work:
        ours, theirs = pathlib.Path(work, "reference"), pathlib.Path(work, "build")
        ours.mkdir()
        theirs.mkdir()
        # No input: both fail alike, touching nothing.
        for p in programs:
            want = run([str(reference / p)], ours)
            got = run([*emulator, str(build / p)], theirs)
            if (got.returncode, got.stdout, got.stderr) != (want.returncode, want.stdout, want.stderr):
                sys.exit(f"{build / p} without encode.in: exit {got.returncode}, {got.stderr!r}; "
                         f"{reference / p}: exit {want.returncode}, {want.stderr!r}")
        for size in SIZES:
            for d in (ours, theirs):
                (d / "encode.in").write_bytes(data[:size])
            for p in programs:
                for command, d in (([str(reference / p)], ours), ([*emulator, str(build / p)], theirs)):
                    r = run(command, d)
                    if r.returncode != 0:
                        sys.exit(f"{command[-1]} on {size} bytes: exit {r.returncode}: {r.stderr.decode()}")
                if (ours / "encode.out").read_bytes() != (theirs / "encode.out").read_bytes():
                    sys.exit(f"{build / p} on {size} bytes differs from {reference / p}")
    print(f"{len(programs)} programs of {build} on {len(SIZES)} sizes up to {max(SIZES)} bytes "
          f"{'under ' + emulator[0] + ' ' if emulator else ''}equal {reference}'s, and fail alike "
          "without an input")


if __name__ == "__main__":
    main(sys.argv)
