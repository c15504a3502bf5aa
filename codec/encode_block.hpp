// Block encoder: turns one block of bytes into its Base64 block text.
#pragma once

#include <cstdint>

namespace sixbit {

// Writes the RFC 4648 text of block[0..n) to out and returns its length,
// 4 * ceil(n / 3). Reads exactly n bytes and writes exactly that many
// characters: no NUL, nothing past the count. Pure: no I/O, no state.
int32_t encode_block(const uint8_t* block, int32_t n, char* out);

// The kernels encode_block can run on. The fastest one the CPU and OS
// support is chosen on first use; tests and benchmarks may force one.
enum class encode_path { scalar, avx2, avx512vbmi };

bool encode_path_supported(encode_path path);
encode_path active_encode_path();
// Makes encode_block use `path`; returns false (and changes nothing) if the
// machine cannot run it. Not used by the programs.
bool force_encode_path(encode_path path);
const char* encode_path_name(encode_path path);

namespace detail {

// For the line writer: encodes `lines` lines of line_bytes input bytes each
// (a multiple of 3) on the active path, each line's text followed by CRLF,
// and returns the end of what it wrote. One call covers a block's whole
// lines, so the kernel is looked up once per block, not once per line.
char* encode_lines_crlf(const uint8_t* in, int32_t lines, int32_t line_bytes, char* out);

}  // namespace detail

}  // namespace sixbit
