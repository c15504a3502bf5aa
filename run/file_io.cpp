#include "run/file_io.hpp"

#include <cerrno>
#include <unistd.h>

namespace sixbit {

int read_full(int fd, unsigned char* buf, size_t cap, size_t& got) {
  got = 0;
  while (got < cap) {
    const ssize_t r = ::read(fd, buf + got, cap - got);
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
