// The encoding run: "encode.in" in, "encode.out" out, in the working directory.
#pragma once

#include "run/encoder_profile.hpp"
#include "run/failure_report.hpp"
#include "run/run_status.hpp"

namespace sixbit {

// Performs one whole run. Never prints; the caller reports the status
// (failure_report.hpp gives its words).
run_status run_encoder(const encoder_profile& profile);

}  // namespace sixbit
