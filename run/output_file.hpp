// "encode.out" as the run holds it: the old file found at the name, the new
// text's file beside it, the directory both live in, and the plan. Preparing
// carries the plan out up to the first byte of text: a new file that has
// taken what the old one carries; for in place nothing more (the old file
// is opened for writing only after every check, in_place.hpp).
#pragma once

#include "run/file_location.hpp"
#include "run/new_text_file.hpp"
#include "run/old_output.hpp"
#include "run/output_plan.hpp"
#include "run/run_error.hpp"

namespace sixbit {

// Everything the run holds of its output. The destructor undoes what an
// unfinished run made: the new file goes, the old one stays as it was.
struct output_file {
  output_file() = default;
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;
  ~output_file();

  old_output old;
  new_text text;
  // The directory and name to commit to and probe from: known() always for
  // replace and create; in place, not where the kernel cannot say.
  file_location location{};
  output_plan plan;

  // Where the text goes.
  int text_fd() const { return plan.mode == write_mode::in_place ? old.fd : text.fd; }
};

// Finds the old file's directory, makes the plan (plan_output) and carries
// it out: for replace and create, a new file beside the name; for replace,
// it takes the old one's owner, group, extended attributes and inode flags.
// A refusal on the way means in place (after_refusal); a shortage or
// failure fails the run with nothing written.
run_error prepare_output(output_file& out);

}  // namespace sixbit
