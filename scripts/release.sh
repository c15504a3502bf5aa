#!/usr/bin/env bash
# Makes the release files in dist/:
#
#   bash scripts/release.sh [ARCH...]     (default: python3 scripts/architectures.py names)
#
# For each architecture: the Debian package sixbit_X.Y.Z_DEBARCH.deb (xz,
# with Built-Using; lintian --pedantic says nothing on any) and the tarball
# sixbit-X.Y.Z-linux-ARCH.tar.xz (the stripped static programs in bin/, the
# manual page and its links, copyright and changelog, the user's part of
# README.md naming this tarball, LICENSE, NOTICE and licenses/ with the
# license texts of the libraries linked in, under one folder, checked against
# that list and the README's list of contents; files
# owned by root, every time set to SOURCE_DATE_EPOCH); then SHA256SUMS over
# them all. The version, the programs, the link mode and the libraries come
# from the files CMake writes into each build directory. It builds the native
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
. scripts/package_common.sh
# The release's bytes must not depend on the caller's umask: CPack gives the
# package's ar members the modes of the files it writes.
umask 022
start=$SECONDS
fail() {
  echo "release: $*" >&2
  exit 1
}

archs=("$@")
[ ${#archs[@]} != 0 ] || mapfile -t archs < <(python3 scripts/architectures.py names)
for arch in "${archs[@]}"; do
  python3 scripts/architectures.py shell "$arch" >/dev/null || fail "unknown architecture '$arch'"
done

need_build_tools
need lintian lintian
need dpkg-architecture dpkg-dev # names a cross build's package by its target
need readelf binutils
need xz xz-utils

rm -rf dist
mkdir dist
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# The README without its part for a checkout (building from the sources),
# which names files that only a checkout holds.
awk '/^##+ / { dev = ($0 == "### From the sources") } !dev' README.md >"$work/README.md"
grep -qx '### From the sources' README.md || fail "README.md has no '### From the sources' to leave out"
if grep -nE 'scripts/|docs/|CMakeLists' "$work/README.md"; then
  fail "the README's user part names files that a tarball does not hold (above)"
fi

mkdir "$work/sample"
known_sample "$work/sample"
head -c 300000 /dev/urandom >"$work/sample/random.in"

epoch=
version=
for arch in "${archs[@]}"; do
  eval "$(python3 scripts/architectures.py shell "$arch")"
  echo "== $arch ($deb_arch)"
  emulator=()
  if [ "$preset" != native ]; then
    need "$triplet-g++" "g++-$triplet"
    need "$qemu" qemu-user-static
    emulator=("$qemu")
  fi
  [ "$libc" != musl ] || need_musl "$deb_arch"
  # The preset's build (CI's, with its tests), or the programs alone.
  [ -f "$build/CMakeCache.txt" ] || build=build-release-$arch
  if [ -f "$build/CMakeCache.txt" ]; then
    echo "-- reusing $build"
    grep -q '^CMAKE_BUILD_TYPE:STRING=Release$' "$build/CMakeCache.txt" || fail "$build is not a Release build"
    # cpack installs, and an install builds everything first unless told
    # not to: a reused build's tests are not built for the package.
    cmake -S . -B "$build" -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >/dev/null
  else
    echo "-- configuring $build (programs only)"
    cmake --preset "$preset" -B "$build" -DSIXBIT_TESTS=OFF -DSIXBIT_BENCH=OFF \
      -DCMAKE_SKIP_INSTALL_ALL_DEPENDENCY=ON >"$work/configure.log" 2>&1 ||
      { cat "$work/configure.log"; fail "configure $build"; }
  fi
  # What the package and the tarball hold: the programs, the manual pages
  # and the documents; a reused build's tests are left as they are.
  mapfile -t programs <"$build/sixbit_programs.txt"
  cmake --build "$build" -j2 --target "${programs[@]}" man_pages package_docs >"$work/build.log" 2>&1 ||
    { tail -n 40 "$work/build.log"; fail "build $build"; }
  python3 scripts/hardening_check.py "$build"
  build_epoch=$(cat "$build/sixbit_source_date_epoch.txt")
  [ -z "$epoch" ] || [ "$epoch" = "$build_epoch" ] ||
    fail "$build was configured with SOURCE_DATE_EPOCH=$build_epoch, another build with $epoch"
  epoch=$build_epoch
  build_version=$(cat "$build/sixbit_version.txt")
  [ -z "$version" ] || [ "$version" = "$build_version" ] ||
    fail "$build builds version $build_version, another build $version"
  version=$build_version

  # The libraries linked in, from the build: their Debian copyright files
  # (a slimmed system may have dropped them; as root they are put back).
  [ "$(cat "$build/sixbit_link_mode.txt")" != dynamic ] ||
    fail "$build links the programs dynamically: a release holds static programs"
  built_using=$(cat "$build/sixbit_built_using.txt")
  [ -n "$built_using" ] || fail "$build names no libraries linked in (no dpkg on this machine?)"
  python3 scripts/licenses_check.py "$build" >"$work/licenses.log" ||
    { cat "$work/licenses.log"; fail "$build: the license texts disagree with what it links"; }
  # One copyright file per source package, shipped under the source's name.
  mapfile -t copyrights <"$build/sixbit_runtime_copyrights.txt"
  for line in "${copyrights[@]}"; do
    IFS=$'\t' read -r _ file package <<<"$line"
    if [ ! -f "$file" ] && [ "$(id -u)" = 0 ]; then
      echo "-- $file is missing: reinstalling $package"
      DEBIAN_FRONTEND=noninteractive apt-get install --reinstall -y -qq "$package" >/dev/null
    fi
    [ -f "$file" ] || fail "$file is missing: reinstall $package"
  done

  # The package, checked for its name, architecture and by lintian.
  rm -f "$build"/sixbit_*.deb
  (cd "$build" && cpack -G DEB >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack in $build"; }
  deb=dist/sixbit_${version}_${deb_arch}.deb
  [ -f "$build/${deb#dist/}" ] || fail "cpack made $(ls "$build"/sixbit_*.deb), not ${deb#dist/}"
  mv "$build/${deb#dist/}" "$deb"
  [ "$(dpkg-deb -f "$deb" Architecture)" = "$deb_arch" ] || fail "$deb is marked for $(dpkg-deb -f "$deb" Architecture)"
  [ "$(dpkg-deb -f "$deb" Built-Using)" = "$built_using" ] ||
    fail "$deb: Built-Using '$(dpkg-deb -f "$deb" Built-Using)', the build linked '$built_using'"
  [ "$(ar t "$deb" | grep '^data\.')" = data.tar.xz ] || fail "$deb: data not compressed with xz ($(ar t "$deb" | tr '\n' ' '))"
  echo "-- $deb: $(wc -c <"$deb") bytes, Installed-Size $(dpkg-deb -f "$deb" Installed-Size) KiB, data.tar.xz, Built-Using: $built_using"

  # The tarball: what `cmake --install --strip` puts under a prefix, plus the
  # README's user part, the licenses and the NOTICE, with times, owners and
  # modes fixed. xz -T1: one thread gives the same bytes everywhere.
  top=sixbit-$version-linux-$arch
  rm -rf "${work:?}/stage"
  mkdir "$work/stage"
  cmake --install "$build" --prefix "$work/stage/$top" --strip >/dev/null
  cmp -s "$build/packaging/copyright" "$work/stage/$top/share/doc/sixbit/copyright" ||
    fail "$build installs a copyright file other than $build/packaging/copyright"
  cp LICENSE "$build/NOTICE" "$work/stage/$top/"
  mkdir "$work/stage/$top/licenses"
  for line in "${copyrights[@]}"; do
    IFS=$'\t' read -r source file _ <<<"$line"
    cp "$file" "$work/stage/$top/licenses/$source.copyright"
  done
  mapfile -t licenses <"$build/sixbit_runtime_licenses.txt"
  for license in "${licenses[@]}"; do cp "/usr/share/common-licenses/$license" "$work/stage/$top/licenses/"; done
  # Its README names this tarball and lists what the folder holds.
  python3 scripts/tarball_readme.py "$work/README.md" "$version" "$top" "$work/stage" ||
    fail "the README for $top (above): see the '### Tarball' section of README.md"
  tar --create --format=gnu --sort=name --owner=0 --group=0 --numeric-owner \
    --mtime="@$epoch" --mode='u+rwX,go+rX,go-w' -C "$work/stage" "$top" | xz -9 -T1 >"dist/$top.tar.xz"

  # Every file the tarball must hold, and nothing else.
  # shellcheck disable=SC2059 # $top holds no %
  {
    printf '%s/\n' "$top" "$top/bin" "$top/licenses" "$top/share" "$top/share/doc" \
      "$top/share/doc/sixbit" "$top/share/man" "$top/share/man/man1"
    printf "$top/%s\n" LICENSE NOTICE README.md share/doc/sixbit/copyright \
      share/doc/sixbit/changelog.gz share/man/man1/sixbit.1.gz
    for license in "${licenses[@]}"; do printf "$top/licenses/%s\n" "$license"; done
    for p in "${programs[@]}"; do printf "$top/%s\n" "bin/$p" "share/man/man1/$p.1.gz"; done
    for line in "${copyrights[@]}"; do printf "$top/licenses/%s.copyright\n" "${line%%$'\t'*}"; done
  } | sort >"$work/expected.list"
  tar -tJf "dist/$top.tar.xz" | sort >"$work/got.list"
  diff -u "$work/expected.list" "$work/got.list" >&2 || fail "$top.tar.xz does not hold the expected files (diff above: - missing, + extra)"
  echo "-- dist/$top.tar.xz: $(wc -c <"dist/$top.tar.xz") bytes, the expected $(grep -c '[^/]$' "$work/got.list") files"

  # Run from the unpacked tarball: the sample's known text, --version, and
  # random bytes against the native build's sixbit01.
  rm -rf "${work:?}/unpacked" "$work/run"
  mkdir "$work/unpacked" "$work/run"
  tar -xJf "dist/$top.tar.xz" -C "$work/unpacked"
  bin=$work/unpacked/$top/bin
  while read -r p; do
    [ -x "$bin/$p" ] || fail "$top.tar.xz has no bin/$p"
    ! readelf -SW "$bin/$p" | grep -q ' \.symtab ' || fail "$top.tar.xz: bin/$p is not stripped"
    [ -L "$work/unpacked/$top/share/man/man1/$p.1.gz" ] || fail "$top.tar.xz has no manual page link for $p"
    ! readelf -SW "$bin/$p" | grep -q ' \.comment ' || fail "$top.tar.xz: bin/$p keeps .comment"
  done <"$build/sixbit_programs.txt"
  cp "$work/sample/known.in" "$work/run/encode.in"
  (cd "$work/run" && "${emulator[@]}" "$bin/sixbit01") || fail "$top: sixbit01 failed"
  cmp "$work/sample/known.out" "$work/run/encode.out" || fail "$top: sixbit01 wrote the wrong text"
  line=$(version_line "$work/run" "${emulator[@]}" "$bin/sixbit01") || fail "$top: sixbit01 --version failed"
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

# lintian on every package at once: it takes seconds to start.
lintian_quiet "$work/lintian.log" dist/*.deb || fail "lintian --pedantic reports on the packages (above)"
echo "-- lintian --pedantic says nothing on $(ls dist/*.deb | wc -l) packages"

(cd dist && sha256sum -- *.deb *.tar.xz >SHA256SUMS)
echo "== dist/ (SOURCE_DATE_EPOCH=$epoch), in $((SECONDS - start)) s"
ls -l dist
