#!/usr/bin/env bash
# Builds the Debian package in a Release build directory (default: build),
# checks it with lintian (any error fails), installs it, runs the installed
# programs and finds their manual pages, and purges it again, also on failure.
# As root; CI runs it from .ci/run. Usage: scripts/package_check.sh [build-dir]
set -euo pipefail
fail() {
  echo "package check: $*" >&2
  exit 1
}
cd "$(dirname "$0")/.."
build=${1:-build}
. scripts/need.sh
. scripts/package_common.sh
need_build_tools
need lintian lintian
need man man-db

cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build "$build" -j2 >/dev/null
rm -f "$build"/sixbit_*.deb
(cd "$build" && cpack -G DEB >/dev/null)
debs=("$build"/sixbit_*.deb)
deb=$(realpath "${debs[0]}")
version=$(dpkg-deb -f "$deb" Version)
echo "package: $deb ($(wc -c <"$deb") bytes, Installed-Size $(dpkg-deb -f "$deb" Installed-Size) KiB)"

# The data compressed with xz; Built-Using naming the source packages of the
# libraries that a static build linked in, or for a dynamic build none and
# Depends naming the shared libraries (packaging/runtime_libraries.cmake).
members=$(ar t "$deb" | tr '\n' ' ')
[[ " $members" == *" data.tar.xz "* ]] || fail "the package's data is not xz-compressed: $members"
expected=$(cat "$build/sixbit_built_using.txt")
built_using=$(dpkg-deb -f "$deb" Built-Using)
if [ "$(cat "$build/sixbit_link_mode.txt")" = dynamic ]; then
  [ -z "$built_using" ] || fail "the programs link dynamically, yet Built-Using is '$built_using'"
  depends=$(dpkg-deb -f "$deb" Depends)
  [[ $depends == *libc6* ]] || fail "the programs link dynamically, yet Depends names no libc6: '$depends'"
  echo "data.tar.xz; dynamic programs, Depends: $depends"
else
  [ -n "$expected" ] && [ "$built_using" = "$expected" ] ||
    fail "Built-Using is '$built_using', the build linked '$expected'"
  libc=$(cat "$build/sixbit_libc.txt")
  [ "$libc" = musl ] && libc_source=musl || libc_source=glibc
  for source in "$libc_source" gcc-; do
    [[ $built_using == *"$source"* ]] || fail "Built-Using names no $source package: $built_using"
  done
  echo "data.tar.xz; Built-Using: $built_using"
fi
# The copyright file the package holds is the one made from the same fact,
# and agrees with NOTICE, Built-Using and the description.
dpkg-deb --fsys-tarfile "$deb" | tar -xO ./usr/share/doc/sixbit/copyright | cmp -s - "$build/packaging/copyright" ||
  fail "the package's copyright file is not $build/packaging/copyright"
python3 scripts/licenses_check.py "$build" || fail "the license texts disagree with what the programs link (above)"

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
echo "lintian --pedantic (any tag fails; the overrides are in packaging/lintian-overrides.in):"
lintian_quiet "$work/lintian.log" "$deb" || fail "lintian reports on the package (above)"
echo "(nothing to report)"

# A sixbit already installed is purged first, so that the files checked
# below are this package's, whatever version was there.
cleanup() {
  if dpkg -s sixbit >/dev/null 2>&1; then
    apt-get purge -y -qq sixbit >/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT
if dpkg -s sixbit >/dev/null 2>&1; then
  echo "purging the installed sixbit $(dpkg-query -W -f '${Version}' sixbit) first"
  apt-get purge -y -qq sixbit >/dev/null
fi
if ! DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$deb" >"$work/apt.log" 2>&1; then
  cat "$work/apt.log" >&2
  fail "apt-get install $deb failed"
fi
echo "installed sixbit $(dpkg-query -W -f '${Version}' sixbit)"

known_sample "$work"
cp "$work/known.in" "$work/encode.in"
(cd "$work" && /usr/bin/sixbit01) || fail "/usr/bin/sixbit01 failed"
cmp "$work/known.out" "$work/encode.out" || fail "/usr/bin/sixbit01 wrote the wrong text"
echo "/usr/bin/sixbit01 encoded the sample as expected"

# Every program and its manual page. dpkg may be told to leave out manual
# pages (path-exclude in /etc/dpkg/dpkg.cfg.d/, as in slim container images):
# then the pages are checked in the package instead.
man_excluded=$(grep -lsE '^path-exclude[= ]/usr/share/man' /etc/dpkg/dpkg.cfg.d/* || true)
listing=$(dpkg-deb -c "$deb")
mapfile -t programs <"$build/sixbit_programs.txt"
for prog in "${programs[@]}"; do
  [ -x "/usr/bin/$prog" ] || fail "/usr/bin/$prog is not installed"
  if [ -n "$man_excluded" ]; then
    [[ $listing == *" ./usr/share/man/man1/$prog.1.gz -> sixbit.1.gz"* ]] ||
      fail "the package has no manual page $prog.1.gz"
  else
    # man -w names the page the link leads to.
    page=$(man -w "$prog" 2>&1) || true
    [ "$(realpath -q "$page")" = /usr/share/man/man1/sixbit.1.gz ] ||
      fail "man -w $prog: $page"
  fi
done
if [ -n "$man_excluded" ]; then
  echo "dpkg leaves out manual pages here ($man_excluded): checked in the package"
else
  [[ $(man sixbit07 2>/dev/null) == *"encode.out"* ]] || fail "man sixbit07 shows no page"
  echo "man -w sixbit07: $(man -w sixbit07); every program has its page"
fi

# --version, in an empty directory: a program that took it for a run would fail.
mkdir "$work/empty"
line=$(version_line "$work/empty" /usr/bin/sixbit01) || fail "/usr/bin/sixbit01 --version failed"
[ "$line" = "sixbit01 (sixbit) $version" ] || fail "/usr/bin/sixbit01 --version: $line"
echo "/usr/bin/sixbit01 --version: $line"

cleanup
trap - EXIT
if [ -e /usr/bin/sixbit01 ] || dpkg -s sixbit >/dev/null 2>&1; then
  fail "sixbit is still installed after the purge"
fi
echo "purged: nothing of sixbit is left installed"
