// "encode.in": opened once, read in chunks, and held to what it was when
// the run began: an input that changed or shrank fails the run.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <span>

#include "run/fd_guard.hpp"
#include "run/input_digest.hpp"
#include "run/output_plan.hpp"
#include "run/run_error.hpp"

namespace sixbit {

struct input_file {
  fd_guard fd;
  struct stat st {};  // as it was when opened: the input must not change while it is read
  // Its times cannot show a change made during the run: what was read is
  // digested with a key of this run's, and read again at the end.
  bool coarse_times = false;
  digest_key key;
  input_digest digest{};
};

// Opens the input and refuses a directory, which read() would fail on only
// after "encode.out" had been opened.
run_error open_input(input_file& in);

// A regular file or block device is read from before the output is
// opened, so that an input that cannot be read leaves "encode.out" as it
// was. A FIFO, pipe or terminal is read only after: its writer may be
// waiting for the run to get that far.
bool read_before_output(const input_file& in);

// Reads the next chunk of the input into `buf`, summing it where its times
// are coarse; `got` is what came (less than `buf` at the end).
run_error read_chunk(input_file& in, std::span<unsigned char> buf, size_t& got);

// In place, once "encode.out" is emptied: a regular input that shrank was
// the output after all, under a name no check saw.
run_error refuse_shrunk_input(const input_file& in);

// A regular input must be what it was when the run began: an input cut
// short, grown or rewritten while it was read gives text of neither
// version. `mode` says whether "encode.out" is rewritten already; `buf`
// is free for reading it again.
run_error refuse_changed_input(const input_file& in, write_mode mode, std::span<unsigned char> buf);

// Closes the input, checking the close.
run_error close_input(input_file& in);

}  // namespace sixbit
