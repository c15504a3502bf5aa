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

inline constexpr int error_same_file = -1;  // "encode.out" is "encode.in"

// Performs one whole run. Never prints; the caller reports the status.
run_status run_encoder(const encoder_profile& profile);

// The reason for a failed status, in words.
const char* run_failure_reason(const run_status& status);

}  // namespace sixbit
