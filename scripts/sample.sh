#!/usr/bin/env bash
# Builds the programs and the manual page in build/, encodes a small sample
# with sixbit01 and checks that it decodes back.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/need.sh
need_build_tools
cmake --preset native >/dev/null
# The programs and the manual page only: the tests and benchmarks are
# configured (scripts/test.sh builds them in the same build/) but not built.
mapfile -t programs <build/sixbit_programs.txt
cmake --build --preset native --target "${programs[@]}" man_pages >/dev/null
mkdir -p sample
cd sample
printf 'Hello, sixbit! These bytes become Base64 text in lines of 72 characters, each ended by CRLF.\n' > encode.in
../build/sixbit01
echo "encode.in  ($(wc -c < encode.in) bytes):"
cat encode.in
echo "encode.out ($(wc -c < encode.out) bytes, CR shown as ^M):"
cat -v encode.out
# A strict decode: base64 -d refuses any character outside the alphabet.
tr -d '\r' < encode.out | base64 -d | cmp - encode.in
echo "encode.out decodes back to encode.in, checked with:"
printf '%s\n' "  tr -d '\r' < encode.out | base64 -d | cmp - encode.in"
