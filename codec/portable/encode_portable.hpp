// The portable kernel: plain C++ for every processor, and the last entry of
// every architecture's kernel list.
#pragma once

#include <cstdint>

#include "codec/encode_kernel.hpp"

namespace sixbit::detail {

// 12 bytes (4 groups) to 16 characters per step.
inline constexpr int32_t portable_step_bytes = 12;

int32_t encode_block_portable(const uint8_t* block, int32_t n, char* out);
char* encode_lines_portable(const uint8_t* in, int32_t lines, int32_t line_bytes, char* out);

constexpr bool runs_everywhere() { return true; }

inline constexpr encode_kernel portable_kernel{"portable", runs_everywhere, encode_block_portable,
                                               encode_lines_portable, portable_step_bytes};

}  // namespace sixbit::detail
