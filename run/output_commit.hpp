// The one step of the replace and create paths that changes a name: the
// whole new text takes the name "encode.out".
#pragma once

#include "run/output_file.hpp"
#include "run/run_error.hpp"

namespace sixbit {

// The new text's hidden file takes the name, if the name still holds the
// old file (failure_kind::output_replaced otherwise) or, for create, is
// still free (output_appeared), and only while the hidden name still holds
// this run's own file (hidden_replaced otherwise).
run_error commit_new_text(output_file& out);

}  // namespace sixbit
