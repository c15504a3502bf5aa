#!/usr/bin/env bash
# Runs the libFuzzer target encode_fuzz (clang, with ASan and UBSan; in
# build-fuzz) from the checked-in corpus, for 60 seconds or the number given.
# CI runs it. A failing input is named in the log it prints.
#
#   bash scripts/fuzz_test.sh [SECONDS]
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/need.sh
seconds=${1:-60}
need_build_tools
need clang++ clang
# libFuzzer's runtime comes with clang's runtime libraries; clang names the
# directory it looks in, and the file is named by target (newer clang) or by
# processor (older), on any architecture.
runtime_dir=$(clang++ -print-runtime-dir)
find_fuzzer_runtime() {
  ls "$runtime_dir"/libclang_rt.fuzzer.a "$runtime_dir"/libclang_rt.fuzzer-*.a 2>/dev/null | head -n 1
}
if [ -z "$(find_fuzzer_runtime)" ]; then
  need __no_such_command__ "libclang-rt-$(clang++ -dumpversion | cut -d. -f1)-dev"
fi
[ -n "$(find_fuzzer_runtime)" ] || {
  echo "fuzz_test: no libFuzzer runtime in $runtime_dir" >&2
  exit 1
}

echo "-- fuzzer: encode_fuzz for $seconds s (runtime $(find_fuzzer_runtime))"
cmake -S . -B build-fuzz -DCMAKE_CXX_COMPILER=clang++ -DSIXBIT_FUZZ=ON -DSIXBIT_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build-fuzz -j2 --target encode_fuzz >/dev/null
mkdir -p build-fuzz/corpus
if ! build-fuzz/tests/fuzz/encode_fuzz -max_total_time="$seconds" -max_len=8192 \
  -print_final_stats=1 build-fuzz/corpus tests/fuzz/corpus >build-fuzz/fuzz.log 2>&1; then
  tail -n 60 build-fuzz/fuzz.log
  echo "encode_fuzz failed; the input that failed is named in the log above" >&2
  exit 1
fi
grep -E "^Done|stat::number_of_executed_units|stat::peak_rss_mb" build-fuzz/fuzz.log
