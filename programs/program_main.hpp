// The programs' front end: the arguments, one run, then a diagnostic on failure.
#pragma once

#include "run/encoder_profile.hpp"

namespace sixbit {

// With no argument, runs the encoder; on failure prints "NAME: FILE: REASON"
// on standard error. "--help" or "--version" alone prints that text on
// standard output instead; any other argument is refused before a file is
// opened. Returns the exit status: 0 on success, 1 on a failed run or a
// failed print, 2 for a wrong argument. `profile` is an entry of
// encoder_profiles, as profile_named gives it, not a copy.
int program_main(const encoder_profile& profile, int argc, char** argv);

}  // namespace sixbit
