// Hidden names beside "encode.out" for a run's own files: the new text
// before it takes the name, and the directory probe's file. A name is
// ".<target>.sixbit-<16 hex digits>", the target's part shortened so that it
// fits any target name, and the digits drawn from the kernel's random source
// for every name: no one can plant a file at a name a run will take, nor
// have a file system remember in advance that it does not exist.
//
// A run touches no hidden name but its own: a killed run's leftover stays
// until the user removes it.
#pragma once

#include <climits>

#include "run/file_location.hpp"

namespace sixbit {

// Creates a new hidden file for `where`, open for writing; its descriptor
// in `fd` and its name in `name`. Returns 0 or an errno value.
int make_hidden_file(const file_location& where, int& fd, char (&name)[NAME_MAX + 1]);

// Gives the unnamed file open as `fd` a hidden name for `where`, written to
// `name`. Returns 0 or an errno value.
int link_hidden_name(const file_location& where, int fd, char (&name)[NAME_MAX + 1]);

// Removes `name` from the directory `dir_fd` only while it still names the
// file open as `fd`, this run's own: the directory is not the run's alone.
void remove_own_name(int dir_fd, const char* name, int fd);

}  // namespace sixbit
