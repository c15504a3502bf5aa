// AVX-512 VBMI kernel: 48 input bytes become 64 characters per step, with
// one byte permute to spread the groups, one multishift to cut the 6-bit
// fields and one byte permute through the alphabet. Every access stays
// inside the caller's bytes. Only the functions marked with the target
// below use these instructions.
#include "codec/encode_avx512vbmi.hpp"

#include <immintrin.h>

#include <cstring>

#include "codec/encode_scalar.hpp"

namespace sixbit::detail {
namespace {

#define SIXBIT_VBMI [[gnu::target("avx512f,avx512bw,avx512vbmi"), gnu::always_inline]] inline

struct byte_order {
  alignas(64) uint8_t at[64];
};

// Spreads 16 groups a b c, starting at byte `first`, over 16 32-bit words
// whose bytes, low to high, are b a c b. Indexes wrap at 64.
constexpr byte_order spread_from(int first) {
  byte_order order{};
  for (int k = 0; k < 16; ++k) {
    const int a = first + 3 * k;
    order.at[4 * k + 0] = static_cast<uint8_t>((a + 1) & 63);
    order.at[4 * k + 1] = static_cast<uint8_t>(a & 63);
    order.at[4 * k + 2] = static_cast<uint8_t>((a + 2) & 63);
    order.at[4 * k + 3] = static_cast<uint8_t>((a + 1) & 63);
  }
  return order;
}

constexpr byte_order spread_0 = spread_from(0);
constexpr byte_order spread_48 = spread_from(48);

// Mask of the first n bytes, 0 <= n <= 64.
inline uint64_t first_bytes(int32_t n) { return n >= 64 ? ~uint64_t{0} : (uint64_t{1} << n) - 1; }

// The constants, loaded once per call.
struct vbmi_consts {
  __m512i spread;
  __m512i spread_high;  // the 2 groups from byte 48 on, into words 0 and 1
  __m512i shifts;
  __m512i alphabet;
};

SIXBIT_VBMI vbmi_consts load_consts() {
  // Each 64-bit lane holds two words b a c b; as bits, low word first:
  //   bits  0..15 = a7..a0 b7..b0 : field 0 at bit 10, field 1 at bit 4
  //   bits 16..31 = b7..b0 c7..c0 : field 2 at bit 22, field 3 at bit 16
  // and the same 32 bits higher for the second word. Multishift copies the
  // 8 bits from each offset; the permute below reads only their low 6.
  return vbmi_consts{_mm512_load_si512(spread_0.at), _mm512_load_si512(spread_48.at),
                     _mm512_set1_epi64(0x3036242A1016040A), _mm512_loadu_si512(encoding_table)};
}

// 16 groups starting where `spread` says to 64 characters. (The zero-masked
// forms with every lane selected are the plain instructions; the unmasked
// intrinsics trip a false uninitialized warning in GCC 12's headers.)
SIXBIT_VBMI __m512i encode_16(const vbmi_consts& k, __m512i bytes, __m512i spread) {
  constexpr __mmask64 all = ~__mmask64{0};
  const __m512i words = _mm512_maskz_permutexvar_epi8(all, spread, bytes);
  const __m512i values = _mm512_maskz_multishift_epi64_epi8(all, k.shifts, words);
  return _mm512_maskz_permutexvar_epi8(all, values, k.alphabet);
}

// Bytes 0..47 of a step: one 64-byte load where the caller's bytes reach
// that far (end - in >= 64), else a 32-byte and a 16-byte load that stop at
// in[48]. Masked loads would do too, but run several times slower here on
// data that comes from memory.
SIXBIT_VBMI __m512i load_48(const uint8_t* in, const uint8_t* end) {
  if (end - in >= 64) return _mm512_loadu_si512(in);
  const __m512i low =
      _mm512_castsi256_si512(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(in)));
  return _mm512_inserti32x4(low, _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32)), 2);
}

// in[0..48) to out[0..64).
SIXBIT_VBMI void encode_48(const vbmi_consts& k, const uint8_t* in, const uint8_t* end, char* out) {
  _mm512_storeu_si512(out, encode_16(k, load_48(in, end), k.spread));
}

SIXBIT_VBMI int32_t encode_groups(const vbmi_consts& k, const uint8_t* in, int32_t groups,
                                  char* out) {
  const int32_t bytes = groups * 3;
  const int32_t count = groups * 4;
  const uint8_t* const end = in + bytes;
  if (bytes >= 48) {
    const uint8_t* const last = end - 48;
    char* const last_out = out + count - 64;
    for (; in <= last; in += 48, out += 64) encode_48(k, in, end, out);
    // A remainder of 1..15 groups: one more step that ends on the last group
    // and rewrites what it overlaps with the same characters.
    if (in != end) encode_48(k, last, end, last_out);
    return count;
  }
  // Fewer than 16 groups: one masked step.
  const __m512i in_bytes = _mm512_maskz_loadu_epi8(first_bytes(bytes), in);
  _mm512_mask_storeu_epi8(out, first_bytes(count), encode_16(k, in_bytes, k.spread));
  return count;
}

// 54-byte lines (72 characters). While 64 bytes can be loaded, one load per
// line: its first 16 groups give 64 characters, its last 2 give 8 more. The
// last line takes two steps, the second overlapping the first.
SIXBIT_VBMI char* encode_lines_54(const vbmi_consts& k, const uint8_t* in, int32_t lines,
                                  char* out) {
  const uint8_t* const end = in + 54 * lines;
  for (; end - in >= 64; in += 54, out += 74) {
    const __m512i bytes = _mm512_loadu_si512(in);
    _mm512_storeu_si512(out, encode_16(k, bytes, k.spread));
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out + 64),
                     _mm512_maskz_extracti32x4_epi32(0xF, encode_16(k, bytes, k.spread_high), 0));
    std::memcpy(out + 72, "\r\n", 2);
  }
  if (in != end) {
    encode_48(k, in, end, out);
    encode_48(k, in + 6, end, out + 8);
    std::memcpy(out + 72, "\r\n", 2);
    out += 74;
  }
  return out;
}

#undef SIXBIT_VBMI

}  // namespace

[[gnu::target("avx512f,avx512bw,avx512vbmi")]] int32_t encode_block_avx512vbmi(const uint8_t* block,
                                                                               int32_t n,
                                                                               char* out) {
  encode_groups(load_consts(), block, n / 3, out);
  return finish_block_scalar(block, n, out);
}

[[gnu::target("avx512f,avx512bw,avx512vbmi")]] char* encode_lines_avx512vbmi(const uint8_t* in,
                                                                             int32_t lines,
                                                                             int32_t line_bytes,
                                                                             char* out) {
  const vbmi_consts k = load_consts();
  if (line_bytes == 54) return encode_lines_54(k, in, lines, out);
  for (int32_t l = 0; l < lines; ++l, in += line_bytes) {
    out += encode_groups(k, in, line_bytes / 3, out);
    std::memcpy(out, "\r\n", 2);
    out += 2;
  }
  return out;
}

}  // namespace sixbit::detail
