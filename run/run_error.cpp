/*
 * Turns a failure kind into the file it is blamed on and the words for the user. Both come from
 * one table, so a kind's blame and wording stay together: failure() takes the file from the row
 * when the error is made, and failure_words() takes the words from it when the error is reported.
 * Failed system calls bypass the table and get their words from their errno value.
 */
#include "run/run_error.hpp"

#include <cstring>

namespace sixbit {
namespace {

struct failure_row {
  failure_kind kind;
  concerned_file file;
  // Each fits a terminal's line after "sixbitNN: encode.out: "; what became
  // of "encode.out" is said on a line of its own.
  const char* words;
};

// Every kind but none and system has a row here. The compiler does not check this: a new kind
// without a row would still build, but be blamed on no file and reported with empty words.
constexpr failure_row failure_table[] = {
    {failure_kind::same_file, concerned_file::output, "is the same file as encode.in"},
    {failure_kind::holds_input, concerned_file::output, "is a device that holds encode.in"},
    {failure_kind::image_holds_input, concerned_file::output,
     "is the image of a file system that holds encode.in"},
    {failure_kind::on_input_device, concerned_file::output, "its blocks lie on encode.in"},
    {failure_kind::cannot_tell_holds, concerned_file::output,
     "cannot tell whether it holds encode.in"},
    {failure_kind::in_use, concerned_file::output,
     "is in use: a file system or loop device reads it"},
    {failure_kind::same_bytes, concerned_file::output,
     "may be encode.in under another name: same size and bytes"},
    {failure_kind::same_start, concerned_file::output,
     "may be encode.in under another name: the same first bytes"},
    {failure_kind::output_unread, concerned_file::output,
     "has encode.in's size but cannot be read to compare"},
    {failure_kind::cannot_tell, concerned_file::output, "cannot tell whether it is encode.in"},
    {failure_kind::output_locked, concerned_file::output, "locked by another process"},
    {failure_kind::input_shrank, concerned_file::input, "shrank while encode.out was emptied"},
    {failure_kind::input_changed, concerned_file::input, "changed while it was read"},
    {failure_kind::input_changed_in_place, concerned_file::input,
     "changed while read; encode.out matches neither version"},
    // Another run's doing: no file of this run's is to blame.
    {failure_kind::output_replaced, concerned_file::none, "encode.out was replaced by another run"},
    {failure_kind::output_appeared, concerned_file::none, "encode.out was created by another run"},
    {failure_kind::hidden_replaced, concerned_file::output,
     "the hidden file of its new text was replaced meanwhile"},
    {failure_kind::name_taken, concerned_file::output, "another file took its name at the rename"},
};

// Returns the first match, so a second row for the same kind would have no effect. Null means the
// kind has no row, and both callers test for it.
const failure_row* row_of(failure_kind kind) {
  for (const failure_row& row : failure_table) {
    if (row.kind == kind) return &row;
  }
  return nullptr;
}

}  // namespace

// For input_shrank this gives system_error 0 and the input file, from which file_name makes
// "encode.in". A failed call belongs in system_failure instead, which keeps its errno value.
run_error failure(failure_kind kind) {
  const failure_row* row = row_of(kind);
  return run_error{kind, 0, row != nullptr ? row->file : concerned_file::none};
}

const char* file_name(concerned_file file) {
  switch (file) {
    case concerned_file::none:
      // Callers must test for null before printing the name.
      return nullptr;
    case concerned_file::input:
      return input_name;
    case concerned_file::output:
      return output_name;
  }
  return nullptr;
}

const char* failure_words(const run_error& error) {
  // strerror may reuse its buffer, so this text should be used or copied before the next strerror
  // call; the table's words last for the whole run.
  if (error.kind == failure_kind::system) return std::strerror(error.system_error);
  const failure_row* row = row_of(error.kind);
  return row != nullptr ? row->words : "";
}

}  // namespace sixbit
