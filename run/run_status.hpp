// What a run reports: success, or what failed, on which file, and what
// became of "encode.out".
#pragma once

#include "run/output_plan.hpp"
#include "run/run_error.hpp"

namespace sixbit {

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
  taken,      // another file took the name at the rename: it holds that file
  unflushed,  // it holds the new text, which may not have reached the disk
};

struct run_status {
  run_error error;  // failed() is false on success
  failure_hint hint = failure_hint::none;
  output_fate fate = output_fate::kept;
  // Why "encode.out" was written in place, when the run failed after
  // emptying it; `old_text_lost` when it held text before.
  in_place_reason in_place = in_place_reason::none;
  bool old_text_lost = false;
};

}  // namespace sixbit
