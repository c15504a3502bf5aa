#!/usr/bin/env python3
"""A 32-bit build past 4 GiB: any size or position kept in 32 bits shows.

    python3 scripts/large_input_check.py REFERENCE BUILD [EMULATOR]

The input is sparse, 4 GiB + 4099 bytes with a few known bytes at each end.
sixbit13 (all of it one line) and sixbit09 (the largest blocks) of BUILD,
through EMULATOR, and of the REFERENCE build each write their text into a
FIFO, hashed here; the hashes must be equal. Then a copy of the same bytes
as encode.out, written in place (it has a second hard link), must be
refused, its bytes compared past 4 GiB where a 32-bit offset wraps. CTest
runs it (label long) in 32-bit cross builds with a reference build.
"""
import hashlib
import os
import pathlib
import shutil
import subprocess
import sys
import tempfile
import threading

SIZE = 4 * 1024 * 1024 * 1024 + 4099
REFUSAL = ("sixbit01: encode.out: may be encode.in under another name: same size and bytes\n"
           "sixbit01: encode.out left as it was\n")


def make_input(path):
    with open(path, "wb") as f:
        f.truncate(SIZE)
        f.write(b"start of a large input")
        f.seek(SIZE - 20)
        f.write(b"end of a large input")


def text_hash(directory, command, results, key):
    """Runs command in directory with encode.out a FIFO; stores the text's
    SHA-256, or the failure, in results[key]."""
    fifo = directory / "encode.out"
    os.mkfifo(fifo)
    digest = hashlib.sha256()
    reader_done = threading.Event()

    def read():
        with open(fifo, "rb") as f:
            while chunk := f.read(1 << 20):
                digest.update(chunk)
        reader_done.set()

    threading.Thread(target=read, daemon=True).start()
    r = subprocess.run(command, cwd=directory, capture_output=True)
    if r.returncode != 0:
        # The reader may wait on the FIFO for good: it is a daemon thread.
        results[key] = f"exit {r.returncode}: {r.stderr.decode()}"
        return
    reader_done.wait()
    results[key] = digest.hexdigest()


def main(argv):
    if len(argv) not in (3, 4):
        sys.exit(__doc__)
    reference, build = pathlib.Path(argv[1]), pathlib.Path(argv[2])
    emulator = argv[3].split() if len(argv) == 4 else []
    with tempfile.TemporaryDirectory() as work:
        work = pathlib.Path(work)
        big = work / "encode.in"
        make_input(big)
        runs, results = [], {}
        for n in ("13", "09"):
            for who, command in (("reference", [str(reference / f"sixbit{n}")]),
                                 ("build", [*emulator, str(build / f"sixbit{n}")])):
                d = work / f"{who}{n}"
                d.mkdir()
                (d / "encode.in").symlink_to(big)
                runs.append(threading.Thread(target=text_hash, args=(d, command, results, (who, n))))
        for t in runs:
            t.start()
        for t in runs:
            t.join()
        for n in ("13", "09"):
            ours, theirs = results[("build", n)], results[("reference", n)]
            if ours != theirs:
                sys.exit(f"sixbit{n} on 4 GiB + 4099 bytes: {ours}, the reference build's {theirs}")
            print(f"sixbit{n} past 4 GiB equals the reference build's text (sha256 {ours})")

        copy = work / "copy"
        copy.mkdir()
        for name in ("encode.in", "encode.out"):
            subprocess.run(["cp", "--sparse=always", str(big), str(copy / name)], check=True)
        os.link(copy / "encode.out", copy / "second.out")
        r = subprocess.run([*emulator, str(build / "sixbit01")], cwd=copy, capture_output=True)
        if r.returncode != 1 or r.stderr.decode() != REFUSAL:
            sys.exit(f"a copy past 4 GiB as encode.out was not refused: exit {r.returncode}, "
                     f"{r.stderr.decode()!r}")
        print("a copy of the same 4 GiB + 4099 bytes as encode.out, written in place, was refused")
        shutil.rmtree(copy)


if __name__ == "__main__":
    main(sys.argv)
