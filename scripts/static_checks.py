#!/usr/bin/env python3
"""The static checks CI runs: clang-tidy (checks in .clang-tidy) over every
codec folder, each with the flags of the build that compiles it, cppcheck,
and clang-format (style in .clang-format; clang-format -i FILE fixes one).

    python3 scripts/static_checks.py

The flags come from the compile_commands.json of the presets analysis,
analysis-aarch64 and analysis-portable (configured here, not built), all
over the system C library, whose headers clang reads as gcc does; the
programs' build over musl is held to the same warnings by the compiler.
"""
import concurrent.futures
import pathlib
import subprocess
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent


def tracked(*patterns):
    out = subprocess.run(["git", "ls-files", *patterns], cwd=ROOT, capture_output=True, text=True,
                         check=True).stdout
    return out.split()


def tidy(build, files):
    """clang-tidy on files with build's flags, two at a time; its complaints."""
    def one(f):
        # The cross compiler's flags include some that clang does not use.
        r = subprocess.run(["clang-tidy", "-p", build, "--quiet",
                            "--extra-arg=-Wno-unused-command-line-argument", f],
                           cwd=ROOT, capture_output=True, text=True)
        lines = [l for l in (r.stdout + r.stderr).splitlines() if "warnings generated" not in l]
        return lines if r.returncode != 0 or lines else []
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        return [l for lines in pool.map(one, files) for l in lines]


def main():
    for preset in ("analysis", "analysis-aarch64", "analysis-portable"):
        subprocess.run(["cmake", "--preset", preset], cwd=ROOT, check=True, stdout=subprocess.DEVNULL)

    print("== clang-tidy (checks in .clang-tidy), every codec folder", flush=True)
    native = [f for f in tracked("codec/*.cpp", "run/*.cpp", "programs/*.cpp")
              if not f.startswith("codec/aarch64/") and f != "codec/portable/kernel_list.cpp"]
    problems = (tidy("build-analysis", native)
                + tidy("build-analysis-aarch64", tracked("codec/aarch64/*.cpp"))
                + tidy("build-analysis-portable", ["codec/portable/kernel_list.cpp"]))
    if problems:
        print("\n".join(problems))
        sys.exit("clang-tidy found problems")

    print("== cppcheck", flush=True)
    # useStlAlgorithm: the plain loops it would replace are the clearer code.
    subprocess.run(["cppcheck", f"--project={ROOT}/build-analysis/compile_commands.json",
                    *(f"--file-filter={ROOT}/{d}/*" for d in ("codec", "run", "programs")),
                    "--enable=warning,style,performance,portability", "--std=c++20", "--inline-suppr",
                    "--suppress=missingIncludeSystem", "--suppress=useStlAlgorithm",
                    "--error-exitcode=1", "-q"], cwd=ROOT, check=True)

    print("== clang-format (style in .clang-format; clang-format -i FILE fixes one)", flush=True)
    subprocess.run(["clang-format", "--dry-run", "--Werror", *tracked("*.cpp", "*.hpp")], cwd=ROOT,
                   check=True)


if __name__ == "__main__":
    try:
        main()
    except subprocess.CalledProcessError as e:
        sys.exit(f"{e.cmd[0]} failed (above)")
