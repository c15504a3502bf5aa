#include "codec/encode_block.hpp"

#include <cpuid.h>

#include "codec/encode_avx2.hpp"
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

encode_kernel kernel_for(encode_path path) {
  return path == encode_path::avx2 ? detail::encode_block_avx2 : encode_block_scalar;
}

lines_kernel lines_kernel_for(encode_path path) {
  return path == encode_path::avx2 ? detail::encode_lines_avx2 : encode_lines_scalar;
}

// The OS's register-save mask (XCR0); valid only when CPUID reports OSXSAVE.
uint64_t read_xcr0() {
  uint32_t low = 0;
  uint32_t high = 0;
  __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (uint64_t{high} << 32) | low;
}

// AVX2 needs the instructions (CPUID) and an OS that saves the YMM
// registers on a context switch (XCR0 bits 1 and 2: SSE and AVX state).
bool cpu_runs_avx2() {
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) == 0) return false;
  if ((ecx & bit_OSXSAVE) == 0 || (ecx & bit_AVX) == 0) return false;
  if ((read_xcr0() & 0x6) != 0x6) return false;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) == 0) return false;
  return (ebx & bit_AVX2) != 0;
}

// Asked once; the answer cannot change while the process runs.
bool avx2_supported() {
  static const bool supported = cpu_runs_avx2();
  return supported;
}

encode_path best_path() {
  return encode_path_supported(encode_path::avx2) ? encode_path::avx2 : encode_path::scalar;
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
  active_kernel = kernel_for(path);
  active_lines_kernel = lines_kernel_for(path);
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
  return path == encode_path::scalar || avx2_supported();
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

const char* encode_path_name(encode_path path) {
  return path == encode_path::avx2 ? "avx2" : "scalar";
}

}  // namespace sixbit
