#include "run/in_place.hpp"

#include <sys/file.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace sixbit {
namespace {

run_error lock_in_place(const old_output& old) {
  if (!S_ISREG(old.st.st_mode)) return no_error;
  if (::flock(old.fd, LOCK_EX | LOCK_NB) == 0 || errno == ENOLCK || errno == EOPNOTSUPP)
    return no_error;
  return errno == EWOULDBLOCK ? failure(failure_kind::output_locked) : output_failure(errno);
}

}  // namespace

run_error open_in_place(old_output& old, const file_location& at) {
  // A file made through a dangling link is this run's own, open for writing.
  if (old.found == found_output::existing) {
    const bool kernel_rules = S_ISREG(old.st.st_mode) || S_ISFIFO(old.st.st_mode);
    const int flags = O_WRONLY | O_CLOEXEC | (kernel_rules ? O_CREAT : 0);
    const int fd = at.known() ? ::openat(at.dir_fd, at.name, flags | O_NOFOLLOW, 0600)
                              : ::openat(AT_FDCWD, output_name, flags, 0600);
    if (fd < 0) return output_failure(errno);
    struct stat now {};
    if (::fstat(fd, &now) != 0 || !same_inode(now, old.st)) {
      const int e = errno;
      ::close(fd);
      return now.st_ino == 0 ? output_failure(e) : failure(failure_kind::output_replaced);
    }
    // Closed with the run, after the checked close of the written file.
    old.look_fd = old.fd;
    old.fd = fd;
    old.readable = false;
  }
  return lock_in_place(old);
}

run_error close_in_place(old_output& old) {
  const int fd = old.fd;
  old.fd = -1;
  // Exit 0 means the text is on the disk, in place as for a new file.
  int error = 0;
  if ((S_ISREG(old.st.st_mode) || S_ISBLK(old.st.st_mode)) && ::fdatasync(fd) != 0) error = errno;
  if (::close(fd) != 0 && error == 0) error = errno;
  return output_failure(error);
}

}  // namespace sixbit
