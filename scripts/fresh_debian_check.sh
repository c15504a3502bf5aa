#!/usr/bin/env bash
# The quick start on a minimal Debian made anew (mmdebstrap's minbase, as
# small as a debian:12 container): scripts/sample.sh run as a user must name
# the missing packages and stop, installing nothing; run as root it must
# install them, build, and write an encode.out that decodes back to
# encode.in. mmdebstrap makes the tree in a temporary directory, mounts
# /dev, /proc and /sys for the checks, and unmounts and removes it all
# afterwards, on failure too. Needs root and the Debian package registry;
# takes some minutes.
# Usage: bash scripts/fresh_debian_check.sh [SUITE [MIRROR...]]
#   SUITE defaults to bookworm; MIRROR, a URL or a sources.list line, to
#   Debian's mirror with the suite's updates and security archives.
set -euo pipefail

# copy_repo REPO DIR: the checkout as a user has it, without build output.
copy_repo() {
  mkdir -p "$2"
  tar -C "$1" --anchored --exclude=./.git --exclude='./build*' --exclude=./dist \
    --exclude=./sample -c . | tar -C "$2" -x
}

# in_tree TREE REPO: the checks, run by mmdebstrap once the tree is made.
in_tree() {
  local tree=$1 repo=$2 log=$1/tmp/sample-as-user.log before after
  # mmdebstrap turns recommended packages off while it runs; a Debian
  # system installs them.
  echo 'APT::Install-Recommends "true";' >"$tree/etc/apt/apt.conf.d/99sixbit-recommends"
  before=$(chroot "$tree" dpkg-query -W -f='${Package}\n' | sort)

  echo "== as a user: scripts/sample.sh must name the packages and stop"
  chroot "$tree" useradd --create-home user
  copy_repo "$repo" "$tree/home/user/sixbit"
  chroot "$tree" chown -R user:user /home/user/sixbit
  if chroot --userspec=user:user "$tree" env HOME=/home/user \
    bash -c 'cd ~/sixbit && bash scripts/sample.sh' 2>"$log"; then
    echo "FAIL: scripts/sample.sh succeeded as a user without the build tools" >&2
    return 1
  fi
  cat "$log"
  grep -q '^missing: install the Debian package(s) ' "$log" ||
    { echo "FAIL: no list of missing packages" >&2; return 1; }
  [ "$(chroot "$tree" dpkg-query -W -f='${Package}\n' | sort)" = "$before" ] ||
    { echo "FAIL: a package was installed for a user" >&2; return 1; }

  echo "== as root: scripts/sample.sh installs, builds and shows the sample"
  copy_repo "$repo" "$tree/root/sixbit"
  local start=$SECONDS
  chroot "$tree" bash -c 'cd /root/sixbit && bash scripts/sample.sh'
  echo "scripts/sample.sh as root took $((SECONDS - start)) s"
  after=$(chroot "$tree" dpkg-query -W -f='${Package}\n' | sort)
  echo "installed $(comm -13 <(echo "$before") <(echo "$after") | wc -l) packages:" \
    "$(comm -13 <(echo "$before") <(echo "$after") | tr '\n' ' ')"

  local sample=$tree/root/sixbit/sample
  tr -d '\r' <"$sample/encode.out" | base64 -d | cmp - "$sample/encode.in"
  local prog programs
  mapfile -t programs <"$tree/root/sixbit/build/sixbit_programs.txt"
  for prog in "${programs[@]}"; do
    [ -x "$tree/root/sixbit/build/$prog" ] || { echo "FAIL: build/$prog missing" >&2; return 1; }
  done
  [ -s "$tree/root/sixbit/build/man/sixbit.1.gz" ] ||
    { echo "FAIL: build/man/sixbit.1.gz missing" >&2; return 1; }
  echo "PASS: the quick start works on a minimal Debian"
}

if [ "${1:-}" = --in-tree ]; then
  in_tree "$2" "$3"
  exit
fi

repo=$(cd "$(dirname "$0")/.." && pwd)
[ "$(id -u)" = 0 ] || { echo "fresh_debian_check.sh: run it as root (it makes a Debian tree and enters it)" >&2; exit 1; }
. "$repo/scripts/need.sh"
need mmdebstrap mmdebstrap

suite=${1:-bookworm}
[ $# = 0 ] || shift
mirrors=("$@")
if [ ${#mirrors[@]} = 0 ]; then
  mirrors=("deb http://deb.debian.org/debian $suite main"
    "deb http://deb.debian.org/debian $suite-updates main"
    "deb http://deb.debian.org/debian-security $suite-security main")
fi

# mmdebstrap's tree goes in a directory of this run's own, which is removed
# at the end unless something is still mounted below it.
work=$(mktemp -d "${TMPDIR:-/tmp}/sixbit-fresh-debian.XXXXXX")
chmod 755 "$work" # apt downloads as the user _apt
cleanup() {
  if findmnt -rn -o TARGET | grep -q "^$work/"; then
    echo "fresh_debian_check.sh: still mounted below $work, left in place" >&2
  else
    rm -rf --one-file-system "$work"
  fi
}
trap cleanup EXIT

hook=$(printf 'bash %q --in-tree "$1" %q' "$repo/scripts/fresh_debian_check.sh" "$repo")
# The output /dev/null: the tree is only checked, then dropped.
TMPDIR=$work mmdebstrap --variant=minbase --customize-hook="$hook" "$suite" /dev/null "${mirrors[@]}"
