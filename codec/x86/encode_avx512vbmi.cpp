// AVX-512 VBMI kernel: 48 input bytes become 64 characters per step, with
// one byte permute to spread the groups, one multishift to cut the 6-bit
// fields and one byte permute through the alphabet. Every access stays
// inside the caller's bytes. Only the functions marked with the target
// below use these instructions.
#include <immintrin.h>

#include "codec/kernel_loops.hpp"
#include "codec/x86/kernels.hpp"

namespace sixbit::detail {
namespace {

#define SIXBIT_VBMI_TARGET gnu::target("avx512f,avx512bw,avx512vbmi")
#define SIXBIT_VBMI [[SIXBIT_VBMI_TARGET, gnu::always_inline]] inline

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

// The first `chars` (4..20) characters of `text` to out: whole stores where
// the count allows, else a masked one.
// (The masked extract with every lane kept is the plain one, see encode_16.)
SIXBIT_VBMI void store_first(char* out, __m512i text, int32_t chars) {
  if (chars == 8) {
    _mm_storel_epi64(reinterpret_cast<__m128i*>(out),
                     _mm512_maskz_extracti32x4_epi32(0xF, text, 0));
  } else if (chars == 16) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm512_maskz_extracti32x4_epi32(0xF, text, 0));
  } else {
    _mm512_mask_storeu_epi8(out, first_bytes(chars), text);
  }
}

// in[0..48) to out[0..64).
SIXBIT_VBMI void encode_48(const vbmi_consts& k, const uint8_t* in, const uint8_t* end, char* out) {
  _mm512_storeu_si512(out, encode_16(k, load_48(in, end), k.spread));
}

// The kernel's step for the shared loops; it holds the constants, loaded
// once per entry call. Its wide step goes through the shared loop; a line of
// 17..21 groups and a count under one wide step have ways of their own.
struct avx512vbmi_step {
  vbmi_consts k;

  [[SIXBIT_VBMI_TARGET]] avx512vbmi_step() : k(load_consts()) {}

  static constexpr int32_t step_bytes = avx512vbmi_step_bytes;

  // in[0..48) to out[0..64), with one 64-byte load where `readable` allows.
  [[SIXBIT_VBMI_TARGET]] void step(const uint8_t* in, char* out, const uint8_t* readable) const {
    encode_48(k, in, readable, out);
  }

  [[SIXBIT_VBMI_TARGET]] int32_t groups(const uint8_t* in, int32_t groups, char* out,
                                        const uint8_t* readable) const {
    const int32_t bytes = groups * 3;
    const int32_t count = groups * 4;
    if (groups > 16 && bytes <= 64 && readable - in >= 64) {
      // 17..21 groups inside one 64-byte load: its first 16 groups give 64
      // characters, the rest (from byte 48) the last 4..20.
      const __m512i in_bytes = _mm512_loadu_si512(in);
      _mm512_storeu_si512(out, encode_16(k, in_bytes, k.spread));
      store_first(out + 64, encode_16(k, in_bytes, k.spread_high), count - 64);
      return count;
    }
    if (bytes >= step_bytes) return encode_wide_steps(*this, in, groups, out, readable);
    // Fewer than 16 groups: one masked step.
    const __m512i in_bytes = _mm512_maskz_loadu_epi8(first_bytes(bytes), in);
    _mm512_mask_storeu_epi8(out, first_bytes(count), encode_16(k, in_bytes, k.spread));
    return count;
  }
};

}  // namespace

[[SIXBIT_VBMI_TARGET, gnu::flatten]] int32_t encode_block_avx512vbmi(const uint8_t* block,
                                                                     int32_t n, char* out) {
  return encode_block_with(avx512vbmi_step{}, block, n, out);
}

[[SIXBIT_VBMI_TARGET, gnu::flatten]] char* encode_lines_avx512vbmi(const uint8_t* in, int32_t lines,
                                                                   int32_t line_bytes, char* out) {
  return encode_lines_with(avx512vbmi_step{}, in, lines, line_bytes, out);
}

#undef SIXBIT_VBMI
#undef SIXBIT_VBMI_TARGET

}  // namespace sixbit::detail
