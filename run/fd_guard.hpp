// A descriptor closed on every path out of the run; release() hands over
// one whose close must be checked.
#pragma once

#include <unistd.h>

namespace sixbit {

struct fd_guard {
  int fd = -1;
  fd_guard() = default;
  fd_guard(const fd_guard&) = delete;
  fd_guard& operator=(const fd_guard&) = delete;
  ~fd_guard() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    const int f = fd;
    fd = -1;
    return f;
  }
};

}  // namespace sixbit
