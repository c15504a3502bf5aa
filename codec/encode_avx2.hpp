// AVX2 block encoder. Call only where encode_path_supported(avx2) holds.
#pragma once

#include <cstdint>

namespace sixbit::detail {

// encode_block on AVX2: the whole groups by the kernel, 24 bytes to 32
// characters per step, never reading or writing outside the block and its
// text; the last 1 or 2 bytes and the padding by the scalar tail.
int32_t encode_block_avx2(const uint8_t* block, int32_t n, char* out);

// encode_lines_crlf on AVX2.
char* encode_lines_avx2(const uint8_t* in, int32_t lines, int32_t line_bytes, char* out);

}  // namespace sixbit::detail
