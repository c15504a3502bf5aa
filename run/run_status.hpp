// What a run reports: success, or what failed and on which file.
#pragma once

#include "run/output_decision.hpp"

namespace sixbit {

inline constexpr const char* input_name = "encode.in";
inline constexpr const char* output_name = "encode.out";

// A hint that follows the reason where the named file is not the cause.
enum class failure_hint {
  none,
  room_for_both,      // the new text is written beside the old one: both need room
  directory_refused,  // the directory takes no new file and there is none to write in place
  input_missing,      // no "encode.in": the program reads no other file and no standard input
};

// What became of "encode.out" after a failure: every failure says it.
enum class output_fate {
  kept,       // as it was (or still absent)
  in_place,   // written in place, part way: `in_place` says why
  other_run,  // another run replaced or created it meanwhile; left to that run
};

// error is 0 on success, an errno value, or one of the run's own codes below.
struct run_status {
  int error;
  const char* file;  // the file the failure concerns; nullptr when none
  // Why "encode.out" was written in place, when the run failed after
  // emptying it; `old_text_lost` when it held text before.
  in_place_reason in_place = in_place_reason::none;
  bool old_text_lost = false;
  failure_hint hint = failure_hint::none;
  output_fate fate = output_fate::kept;
};

inline constexpr int error_same_file = -1;  // "encode.out" is "encode.in", maybe under another view
inline constexpr int error_same_bytes =
    -2;  // in place: one size and the same bytes: may be one file
inline constexpr int error_output_unread =
    -3;  // in place: one size, but the output could not be read to compare
inline constexpr int error_output_locked = -4;  // in place: another process holds its lock
inline constexpr int error_input_shrank =
    -5;  // in place: "encode.in" shrank as "encode.out" was emptied
inline constexpr int error_holds_input = -6;  // "encode.out" is a block device under "encode.in"
inline constexpr int error_input_changed =
    -7;  // "encode.in" changed while it was read; "encode.out" kept
inline constexpr int error_input_changed_in_place = -8;  // the same, "encode.out" already rewritten
inline constexpr int error_output_replaced = -9;   // another run replaced "encode.out" meanwhile
inline constexpr int error_output_appeared = -10;  // another run created "encode.out" meanwhile
inline constexpr int error_cannot_tell = -11;      // in place: no check could rule out the input
inline constexpr int error_hidden_replaced =
    -12;  // the new text's hidden name was given to another file

}  // namespace sixbit
