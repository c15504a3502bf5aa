// AVX2 kernel: 24 input bytes become 32 characters per step. Only the
// functions marked with the avx2 target use AVX2 instructions, so the rest of
// the build runs on any x86-64.
#include <immintrin.h>

#include "codec/kernel_loops.hpp"
#include "codec/x86/kernels.hpp"

namespace sixbit::detail {
namespace {

#define SIXBIT_AVX2_STEP [[gnu::target("avx2"), gnu::always_inline]] inline

// Two 16-byte loads, in[0..16) and in[8..24), one per 128-bit lane, so
// the step never reads past in[24). Lane 0 uses its bytes 0..11 (input
// 0..11), lane 1 its bytes 4..15 (input 12..23).
SIXBIT_AVX2_STEP __m256i load_24(const uint8_t* in) {
  const __m128i low = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in));
  const __m128i high = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 8));
  return _mm256_inserti128_si256(_mm256_castsi128_si256(low), high, 1);
}

// Spreads each group of three bytes a b c over one 32-bit word and moves its
// four 6-bit fields into the low bits of the word's four bytes.
SIXBIT_AVX2_STEP __m256i reshuffle(__m256i in) {
  // Bytes of each word, low to high: b a c b. As two 16-bit halves:
  //   low half  = a7..a0 b7..b0 : field 0 = bits 15..10, field 1 = bits 9..4
  //   high half = b7..b0 c7..c0 : field 2 = bits 11..6,  field 3 = bits 5..0
  const __m256i spread = _mm256_shuffle_epi8(
      in, _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10,  //
                           5, 4, 6, 5, 8, 7, 9, 8, 11, 10, 12, 11, 14, 13, 15, 14));
  // Fields 0 and 2: mulhi by 2^6 and 2^10 shifts them right by 10 and 6,
  // to bits 5..0 of byte 0 and byte 2 of the word.
  const __m256i f02 = _mm256_mulhi_epu16(_mm256_and_si256(spread, _mm256_set1_epi32(0x0FC0FC00)),
                                         _mm256_set1_epi32(0x04000040));
  // Fields 1 and 3: mullo by 2^4 and 2^8 shifts them left by 4 and 8,
  // to bits 5..0 of byte 1 and byte 3 of the word.
  const __m256i f13 = _mm256_mullo_epi16(_mm256_and_si256(spread, _mm256_set1_epi32(0x003F03F0)),
                                         _mm256_set1_epi32(0x01000010));
  return _mm256_or_si256(f02, f13);
}

// Maps 6-bit values to the alphabet by adding a per-range offset:
//   0..25 -> 'A'..'Z' (+65), 26..51 -> 'a'..'z' (+71),
//   52..61 -> '0'..'9' (-4), 62 -> '+' (-19), 63 -> '/' (-16).
SIXBIT_AVX2_STEP __m256i translate(__m256i values) {
  // Range index: 0 for 0..25, 1 for 26..51, 2..13 for 52..63.
  __m256i range = _mm256_subs_epu8(values, _mm256_set1_epi8(51));
  const __m256i above_25 = _mm256_cmpgt_epi8(values, _mm256_set1_epi8(25));
  range = _mm256_sub_epi8(range, above_25);  // adds 1 where the value is above 25
  const __m256i offsets =
      _mm256_setr_epi8(65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0,  //
                       65, 71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 0, 0);
  return _mm256_add_epi8(values, _mm256_shuffle_epi8(offsets, range));
}

SIXBIT_AVX2_STEP void store_32(char* out, __m256i text) {
  _mm256_storeu_si256(reinterpret_cast<__m256i*>(out), text);
}

// in[0..24) to out[0..32).
SIXBIT_AVX2_STEP void encode_24(const uint8_t* in, char* out) {
  store_32(out, translate(reshuffle(load_24(in))));
}

// The kernel's wide step for the shared loops. It reads only its own 24 bytes.
struct avx2_step {
  static constexpr int32_t step_bytes = avx2_step_bytes;

  [[gnu::target("avx2")]] void step(const uint8_t* in, char* out,
                                    const uint8_t* /*readable*/) const {
    encode_24(in, out);
  }
};

#undef SIXBIT_AVX2_STEP

}  // namespace

[[gnu::target("avx2"), gnu::flatten]] int32_t encode_block_avx2(const uint8_t* block, int32_t n,
                                                                char* out) {
  return encode_block_with(avx2_step{}, block, n, out);
}

[[gnu::target("avx2"), gnu::flatten]] char* encode_lines_avx2(const uint8_t* in, int32_t lines,
                                                              int32_t line_bytes, char* out) {
  return encode_lines_with(avx2_step{}, in, lines, line_bytes, out);
}

}  // namespace sixbit::detail
