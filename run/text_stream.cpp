#include "run/text_stream.hpp"

#include <fcntl.h>

#include <cstdint>

#include "codec/line_writer.hpp"
#include "run/file_io.hpp"

namespace sixbit {
namespace {

// Input is read in chunks of whole blocks, about this many bytes. A system
// call costs microseconds (more on a virtual machine or with page-table
// isolation), so each should move a lot; 128 KiB in and about 175 KiB out
// still stay in the L2 cache between the encoder and the kernel's copies.
constexpr int32_t chunk_target = 128 * 1024;

// About this much text is sent to the disk at a time: large enough that a
// call costs nothing beside the writes, small enough to keep the disk busy.
constexpr off_t write_back_stretch = 8 << 20;

// Where the text goes, and how far its write-back has been started.
struct text_sink {
  int fd;
  bool new_file;
  off_t length = 0;
  off_t sent = 0;  // write-back started up to here
};

run_error write_text(text_sink& sink, std::span<const char> text) {
  if (int e = write_all(sink.fd, text.data(), text.size()); e != 0) return output_failure(e);
  sink.length += static_cast<off_t>(text.size());
  if (sink.new_file && sink.length - sink.sent >= write_back_stretch) {
    // Only a start: an error here shows again in the flush, which is checked.
    ::sync_file_range(sink.fd, sink.sent, sink.length - sink.sent, SYNC_FILE_RANGE_WRITE);
    sink.sent = sink.length;
  }
  return no_error;
}

}  // namespace

std::span<unsigned char> text_buffers::scratch() const {
  return {reinterpret_cast<unsigned char*>(text.data()), text.size()};
}

run_error obtain_text_buffers(const encoder_profile& profile, text_buffers& buffers) {
  const int32_t block_size = profile.block_size;
  const int32_t blocks_per_chunk = block_size < chunk_target ? chunk_target / block_size : 1;
  const size_t chunk = static_cast<size_t>(block_size) * static_cast<size_t>(blocks_per_chunk);
  const size_t text_cap = laid_size_bound(block_size / 3 * 4, profile.line_width) *
                          static_cast<size_t>(blocks_per_chunk);
  const size_t text_offset = (chunk + 63) / 64 * 64;
  if (int e = buffers.mapping.obtain(text_offset + text_cap); e != 0)
    return system_failure(e, concerned_file::none);
  buffers.input = {buffers.mapping.start(), chunk};
  buffers.text = {reinterpret_cast<char*>(buffers.mapping.start() + text_offset), text_cap};
  return no_error;
}

run_error stream_text(const encoder_profile& profile, input_file& in, text_buffers& buffers,
                      size_t got, int fd, bool new_file) {
  const int32_t block_size = profile.block_size;
  const size_t chunk = buffers.input.size();
  unsigned char* const in_buf = buffers.input.data();
  char* const out_buf = buffers.text.data();
  text_sink sink{fd, new_file};
  line_writer writer = make_line_writer(profile.line_width, profile.line_layout, out_buf);
  for (;;) {
    // Blocks are cut from the stream; only the last one of the input is short.
    for (size_t start = 0; start < got; start += static_cast<size_t>(block_size)) {
      const size_t left = got - start;
      const int32_t n =
          left < static_cast<size_t>(block_size) ? static_cast<int32_t>(left) : block_size;
      encode_block_lines(writer, in_buf + start, n, n == block_size);
    }
    if (got < chunk) break;  // the input has ended
    if (run_error e = write_text(sink, drain(writer, out_buf)); e.failed()) return e;
    if (run_error e = read_chunk(in, buffers.input, got); e.failed()) return e;
  }
  finish_run(writer);
  return write_text(sink, drain(writer, out_buf));
}

}  // namespace sixbit
