// The encoding run: "encode.in" in, "encode.out" out, in the working directory.
#pragma once

#include "run/encoder_profile.hpp"
#include "run/run_status.hpp"

namespace sixbit {

// Performs one whole run. Never prints; the caller reports the status.
run_status run_encoder(const encoder_profile& profile);

// The reason for a failed status, in words.
const char* run_failure_reason(const run_status& status);

// What became of "encode.out" after a failed run, in words.
const char* run_fate_words(const run_status& status);

// A hint's words; empty for none, and for one its caller words itself.
const char* run_hint_words(failure_hint hint);

}  // namespace sixbit
