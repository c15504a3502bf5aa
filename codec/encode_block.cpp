#include "codec/encode_block.hpp"

#if defined(__x86_64__)
#include <cpuid.h>
#endif

#include <cstddef>
#include <iterator>

#if defined(__x86_64__)
#include "codec/encode_avx2.hpp"
#include "codec/encode_avx512vbmi.hpp"
#endif
#include "codec/encode_scalar.hpp"

namespace sixbit {
namespace {

using encode_kernel = int32_t (*)(const uint8_t*, int32_t, char*);
using lines_kernel = char* (*)(const uint8_t*, int32_t, int32_t, char*);

int32_t encode_block_scalar(const uint8_t* block, int32_t n, char* out) {
  return detail::encode_scalar(block, n, out);
}

char* encode_lines_scalar(const uint8_t* in, int32_t lines, int32_t line_bytes, char* out) {
  for (int32_t l = 0; l < lines; ++l, in += line_bytes) {
    out += detail::encode_groups_scalar(in, line_bytes / 3, out);
    *out++ = '\r';
    *out++ = '\n';
  }
  return out;
}

// Each path's kernels and name, indexed by encode_path.
struct path_kernels {
  const char* name;
  encode_kernel block;
  lines_kernel lines;
};

constexpr path_kernels kernels[] = {
    {"scalar", encode_block_scalar, encode_lines_scalar},
#if defined(__x86_64__)
    {"avx2", detail::encode_block_avx2, detail::encode_lines_avx2},
    {"avx512vbmi", detail::encode_block_avx512vbmi, detail::encode_lines_avx512vbmi},
#else
    {"avx2", encode_block_scalar, encode_lines_scalar},  // never chosen: not supported
    {"avx512vbmi", encode_block_scalar, encode_lines_scalar},
#endif
};

static_assert(std::size(kernels) == static_cast<size_t>(encode_path::avx512vbmi) + 1);

const path_kernels& kernels_for(encode_path path) { return kernels[static_cast<size_t>(path)]; }

struct cpu_support {
  bool avx2;
  bool avx512vbmi;
};

#if defined(__x86_64__)
// The OS's register-save mask (XCR0); valid only when CPUID reports OSXSAVE.
uint64_t read_xcr0() {
  uint32_t low = 0;
  uint32_t high = 0;
  __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (uint64_t{high} << 32) | low;
}

// A path needs its instructions (CPUID) and an OS that saves the registers
// it uses on a context switch (XCR0): bits 1 and 2 for the SSE and YMM
// state; bits 5, 6 and 7 as well for the mask registers and full ZMM state.
cpu_support read_cpu_support() {
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return {false, false};
  if ((ecx & bit_OSXSAVE) == 0 || (ecx & bit_AVX) == 0) return {false, false};
  const uint64_t xcr0 = read_xcr0();
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return {false, false};
  const bool avx2 = (xcr0 & 0x6) == 0x6 && (ebx & bit_AVX2) != 0;
  const bool avx512vbmi = avx2 && (xcr0 & 0xE6) == 0xE6 && (ebx & bit_AVX512F) != 0 &&
                          (ebx & bit_AVX512BW) != 0 && (ecx & bit_AVX512VBMI) != 0;
  return {avx2, avx512vbmi};
}
#else
cpu_support read_cpu_support() { return {false, false}; }
#endif

// Asked once; the answer cannot change while the process runs.
const cpu_support& cpu() {
  static const cpu_support support = read_cpu_support();
  return support;
}

encode_path best_path() {
  if (cpu().avx512vbmi) return encode_path::avx512vbmi;
  return cpu().avx2 ? encode_path::avx2 : encode_path::scalar;
}

int32_t choose_then_encode(const uint8_t* block, int32_t n, char* out);

char* choose_then_encode_lines(const uint8_t* in, int32_t lines, int32_t line_bytes, char* out);

// The chosen kernels; they start at stubs that choose on first call, so
// nothing runs before main. They are always set together, by use().
encode_kernel active_kernel = choose_then_encode;
lines_kernel active_lines_kernel = choose_then_encode_lines;
encode_path active_path = encode_path::scalar;

void use(encode_path path) {
  active_path = path;
  active_kernel = kernels_for(path).block;
  active_lines_kernel = kernels_for(path).lines;
}

int32_t choose_then_encode(const uint8_t* block, int32_t n, char* out) {
  use(best_path());
  return active_kernel(block, n, out);
}

char* choose_then_encode_lines(const uint8_t* in, int32_t lines, int32_t line_bytes, char* out) {
  use(best_path());
  return active_lines_kernel(in, lines, line_bytes, out);
}

}  // namespace

int32_t encode_block(const uint8_t* block, int32_t n, char* out) {
  return active_kernel(block, n, out);
}

bool encode_path_supported(encode_path path) {
  switch (path) {
    case encode_path::avx512vbmi:
      return cpu().avx512vbmi;
    case encode_path::avx2:
      return cpu().avx2;
    case encode_path::scalar:
      break;
  }
  return true;
}

encode_path active_encode_path() {
  if (active_kernel == choose_then_encode) use(best_path());
  return active_path;
}

bool force_encode_path(encode_path path) {
  if (!encode_path_supported(path)) return false;
  use(path);
  return true;
}

char* detail::encode_lines_crlf(const uint8_t* in, int32_t lines, int32_t line_bytes, char* out) {
  return active_lines_kernel(in, lines, line_bytes, out);
}

const char* encode_path_name(encode_path path) { return kernels_for(path).name; }

}  // namespace sixbit
