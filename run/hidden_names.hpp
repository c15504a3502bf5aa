// Hidden names beside "encode.out" for a run's own files: the new text
// before it takes the name, and the directory probe's file. A name is
// ".<target>.sixbit-<16 hex digits>", the target's part shortened so that it
// fits any target name. The file behind it stays locked (flock) by its run
// until it is renamed or removed, so a name whose lock can be taken was left
// by a killed run.
//
// Runs first try a few fixed names (slots) and then random ones. A run that
// takes a slot looks at the other slots by name and removes what killed runs
// left there: no directory listing, so a run costs the same beside a
// hundred thousand other names.
#pragma once

#include <climits>

#include "run/file_location.hpp"

namespace sixbit {

// Creates a new hidden file for `where`, open for writing and locked; its
// descriptor in `fd` and its name in `name`. Returns 0 or an errno value.
int make_hidden_file(const file_location& where, int& fd, char (&name)[NAME_MAX + 1]);

// Gives the unnamed file open as `fd` (locked by the caller) a hidden name
// for `where`, written to `name`. Returns 0 or an errno value.
int link_hidden_name(const file_location& where, int fd, char (&name)[NAME_MAX + 1]);

}  // namespace sixbit
