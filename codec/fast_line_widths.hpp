// The line widths whose kernel loops run a step count fixed at compile time.
// Lines of any other width are laid correctly too, by a loop that counts its
// steps as it runs; the programs' widths are on this list (their profile
// table checks it), so that their lines take the fixed loops.
#pragma once

#include <array>
#include <cstdint>

namespace sixbit {

// In characters per full line, each a multiple of 4.
inline constexpr auto fast_line_widths = std::to_array<int32_t>({72, 128});

constexpr bool is_fast_line_width(int32_t width) {
  for (const int32_t w : fast_line_widths) {
    if (w == width) return true;
  }
  return false;
}

consteval bool fast_line_widths_are_sound() {
  for (const int32_t w : fast_line_widths) {
    if (w <= 0 || w % 4 != 0) return false;
  }
  return true;
}
static_assert(fast_line_widths_are_sound(), "a fast line width is a positive multiple of 4");

}  // namespace sixbit
