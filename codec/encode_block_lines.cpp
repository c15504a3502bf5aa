// The programs' encoding entry: a block's bytes straight to its laid lines,
// each line encoded into place in the line writer's buffer by a kernel.
#include "codec/encode_kernel.hpp"
#include "codec/line_writer.hpp"

namespace sixbit {

using detail::put_crlf;

// Same lines and CRLFs as write_block_lines, but the lines made of whole
// groups go to one call of the kernel's lines entry. Only a block's last
// line can be short or padded; it goes through the kernel's block entry.
void encode_block_lines(line_writer& w, const encode_kernel& kernel, const uint8_t* block,
                        int32_t n, bool filled) {
  char* dst = w.out + w.used;
  const line_layout layout = w.line_layout;
  if (layout == line_layout::unbroken) {
    w.used += static_cast<size_t>(kernel.block(block, n, dst));
    return;
  }

  const int32_t width = w.line_width;
  const int32_t line_bytes = width / 4 * 3;
  const int32_t c = (n + 2) / 3 * 4;
  int32_t whole = n / line_bytes;               // lines with all their bytes
  const int32_t rest = n - whole * line_bytes;  // bytes of a last, partial line
  const int32_t rest_chars = (rest + 2) / 3 * 4;

  if (layout == line_layout::between_lines || layout == line_layout::between_lines_short_end) {
    // A CRLF goes before every line but the run's first, none after the
    // block's last line unless it is short and the layout wants one.
    if (n > 0) {
      if (w.pos != 0) dst = put_crlf(dst);
      w.pos = 1;
    }
    if (rest == 0 && whole > 0) {
      --whole;  // the last whole line takes no CRLF after it
      dst = kernel.lines(block, whole, line_bytes, dst);
      dst += kernel.block(block + whole * line_bytes, line_bytes, dst);
    } else {
      dst = kernel.lines(block, whole, line_bytes, dst);
      if (rest > 0) {
        dst += kernel.block(block + whole * line_bytes, rest, dst);
        if (layout == line_layout::between_lines_short_end && rest_chars < width)
          dst = put_crlf(dst);
      }
    }
  } else {
    // each_line and its two variants: a CRLF after every line.
    dst = kernel.lines(block, whole, line_bytes, dst);
    if (rest > 0) {
      dst += kernel.block(block + whole * line_bytes, rest, dst);
      dst = put_crlf(dst);
    }
    if (layout == line_layout::each_line_flush_end && c % width == 0) w.pos = 1;
    if (layout == line_layout::each_line_full_block_gap && filled) dst = put_crlf(dst);
  }
  w.used = static_cast<size_t>(dst - w.out);
}

void encode_block_lines(line_writer& w, const uint8_t* block, int32_t n, bool filled) {
  encode_block_lines(w, best_encode_kernel(), block, n, filled);
}

}  // namespace sixbit
