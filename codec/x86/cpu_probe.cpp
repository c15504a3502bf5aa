// Which x86-64 kernels this machine runs: CPUID for the instructions, XGETBV
// for whether the OS saves the registers they use on a context switch.
#include <cpuid.h>

#include "codec/x86/kernels.hpp"

namespace sixbit::detail {
namespace {

struct cpu_support {
  bool avx2;
  bool avx512vbmi;
};

// The OS's register-save mask (XCR0); valid only when CPUID reports OSXSAVE.
uint64_t read_xcr0() {
  uint32_t low = 0;
  uint32_t high = 0;
  __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (uint64_t{high} << 32) | low;
}

// XCR0 bits 1 and 2: the SSE and YMM state; bits 5, 6 and 7 as well: the
// mask registers and the full ZMM state.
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

const cpu_support& cpu() {
  static const cpu_support support = read_cpu_support();
  return support;
}

}  // namespace

bool cpu_runs_avx2() { return cpu().avx2; }
bool cpu_runs_avx512vbmi() { return cpu().avx512vbmi; }

}  // namespace sixbit::detail
