// The text itself: the input read in chunks of whole blocks, encoded into
// lines, and written to "encode.out"'s file, in buffers obtained once.
#pragma once

#include <cstddef>
#include <span>

#include "run/encoder_profile.hpp"
#include "run/input_file.hpp"
#include "run/run_buffers.hpp"
#include "run/run_error.hpp"

namespace sixbit {

// One mapping for both: a chunk of input, and the text of a chunk on a
// cache line of its own.
struct text_buffers {
  run_buffers mapping;
  std::span<unsigned char> input;
  std::span<char> text;

  // The text area, free until the first block is encoded: the byte
  // comparison of the alias checks borrows it.
  std::span<unsigned char> scratch() const;
};

run_error obtain_text_buffers(const encoder_profile& profile, text_buffers& buffers);

// Encodes the whole input into `fd`, the first `got` bytes of it already
// in `buffers.input`. A new file's write-back is started as it is written,
// so that the flush before it takes a name is short.
run_error stream_text(const encoder_profile& profile, input_file& in, text_buffers& buffers,
                      size_t got, int fd, bool new_file);

}  // namespace sixbit
