#!/usr/bin/env bash
# Checks that the Debian package is reproducible: builds it a second time from
# a copy of the sources in another directory, with another build directory,
# umask and clock, and compares it byte for byte with a package already made:
#
#   bash scripts/repro_check.sh [package]   (default: the native one in dist/)
#
# Exit status 1 when the two differ; the file lists and control fields are
# then compared to show where.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/need.sh
need_build_tools

first=${1:-}
if [ -z "$first" ]; then
  first=$(ls dist/sixbit_*_"$(dpkg --print-architecture)".deb 2>/dev/null | head -n 1 || true)
  [ -n "$first" ] || { echo "repro check: no package in dist/; run scripts/release.sh first" >&2; exit 2; }
fi
first=$(realpath "$first")
start=$SECONDS
work=$(mktemp -d /tmp/sixbit-repro.XXXXXX)
trap 'rm -rf "$work"' EXIT

# The tracked files as they are now (the first package was built from them).
# The sources and the build get another umask; cpack runs with 022, as in
# scripts/release.sh, because CPack gives the package's ar members the modes
# of the files it writes.
(
  umask 0002
  mkdir "$work/sources"
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files -z | xargs -0 cp --parents -t "$work/sources"
  else
    tar -c --exclude='./build*' --exclude=./dist . | tar -x -C "$work/sources"
  fi
  cd "$work/sources"
  cmake -S . -B "$work/other-build" -DCMAKE_BUILD_TYPE=Release -DSIXBIT_TESTS=OFF \
    -DSIXBIT_BENCH=OFF >"$work/log" 2>&1 &&
    cmake --build "$work/other-build" -j2 >>"$work/log" 2>&1 &&
    cd "$work/other-build" && (umask 022 && cpack -G DEB >>"$work/log" 2>&1)
) || { cat "$work/log"; echo "repro check: the second build failed" >&2; exit 1; }
second=$work/other-build/$(basename "$first")
[ -f "$second" ] || { echo "repro check: the second build made no $(basename "$first")" >&2; exit 1; }

echo "first:  $(sha256sum "$first")"
echo "second: $(sha256sum "$second" | sed "s|$work|<tmp>|")"
if ! cmp -s "$first" "$second"; then
  diff <(dpkg-deb -I "$first"; dpkg-deb -c "$first") <(dpkg-deb -I "$second"; dpkg-deb -c "$second") || true
  mkdir "$work/a" "$work/b"
  dpkg-deb -x "$first" "$work/a"
  dpkg-deb -x "$second" "$work/b"
  diff -r "$work/a" "$work/b" || true
  echo "repro check: the package differs when built again in another directory" >&2
  exit 1
fi
echo "repro check: $(basename "$first") built again in another directory is byte-identical ($((SECONDS - start)) s)"
