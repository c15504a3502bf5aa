// The AArch64 kernel's entry points.
#pragma once

#include <cstdint>

namespace sixbit::detail {

bool cpu_runs_neon();

// NEON: 48 bytes to 64 characters per step.
inline constexpr int32_t neon_step_bytes = 48;
int32_t encode_block_neon(const uint8_t* block, int32_t n, char* out);
char* encode_lines_neon(const uint8_t* in, int32_t lines, int32_t line_bytes, char* out);

}  // namespace sixbit::detail
