// Writing "encode.out" where it is, the last resort.
#pragma once

#include "run/output_file.hpp"

namespace sixbit {

// Locks the old file (a regular file) against another run writing it in
// place. Returns 0, an errno value or error_output_locked.
int lock_in_place(output_file& out);

// Empties the old file (a regular file only) before it is written, once
// every check that it is not the input has passed. Returns 0 or an errno
// value.
int empty_in_place(output_file& out);

}  // namespace sixbit
