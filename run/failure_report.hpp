// What a failed run tells its user: the reason, a hint where the named file
// is not the whole story, and what became of "encode.out", each worked out
// once here.
#pragma once

#include "run/output_file.hpp"
#include "run/run_error.hpp"
#include "run/run_status.hpp"

namespace sixbit {

// The status of a run that failed with `error`; `preparing` when it failed
// while "encode.out" was prepared (prepare_output).
run_status report_of(const run_error& error, bool preparing, const output_file& out);

// The reason for a failed status, in words.
const char* run_failure_reason(const run_status& status);

// What became of "encode.out" after a failed run, in words.
const char* run_fate_words(const run_status& status);

// A hint's words; empty for none, and for one its caller words itself.
const char* run_hint_words(failure_hint hint);

}  // namespace sixbit
