// Writing "encode.out" where it is, the last resort: opened for writing
// only now, after every check, locked against another run, and closed with
// its errors (output_changes.hpp empties it).
#pragma once

#include "run/file_location.hpp"
#include "run/old_output.hpp"
#include "run/run_error.hpp"

namespace sixbit {

// Opens the old file for writing, through its directory and name where
// they are known (else "encode.out" again), as an O_CREAT open would find a
// regular file or FIFO (the kernel's rules for planted files), checked to
// be the file that was looked at (output_replaced otherwise), and locks a
// regular file against another run writing it in place (output_locked
// while another process holds the lock). The look's descriptor is kept
// until the run ends (look_fd).
run_error open_in_place(old_output& old, const file_location& at);

// Flushes the written file (a regular file or block device) to the disk and
// closes it: some write errors (quota, network file systems) surface only
// here.
run_error close_in_place(old_output& old);

}  // namespace sixbit
