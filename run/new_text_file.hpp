// The new text's file, made beside "encode.out": unnamed where the file
// system allows, else under a hidden name; open until it takes its name or
// goes. It takes the old file's owner, group, extended
// attributes and inode flags before any text is written, and its mode when
// the text is whole.
#pragma once

#include <climits>

#include "run/file_location.hpp"
#include "run/old_output.hpp"
#include "run/output_plan.hpp"

namespace sixbit {

struct new_text {
  int fd = -1;                  // the new file, open until it has taken its name
  char hidden[NAME_MAX + 1]{};  // its hidden name, "" while it has none
  bool named = false;           // it has taken the name "encode.out"
};

// Makes the new file in the directory of `at`. Returns 0 or an errno value.
int make_new_text_file(const file_location& at, new_text& text);

// A step of carrying the old file over that failed, and its errno.
struct carry_failure {
  int error = 0;
  preparation_step step = preparation_step::carry_owner;
};

// Gives the new file the old one's owner, group, extended attributes (and
// drops an ACL or user attribute it inherited that the old one lacks),
// inode flags and FS_IOC_FSGETXATTR settings (extent-size hints, project
// id), before any text is written.
carry_failure carry_old_file(const old_output& old, const file_location& at, const new_text& text);

// Gives the whole new text the old file's mode (when it replaces one),
// flushes it, links it to a hidden name in the directory and closes it
// (some write errors show only at close), keeping a descriptor of it.
// Returns 0 or an errno value.
int name_new_text(const old_output& old, write_mode mode, const file_location& at, new_text& text);

// Removes the new file, named or not, and closes it.
void drop_new_file(const file_location& at, new_text& text);

}  // namespace sixbit
