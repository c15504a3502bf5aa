// Which x86-64 kernels a machine runs, decided from what CPUID and XGETBV
// report: the instructions each kernel's code uses, and whether the OS saves
// the registers they use on a context switch. The decision is kept apart from
// the instructions that ask (cpu_probe.cpp), so that each instruction set is
// checked on its own and tests can give it any machine's answers.
#pragma once

#include <cstdint>

namespace sixbit::detail {

// The words the checks read. A word the machine does not report is 0: a
// CPUID leaf past its highest, and XCR0 when CPUID has no OSXSAVE (XGETBV is
// then not there to ask).
struct cpu_words {
  uint32_t leaf1_ecx;
  uint32_t leaf7_ebx;  // leaf 7, subleaf 0
  uint32_t leaf7_ecx;
  uint64_t xcr0;  // the register states the OS saves
};

inline constexpr uint32_t cpuid1_ecx_osxsave = 1u << 27;  // XGETBV, and XCR0 set by the OS
inline constexpr uint32_t cpuid1_ecx_avx = 1u << 28;
inline constexpr uint32_t cpuid7_ebx_avx2 = 1u << 5;
inline constexpr uint32_t cpuid7_ebx_avx512f = 1u << 16;
inline constexpr uint32_t cpuid7_ebx_avx512bw = 1u << 30;
inline constexpr uint32_t cpuid7_ecx_avx512vbmi = 1u << 1;

// XCR0 state components.
inline constexpr uint64_t xcr0_xmm = 1u << 1;
inline constexpr uint64_t xcr0_ymm = 1u << 2;  // the upper halves of YMM
inline constexpr uint64_t xcr0_opmask = 1u << 5;
inline constexpr uint64_t xcr0_zmm = (1u << 6) | (1u << 7);  // ZMM0-15's upper halves, ZMM16-31

constexpr bool has_bits(uint64_t word, uint64_t bits) { return (word & bits) == bits; }

// Whether the OS saves every register state in `states`. Only a set with
// registers beyond the SSE ones asks: every x86-64 OS saves XMM, with or
// without XSAVE, so a kernel of an SSE-level set needs its CPUID bit alone.
constexpr bool os_saves(const cpu_words& w, uint64_t states) {
  return has_bits(w.leaf1_ecx, cpuid1_ecx_osxsave) && has_bits(w.xcr0, states);
}

// AVX2 (its code is VEX-encoded, so AVX too), on YMM registers.
constexpr bool runs_avx2(const cpu_words& w) {
  return has_bits(w.leaf1_ecx, cpuid1_ecx_avx) && has_bits(w.leaf7_ebx, cpuid7_ebx_avx2) &&
         os_saves(w, xcr0_xmm | xcr0_ymm);
}

// AVX-512 F, BW and VBMI, on ZMM and mask registers. Code compiled for
// AVX-512 F may use AVX2 as well, so everything AVX2 needs is needed too.
constexpr bool runs_avx512vbmi(const cpu_words& w) {
  return runs_avx2(w) && has_bits(w.leaf7_ebx, cpuid7_ebx_avx512f | cpuid7_ebx_avx512bw) &&
         has_bits(w.leaf7_ecx, cpuid7_ecx_avx512vbmi) &&
         os_saves(w, xcr0_xmm | xcr0_ymm | xcr0_opmask | xcr0_zmm);
}

}  // namespace sixbit::detail
