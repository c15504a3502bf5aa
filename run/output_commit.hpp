// The one step of the replace and create paths that changes a name: the
// whole new text takes the name "encode.out".
#pragma once

#include "run/output_file.hpp"

namespace sixbit {

// The hidden file takes the name, if the name still holds the old file
// (error_output_replaced otherwise) or, for create, is still free
// (error_output_appeared), and only while the hidden name still holds this
// run's own file (error_hidden_replaced otherwise). Returns 0, an errno
// value or one of those.
int commit_new_text(output_file& out);

}  // namespace sixbit
