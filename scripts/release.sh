#!/usr/bin/env bash
# Makes the release files in dist/:
#
#   bash scripts/release.sh [ARCH...]     (default: x86_64 aarch64 armhf s390x)
#
# For each architecture: the Debian package sixbit_X.Y.Z_DEBARCH.deb (checked
# by lintian: no error, no warning) and the tarball
# sixbit-X.Y.Z-linux-ARCH.tar.gz (the thirteen stripped static programs in
# bin/, the manual page and its links, copyright and changelog, LICENSE and
# README.md, under one folder; files owned by root, every time set to
# SOURCE_DATE_EPOCH); then SHA256SUMS over them all. It builds the native
# programs in build/ and the others in build-ARCH (scripts/cross_test.sh's
# directories), reusing what is there; where a directory is missing it builds
# the programs alone in build-release-ARCH. Before finishing it unpacks every
# tarball and runs its sixbit01 (under qemu-user for another architecture) on
# a sample whose text is known and on random bytes against the native build.
# As root it installs the missing tools (cross compilers, qemu-user-static,
# lintian) with apt-get.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/need.sh
# The release's bytes must not depend on the caller's umask: CPack gives the
# package's ar members the modes of the files it writes.
umask 022
start=$SECONDS
fail() {
  echo "release: $*" >&2
  exit 1
}

archs=("$@")
[ ${#archs[@]} != 0 ] || archs=(x86_64 aarch64 armhf s390x)
native=$(uname -m)
. scripts/targets.sh
for arch in "${archs[@]}"; do
  case "$arch" in
    x86_64 | aarch64 | armhf | s390x) ;;
    *) fail "unknown architecture '$arch' (x86_64, aarch64, armhf or s390x)" ;;
  esac
done

need_build_tools
need lintian lintian
need dpkg-architecture dpkg-dev # names a cross build's package by its target
need readelf binutils

version=$(sed -n 's/^project(sixbit VERSION \([0-9.]*\) .*/\1/p' CMakeLists.txt)
[ -n "$version" ] || fail "no version in CMakeLists.txt"
rm -rf dist
mkdir dist
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A sample whose text is known: one full line of 72 characters and a short one.
mkdir "$work/sample"
printf 'sixbit package check: these bytes become lines of 72 Base64 characters.\n' >"$work/sample/known.in"
printf '%s\r\n' 'c2l4Yml0IHBhY2thZ2UgY2hlY2s6IHRoZXNlIGJ5dGVzIGJlY29tZSBsaW5lcyBvZiA3MiBC' \
  'YXNlNjQgY2hhcmFjdGVycy4K' >"$work/sample/known.out"
head -c 300000 /dev/urandom >"$work/sample/random.in"

epoch=
for arch in "${archs[@]}"; do
  target "$arch"
  echo "== $arch ($deb_arch)"
  emulator=()
  if [ "$arch" = "$native" ]; then
    build=build
    [ -f build/CMakeCache.txt ] || build=build-release-$arch
    cross=()
  else
    need "$triplet-g++" "g++-$triplet"
    need "$qemu" qemu-user-static
    emulator=("$qemu")
    build=build-$arch
    [ -f "$build/CMakeCache.txt" ] || build=build-release-$arch
    cross=("${cross_args[@]}")
  fi
  if [ -f "$build/CMakeCache.txt" ]; then
    echo "-- reusing $build"
    grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$build/CMakeCache.txt" || fail "$build is not a Release build"
    cmake -S . -B "$build" >/dev/null
  else
    echo "-- configuring $build (programs only)"
    cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=Release -DSIXBIT_TESTS=OFF -DSIXBIT_BENCH=OFF \
      "${cross[@]}" >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "configure $build"; }
  fi
  cmake --build "$build" -j2 >"$work/build.log" 2>&1 || { tail -n 40 "$work/build.log"; fail "build $build"; }
  bash scripts/hardening_check.sh "$build"
  build_epoch=$(cat "$build/sixbit_source_date_epoch.txt")
  [ -z "$epoch" ] || [ "$epoch" = "$build_epoch" ] ||
    fail "$build was configured with SOURCE_DATE_EPOCH=$build_epoch, another build with $epoch"
  epoch=$build_epoch

  # The package, checked for its name, architecture and by lintian.
  rm -f "$build"/sixbit_*.deb
  (cd "$build" && cpack -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack in $build"; }
  deb=dist/sixbit_${version}_${deb_arch}.deb
  [ -f "$build/${deb#dist/}" ] || fail "cpack made $(ls "$build"/sixbit_*.deb), not ${deb#dist/}"
  mv "$build/${deb#dist/}" "$deb"
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$deb_arch" ] || fail "$deb is marked for $(dpkg-deb -f "$deb" Architecture)"
  status=0
  lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 || status=$?
  grep -v '^running with root privileges' "$work/lintian.log" || true
  [ "$status" = 0 ] || fail "lintian reports errors or warnings for $deb"
  echo "-- $deb: lintian reports no error or warning"

  # The tarball: what `cmake --install --strip` puts under a prefix, plus the
  # license and the README, with times, owners and modes fixed.
  top=sixbit-$version-linux-$arch
  rm -rf "${work:?}/stage"
  mkdir "$work/stage"
  cmake --install "$build" --prefix "$work/stage/$top" --strip >/dev/null
  cp LICENSE README.md "$work/stage/$top/"
  tar --create --format=gnu --sort=name --owner=0 --group=0 --numeric-owner \
    --mtime="@$epoch" --mode='u+rwX,go+rX,go-w' -C "$work/stage" "$top" | gzip -9n >"dist/$top.tar.gz"
  echo "-- dist/$top.tar.gz: $(tar -tzf "dist/$top.tar.gz" | grep -c '[^/]$') files"

  # Run from the unpacked tarball: the sample's known text, --version, and
  # random bytes against the native build's sixbit01.
  rm -rf "${work:?}/unpacked" "$work/run"
  mkdir "$work/unpacked" "$work/run"
  tar -xzf "dist/$top.tar.gz" -C "$work/unpacked"
  bin=$work/unpacked/$top/bin
  while read -r p; do
    [ -x "$bin/$p" ] || fail "$top.tar.gz has no bin/$p"
    ! readelf -SW "$bin/$p" | grep -q ' \.symtab ' || fail "$top.tar.gz: bin/$p is not stripped"
    [ -L "$work/unpacked/$top/share/man/man1/$p.1.gz" ] || fail "$top.tar.gz has no manual page link for $p"
  done <"$build/sixbit_programs.txt"
  cp "$work/sample/known.in" "$work/run/encode.in"
  (cd "$work/run" && "${emulator[@]}" "$bin/sixbit01") || fail "$top: sixbit01 failed"
  cmp "$work/sample/known.out" "$work/run/encode.out" || fail "$top: sixbit01 wrote the wrong text"
  line=$(cd "$work/run" && "${emulator[@]}" "$bin/sixbit01" --version)
  [ "$line" = "sixbit01 (sixbit) $version" ] || fail "$top: sixbit01 --version: $line"
  cp "$work/sample/random.in" "$work/run/encode.in"
  (cd "$work/run" && "${emulator[@]}" "$bin/sixbit01") || fail "$top: sixbit01 failed"
  if [ -f "$work/sample/random.out" ]; then
    cmp "$work/sample/random.out" "$work/run/encode.out" || fail "$top: sixbit01 differs from the first architecture's"
  else
    mv "$work/run/encode.out" "$work/sample/random.out"
  fi
  echo "-- $top: bin/sixbit01${emulator:+ under ${emulator[0]}} wrote the known text, $line, and the same text as the others on 300000 random bytes"
done

(cd dist && sha256sum -- *.deb *.tar.gz >SHA256SUMS)
echo "== dist/ (SOURCE_DATE_EPOCH=$epoch), in $((SECONDS - start)) s"
ls -l dist
