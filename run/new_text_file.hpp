// The new text's file, made beside "encode.out": unnamed where the file
// system allows, else under a hidden name; locked by this run until it takes
// its name or goes. It takes the old file's owner, group, extended
// attributes and inode flags before any text is written, and its mode when
// the text is whole.
#pragma once

#include "run/output_decision.hpp"
#include "run/output_file.hpp"

namespace sixbit {

// Makes the new file in `out.where`'s directory. Returns 0 or an errno value.
int make_new_text_file(output_file& out);

// A step of carrying the old file over that failed: its errno and the
// reason to write in place instead, where the error is a refusal.
struct carry_failure {
  int error = 0;
  in_place_reason reason = in_place_reason::none;
};

// Gives the new file the old one's owner, group, extended attributes (and
// drops an ACL or user attribute it inherited that the old one lacks),
// inode flags and FS_IOC_FSGETXATTR settings (extent-size hints, project
// id), before any text is written.
carry_failure carry_old_file(const output_file& out);

// Gives the whole new text the old file's mode, links it to a hidden name
// in the directory and closes it (some write errors show only at close),
// keeping its lock. Returns 0 or an errno value.
int name_new_text(output_file& out);

// Removes the new file, named or not, and closes it.
void drop_new_file(output_file& out);

}  // namespace sixbit
