# Sourced by the scripts: installs missing Debian packages when run as root.
# need COMMAND PACKAGE: make sure COMMAND exists, installing PACKAGE if not.
need() {
  command -v "$1" >/dev/null 2>&1 && return 0
  if [ "$(id -u)" != 0 ]; then
    echo "missing $1: install the Debian package $2" >&2
    return 1
  fi
  if [ -z "${SIXBIT_APT_UPDATED:-}" ]; then
    apt-get update -qq >/dev/null
    SIXBIT_APT_UPDATED=1
  fi
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "$2" >/dev/null
}

# The build tools and GoogleTest, which the machine normally has.
need_build_tools() {
  need cmake cmake && need g++ g++ && need make make || return 1
  if [ ! -e /usr/include/gtest/gtest.h ]; then
    need __no_such_command__ libgtest-dev || return 1
  fi
}
