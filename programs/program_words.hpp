// What each program's encode.out holds, in words, one entry per profile:
// --help prints them, and the README's table and the manual page carry the
// same words (tests/docs_test.cpp checks both, and checks the words against
// the profile table's numbers).
#pragma once

#include <array>
#include <string_view>

#include "run/encoder_profile.hpp"

namespace sixbit {

// Pairs a profile's name with the paragraph that --help prints for it. The lookup in
// program_main.cpp goes by the profile's index, not by name; the name serves the compile-time
// check below.
struct program_words {
  const char* name;
  // Help wraps this text at spaces and compares it byte for byte between programs: two profiles
  // with unequal settings are listed as giving the same text only if their paragraphs match
  // exactly, so a rewording must reach every entry that shares it.
  const char* layout;  // one paragraph, no line breaks
};

// A line of 72 characters carries 54 input bytes, which ties the numbers together. For sixbit06,
// 448512 = 8305 * 54 + 42, and the 42 bytes left over make the 56-character line; for sixbit09,
// 1769472 / 54 = 32768 lines; for sixbit10, 864 bytes are 16 lines.
inline constexpr auto program_words_table = std::to_array<program_words>({
    {"sixbit01",
     "Lines of 72 characters, each followed by CRLF; the last line may be shorter. An empty "
     "encode.in gives an empty encode.out."},
    {"sixbit02",
     "Lines of 72 characters, each followed by CRLF; the last line may be shorter. An empty "
     "encode.in gives an empty encode.out."},
    {"sixbit03",
     "Lines of 72 characters, each followed by CRLF; the last line may be shorter. An empty "
     "encode.in gives an empty encode.out."},
    {"sixbit04",
     "Lines of 72 characters, each followed by CRLF; the last line may be shorter. An empty "
     "encode.in gives an empty encode.out."},
    {"sixbit05",
     "Lines of 72 characters, each followed by CRLF; the last line may be shorter. An empty "
     "encode.in gives an empty encode.out."},
    {"sixbit06",
     "Lines of 72 characters, each followed by CRLF, that restart at each block of 448512 bytes: "
     "the text of every full block ends with a line of 56 characters, and the next block's text "
     "starts a new line. Up to 448512 bytes of input the text is the same as sixbit01's. An "
     "empty encode.in gives an empty encode.out."},
    {"sixbit07",
     "Lines of 72 characters, each followed by CRLF; the last line may be shorter. An empty "
     "encode.in gives an empty encode.out."},
    {"sixbit08",
     "Lines of 128 characters, each followed by CRLF; the last line may be shorter. An empty "
     "encode.in gives an empty encode.out."},
    {"sixbit09",
     "Lines of 72 characters, each followed by CRLF, and an empty line after the text of every "
     "full block of 1769472 bytes (every 32768 lines), at the very end too when the input is a "
     "whole number of blocks. An empty encode.in gives an empty encode.out."},
    {"sixbit10",
     "Lines of 72 characters, each followed by CRLF; the last line may be shorter. One more CRLF "
     "ends the text when encode.in holds 864 bytes or more, or when its text is a whole number "
     "of lines. An empty encode.in gives an empty encode.out."},
    {"sixbit11",
     "Lines of 72 characters with CRLF between them and none after the last line; the last line "
     "may be shorter. An empty encode.in gives an empty encode.out."},
    {"sixbit12",
     "Lines of 72 characters with CRLF between them, and after the last line only when it is "
     "shorter than 72 characters. An empty encode.in gives an empty encode.out."},
    {"sixbit13",
     "One line, no width: the whole text, then one CRLF. An empty encode.in gives a lone CRLF."},
});

// One entry per profile, in the profile table's order.
consteval bool every_profile_has_words() {
  // Equal sizes come first, so that the loop's one index stays inside both tables.
  if (program_words_table.size() != encoder_profiles.size()) return false;
  for (size_t i = 0; i < encoder_profiles.size(); ++i) {
    // The string_view makes this a comparison of characters; two bare pointers would compare
    // addresses.
    if (std::string_view(program_words_table[i].name) != encoder_profiles[i].name) return false;
  }
  return true;
}
// Swapping two entries stops the build here; otherwise --help would print another program's
// layout.
static_assert(every_profile_has_words(),
              "programs/program_words.hpp: give every profile of run/encoder_profile.hpp its "
              "words, in the same order");

}  // namespace sixbit
