// Block encoder: turns one block of bytes into its Base64 block text.
#pragma once

#include <cstdint>

namespace sixbit {

// Writes the RFC 4648 text of block[0..n) to out and returns its length,
// 4 * ceil(n / 3). Reads exactly n bytes and writes exactly that many
// characters: no NUL, nothing past the count. Pure: no I/O, no state.
// Runs on best_encode_kernel() (codec/encode_kernel.hpp).
int32_t encode_block(const uint8_t* block, int32_t n, char* out);

}  // namespace sixbit
