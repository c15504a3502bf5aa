// The scalar group encoder (RFC 4648, standard alphabet, "=" padding), one
// group at a time. It finishes every kernel's block (the last 1 or 2 bytes
// and the padding) and is the reference the kernels are tested against. It
// is not a kernel itself: the portable kernel, the one every processor
// falls back to, is codec/portable/encode_portable.cpp.
#pragma once

#include <cstdint>

namespace sixbit::detail {

// encoding_table: the alphabet, indexed by a 6-bit value (0..63, so 62 is
// "+" and 63 is "/"), and a NUL that no value selects.
inline constexpr char encoding_table[65] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// mod_table: the number of "=" that end the text of a block of n bytes,
// indexed by n mod 3 (a last group of 1 byte takes two, of 2 bytes one).
inline constexpr int32_t mod_table[3] = {0, 2, 1};

// Encodes whole groups from in[0..3*groups) to out; returns characters written.
constexpr int32_t encode_groups_scalar(const uint8_t* in, int32_t groups, char* out) {
  for (int32_t g = 0; g < groups; ++g) {
    const uint32_t v = (uint32_t{in[0]} << 16) | (uint32_t{in[1]} << 8) | in[2];
    out[0] = encoding_table[(v >> 18) & 63];
    out[1] = encoding_table[(v >> 12) & 63];
    out[2] = encoding_table[(v >> 6) & 63];
    out[3] = encoding_table[v & 63];
    in += 3;
    out += 4;
  }
  return groups * 4;
}

// Encodes the last 1 or 2 bytes of a block as one group of 4 characters
// whose last mod_table[rest] are "=" (they stand where the missing bytes'
// zero bits would select characters).
constexpr void encode_tail_scalar(const uint8_t* in, int32_t rest, char* out) {
  const uint32_t second = rest == 2 ? in[1] : 0u;
  const uint32_t v = (uint32_t{in[0]} << 16) | (second << 8);
  out[0] = encoding_table[(v >> 18) & 63];
  out[1] = encoding_table[(v >> 12) & 63];
  out[2] = encoding_table[(v >> 6) & 63];
  out[3] = encoding_table[v & 63];
  for (int32_t i = 4 - mod_table[rest]; i < 4; ++i) out[i] = '=';
}

// Finishes a block of n bytes whose whole groups are already encoded at
// out: adds the padded last group, if any, and returns the block's count.
// Every path ends its blocks here.
constexpr int32_t finish_block_scalar(const uint8_t* block, int32_t n, char* out) {
  const int32_t groups = n / 3;
  const int32_t rest = n - groups * 3;
  if (rest == 0) return groups * 4;
  encode_tail_scalar(block + groups * 3, rest, out + groups * 4);
  return groups * 4 + 4;
}

// Encodes a block of n bytes; writes exactly 4 * ceil(n / 3) characters.
constexpr int32_t encode_scalar(const uint8_t* block, int32_t n, char* out) {
  encode_groups_scalar(block, n / 3, out);
  return finish_block_scalar(block, n, out);
}

}  // namespace sixbit::detail
