// The programs' front end: one run, then a diagnostic on failure.
#pragma once

#include "run/encoder_profile.hpp"

namespace sixbit {

// Runs the encoder; on failure prints "NAME: FILE: REASON" on standard
// error. Returns the exit status: 0 on success, 1 on any failure.
int run_program(const encoder_profile& profile);

}  // namespace sixbit
