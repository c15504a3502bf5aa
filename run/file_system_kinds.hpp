// File systems whose answers about a file may come from a server, a mirror,
// a layer or a cache rather than from the file itself: one file may show
// two inode numbers there, and sizes and times may be stale.
#pragma once

#include <cstdint>

namespace sixbit {

// True for such a file system, by its statfs type. The type is compared as
// 32 bits: its field is signed on some processors.
bool may_show_two_identities(uint32_t type);

// The same for the file system of the open file `fd`. Returns 0 with
// `answer` set, or an errno value when statfs fails.
int file_system_may_show_two_identities(int fd, bool& answer);

}  // namespace sixbit
