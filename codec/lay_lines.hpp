// The loops every kernel shares: a block through the kernel and the scalar
// finisher, and whole lines each followed by CRLF. A kernel supplies only its
// step, a type with
//
//   int32_t groups(const uint8_t* in, int32_t groups, char* out,
//                  const uint8_t* readable) const;
//
// that encodes `groups` whole groups from in to out and returns 4 * groups.
// It may read any byte before `readable` (never before in + 3 * groups),
// and writes exactly its characters.
//
// Each kernel instantiates these in its two entry functions, marked
// gnu::flatten (and, for an instruction set that not every processor of the
// architecture has, with that set's target), so that the loop and the step
// compile inline into that function alone, with the set's instructions.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

#include "codec/encode_scalar.hpp"
#include "run/encoder_profile.hpp"

namespace sixbit::detail {

// The profiles' line widths, each once, in input bytes per line. Lines of
// these sizes take loops whose step count is known at compile time.
consteval size_t profile_width_count() {
  size_t count = 0;
  for (size_t i = 0; i < encoder_profiles.size(); ++i) {
    bool seen = false;
    for (size_t j = 0; j < i; ++j)
      seen = seen || encoder_profiles[j].line_width == encoder_profiles[i].line_width;
    if (!seen) ++count;
  }
  return count;
}

consteval std::array<int32_t, profile_width_count()> profile_line_bytes_list() {
  std::array<int32_t, profile_width_count()> list{};
  size_t count = 0;
  for (const encoder_profile& p : encoder_profiles) {
    const int32_t bytes = p.line_width / 4 * 3;
    bool seen = false;
    for (size_t j = 0; j < count; ++j) seen = seen || list[j] == bytes;
    if (!seen) list[count++] = bytes;
  }
  return list;
}

inline constexpr std::array<int32_t, profile_width_count()> profile_line_bytes =
    profile_line_bytes_list();

template <class Step>
int32_t encode_block_with(const Step& step, const uint8_t* block, int32_t n, char* out) {
  const int32_t groups = n / 3;
  step.groups(block, groups, out, block + groups * 3);
  return finish_block_scalar(block, n, out);
}

template <class Step>
char* encode_lines_of(const Step& step, const uint8_t* in, int32_t lines, int32_t line_bytes,
                      char* out) {
  const uint8_t* const end = in + lines * line_bytes;
  for (; in != end; in += line_bytes) {
    out += step.groups(in, line_bytes / 3, out, end);
    std::memcpy(out, "\r\n", 2);
    out += 2;
  }
  return out;
}

template <class Step, size_t... I>
char* encode_lines_dispatch(const Step& step, const uint8_t* in, int32_t lines, int32_t line_bytes,
                            char* out, std::index_sequence<I...>) {
  char* end = nullptr;
  const bool fixed =
      ((line_bytes == profile_line_bytes[I] &&
        (end = encode_lines_of(step, in, lines, profile_line_bytes[I], out), true)) ||
       ...);
  return fixed ? end : encode_lines_of(step, in, lines, line_bytes, out);
}

// The lines entry of a kernel.
template <class Step>
char* encode_lines_with(const Step& step, const uint8_t* in, int32_t lines, int32_t line_bytes,
                        char* out) {
  return encode_lines_dispatch(step, in, lines, line_bytes, out,
                               std::make_index_sequence<profile_line_bytes.size()>{});
}

}  // namespace sixbit::detail
