// Every encoder kernel the machine runs, checked against the scalar reference.
// The tests run once per kernel in encode_kernels(), so a new kernel is tested
// here by being listed.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "codec/encode_kernel.hpp"
#include "codec/encode_scalar.hpp"
#include "codec/line_writer.hpp"
#include "run/encoder_profile.hpp"

namespace sixbit {

// Names the kernel in test listings.
void PrintTo(const encode_kernel& kernel, std::ostream* os) { *os << kernel.name; }

namespace {

constexpr char canary = '#';  // not in the alphabet
constexpr int32_t canary_size = 16;

std::vector<uint8_t> random_block(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::vector<uint8_t> bytes(n);
  for (uint8_t& b : bytes) b = static_cast<uint8_t>(gen());
  return bytes;
}

std::string scalar_text(const uint8_t* block, int32_t n) {
  std::string text(static_cast<size_t>((n + 2) / 3 * 4), '\0');
  detail::encode_scalar(block, n, text.data());
  return text;
}

// One kernel per test, called directly.
class EncodeKernel : public testing::TestWithParam<encode_kernel> {
 protected:
  void SetUp() override {
    if (!GetParam().supported())
      GTEST_SKIP() << GetParam().name << " is not supported on this machine";
  }

  // Encodes block[0..n) into an output of exactly its count with canaries on
  // both sides and at an offset that moves its alignment; returns the text.
  static std::string encode_checked(const uint8_t* block, int32_t n, int32_t out_offset) {
    const int32_t count = (n + 2) / 3 * 4;
    const int32_t before = canary_size + out_offset;
    const size_t size = static_cast<size_t>(before + count + canary_size);
    const std::unique_ptr<char[]> area(new char[size]);
    std::memset(area.get(), canary, size);
    EXPECT_EQ(GetParam().block(block, n, area.get() + before), count) << "n=" << n;
    const std::string all(area.get(), size);
    EXPECT_EQ(all.substr(0, static_cast<size_t>(before)),
              std::string(static_cast<size_t>(before), canary))
        << "wrote before the output, n=" << n;
    EXPECT_EQ(all.substr(static_cast<size_t>(before + count)), std::string(canary_size, canary))
        << "wrote past the output, n=" << n;
    return all.substr(static_cast<size_t>(before), static_cast<size_t>(count));
  }
};

// Lengths 0..200 (several steps of every kernel, and every remainder) from
// every start alignment 0..63. The block ends exactly at the end of its heap
// allocation, so a sanitizer build catches any read past it.
TEST_P(EncodeKernel, EveryLengthFromEveryAlignment) {
  const std::vector<uint8_t> source = random_block(200, 7);
  for (int32_t n = 0; n <= 200; ++n) {
    for (int32_t offset = 0; offset < 64; ++offset) {
      const std::unique_ptr<uint8_t[]> exact(new uint8_t[static_cast<size_t>(offset + n)]);
      uint8_t* block = exact.get() + offset;
      std::memcpy(block, source.data(), static_cast<size_t>(n));
      ASSERT_EQ(encode_checked(block, n, offset), scalar_text(source.data(), n))
          << "n=" << n << " offset=" << offset;
    }
  }
}

// Blocks placed right after and right before an inaccessible page: a read
// outside the block crashes even without a sanitizer.
TEST_P(EncodeKernel, ReadsNothingOutsideTheBlock) {
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  void* map = ::mmap(nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(map, MAP_FAILED);
  auto* first = static_cast<uint8_t*>(map);
  uint8_t* middle = first + page;
  ASSERT_EQ(::mprotect(first, page, PROT_NONE), 0);
  ASSERT_EQ(::mprotect(middle + page, page, PROT_NONE), 0);

  const std::vector<uint8_t> source = random_block(200, 11);
  for (int32_t n = 0; n <= 200; ++n) {
    const std::string expected = scalar_text(source.data(), n);
    uint8_t* at_start = middle;
    uint8_t* at_end = middle + page - static_cast<size_t>(n);
    std::memcpy(at_start, source.data(), static_cast<size_t>(n));
    EXPECT_EQ(encode_checked(at_start, n, 0), expected) << "block after a guard page, n=" << n;
    std::memcpy(at_end, source.data(), static_cast<size_t>(n));
    EXPECT_EQ(encode_checked(at_end, n, 0), expected) << "block before a guard page, n=" << n;
  }
  ::munmap(map, 3 * page);
}

// Every 6-bit value at every character position of a step (up to 64 characters):
// group bytes whose four fields all equal v encode to four copies of v's
// character, so the alphabet's range edges are checked in every lane.
TEST_P(EncodeKernel, EveryValueInEveryPosition) {
  for (uint32_t v = 0; v < 64; ++v) {
    const std::array<uint8_t, 3> group = {static_cast<uint8_t>(v << 2 | v >> 4),
                                          static_cast<uint8_t>((v & 15) << 4 | v >> 2),
                                          static_cast<uint8_t>((v & 3) << 6 | v)};
    std::vector<uint8_t> block;
    for (int i = 0; i < 24; ++i) block.insert(block.end(), group.begin(), group.end());
    const auto n = static_cast<int32_t>(block.size());
    EXPECT_EQ(encode_checked(block.data(), n, 0),
              std::string(static_cast<size_t>(n / 3 * 4), detail::encoding_table[v]))
        << "value " << v;
  }
}

// The sizes the programs encode, from the profile table: a whole line and a
// full block of every profile, and each of them one and two bytes short.
TEST_P(EncodeKernel, ProfileSizedBlocks) {
  std::vector<int32_t> sizes;
  for (const encoder_profile& p : encoder_profiles) {
    for (const int32_t whole : {p.line_width / 4 * 3, p.block_size}) {
      for (const int32_t n : {whole, whole - 1, whole - 2}) {
        if (std::find(sizes.begin(), sizes.end(), n) == sizes.end()) sizes.push_back(n);
      }
    }
  }
  // Each block is a copy of the start of one random source, made once, in
  // a vector of its own size.
  const std::vector<uint8_t> source =
      random_block(static_cast<size_t>(*std::max_element(sizes.begin(), sizes.end())), 100);
  for (const int32_t n : sizes) {
    const std::vector<uint8_t> block(source.begin(), source.begin() + n);
    EXPECT_EQ(encode_checked(block.data(), n, 0), scalar_text(block.data(), n)) << "n=" << n;
  }
}

// Every width the lines entry can be given (line widths 4..160, every
// multiple of 4), 0..5 lines, input ending exactly at the end of its heap
// allocation, output in an exact-size area between canaries: each line's
// text and CRLF as the scalar reference gives them.
TEST_P(EncodeKernel, LinesEntryForEveryWidth) {
  for (int32_t width = 4; width <= 160; width += 4) {
    const int32_t line_bytes = width / 4 * 3;
    for (int32_t lines = 0; lines <= 5; ++lines) {
      const int32_t n = lines * line_bytes;
      const std::vector<uint8_t> source = random_block(static_cast<size_t>(n), 19);
      const std::unique_ptr<uint8_t[]> exact(new uint8_t[static_cast<size_t>(n)]);
      std::copy(source.begin(), source.end(), exact.get());
      std::string expected;
      for (int32_t l = 0; l < lines; ++l)
        expected += scalar_text(source.data() + l * line_bytes, line_bytes) + "\r\n";

      const size_t size = expected.size() + 2 * canary_size;
      const std::unique_ptr<char[]> area(new char[size]);
      std::memset(area.get(), canary, size);
      char* const out = area.get() + canary_size;
      const char* const end = GetParam().lines(exact.get(), lines, line_bytes, out);
      ASSERT_EQ(end - out, static_cast<std::ptrdiff_t>(expected.size()))
          << "width " << width << ", " << lines << " lines";
      EXPECT_EQ(std::string(area.get(), size),
                std::string(canary_size, canary) + expected + std::string(canary_size, canary))
          << "width " << width << ", " << lines << " lines";
    }
  }
}

// The line writer's in-place encoding on the kernel against encoding on the
// kernel and laying the finished text, in every layout, for every width 4..160
// and every profile's width and block size (from the profile table), with
// full blocks, lengths around every line size, and short last blocks.
TEST_P(EncodeKernel, LinesInPlaceMatchLinesFromText) {
  const line_layout layouts[] = {line_layout::each_line,
                                 line_layout::between_lines,
                                 line_layout::between_lines_short_end,
                                 line_layout::each_line_flush_end,
                                 line_layout::each_line_full_block_gap,
                                 line_layout::unbroken};
  struct shape {
    int32_t width;
    int32_t block_size;
  };
  std::vector<shape> shapes;
  for (const encoder_profile& p : encoder_profiles) {
    const shape s{p.line_width, p.block_size};
    const auto same = [&](const shape& t) {
      return t.width == s.width && t.block_size == s.block_size;
    };
    if (std::none_of(shapes.begin(), shapes.end(), same)) shapes.push_back(s);
  }
  for (int32_t width = 4; width <= 160; width += 4)
    shapes.push_back({width, width / 4 * 3 * 5 + 3 * (width % 7)});
  const encode_kernel& kernel = GetParam();
  for (const shape s : shapes) {
    // Full blocks, then short ones; the short lengths cover every last-line size.
    std::vector<int32_t> lengths = {s.block_size, s.block_size};
    for (int32_t n = 1; n <= 2 * s.width / 4 * 3 + 3; ++n) lengths.push_back(n);
    lengths.push_back(s.block_size - 1);
    lengths.push_back(s.block_size);
    // The blocks, made once for the six layouts.
    std::vector<std::vector<uint8_t>> blocks;
    unsigned seed = 1;
    for (const int32_t n : lengths) blocks.push_back(random_block(static_cast<size_t>(n), seed++));
    size_t bound = laid_size_bound(0, s.width);
    for (const int32_t n : lengths) bound += laid_size_bound((n + 2) / 3 * 4, s.width);
    std::string fused_area;
    std::string unfused_area;
    for (const line_layout layout : layouts) {
      fused_area.assign(bound, canary);
      unfused_area.assign(bound, canary);
      line_writer fused = make_line_writer(s.width, layout, fused_area.data());
      line_writer unfused = make_line_writer(s.width, layout, unfused_area.data());
      for (const std::vector<uint8_t>& block : blocks) {
        const auto n = static_cast<int32_t>(block.size());
        const bool filled = n == s.block_size;
        encode_block_lines(fused, kernel, block.data(), n, filled);
        std::string text(static_cast<size_t>((n + 2) / 3 * 4), '\0');
        write_block_lines(unfused, text.data(), kernel.block(block.data(), n, text.data()), filled);
      }
      finish_run(fused);
      finish_run(unfused);
      ASSERT_EQ(fused.used, unfused.used)
          << "width " << s.width << " layout " << static_cast<int>(layout);
      ASSERT_TRUE(fused_area == unfused_area)
          << "width " << s.width << " layout " << static_cast<int>(layout);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Kernels, EncodeKernel, testing::ValuesIn(encode_kernels()),
                         [](const testing::TestParamInfo<encode_kernel>& param) {
                           return std::string(param.param.name);
                         });

// The programs' kernel is the best one the machine supports.
TEST(EncodeKernels, BestIsTheFirstSupported) {
  const encode_kernel* first = nullptr;
  for (const encode_kernel& k : encode_kernels()) {
    if (first == nullptr && k.supported()) first = &k;
  }
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(&best_encode_kernel(), first);
  EXPECT_STREQ(encode_kernels().back().name, "portable");
  EXPECT_TRUE(encode_kernels().back().supported());
}

}  // namespace
}  // namespace sixbit
