// File systems whose answers about a file may come from a server, a mirror,
// a layer or a cache rather than from the file itself: one file may show
// two inode numbers there, and sizes and times may be stale.
#pragma once

#include <cstdint>

namespace sixbit {

// True for such a file system, by its statfs type. The type is compared as
// 32 bits: its field is signed on some processors.
bool may_show_two_identities(uint32_t type);

// True for a file system that keeps its files in memory, on no device:
// nothing lies below it (tmpfs, proc, sysfs, ...).
bool keeps_files_in_memory(uint32_t type);

// True for FUSE and network file systems: a server answers lookups, maybe
// from a listing of its own, so a name "not found" there is no evidence.
bool answers_from_server(uint32_t type);

// The same for the file system of the open file `fd`. Returns 0 with
// `answer` set, or an errno value when statfs fails.
int file_system_may_show_two_identities(int fd, bool& answer);

// answers_from_server for the open file `fd`: 0 with `answer` set, or an
// errno value when statfs fails.
int file_system_answers_from_server(int fd, bool& answer);

}  // namespace sixbit
