// NEON kernel: 48 input bytes become 64 characters per step. A de-interleaving
// load splits the 16 groups into their first, second and third bytes; shifts
// cut the four 6-bit fields; one 64-entry table lookup per field gives the
// characters, and an interleaving store puts them back in group order. A
// remainder of one or two groups (the last 6 bytes of a 72-column line) takes
// an 8-byte step instead of a second wide one.
//
// Written for what g++ makes of it (bench/mca_model.py shows the loops): the
// alphabet is loaded once per call into the four registers that the lookups
// read as one group, and each step is plain values, so nothing is reloaded
// or spilled inside a loop.
#include <arm_neon.h>

#include <bit>

#include "codec/aarch64/kernels.hpp"
#include "codec/kernel_loops.hpp"

namespace sixbit::detail {
namespace {

// The tail step reads 16-bit lanes as two bytes, low byte first.
static_assert(std::endian::native == std::endian::little, "the NEON kernel is little-endian");

struct neon_step {
  // The alphabet, in four registers for the 64-entry lookups. The x4 load
  // keeps g++ from folding it into constants that it would load again inside
  // the loops. (Loaded in the constructor: clang's arm_neon.h, which
  // clang-tidy reads, cannot take the load as a member's initializer.)
  uint8x16x4_t alphabet;

  neon_step() : alphabet(vld1q_u8_x4(reinterpret_cast<const uint8_t*>(encoding_table))) {}

  static constexpr int32_t step_bytes = neon_step_bytes;

  // in[0..48) to out[0..64). For each group of bytes a b c:
  //   field 0 = a7..a2, field 1 = a1 a0 b7..b4, field 2 = b3..b0 c7 c6,
  //   field 3 = c5..c0.
  // Field 1 adds a * 16 (a multiply, which runs beside the shifts on cores
  // with a single shift pipe) to b >> 4; field 2 joins its parts with a
  // shift-left-and-insert. The masks drop the bits carried above bit 5.
  void step(const uint8_t* in, char* out, const uint8_t* /*readable*/) const {
    const uint8x16x3_t bytes = vld3q_u8(in);
    const uint8x16_t low6 = vdupq_n_u8(63);
    const uint8x16_t f0 = vshrq_n_u8(bytes.val[0], 2);
    const uint8x16_t f1 =
        vandq_u8(vmlaq_u8(vshrq_n_u8(bytes.val[1], 4), bytes.val[0], vdupq_n_u8(16)), low6);
    const uint8x16_t f2 = vandq_u8(vsliq_n_u8(vshrq_n_u8(bytes.val[2], 6), bytes.val[1], 2), low6);
    const uint8x16_t f3 = vandq_u8(bytes.val[2], low6);
    uint8x16x4_t text;
    text.val[0] = vqtbl4q_u8(alphabet, f0);
    text.val[1] = vqtbl4q_u8(alphabet, f1);
    text.val[2] = vqtbl4q_u8(alphabet, f2);
    text.val[3] = vqtbl4q_u8(alphabet, f3);
    vst4q_u8(reinterpret_cast<uint8_t*>(out), text);
  }

  static constexpr int32_t tail_groups = 2;

  // The 2 groups that end at `end` to the 8 characters that end at out_end,
  // from one 8-byte load that ends at `end` (its first 2 bytes belong to the
  // step before). A byte shuffle puts each group a b c in two 16-bit lanes,
  // a:b and b:c; a right shift by 10 and 6 leaves fields 0 and 2 in their
  // low bytes, a multiply by 16 and 256 (a left shift by 4 and 8) moves
  // fields 1 and 3 into their high bytes.
  void tail(const uint8_t* end, char* out_end) const {
    static constexpr uint8_t lanes[8] = {3, 2, 4, 3, 6, 5, 7, 6};
    static constexpr int16_t right[4] = {-10, -6, -10, -6};
    static constexpr uint16_t left[4] = {16, 256, 16, 256};
    static constexpr uint8_t high_bytes[8] = {0, 255, 0, 255, 0, 255, 0, 255};
    const uint16x4_t words = vreinterpret_u16_u8(vtbl1_u8(vld1_u8(end - 8), vld1_u8(lanes)));
    const uint8x8_t fields02 = vreinterpret_u8_u16(vshl_u16(words, vld1_s16(right)));
    const uint8x8_t fields13 = vreinterpret_u8_u16(vmul_u16(words, vld1_u16(left)));
    const uint8x8_t fields =
        vand_u8(vbsl_u8(vld1_u8(high_bytes), fields13, fields02), vdup_n_u8(63));
    vst1_u8(reinterpret_cast<uint8_t*>(out_end - 8), vqtbl4_u8(alphabet, fields));
  }
};

}  // namespace

// Advanced SIMD is part of every AArch64 processor that Linux runs on.
bool cpu_runs_neon() { return true; }

[[gnu::flatten]] int32_t encode_block_neon(const uint8_t* block, int32_t n, char* out) {
  return encode_block_with(neon_step{}, block, n, out);
}

[[gnu::flatten]] char* encode_lines_neon(const uint8_t* in, int32_t lines, int32_t line_bytes,
                                         char* out) {
  return encode_lines_with(neon_step{}, in, lines, line_bytes, out);
}

}  // namespace sixbit::detail
