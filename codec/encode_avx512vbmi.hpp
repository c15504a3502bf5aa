// AVX-512 VBMI block encoder. Call only where
// encode_path_supported(avx512vbmi) holds.
#pragma once

#include <cstdint>

namespace sixbit::detail {

// Encodes the whole 3-byte groups of in[0..3*groups) to out, 48 bytes to 64
// characters per step, and returns the characters written, 4 * groups.
// Reads nothing outside in[0..3*groups), writes nothing outside the returned
// count, never pads.
int32_t encode_avx512vbmi(const uint8_t* in, int32_t groups, char* out);

// encode_block on AVX-512 VBMI; the last 1 or 2 bytes and the padding by the
// scalar tail.
int32_t encode_block_avx512vbmi(const uint8_t* block, int32_t n, char* out);

// encode_lines_crlf on AVX-512 VBMI.
char* encode_lines_avx512vbmi(const uint8_t* in, int32_t lines, int32_t line_bytes, char* out);

}  // namespace sixbit::detail
