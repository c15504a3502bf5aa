// The block encoder's kernels as values: each architecture lists the ones it
// has, best first, the portable kernel last.
#pragma once

#include <cstdint>
#include <span>

namespace sixbit {

// A kernel's contract: `block` is encode_block on this kernel (whole groups
// by the kernel, the last 1 or 2 bytes and the padding by the scalar
// finisher; it reads exactly n bytes and writes exactly 4 * ceil(n / 3)
// characters). `lines` encodes `lines` lines of line_bytes input bytes each
// (a positive multiple of 3), each line's text followed by CRLF, and returns
// the end of what it wrote. Call either only where supported() holds.
// step_bytes is the input bytes of one step of the kernel's main loop (see
// codec/kernel_loops.hpp), for the benchmarks that look for that loop.
struct encode_kernel {
  const char* name;
  bool (*supported)();
  int32_t (*block)(const uint8_t* block, int32_t n, char* out);
  char* (*lines)(const uint8_t* in, int32_t lines, int32_t line_bytes, char* out);
  int32_t step_bytes;
};

// Every kernel built for this processor, best first; the last one, the
// portable kernel, runs everywhere.
std::span<const encode_kernel> encode_kernels();

// The first kernel in encode_kernels() that this machine supports, chosen on
// first use; the answer cannot change while the process runs.
const encode_kernel& best_encode_kernel();

}  // namespace sixbit
