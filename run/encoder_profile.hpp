// The fixed settings of each program, all in one table.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

#include "codec/fast_line_widths.hpp"
#include "codec/line_writer.hpp"

namespace sixbit {

struct encoder_profile {
  const char* name;
  int32_t block_size;  // bytes per block; a multiple of 3
  int32_t line_width;  // characters in a full line
  sixbit::line_layout line_layout;
};

// The text of a full block is a whole number of lines except in sixbit06
// (598016 = 8305 * 72 + 56), whose full blocks end with a 56-character line.
inline constexpr auto encoder_profiles = std::to_array<encoder_profile>({
    {"sixbit01", 864, 72, line_layout::each_line},
    {"sixbit02", 864, 72, line_layout::each_line},
    {"sixbit03", 864, 72, line_layout::each_line},
    {"sixbit04", 864, 72, line_layout::each_line},
    {"sixbit05", 442368, 72, line_layout::each_line},
    {"sixbit06", 448512, 72, line_layout::each_line},
    {"sixbit07", 884736, 72, line_layout::each_line},
    {"sixbit08", 1536, 128, line_layout::each_line},
    {"sixbit09", 1769472, 72, line_layout::each_line_full_block_gap},
    {"sixbit10", 864, 72, line_layout::each_line_flush_end},
    {"sixbit11", 864, 72, line_layout::between_lines},
    {"sixbit12", 864, 72, line_layout::between_lines_short_end},
    {"sixbit13", 864, 72, line_layout::unbroken},
});

// Never defined: calling it in a constant expression is the compile-time
// error for a name that is not in the table (the programs build without
// exceptions, so no throw).
const encoder_profile& no_program_has_this_name();

consteval const encoder_profile& profile_named(std::string_view name) {
  for (const encoder_profile& p : encoder_profiles) {
    if (name == p.name) return p;
  }
  return no_program_has_this_name();
}

// Every setting must keep lines on group boundaries and blocks whole groups.
consteval bool profiles_are_sound() {
  for (const encoder_profile& p : encoder_profiles) {
    if (p.block_size <= 0 || p.block_size % 3 != 0 || p.line_width <= 0 || p.line_width % 4 != 0)
      return false;
  }
  return true;
}
static_assert(profiles_are_sound());

// Every program's lines take the kernels' fixed-count loops.
consteval bool profile_widths_are_fast() {
  for (const encoder_profile& p : encoder_profiles) {
    if (!is_fast_line_width(p.line_width)) return false;
  }
  return true;
}
static_assert(profile_widths_are_fast(),
              "a profile's line width is not in fast_line_widths: add it there, in "
              "codec/fast_line_widths.hpp");

}  // namespace sixbit
