// The only two steps that change what "encode.out" holds, each taken after
// every check that it cannot reach the input: the whole new text takes the
// name (replace, create), or the old file is emptied to be written where it
// is (in place).
#pragma once

#include "run/old_output.hpp"
#include "run/output_file.hpp"
#include "run/run_error.hpp"

namespace sixbit {

// The new text's hidden file takes the name, if the name still holds the
// old file (failure_kind::output_replaced otherwise) or, for create, is
// still free (output_appeared), and only while the hidden name still holds
// this run's own file (hidden_replaced otherwise).
run_error commit_new_text(output_file& out);

// Empties the old file (a regular file only) before it is written.
run_error empty_in_place(old_output& old);

}  // namespace sixbit
