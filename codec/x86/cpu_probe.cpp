// Asks this machine's CPUID and XGETBV once, for the decisions of
// cpu_features.hpp.
#include <cpuid.h>

#include "codec/x86/cpu_features.hpp"
#include "codec/x86/kernels.hpp"

namespace sixbit::detail {
namespace {

static_assert(cpuid1_ecx_osxsave == bit_OSXSAVE && cpuid1_ecx_avx == bit_AVX &&
              cpuid7_ebx_avx2 == bit_AVX2 && cpuid7_ebx_avx512f == bit_AVX512F &&
              cpuid7_ebx_avx512bw == bit_AVX512BW && cpuid7_ecx_avx512vbmi == bit_AVX512VBMI);

// The OS's register-save mask (XCR0); to be read only when CPUID reports
// OSXSAVE.
uint64_t read_xcr0() {
  uint32_t low = 0;
  uint32_t high = 0;
  __asm__("xgetbv" : "=a"(low), "=d"(high) : "c"(0));
  return (uint64_t{high} << 32) | low;
}

// Each word where the machine reports it, else 0 (__get_cpuid and
// __get_cpuid_count check the highest leaf first).
cpu_words read_cpu_words() {
  cpu_words w{};
  unsigned eax = 0;
  unsigned ebx = 0;
  unsigned ecx = 0;
  unsigned edx = 0;
  if (__get_cpuid(1, &eax, &ebx, &ecx, &edx) != 0) w.leaf1_ecx = ecx;
  if (__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx) != 0) {
    w.leaf7_ebx = ebx;
    w.leaf7_ecx = ecx;
  }
  if (has_bits(w.leaf1_ecx, cpuid1_ecx_osxsave)) w.xcr0 = read_xcr0();
  return w;
}

const cpu_words& cpu() {
  static const cpu_words words = read_cpu_words();
  return words;
}

}  // namespace

bool cpu_runs_avx2() { return runs_avx2(cpu()); }
bool cpu_runs_avx512vbmi() { return runs_avx512vbmi(cpu()); }

}  // namespace sixbit::detail
