// Which x86-64 kernels a machine runs, from given CPUID and XGETBV answers:
// each instruction set by its own bits and only the register states its
// code uses. Pure decisions, so this runs on every architecture.
#include <gtest/gtest.h>

#include "codec/x86/cpu_features.hpp"

namespace sixbit::detail {
namespace {

// Both CPUID leaf 1 bits are needed together: OSXSAVE says that XGETBV can be used to read XCR0,
// and AVX that the processor has the instructions. Rows that drop one of them expect both kernels
// to be refused, whatever XCR0 holds.
constexpr uint32_t osxsave_avx = cpuid1_ecx_osxsave | cpuid1_ecx_avx;
// AVX2 is included because the table expects no AVX-512 VBMI kernel without it. Rows clear one bit
// at a time from this mask, so each requirement is tested alone.
constexpr uint32_t avx512_ebx = cpuid7_ebx_avx2 | cpuid7_ebx_avx512f | cpuid7_ebx_avx512bw;
constexpr uint64_t sse_state = xcr0_xmm | 1u;         // x87 and XMM
constexpr uint64_t avx_state = sse_state | xcr0_ymm;  // 0x7
// 0xE0 sets bits 5 to 7, the mask registers and the two ZMM parts. Clearing bit 7 gives 0x67,
// which still holds the XMM and YMM bits, so AVX2 stays expected while AVX-512 VBMI does not.
constexpr uint64_t avx512_state = avx_state | 0xE0u;  // 0xE7

struct probe_case {
  const char* what;
  // Filled by position in the rows: CPUID leaf 1 ECX, leaf 7 EBX, leaf 7 ECX, then XCR0.
  cpu_words words;
  bool avx2;
  bool avx512vbmi;
};

TEST(CpuFeatures, EachKernelNeedsItsInstructionsAndItsRegisterState) {
  const probe_case cases[] = {
      {"nothing reported", {0, 0, 0, 0}, false, false},
      {"AVX-512 VBMI machine, OS saves ZMM",
       {osxsave_avx, avx512_ebx, cpuid7_ecx_avx512vbmi, avx512_state},
       true,
       true},
      {"AVX2 machine, OS saves YMM", {osxsave_avx, cpuid7_ebx_avx2, 0, avx_state}, true, false},
      {"AVX2 machine, OS saves XMM only",
       {osxsave_avx, cpuid7_ebx_avx2, 0, sse_state},
       false,
       false},
      {"AVX2 machine, no OSXSAVE: XCR0 is not there to trust",
       {cpuid1_ecx_avx, cpuid7_ebx_avx2, 0, avx512_state},
       false,
       false},
      {"AVX2 bit without AVX", {cpuid1_ecx_osxsave, cpuid7_ebx_avx2, 0, avx_state}, false, false},
      {"AVX without AVX2", {osxsave_avx, 0, 0, avx_state}, false, false},
      {"AVX-512 VBMI machine, OS saves YMM only",
       {osxsave_avx, avx512_ebx, cpuid7_ecx_avx512vbmi, avx_state},
       true,
       false},
      {"AVX-512 VBMI machine, OS saves ZMM but not the mask registers",
       {osxsave_avx, avx512_ebx, cpuid7_ecx_avx512vbmi, avx512_state & ~xcr0_opmask},
       true,
       false},
      {"AVX-512 VBMI machine, OS saves the lower ZMM halves only",
       {osxsave_avx, avx512_ebx, cpuid7_ecx_avx512vbmi, avx512_state & ~(1u << 7)},
       true,
       false},
      {"AVX-512 F and BW without VBMI", {osxsave_avx, avx512_ebx, 0, avx512_state}, true, false},
      {"AVX-512 VBMI without BW",
       {osxsave_avx, avx512_ebx & ~cpuid7_ebx_avx512bw, cpuid7_ecx_avx512vbmi, avx512_state},
       true,
       false},
      {"AVX-512 VBMI without F",
       {osxsave_avx, avx512_ebx & ~cpuid7_ebx_avx512f, cpuid7_ecx_avx512vbmi, avx512_state},
       true,
       false},
      {"AVX-512 bits without AVX2",
       {osxsave_avx, avx512_ebx & ~cpuid7_ebx_avx2, cpuid7_ecx_avx512vbmi, avx512_state},
       false,
       false},
  };
  for (const probe_case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both answers are checked in every row, so losing AVX-512 must not cost a machine its AVX2
    // kernel.
    EXPECT_EQ(runs_avx2(c.words), c.avx2);
    EXPECT_EQ(runs_avx512vbmi(c.words), c.avx512vbmi);
  }
}

}  // namespace
}  // namespace sixbit::detail
