// Fuzz target for the block encoder and the line writer.
//
// The first three input bytes choose a block size (a multiple of 3), a
// layout, a line width (a multiple of 4 from 4 to 160) and how many blocks
// share the output buffer between drains; the rest is the data. The data is
// encoded on every kernel in encode_kernels() that the machine runs, by the
// kernel's block entry alone and through the line writer in both of its ways
// (encode_block_lines; the block entry then write_block_lines), and every
// result is compared with the plain encoder
// and layout rules below, which share no code with the codec. Each block and
// each output buffer is its own allocation of exactly its size, so a sanitizer
// sees any access past either end.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "codec/encode_kernel.hpp"
#include "codec/line_writer.hpp"

namespace {

using sixbit::line_layout;

// Plain Base64 of one block: a bit accumulator over the standard alphabet.
std::string plain_base64(const uint8_t* bytes, size_t n) {
  const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string text;
  uint32_t acc = 0;
  int bits = 0;
  for (size_t i = 0; i < n; ++i) {
    acc = (acc << 8) | bytes[i];
    bits += 8;
    while (bits >= 6) {
      bits -= 6;
      text.push_back(alphabet[(acc >> bits) & 63u]);
    }
  }
  if (bits > 0) text.push_back(alphabet[(acc << (6 - bits)) & 63u]);
  while (text.size() % 4 != 0) text.push_back('=');
  return text;
}

// The whole run's output by the layout rules: each block's text is cut into
// lines of `width` from its own start.
std::string plain_run(const std::vector<std::string>& texts, const std::vector<bool>& filled,
                      size_t width, line_layout layout) {
  std::string out;
  bool first_line = true;
  bool whole_lines_seen = false;
  for (size_t b = 0; b < texts.size(); ++b) {
    const std::string& text = texts[b];
    if (layout == line_layout::unbroken) {
      out += text;
      continue;
    }
    if (text.size() % width == 0) whole_lines_seen = true;
    for (size_t at = 0; at < text.size(); at += width) {
      const std::string line = text.substr(at, width);
      const bool is_short = line.size() < width;
      switch (layout) {
        case line_layout::between_lines:
        case line_layout::between_lines_short_end:
          if (!first_line) out += "\r\n";
          out += line;
          if (layout == line_layout::between_lines_short_end && is_short) out += "\r\n";
          break;
        default:  // the each_line family
          out += line + "\r\n";
          break;
      }
      first_line = false;
    }
    if (layout == line_layout::each_line_full_block_gap && filled[b]) out += "\r\n";
  }
  if (layout == line_layout::unbroken) out += "\r\n";
  if (layout == line_layout::each_line_flush_end && whole_lines_seen) out += "\r\n";
  return out;
}

[[noreturn]] void mismatch(const char* what, const sixbit::encode_kernel& kernel, size_t block_size,
                           size_t width, int layout) {
  std::fprintf(stderr, "encode_fuzz: %s differs (kernel %s, block %zu, width %zu, layout %d)\n",
               what, kernel.name, block_size, width, layout);
  std::abort();
}

// How the line writer is fed.
enum class feed { encode_lines, encode_then_lay };

// Runs the line writer over all blocks, draining the buffer every
// `per_drain` blocks into the returned string. Each buffer holds exactly the
// laid_size_bound of the blocks it takes.
std::string writer_run(const sixbit::encode_kernel& kernel,
                       const std::vector<std::vector<uint8_t>>& blocks, size_t block_size,
                       int32_t width, line_layout layout, size_t per_drain, feed how) {
  sixbit::line_writer w = sixbit::make_line_writer(width, layout, nullptr);
  std::string run;
  size_t b = 0;
  do {  // at least once: an empty run still gets its end-of-run action
    const size_t end = b + per_drain < blocks.size() ? b + per_drain : blocks.size();
    size_t bound = 0;
    for (size_t i = b; i < end; ++i)
      bound += sixbit::laid_size_bound(static_cast<int32_t>((blocks[i].size() + 2) / 3 * 4), width);
    if (end == b) bound = sixbit::laid_size_bound(0, width);
    std::vector<char> buffer(bound);
    w.out = buffer.data();
    w.used = 0;
    for (; b < end; ++b) {
      const std::vector<uint8_t>& block = blocks[b];
      const auto n = static_cast<int32_t>(block.size());
      const bool filled = block.size() == block_size;
      if (how == feed::encode_lines) {
        sixbit::encode_block_lines(w, kernel, block.data(), n, filled);
      } else {
        std::vector<char> text(static_cast<size_t>((n + 2) / 3 * 4));
        const int32_t c = kernel.block(block.data(), n, text.data());
        sixbit::write_block_lines(w, text.data(), c, filled);
      }
    }
    if (b == blocks.size()) sixbit::finish_run(w);
    if (w.used > bound) std::abort();  // past the bound: the sanitizer may not see it
    run.append(buffer.data(), w.used);
  } while (b < blocks.size());
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3) return 0;
  const size_t block_size = 3 * (1 + ((size_t{data[0]} << 2 | (data[1] >> 6)) % 700));
  const int layout_number = (data[1] & 0x3F) % 6;
  const auto layout = static_cast<line_layout>(layout_number);
  const int32_t width = 4 * (1 + (data[2] >> 2) % 40);
  const size_t per_drain = 1 + (data[2] & 0x03);
  data += 3;
  size -= 3;

  std::vector<std::vector<uint8_t>> blocks;
  std::vector<std::string> texts;
  std::vector<bool> filled;
  for (size_t at = 0; at < size; at += block_size) {
    const size_t n = size - at < block_size ? size - at : block_size;
    blocks.emplace_back(data + at, data + at + n);
    texts.push_back(plain_base64(data + at, n));
    filled.push_back(n == block_size);
  }
  const std::string want = plain_run(texts, filled, static_cast<size_t>(width), layout);

  for (const sixbit::encode_kernel& kernel : sixbit::encode_kernels()) {
    if (!kernel.supported()) continue;
    for (size_t i = 0; i < blocks.size(); ++i) {
      const auto n = static_cast<int32_t>(blocks[i].size());
      std::vector<char> text(texts[i].size());
      const int32_t c = kernel.block(blocks[i].data(), n, text.data());
      if (static_cast<size_t>(c) != texts[i].size() ||
          std::memcmp(text.data(), texts[i].data(), texts[i].size()) != 0)
        mismatch("block entry", kernel, block_size, static_cast<size_t>(width), layout_number);
    }
    for (const feed how : {feed::encode_lines, feed::encode_then_lay}) {
      if (writer_run(kernel, blocks, block_size, width, layout, per_drain, how) != want)
        mismatch(how == feed::encode_lines ? "encode_block_lines" : "write_block_lines", kernel,
                 block_size, static_cast<size_t>(width), layout_number);
    }
  }
  return 0;
}
