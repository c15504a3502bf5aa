#include "codec/line_writer.hpp"

#include <cstring>

namespace sixbit {

using detail::put_crlf;

line_writer make_line_writer(int32_t line_width, line_layout layout, char* out) {
  return line_writer{line_width, layout, 0, out, 0};
}

size_t laid_size_bound(int32_t c, int32_t line_width) {
  const size_t lines = (static_cast<size_t>(c) + static_cast<size_t>(line_width) - 1) /
                       static_cast<size_t>(line_width);
  // At most one CRLF per line, one more after a short line, one block gap
  // and the end-of-run CRLF.
  return static_cast<size_t>(c) + 2 * lines + 2 + 2 + 2;
}

// The reference layout, by which every laid byte is defined: cuts the text into slices of at most
// line_width, counted from its first character, and places CRLFs around each by the layout.
// encode_block_lines must give the same bytes.
void write_block_lines(line_writer& w, const char* text, int32_t c, bool filled) {
  const line_layout layout = w.line_layout;
  const int32_t width = w.line_width;
  const bool crlf_before =
      layout == line_layout::between_lines || layout == line_layout::between_lines_short_end;
  const bool crlf_after_every = layout == line_layout::each_line ||
                                layout == line_layout::each_line_flush_end ||
                                layout == line_layout::each_line_full_block_gap;
  const bool crlf_after_short = layout == line_layout::between_lines_short_end;

  char* dst = w.out + w.used;
  for (int32_t offset = 0; offset < c; offset += width) {
    const int32_t length = c - offset < width ? c - offset : width;
    if (crlf_before) {
      if (w.pos != 0) dst = put_crlf(dst);
      w.pos = 1;
    }
    std::memcpy(dst, text + offset, static_cast<size_t>(length));
    dst += length;
    if (crlf_after_every || (crlf_after_short && length < width)) dst = put_crlf(dst);
  }
  if (layout == line_layout::each_line_flush_end && c % width == 0) w.pos = 1;
  if (layout == line_layout::each_line_full_block_gap && filled) dst = put_crlf(dst);
  w.used = static_cast<size_t>(dst - w.out);
}

void finish_run(line_writer& w) {
  const bool crlf = w.line_layout == line_layout::unbroken ||
                    (w.line_layout == line_layout::each_line_flush_end && w.pos != 0);
  if (crlf) w.used = static_cast<size_t>(put_crlf(w.out + w.used) - w.out);
}

std::span<const char> drain(line_writer& w, char* next_out) {
  const std::span<const char> laid(w.out, w.used);
  w.out = next_out;
  w.used = 0;
  return laid;
}

}  // namespace sixbit
