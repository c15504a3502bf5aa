#include "run/file_io.hpp"

#include <cerrno>
#include <unistd.h>

namespace sixbit {
namespace {

// Reads until `cap` bytes are in or the file ends: at `offset` when it is 0
// or more, else at the file position.
int fill(int fd, unsigned char* buf, size_t cap, off_t offset, size_t& got) {
  got = 0;
  while (got < cap) {
    const ssize_t r = offset < 0
                          ? ::read(fd, buf + got, cap - got)
                          : ::pread(fd, buf + got, cap - got, offset + static_cast<off_t>(got));
    if (r > 0) {
      got += static_cast<size_t>(r);
    } else if (r == 0) {
      break;
    } else if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

}  // namespace

int read_full(int fd, unsigned char* buf, size_t cap, size_t& got) {
  return fill(fd, buf, cap, -1, got);
}

int pread_full(int fd, unsigned char* buf, size_t cap, off_t offset, size_t& got) {
  return fill(fd, buf, cap, offset, got);
}

int write_all(int fd, const char* buf, size_t len) {
  while (len > 0) {
    const ssize_t r = ::write(fd, buf, len);
    if (r > 0) {
      buf += r;
      len -= static_cast<size_t>(r);
    } else if (r == 0) {
      return EIO;  // no progress and no reason given: never spin
    } else if (errno != EINTR) {
      return errno;
    }
  }
  return 0;
}

}  // namespace sixbit
