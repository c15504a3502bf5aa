# Sourced by the scripts: installs missing Debian packages when run as root.
# need_package [--no-install-recommends] PACKAGE...: installs the packages,
# or, when not root, says to and fails.
need_package() {
  if [ "$(id -u)" != 0 ]; then
    local packages=("$@")
    [ "${1:-}" != --no-install-recommends ] || packages=("${@:2}")
    echo "missing: install the Debian package(s) ${packages[*]} (as root: apt-get install $*)" >&2
    return 1
  fi
  if [ -z "${SIXBIT_APT_UPDATED:-}" ]; then
    apt-get update -qq -o DPkg::Lock::Timeout=600 >/dev/null
    SIXBIT_APT_UPDATED=1
  fi
  # Another install in progress (CI runs stages side by side) is waited for.
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq -o DPkg::Lock::Timeout=600 "$@" >/dev/null
}

# need COMMAND PACKAGE: make sure COMMAND exists, installing PACKAGE if not.
need() {
  command -v "$1" >/dev/null 2>&1 || need_package "$2"
}

# The build tools, all named at once when any is missing: the compiler,
# CMake and make; musl, the programs' C library (cmake/programs_libc.cmake);
# GoogleTest and Python 3, which configuring the tests needs (the native
# preset configures them, so scripts/test.sh can reuse the build/ of
# scripts/sample.sh).
need_build_tools() {
  local missing=() arch
  arch=$(dpkg --print-architecture)
  command -v cmake >/dev/null 2>&1 || missing+=(cmake)
  command -v g++ >/dev/null 2>&1 || missing+=(g++)
  command -v make >/dev/null 2>&1 || missing+=(make)
  command -v python3 >/dev/null 2>&1 || missing+=(python3)
  [ -e /usr/include/gtest/gtest.h ] || missing+=(libgtest-dev)
  dpkg -s "musl-dev:$arch" >/dev/null 2>&1 || missing+=("musl-dev:$arch")
  [ ${#missing[@]} = 0 ] || need_package "${missing[@]}"
}

# need_musl DEB_ARCH...: musl-dev for each architecture, another's through
# multiarch: as root its architecture is added to dpkg first, and the
# package index read again, once for all.
need_musl() {
  local missing=() arch
  for arch in "$@"; do
    dpkg -s "musl-dev:$arch" >/dev/null 2>&1 && continue
    missing+=("musl-dev:$arch")
    if [ "$(id -u)" = 0 ] && ! { dpkg --print-architecture; dpkg --print-foreign-architectures; } |
      grep -qx "$arch"; then
      dpkg --add-architecture "$arch"
      SIXBIT_APT_UPDATED=
    fi
  done
  [ ${#missing[@]} = 0 ] || need_package "${missing[@]}"
}

# need_native_programs: the native programs in build/, the reference the
# other builds are compared with. build/ is configured and built only where
# it lacks them (scripts/test.sh builds them first); one that has them is
# only read, as CI runs the other stages beside each other.
need_native_programs() {
  [ -f build/sixbit_programs.txt ] || cmake --preset native >/dev/null
  local programs prog
  mapfile -t programs <build/sixbit_programs.txt
  for prog in "${programs[@]}"; do
    if [ ! -x "build/$prog" ]; then
      cmake --build --preset native --target "${programs[@]}" >/dev/null
      return
    fi
  done
}
