// The block encoder against RFC 4648 and its own contract.
#include <array>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "codec/encode_block.hpp"
#include "codec/encode_scalar.hpp"
#include "tests/oracle.hpp"

namespace sixbit {
namespace {

// The scalar reference is constexpr: its RFC 4648 vectors hold at compile time.
constexpr bool scalar_gives(std::string_view in, std::string_view want) {
  // Room for at most eight input bytes, whose text is exactly 12 characters: (8 + 2) / 3 * 4. A
  // longer vector would index past the array, which constant evaluation rejects, so the build
  // stops.
  std::array<uint8_t, 8> bytes{};
  for (size_t i = 0; i < in.size(); ++i) bytes[i] = static_cast<uint8_t>(in[i]);
  std::array<char, 12> out{};
  const int32_t count =
      detail::encode_scalar(bytes.data(), static_cast<int32_t>(in.size()), out.data());
  return std::string_view(out.data(), static_cast<size_t>(count)) == want;
}
static_assert(scalar_gives("f", "Zg=="));
static_assert(scalar_gives("fo", "Zm8="));
static_assert(scalar_gives("foo", "Zm9v"));
static_assert(scalar_gives("foob", "Zm9vYg=="));
static_assert(scalar_gives("fooba", "Zm9vYmE="));
static_assert(scalar_gives("foobar", "Zm9vYmFy"));

std::string encode(std::string_view bytes) {
  // Enough for any length: 5 bytes give 1 * 4 + 4 = 8, the exact size, while a multiple of 3
  // leaves four characters spare. The returned count, not this size, decides what the string
  // holds.
  std::vector<char> out(bytes.size() / 3 * 4 + 4);
  const int32_t count = encode_block(reinterpret_cast<const uint8_t*>(bytes.data()),
                                     static_cast<int32_t>(bytes.size()), out.data());
  return std::string(out.data(), static_cast<size_t>(count));
}

TEST(EncodeBlock, Rfc4648Vectors) {
  const std::pair<const char*, const char*> vectors[] = {
      {"f", "Zg=="},        {"fo", "Zm8="},        {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
  };
  for (const auto& [in, want] : vectors) EXPECT_EQ(encode(in), want) << "input " << in;
}

TEST(EncodeBlock, AllByteValuesInOneBlock) {
  std::string bytes(256, '\0');
  for (int i = 0; i < 256; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>(i);
  const std::string text = encode(bytes);
  // 256 bytes are 85 groups of three and one byte over, so 86 groups of four characters.
  EXPECT_EQ(text.size(), 344u);
  EXPECT_EQ(text, test::reference_base64(bytes));
  EXPECT_EQ(text.substr(0, 8), "AAECAwQF");
  // Character 336 begins group 84, which holds bytes 252 to 254 (FC FD FE); the last byte, FF,
  // stands alone and takes two padding characters.
  EXPECT_EQ(text.substr(336), "/P3+/w==");
}

TEST(EncodeBlock, HighAndZeroBytes) {
  // 0xFF selects value 63 everywhere; 0x80 0x80 0x80 selects 32, 8, 2, 0.
  EXPECT_EQ(encode(std::string(3, '\xFF')), "////");
  EXPECT_EQ(encode(std::string(6, '\x80')), "gICAgICA");
  EXPECT_EQ(encode(std::string(9, '\0')), "AAAAAAAAAAAA");
  // A lone FF splits into 111111 and 11 filled up with zeros to 110000: values 63 and 48, "/" and
  // "w".
  EXPECT_EQ(encode(std::string(1, '\xFF')), "/w==");
  EXPECT_EQ(encode(std::string(2, '\x80')), "gIA=");
}

TEST(EncodeBlock, CountAndPaddingForEveryLengthUpTo200) {
  const std::string bytes = test::random_bytes(200, 7);
  // Each prefix length is its own block, so all three remainders, and with them both paddings and
  // none, recur at every size.
  for (size_t n = 1; n <= bytes.size(); ++n) {
    const std::string_view block(bytes.data(), n);
    EXPECT_EQ(encode(block), test::reference_base64(block)) << "n = " << n;
  }
}

TEST(EncodeBlock, ReadsOnlyItsBytesAndWritesOnlyItsCount) {
  // A block of n bytes in a larger area: changing what lies beyond n changes
  // nothing, and the characters beyond the count keep an earlier text.
  for (int32_t n = 1; n <= 100; ++n) {
    std::vector<uint8_t> area(128, 0x5A);
    // '#' is no Base64 character, so a stray write shows. At n = 100 the text takes 136
    // characters, leaving four marks to check.
    std::vector<char> out(140, '#');
    const int32_t count = encode_block(area.data(), n, out.data());
    ASSERT_EQ(count, (n + 2) / 3 * 4);
    const std::string first(out.data(), static_cast<size_t>(count));
    for (size_t i = static_cast<size_t>(count); i < out.size(); ++i)
      ASSERT_EQ(out[i], '#') << "n = " << n;

    // A5 is the complement of 5A: every bit beyond the block flips.
    std::memset(area.data() + n, 0xA5, area.size() - static_cast<size_t>(n));
    encode_block(area.data(), n, out.data());
    EXPECT_EQ(std::string(out.data(), static_cast<size_t>(count)), first) << "n = " << n;
  }
}

}  // namespace
}  // namespace sixbit
