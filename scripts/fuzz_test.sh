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
# libFuzzer's runtime comes with clang's runtime libraries. clang says where
# it is: named by target (newer clang) or by processor (older), on any
# architecture.
find_fuzzer_runtime() {
  local arch name path
  arch=$(clang++ -print-target-triple | cut -d- -f1)
  case "$arch" in
    i?86) arch=i386 ;;
  esac
  for name in libclang_rt.fuzzer.a "libclang_rt.fuzzer-$arch.a"; do
    path=$(clang++ -print-file-name="$name")
    if [ -e "$path" ]; then
      echo "$path"
      return
    fi
  done
}
runtime=$(find_fuzzer_runtime)
if [ -z "$runtime" ]; then
  need_package "libclang-rt-$(clang++ -dumpversion | cut -d. -f1)-dev"
  runtime=$(find_fuzzer_runtime)
fi
if [ -z "$runtime" ]; then
  echo "fuzz_test: clang finds no libFuzzer runtime (runtime directory $(clang++ -print-runtime-dir))" >&2
  exit 1
fi

echo "-- fuzzer: encode_fuzz for $seconds s (runtime $runtime)"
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
