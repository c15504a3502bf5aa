// Encoder throughput in GB/s of input, beside memcpy of the same size measured
// in the same run. Cases take turns batch by batch, so that a noisy neighbour
// slows them alike; each figure is the median of its batches.
//
//   encode_micro            all sizes: 864 bytes, 64 KiB, 64 MiB
//   encode_micro 65536      one size, in bytes
//   encode_micro 65536 76   one size, lines of 76 characters
//
// The lines are of the codec's first fast line width (72) unless given, in
// blocks of 16 lines (864 bytes for 72).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "codec/encode_kernel.hpp"
#include "codec/fast_line_widths.hpp"
#include "codec/line_writer.hpp"

namespace {

using namespace sixbit;

// Keeps the compiler from dropping stores nobody reads.
inline void clobber() { __asm__ volatile("" ::: "memory"); }

struct bench_case {
  std::string name;
  std::function<void()> run;
  std::vector<double> seconds;
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void bench_size(size_t size, int32_t line_width, const std::vector<const encode_kernel*>& kernels) {
  const int32_t line_bytes = line_width / 4 * 3;
  const int32_t block_size = 16 * line_bytes;
  const auto block_len = static_cast<size_t>(block_size);
  std::vector<uint8_t> input(size);
  std::mt19937 gen(12345);
  for (uint8_t& b : input) b = static_cast<uint8_t>(gen());
  const auto n_all = static_cast<int32_t>(size);
  const size_t text_size = (size + 2) / 3 * 4;
  const size_t blocks = (size + block_len - 1) / block_len;
  const size_t laid_cap = laid_size_bound(block_size / 3 * 4, line_width) * blocks + 2;
  // Touched once so that page faults stay out of the timings.
  std::vector<char> copy(size, 1);
  std::vector<char> text(text_size, 1);
  std::vector<char> laid(laid_cap, 1);
  std::vector<char> block_text(block_len / 3 * 4);

  const uint8_t* in = input.data();
  auto lay_fused = [&](const encode_kernel& k) {
    line_writer w = make_line_writer(line_width, line_layout::each_line, laid.data());
    for (size_t start = 0; start < size; start += block_len) {
      const auto n = static_cast<int32_t>(std::min(block_len, size - start));
      encode_block_lines(w, k, in + start, n, n == block_size);
    }
    finish_run(w);
    clobber();
  };
  auto lay_unfused = [&](const encode_kernel& k) {
    line_writer w = make_line_writer(line_width, line_layout::each_line, laid.data());
    for (size_t start = 0; start < size; start += block_len) {
      const auto n = static_cast<int32_t>(std::min(block_len, size - start));
      const int32_t c = k.block(in + start, n, block_text.data());
      write_block_lines(w, block_text.data(), c, n == block_size);
    }
    finish_run(w);
    clobber();
  };
  auto one_call = [&](const encode_kernel& k) {
    k.block(in, n_all, text.data());
    clobber();
  };
  auto line_calls = [&](const encode_kernel& k) {
    const auto block = k.block;  // held in a register, not reloaded after each store
    char* out = text.data();
    for (int32_t start = 0; start < n_all; start += line_bytes) {
      const int32_t n = std::min(line_bytes, n_all - start);
      out += block(in + start, n, out);
    }
    clobber();
  };

  auto copy_all = [&] {
    std::memcpy(copy.data(), in, size);
    clobber();
  };

  std::vector<bench_case> cases;
  cases.push_back({"memcpy", copy_all, {}});
  for (const encode_kernel* k : kernels) {
    const std::string name = k->name;
    cases.push_back({"encode_block " + name + ", one call", [=] { one_call(*k); }, {}});
    cases.push_back({"encode_block " + name + ", " + std::to_string(line_bytes) + "-byte calls",
                     [=] { line_calls(*k); },
                     {}});
    cases.push_back({"lines " + name + ", fused", [=] { lay_fused(*k); }, {}});
    cases.push_back({"lines " + name + ", unfused", [=] { lay_unfused(*k); }, {}});
  }

  // About 32 MiB of input per batch, at least one pass.
  const size_t reps = std::max<size_t>(1, (size_t{32} << 20) / size);
  const int batches = size >= (size_t{16} << 20) ? 9 : 21;
  for (int b = 0; b < batches; ++b) {
    for (bench_case& c : cases) {
      const auto t0 = std::chrono::steady_clock::now();
      for (size_t r = 0; r < reps; ++r) c.run();
      const auto t1 = std::chrono::steady_clock::now();
      c.seconds.push_back(std::chrono::duration<double>(t1 - t0).count());
    }
  }

  std::printf(
      "%zu bytes of input (blocks of %d, %d-column lines, each_line), median of %d batches\n", size,
      block_size, line_width, batches);
  const double bytes = static_cast<double>(size) * static_cast<double>(reps);
  const double memcpy_rate = bytes / median(cases[0].seconds);
  for (const bench_case& c : cases) {
    const double rate = bytes / median(c.seconds);
    std::printf("  %-36s %7.2f GB/s  %5.2f x memcpy\n", c.name.c_str(), rate / 1e9,
                rate / memcpy_rate);
  }
  std::printf("\n");
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<const encode_kernel*> kernels;
  for (const encode_kernel& k : encode_kernels()) {
    if (k.supported()) kernels.push_back(&k);
  }
  int32_t line_width = fast_line_widths.front();
  if (argc > 2) {
    line_width = static_cast<int32_t>(std::strtol(argv[2], nullptr, 10));
    if (line_width <= 0 || line_width % 4 != 0 || line_width > 4096) {
      std::fprintf(stderr,
                   "encode_micro: a line width is a positive multiple of 4, at most 4096\n");
      return 2;
    }
  }
  std::printf("best kernel: %s\n\n", best_encode_kernel().name);
  if (argc > 1) {
    bench_size(std::strtoull(argv[1], nullptr, 10), line_width, kernels);
    return 0;
  }
  for (const size_t size : {size_t{864}, size_t{64} << 10, size_t{64} << 20})
    bench_size(size, line_width, kernels);
  return 0;
}
