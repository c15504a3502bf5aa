// NEON kernel: 48 input bytes become 64 characters per step. A de-interleaving
// load splits the 16 groups into their first, second and third bytes; shifts
// cut the four 6-bit fields; one 64-entry table lookup per field gives the
// characters, and an interleaving store puts them back in group order.
#include <arm_neon.h>

#include "codec/aarch64/kernels.hpp"
#include "codec/kernel_loops.hpp"

namespace sixbit::detail {
namespace {

struct neon_step {
  uint8x16x4_t alphabet;

  neon_step() {
    const auto* table = reinterpret_cast<const uint8_t*>(encoding_table);
    alphabet.val[0] = vld1q_u8(table);
    alphabet.val[1] = vld1q_u8(table + 16);
    alphabet.val[2] = vld1q_u8(table + 32);
    alphabet.val[3] = vld1q_u8(table + 48);
  }

  // in[0..48) to out[0..64). For each group of bytes a b c:
  //   field 0 = a7..a2, field 1 = a1 a0 b7..b4, field 2 = b3..b0 c7 c6,
  //   field 3 = c5..c0.
  // Shift-left-and-insert joins two bytes' parts; the mask drops the bits it
  // carries above bit 5.
  void encode_48(const uint8_t* in, char* out) const {
    const uint8x16x3_t bytes = vld3q_u8(in);
    const uint8x16_t low6 = vdupq_n_u8(63);
    const uint8x16_t f0 = vshrq_n_u8(bytes.val[0], 2);
    const uint8x16_t f1 = vandq_u8(vsliq_n_u8(vshrq_n_u8(bytes.val[1], 4), bytes.val[0], 4), low6);
    const uint8x16_t f2 = vandq_u8(vsliq_n_u8(vshrq_n_u8(bytes.val[2], 6), bytes.val[1], 2), low6);
    const uint8x16_t f3 = vandq_u8(bytes.val[2], low6);
    uint8x16x4_t text;
    text.val[0] = vqtbl4q_u8(alphabet, f0);
    text.val[1] = vqtbl4q_u8(alphabet, f1);
    text.val[2] = vqtbl4q_u8(alphabet, f2);
    text.val[3] = vqtbl4q_u8(alphabet, f3);
    vst4q_u8(reinterpret_cast<uint8_t*>(out), text);
  }

  // The wide step for the shared loops. It reads only its own 48 bytes.
  static constexpr int32_t step_bytes = 48;

  void step(const uint8_t* in, char* out, const uint8_t* /*readable*/) const { encode_48(in, out); }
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
