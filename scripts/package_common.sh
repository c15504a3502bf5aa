# shellcheck shell=bash
# Sourced by package_check.sh and release.sh: what both check of a package.

# known_sample DIR: DIR/known.in, 72 bytes, and DIR/known.out, its text: one
# full line of 72 characters and a short one, each with CRLF.
known_sample() {
  printf 'sixbit package check: these bytes become lines of 72 Base64 characters.\n' >"$1/known.in"
  printf '%s\r\n' 'c2l4Yml0IHBhY2thZ2UgY2hlY2s6IHRoZXNlIGJ5dGVzIGJlY29tZSBsaW5lcyBvZiA3MiBC' \
    'YXNlNjQgY2hhcmFjdGVycy4K' >"$1/known.out"
}

# version_line DIR COMMAND...: the first line of COMMAND --version, run in
# DIR. The whole text is read first: a pipe closed after one line could end
# the program by SIGPIPE before its next write.
version_line() {
  local text
  text=$(cd "$1" && "${@:2}" --version) || return 1
  echo "${text%%$'\n'*}"
}

# lintian_quiet LOG DEB...: lintian --pedantic on the packages; fails on any
# tag at all (the overrides are in packaging/lintian-overrides.in).
lintian_quiet() {
  local log=$1 status=0
  shift
  lintian --pedantic --display-info --fail-on error,warning,info,pedantic "$@" >"$log" 2>&1 || status=$?
  [ "$status" = 0 ] && ! grep -v '^running with root privileges' "$log"
}
