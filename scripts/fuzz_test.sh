#!/usr/bin/env bash
# Runs the libFuzzer target encode_fuzz (clang, with ASan and UBSan; preset
# fuzz, in build-fuzz) from the checked-in corpus, for 60 seconds or the
# number given. CI runs it. A failing input is named in the log it prints.
#
#   bash scripts/fuzz_test.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/need.sh
seconds=${1:-60}
need_build_tools
need clang++ clang
# libFuzzer's runtime comes with clang's runtime libraries (Debian's
# libclang-rt-N-dev, N clang's major version).
runtime=libclang-rt-$(clang++ -dumpversion | cut -d. -f1)-dev
dpkg -s "$runtime" >/dev/null 2>&1 || need_package "$runtime"

echo "-- fuzzer: encode_fuzz for $seconds s"
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz >/dev/null
mkdir -p build-fuzz/corpus
if ! build-fuzz/tests/fuzz/encode_fuzz -max_total_time="$seconds" -max_len=8192 \
  -print_final_stats=1 build-fuzz/corpus tests/fuzz/corpus >build-fuzz/fuzz.log 2>&1; then
  tail -n 60 build-fuzz/fuzz.log
  echo "encode_fuzz failed; the input that failed is named in the log above" >&2
  exit 1
fi
grep -E "^Done|stat::number_of_executed_units|stat::peak_rss_mb" build-fuzz/fuzz.log
