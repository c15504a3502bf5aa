// Fuzz target for the block encoder and the line writer.
//
// The first three input bytes choose a block size (a multiple of 3), a
// layout, a line width (a multiple of 4 from 4 to 160) and how many blocks
// share the output buffer between drains; the rest is the data. The data is
// encoded on every kernel in encode_kernels() that the machine runs, by the
// kernel's block entry alone and through the line writer in both of its ways
// (encode_block_lines; the block entry then write_block_lines), and every
// result is compared with the tests' oracle (tests/oracle.hpp), which shares
// no code with the codec. Each block and each output buffer is its own
// allocation of exactly its size, so a sanitizer sees any access past either
// end.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <vector>

#include "codec/encode_kernel.hpp"
#include "codec/line_writer.hpp"
#include "tests/oracle.hpp"

namespace {

using sixbit::line_layout;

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
  // The buffers first: draining one hands the writer the next.
  std::vector<std::vector<char>> buffers;
  size_t b = 0;
  do {  // at least one: an empty run still gets its end-of-run action
    const size_t end = b + per_drain < blocks.size() ? b + per_drain : blocks.size();
    size_t bound = 0;
    for (; b < end; ++b)
      bound += sixbit::laid_size_bound(static_cast<int32_t>((blocks[b].size() + 2) / 3 * 4), width);
    if (blocks.empty()) bound = sixbit::laid_size_bound(0, width);
    buffers.emplace_back(bound);
  } while (b < blocks.size());

  sixbit::line_writer w = sixbit::make_line_writer(width, layout, buffers[0].data());
  std::string run;
  b = 0;
  for (size_t i = 0; i < buffers.size(); ++i) {
    const size_t end = b + per_drain < blocks.size() ? b + per_drain : blocks.size();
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
    if (i + 1 == buffers.size()) sixbit::finish_run(w);
    const std::span<const char> laid =
        sixbit::drain(w, i + 1 < buffers.size() ? buffers[i + 1].data() : nullptr);
    // Past the bound: the sanitizer may not see it.
    if (laid.size() > buffers[i].size()) std::abort();
    run.append(laid.data(), laid.size());
  }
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
  std::vector<sixbit::test::oracle_block> oracle_blocks;
  for (size_t at = 0; at < size; at += block_size) {
    const size_t n = size - at < block_size ? size - at : block_size;
    blocks.emplace_back(data + at, data + at + n);
    oracle_blocks.push_back({std::string(data + at, data + at + n), n == block_size});
  }
  const std::string want =
      sixbit::test::expected_layout(oracle_blocks, static_cast<size_t>(width), layout);

  for (const sixbit::encode_kernel& kernel : sixbit::encode_kernels()) {
    if (!kernel.supported()) continue;
    for (size_t i = 0; i < blocks.size(); ++i) {
      const auto n = static_cast<int32_t>(blocks[i].size());
      const std::string want_text = sixbit::test::reference_base64(oracle_blocks[i].bytes);
      std::vector<char> text(want_text.size());
      const int32_t c = kernel.block(blocks[i].data(), n, text.data());
      if (static_cast<size_t>(c) != want_text.size() ||
          std::memcmp(text.data(), want_text.data(), want_text.size()) != 0)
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
