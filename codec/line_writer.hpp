// Line writer: lays block texts into an output buffer as CRLF-broken lines,
// by one of six layouts. write_block_lines lays a finished block text;
// encode_block_lines (codec/encode_block_lines.cpp) encodes a block's bytes
// straight into their lines; finish_run adds the layout's last CRLF.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace sixbit {

struct encode_kernel;

// Where CRLFs go.
enum class line_layout {
  each_line,                 // after every line
  between_lines,             // between lines only, none at the end
  between_lines_short_end,   // between lines, and after every short line
  each_line_flush_end,       // after every line, plus one at the end if any
                             // block text was a whole number of lines
  each_line_full_block_gap,  // after every line, plus one after every full block
  unbroken,                  // none during the run, one at its end
};

// line_writer: the layout state of one run, made once by the run. `out` is
// the run's output buffer; the writer appends at out + used and never
// writes past the bound given by laid_size_bound. Only the functions below
// change the fields; the run takes the laid text out with drain, as often
// as it likes.
struct line_writer {
  int32_t line_width;  // characters in a full line
  sixbit::line_layout line_layout;
  // pos: 0 when the writer is made, set to 1 at most once, never cleared.
  // between_lines, between_lines_short_end: 1 once a line has been laid, so
  // every later line gets a CRLF before it. each_line_flush_end: 1 once a
  // block text was a whole number of lines, so finish_run adds a CRLF. The
  // other layouts leave it 0.
  int32_t pos;
  char* out;
  size_t used;
};

line_writer make_line_writer(int32_t line_width, line_layout layout, char* out);

// Most bytes one block text of c characters can add to the buffer, its CRLFs
// and the end-of-run CRLF included.
size_t laid_size_bound(int32_t c, int32_t line_width);

// Lays out a block text of c characters already encoded at `text`.
// `filled` is true when the block holds the profile's full block_size.
void write_block_lines(line_writer& w, const char* text, int32_t c, bool filled);

// The programs' encoding entry, defined in codec/encode_block_lines.cpp:
// the same result as encode_block followed by write_block_lines, but each
// line's bytes are encoded straight into place in the buffer, with no copy,
// on best_encode_kernel().
void encode_block_lines(line_writer& w, const uint8_t* block, int32_t n, bool filled);

// The same on a given kernel, which the machine must support (for tests and
// benchmarks).
void encode_block_lines(line_writer& w, const encode_kernel& kernel, const uint8_t* block,
                        int32_t n, bool filled);

// The layout's end-of-run action; call once, after the last block.
void finish_run(line_writer& w);

// Hands over the text laid since the writer was made or last drained, and
// lays what follows from next_out on (the run passes its one buffer again,
// once it has written the text out). The layout's state carries on.
std::span<const char> drain(line_writer& w, char* next_out);

namespace detail {

inline char* put_crlf(char* dst) {
  dst[0] = '\r';
  dst[1] = '\n';
  return dst + 2;
}

}  // namespace detail
}  // namespace sixbit
