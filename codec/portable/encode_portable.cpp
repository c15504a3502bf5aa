// The portable kernel: 12 bytes become 16 characters per step, each 12 bits
// of input looked up as two characters at once. Bytes are combined by value
// (shifts), never by reinterpreting memory, so the byte order of the machine
// does not matter; the compiler turns the shifts into one load and, where
// needed, a byte swap.
#include "codec/portable/encode_portable.hpp"

#include <array>
#include <cstring>

#include "codec/kernel_loops.hpp"

namespace sixbit::detail {
namespace {

// The two characters of every 12-bit value, high 6 bits first.
using pair_table = std::array<std::array<char, 2>, 4096>;

constexpr pair_table make_pairs() {
  pair_table table{};
  for (size_t v = 0; v < table.size(); ++v) {
    table[v][0] = encoding_table[v >> 6];
    table[v][1] = encoding_table[v & 63];
  }
  return table;
}

constexpr pair_table pairs = make_pairs();

// in[0..n) as a number, the first byte most significant (n <= 8).
template <int n>
inline uint64_t load_be(const uint8_t* in) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | in[i];
  return v;
}

inline void put_pair(char* out, uint64_t twelve_bits) {
  std::memcpy(out, pairs[twelve_bits & 0xFFF].data(), 2);
}

// The kernel's own loop (see codec/kernel_loops.hpp): steps of 4 groups,
// then the last 0..3 groups one at a time.
struct portable_step {
  static constexpr int32_t step_bytes = portable_step_bytes;
  static_assert(step_bytes == 12, "the step below is written for 4 groups");

  int32_t groups(const uint8_t* in, int32_t groups, char* out, const uint8_t* /*readable*/) const {
    int32_t g = 0;
    // 4 groups, 96 bits, per step: bits 95..32 from one load, 31..0 from another.
    for (; g + 4 <= groups; g += 4, in += step_bytes, out += 16) {
      const uint64_t high = load_be<8>(in);
      const uint64_t low = load_be<4>(in + 8);
      put_pair(out, high >> 52);
      put_pair(out + 2, high >> 40);
      put_pair(out + 4, high >> 28);
      put_pair(out + 6, high >> 16);
      put_pair(out + 8, high >> 4);
      put_pair(out + 10, high << 8 | low >> 24);
      put_pair(out + 12, low >> 12);
      put_pair(out + 14, low);
    }
    for (; g < groups; ++g, in += 3, out += 4) {
      const uint64_t v = load_be<3>(in);
      put_pair(out, v >> 12);
      put_pair(out + 2, v);
    }
    return groups * 4;
  }
};

}  // namespace

[[gnu::flatten]] int32_t encode_block_portable(const uint8_t* block, int32_t n, char* out) {
  return encode_block_with(portable_step{}, block, n, out);
}

[[gnu::flatten]] char* encode_lines_portable(const uint8_t* in, int32_t lines, int32_t line_bytes,
                                             char* out) {
  return encode_lines_with(portable_step{}, in, lines, line_bytes, out);
}

}  // namespace sixbit::detail
