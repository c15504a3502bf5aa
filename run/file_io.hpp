// Descriptor I/O that completes short transfers and retries EINTR.
#pragma once

#include <cstddef>

namespace sixbit {

// Reads until `cap` bytes are in or the input ends; `got` is what came.
// Returns 0, or the errno of a failed read.
int read_full(int fd, unsigned char* buf, size_t cap, size_t& got);

// Writes all `len` bytes. Returns 0, or the errno of a failed write.
int write_all(int fd, const char* buf, size_t len);

}  // namespace sixbit
