// The line writer's six layouts over sequences of block texts.
#include <array>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/encode_block.hpp"
#include "codec/line_writer.hpp"
#include "tests/oracle.hpp"

namespace sixbit {
namespace {

constexpr std::array<line_layout, 6> all_layouts = {line_layout::each_line,
                                                    line_layout::between_lines,
                                                    line_layout::between_lines_short_end,
                                                    line_layout::each_line_flush_end,
                                                    line_layout::each_line_full_block_gap,
                                                    line_layout::unbroken};

struct laid_output {
  std::string fused;
  std::string unfused;
};

// Lays the blocks out both ways: encoding in place, and encoding first then
// laying the finished text. Checks the writer never passes its stated bound.
laid_output lay(const std::vector<test::oracle_block>& blocks, int32_t width, line_layout layout) {
  size_t bound = 0;
  for (const auto& b : blocks)
    bound += laid_size_bound(static_cast<int32_t>((b.bytes.size() + 2) / 3 * 4), width);
  bound += laid_size_bound(0, width);
  constexpr size_t canary = 64;
  std::string fused_area(bound + canary, '#');
  std::string unfused_area(bound + canary, '#');
  line_writer fused = make_line_writer(width, layout, fused_area.data());
  line_writer unfused = make_line_writer(width, layout, unfused_area.data());
  for (const auto& b : blocks) {
    const auto* bytes = reinterpret_cast<const uint8_t*>(b.bytes.data());
    const auto n = static_cast<int32_t>(b.bytes.size());
    encode_block_lines(fused, bytes, n, b.filled);
    std::string text(b.bytes.size() / 3 * 4 + 4, '\0');
    const int32_t c = encode_block(bytes, n, text.data());
    write_block_lines(unfused, text.data(), c, b.filled);
  }
  finish_run(fused);
  finish_run(unfused);
  EXPECT_LE(fused.used, bound);
  EXPECT_EQ(fused_area.substr(bound), std::string(canary, '#'));
  return {fused_area.substr(0, fused.used), unfused_area.substr(0, unfused.used)};
}

// Blocks whose texts have the given character counts (multiples of 4, no padding).
std::vector<test::oracle_block> blocks_with_texts(const std::vector<int>& counts, bool filled) {
  std::vector<test::oracle_block> blocks;
  unsigned seed = 1;
  for (const int c : counts)
    blocks.push_back({test::random_bytes(static_cast<size_t>(c / 4 * 3), seed++), filled});
  return blocks;
}

// Worked runs at width 72, no block filled: output sizes per layout, in the
// order of all_layouts.
struct worked_run {
  std::vector<int> texts;
  std::array<size_t, 6> sizes;
};

const worked_run worked_runs[] = {
    {{}, {0, 0, 0, 0, 0, 2}},
    {{4}, {6, 4, 6, 6, 6, 6}},
    {{72}, {74, 72, 72, 76, 74, 74}},
    {{76}, {80, 78, 80, 80, 80, 78}},
    {{1152}, {1184, 1182, 1182, 1186, 1184, 1154}},
    {{4, 4}, {12, 10, 14, 12, 12, 10}},
    {{76, 4}, {86, 84, 88, 86, 86, 82}},
    {{4, 72}, {80, 78, 80, 82, 80, 78}},
    {{1152, 4}, {1190, 1188, 1190, 1192, 1190, 1158}},
    {{1152, 1152}, {2368, 2366, 2366, 2370, 2368, 2306}},
};

TEST(LineWriter, WorkedRunsInEveryLayout) {
  for (const worked_run& run : worked_runs) {
    const auto blocks = blocks_with_texts(run.texts, false);
    for (size_t i = 0; i < all_layouts.size(); ++i) {
      const laid_output out = lay(blocks, 72, all_layouts[i]);
      SCOPED_TRACE("layout " + std::to_string(i) + ", " + std::to_string(run.texts.size()) +
                   " blocks");
      EXPECT_EQ(out.fused.size(), run.sizes[i]);
      EXPECT_EQ(out.fused, test::expected_layout(blocks, 72, all_layouts[i]));
      EXPECT_EQ(out.fused, out.unfused);
    }
  }
}

TEST(LineWriter, ExactShapes) {
  const auto blocks = blocks_with_texts({4, 4}, false);
  const std::string a = test::reference_base64(blocks[0].bytes);
  const std::string b = test::reference_base64(blocks[1].bytes);
  EXPECT_EQ(lay(blocks, 72, line_layout::between_lines_short_end).fused,
            a + "\r\n\r\n" + b + "\r\n");
  EXPECT_EQ(lay(blocks, 72, line_layout::between_lines).fused, a + "\r\n" + b);
  EXPECT_EQ(lay(blocks, 72, line_layout::unbroken).fused, a + b + "\r\n");
  // The flag set by a whole-lines block lasts to the end of the run.
  const auto flush = blocks_with_texts({1152, 4}, false);
  const std::string out = lay(flush, 72, line_layout::each_line_flush_end).fused;
  EXPECT_EQ(out.substr(out.size() - 8), test::reference_base64(flush[1].bytes) + "\r\n\r\n");
}

TEST(LineWriter, FullBlockGapFollowsOnlyFilledBlocks) {
  std::vector<test::oracle_block> blocks = blocks_with_texts({1152, 72, 76}, true);
  blocks[1].filled = false;
  const laid_output out = lay(blocks, 72, line_layout::each_line_full_block_gap);
  EXPECT_EQ(out.fused.size(), 1184u + 2 + 74 + 80 + 2);
  EXPECT_EQ(out.fused, test::expected_layout(blocks, 72, line_layout::each_line_full_block_gap));
  EXPECT_EQ(out.fused, out.unfused);
}

// Drained after every block, the writer hands over each piece from the start
// of the buffer it was given; the pieces make the whole run, the layout's
// state (first line, whole-lines flag) carrying across the drains.
TEST(LineWriter, DrainHandsOverEachPieceAndStartsOver) {
  const auto blocks = blocks_with_texts({1152, 4, 76, 72}, false);
  for (const line_layout layout : all_layouts) {
    std::string area(laid_size_bound(1152, 72), '#');
    line_writer w = make_line_writer(72, layout, area.data());
    std::string run;
    for (const auto& b : blocks) {
      encode_block_lines(w, reinterpret_cast<const uint8_t*>(b.bytes.data()),
                         static_cast<int32_t>(b.bytes.size()), b.filled);
      const std::span<const char> laid = drain(w, area.data());
      EXPECT_EQ(laid.data(), area.data());
      EXPECT_EQ(w.used, 0u);
      run.append(laid.begin(), laid.end());
    }
    finish_run(w);
    const std::span<const char> last = drain(w, nullptr);
    run.append(last.begin(), last.end());
    EXPECT_EQ(run, test::expected_layout(blocks, 72, layout)) << static_cast<int>(layout);
  }
}

TEST(LineWriter, Width128) {
  const std::pair<int, size_t> cases[] = {{2048, 2080}, {1152, 1170}, {76, 78}};
  for (const auto& [c, size] : cases) {
    const auto blocks = blocks_with_texts({c}, false);
    const laid_output out = lay(blocks, 128, line_layout::each_line);
    EXPECT_EQ(out.fused.size(), size) << "c = " << c;
    EXPECT_EQ(out.fused, test::expected_layout(blocks, 128, line_layout::each_line));
  }
}

TEST(LineWriter, PaddedBlocksOfEveryLengthAroundLineWidths) {
  // Fused encoding cuts the bytes at line boundaries; padding must still
  // land only at the end of each block.
  for (const int32_t width : {72, 128}) {
    for (size_t n = 1; n <= 300; ++n) {
      const std::vector<test::oracle_block> blocks = {{test::random_bytes(n, 3), false},
                                                      {test::random_bytes(n % 7 + 1, 4), false}};
      for (const line_layout layout : all_layouts) {
        const laid_output out = lay(blocks, width, layout);
        ASSERT_EQ(out.fused, test::expected_layout(blocks, static_cast<size_t>(width), layout))
            << "n = " << n << ", width " << width;
        ASSERT_EQ(out.fused, out.unfused);
      }
    }
  }
}

}  // namespace
}  // namespace sixbit
