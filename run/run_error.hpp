// What failed in a run, and the file it concerns: a failure of the run's
// own, or a system call's error number. Each kind has one row of words and
// one file it is blamed on (run_error.cpp).
#pragma once

namespace sixbit {

inline constexpr const char* input_name = "encode.in";
inline constexpr const char* output_name = "encode.out";

enum class failure_kind {
  none,
  system,                  // a call failed: `system_error` says how
  same_file,               // "encode.out" is "encode.in", maybe under another view
  holds_input,             // "encode.out" is a block device under "encode.in"
  image_holds_input,       // "encode.out" is an image under "encode.in"'s file system
  on_input_device,         // "encode.out" lies on "encode.in", a block device
  cannot_tell_holds,       // a level under one of them cannot be seen
  in_use,                  // "encode.out" holds a file system in use, whoever's
  same_bytes,              // in place: one size and the same bytes: may be one file
  same_start,              // through a server's view: the same bytes as far as both go
  output_unread,           // in place: one size, but the output could not be read to compare
  cannot_tell,             // in place: no check could rule out the input
  output_locked,           // in place: another process holds its lock
  input_shrank,            // in place: "encode.in" shrank as "encode.out" was emptied
  input_changed,           // "encode.in" changed while it was read; "encode.out" kept
  input_changed_in_place,  // the same, "encode.out" already rewritten
  output_replaced,         // another run replaced "encode.out" meanwhile
  output_appeared,         // another run created "encode.out" meanwhile
  hidden_replaced,         // the new text's hidden name was given to another file
  name_taken,              // after the rename "encode.out" holds another file
};

enum class concerned_file { none, input, output };

struct run_error {
  failure_kind kind = failure_kind::none;
  int system_error = 0;  // the errno value, for failure_kind::system
  concerned_file file = concerned_file::none;

  bool failed() const { return kind != failure_kind::none; }
};

inline constexpr run_error no_error{};

// A call's error number, blamed on `file`; 0 is no error.
inline run_error system_failure(int error, concerned_file file) {
  return error == 0 ? no_error : run_error{failure_kind::system, error, file};
}

// A call's error number on "encode.in" or "encode.out".
inline run_error input_failure(int error) { return system_failure(error, concerned_file::input); }
inline run_error output_failure(int error) { return system_failure(error, concerned_file::output); }

// A failure of the run's own, blamed on the file its kind names.
run_error failure(failure_kind kind);

// "encode.in", "encode.out", or nullptr for none.
const char* file_name(concerned_file file);

// The reason in words, for the line that names the file.
const char* failure_words(const run_error& error);

}  // namespace sixbit
