// The words that say what each program writes (programs/program_words.hpp,
// printed by --help) against the profile table's numbers, and the README's
// table and the manual page against the words, so that none can drift.
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "programs/program_words.hpp"
#include "run/encoder_profile.hpp"

namespace sixbit {
namespace {

bool says(const std::string& words, const std::string& part) {
  return words.find(part) != std::string::npos;
}

// Each setting that shapes the text shows in the words, and the block size
// shows only where it shapes the text.
TEST(Docs, WordsMatchTheProfiles) {
  for (size_t i = 0; i < encoder_profiles.size(); ++i) {
    const encoder_profile& p = encoder_profiles[i];
    const std::string words = program_words_table[i].layout;
    SCOPED_TRACE(std::string(p.name) + ": " + words);
    const std::string width = std::to_string(p.line_width);
    const std::string block = std::to_string(p.block_size);
    const int32_t block_text = p.block_size / 3 * 4;
    bool block_shapes_text = false;
    switch (p.line_layout) {
      case line_layout::unbroken:
        EXPECT_TRUE(says(words, "One line, no width"));
        EXPECT_FALSE(says(words, width));
        EXPECT_TRUE(says(words, "An empty encode.in gives a lone CRLF."));
        break;
      case line_layout::each_line:
      case line_layout::each_line_flush_end:
      case line_layout::each_line_full_block_gap:
        EXPECT_TRUE(says(words, "Lines of " + width + " characters, each followed by CRLF"));
        break;
      case line_layout::between_lines:
        EXPECT_TRUE(says(words, "Lines of " + width + " characters with CRLF between them"));
        EXPECT_TRUE(says(words, "none after the last line"));
        break;
      case line_layout::between_lines_short_end:
        EXPECT_TRUE(says(words, "Lines of " + width + " characters with CRLF between them"));
        EXPECT_TRUE(says(words, "after the last line only when it is shorter than " + width));
        break;
    }
    if (p.line_layout != line_layout::unbroken) {
      EXPECT_TRUE(says(words, "An empty encode.in gives an empty encode.out."));
      if (block_text % p.line_width != 0) {
        block_shapes_text = true;
        EXPECT_TRUE(says(words, "restart at each block of " + block + " bytes"));
        EXPECT_TRUE(says(words, "ends with a line of " + std::to_string(block_text % p.line_width) +
                                    " characters"));
      }
    }
    if (p.line_layout == line_layout::each_line_full_block_gap) {
      block_shapes_text = true;
      EXPECT_TRUE(says(words, "an empty line after the text of every full block of " + block +
                                  " bytes (every " + std::to_string(block_text / p.line_width) +
                                  " lines)"));
    }
    if (p.line_layout == line_layout::each_line_flush_end) {
      block_shapes_text = true;
      EXPECT_TRUE(says(
          words, "One more CRLF ends the text when encode.in holds " + block + " bytes or more"));
    }
    if (!block_shapes_text) {
      EXPECT_FALSE(says(words, block)) << "the block size shapes nothing";
    }
  }
}

std::string source_file(const std::string& name) {
  std::ifstream in(std::string(SIXBIT_SOURCE_DIR) + "/" + name);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The README's "which program" table: one row per program, its block size
// and its words.
TEST(Docs, ReadmeTableHasEachProgramsWords) {
  const std::string readme = source_file("README.md");
  ASSERT_FALSE(readme.empty());
  for (size_t i = 0; i < encoder_profiles.size(); ++i) {
    const encoder_profile& p = encoder_profiles[i];
    const std::string row = "\n| `" + std::string(p.name) + "` | " + std::to_string(p.block_size) +
                            " | " + program_words_table[i].layout + " |\n";
    EXPECT_TRUE(says(readme, row)) << "README.md lacks the row" << row;
  }
}

// The manual page's PROGRAMS section: an entry per program, its block size
// and its words on one line.
TEST(Docs, ManualPageHasEachProgramsWords) {
  const std::string page = source_file("man/sixbit.1.in");
  ASSERT_FALSE(page.empty());
  for (size_t i = 0; i < encoder_profiles.size(); ++i) {
    const encoder_profile& p = encoder_profiles[i];
    const std::string entry = "\n.TP\n.B " + std::string(p.name) + "\nBlocks of " +
                              std::to_string(p.block_size) + " bytes. " +
                              program_words_table[i].layout + "\n";
    EXPECT_TRUE(says(page, entry)) << "man/sixbit.1.in lacks the entry" << entry;
  }
}

}  // namespace
}  // namespace sixbit
