#include "run/random_source.hpp"

#include <sys/random.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#include "run/file_io.hpp"

namespace sixbit {

int random_number(uint64_t& number) {
  // Blocks only until the kernel's pool is first filled, early in boot.
  ssize_t got = -1;
  do {
    got = ::getrandom(&number, sizeof number, 0);
  } while (got < 0 && errno == EINTR);
  if (got == static_cast<ssize_t>(sizeof number)) return 0;
  if (got >= 0 || errno != ENOSYS) return got < 0 ? errno : EIO;
  // Kernels before 3.17 have no getrandom.
  const int fd = ::openat(AT_FDCWD, "/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  size_t read = 0;
  const int e = read_full(fd, reinterpret_cast<unsigned char*>(&number), sizeof number, read);
  ::close(fd);
  if (e != 0) return e;
  return read == sizeof number ? 0 : EIO;
}

}  // namespace sixbit
