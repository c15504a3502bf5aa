// The encoding run: "encode.in" in, "encode.out" out, in the working directory.
#pragma once

#include "run/encoder_profile.hpp"

namespace sixbit {

inline constexpr const char* input_name = "encode.in";
inline constexpr const char* output_name = "encode.out";

// error is 0 on success, an errno value, or one of the run's own codes below.
struct run_status {
  int error;
  const char* file;  // the file the failure concerns; nullptr when none
};

inline constexpr int error_same_file = -1;     // "encode.out" is "encode.in"
inline constexpr int error_same_bytes = -2;    // one size and the same bytes: may be one file
inline constexpr int error_not_compared = -3;  // one size, but the bytes could not be compared
inline constexpr int error_output_busy = -4;   // another run holds the lock on "encode.out"
inline constexpr int error_input_shrank = -5;  // "encode.in" shrank as "encode.out" was emptied

// Performs one whole run. Never prints; the caller reports the status.
run_status run_encoder(const encoder_profile& profile);

// The reason for a failed status, in words.
const char* run_failure_reason(const run_status& status);

}  // namespace sixbit
