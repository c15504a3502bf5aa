// The x86-64 kernels' entry points and the CPU probe that says which of them
// this machine runs.
#pragma once

#include <cstdint>

namespace sixbit::detail {

// The instructions (CPUID) and the OS's saving of the registers they use
// (XGETBV), asked once.
bool cpu_runs_avx2();
bool cpu_runs_avx512vbmi();

// AVX2: 24 bytes to 32 characters per step.
inline constexpr int32_t avx2_step_bytes = 24;
int32_t encode_block_avx2(const uint8_t* block, int32_t n, char* out);
char* encode_lines_avx2(const uint8_t* in, int32_t lines, int32_t line_bytes, char* out);

// AVX-512 VBMI: 48 bytes to 64 characters per step.
inline constexpr int32_t avx512vbmi_step_bytes = 48;
int32_t encode_block_avx512vbmi(const uint8_t* block, int32_t n, char* out);
char* encode_lines_avx512vbmi(const uint8_t* in, int32_t lines, int32_t line_bytes, char* out);

}  // namespace sixbit::detail
