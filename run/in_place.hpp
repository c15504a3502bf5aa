// Writing "encode.out" where it is, the last resort: locked against another
// run, and closed with its errors (output_changes.hpp empties it).
#pragma once

#include "run/old_output.hpp"
#include "run/run_error.hpp"

namespace sixbit {

// Locks the old file (a regular file) against another run writing it in
// place: failure_kind::output_locked while another process holds it.
run_error lock_in_place(const old_output& old);

// Closes the written file: some write errors (quota, network file systems)
// surface only here.
run_error close_in_place(old_output& old);

}  // namespace sixbit
