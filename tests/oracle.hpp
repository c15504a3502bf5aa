// Independent expectations for the tests: a bit-accumulator Base64 encoder
// and the line layouts stated as lists of lines, sharing no code with the
// codec.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "codec/line_writer.hpp"

namespace sixbit::test {

// Deterministic pseudo-random bytes.
inline std::string random_bytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xFF);
  return s;
}

inline std::string reference_base64(std::string_view bytes) {
  static constexpr std::string_view alphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  uint32_t acc = 0;
  int bits = 0;
  for (const char ch : bytes) {
    acc = (acc << 8) | static_cast<unsigned char>(ch);
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      text += alphabet[(acc >> bits) & 63];
    }
  }
  if (bits > 0) text += alphabet[(acc << (6 - bits)) & 63];
  while (text.size() % 4 != 0) text += '=';
  return text;
}

// What a run writes for the given blocks (each already whole), where
// `filled` tells which blocks held a full block_size.
struct oracle_block {
  std::string bytes;
  bool filled;
};

inline std::string expected_layout(const std::vector<oracle_block>& blocks, size_t width,
                                   line_layout layout) {
  struct line {
    std::string text;
    bool last_of_filled_block;
  };
  std::vector<line> lines;
  bool some_text_whole_lines = false;
  std::string all_text;
  for (const oracle_block& b : blocks) {
    const std::string text = reference_base64(b.bytes);
    all_text += text;
    if (text.size() % width == 0) some_text_whole_lines = true;
    for (size_t i = 0; i < text.size(); i += width) {
      lines.push_back({text.substr(i, width), b.filled && i + width >= text.size()});
    }
  }
  std::string out;
  switch (layout) {
    case line_layout::each_line:
    case line_layout::each_line_flush_end:
    case line_layout::each_line_full_block_gap:
      for (const line& l : lines) {
        out += l.text + "\r\n";
        if (layout == line_layout::each_line_full_block_gap && l.last_of_filled_block)
          out += "\r\n";
      }
      if (layout == line_layout::each_line_flush_end && some_text_whole_lines) out += "\r\n";
      break;
    case line_layout::between_lines:
    case line_layout::between_lines_short_end:
      for (size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += "\r\n";
        out += lines[i].text;
        if (layout == line_layout::between_lines_short_end && lines[i].text.size() < width)
          out += "\r\n";
      }
      break;
    case line_layout::unbroken:
      out = all_text + "\r\n";
      break;
  }
  return out;
}

// Expected "encode.out" for input bytes cut into whole blocks of block_size.
inline std::string expected_output(std::string_view input, size_t block_size, size_t width,
                                   line_layout layout) {
  std::vector<oracle_block> blocks;
  for (size_t i = 0; i < input.size(); i += block_size) {
    const std::string_view piece = input.substr(i, block_size);
    blocks.push_back({std::string(piece), piece.size() == block_size});
  }
  return expected_layout(blocks, width, layout);
}

}  // namespace sixbit::test
