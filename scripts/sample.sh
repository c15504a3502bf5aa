#!/usr/bin/env bash
# Builds the programs and encodes a small sample with sixbit01.
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/need.sh
need_build_tools
cmake --preset native >/dev/null
cmake --build --preset native --target sixbit01 >/dev/null
mkdir -p sample
cd sample
printf 'Hello, sixbit! These bytes become Base64 text in lines of 72 characters, each ended by CRLF.\n' > encode.in
../build/sixbit01
echo "encode.in  ($(wc -c < encode.in) bytes):"
cat encode.in
echo "encode.out ($(wc -c < encode.out) bytes, CR shown as ^M):"
cat -v encode.out
