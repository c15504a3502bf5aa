// Descriptor I/O that completes short transfers and retries EINTR.
#pragma once

#include <cstddef>
#include <ctime>
#include <sys/types.h>

// Sizes and times of files must be 64 bits on every processor, 32-bit ones
// included, or large and late-dated files fail (the build defines
// _FILE_OFFSET_BITS=64 and _TIME_BITS=64).
static_assert(sizeof(off_t) == 8, "off_t must be 64 bits: compile with -D_FILE_OFFSET_BITS=64");
static_assert(sizeof(time_t) == 8, "time_t must be 64 bits: compile with -D_TIME_BITS=64");

namespace sixbit {

// Reads until `cap` bytes are in or the input ends; `got` is what came.
// Returns 0, or the errno of a failed read.
int read_full(int fd, unsigned char* buf, size_t cap, size_t& got);

// Reads up to `cap` bytes at `offset` without moving the file position,
// until they are in or the file ends; `got` is what came. Returns 0, or the
// errno of a failed read.
int pread_full(int fd, unsigned char* buf, size_t cap, off_t offset, size_t& got);

// Writes all `len` bytes. Returns 0, or the errno of a failed write.
int write_all(int fd, const char* buf, size_t len);

}  // namespace sixbit
