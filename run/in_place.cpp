#include "run/in_place.hpp"

#include <sys/file.h>

#include <cerrno>
#include <unistd.h>

namespace sixbit {

run_error lock_in_place(const old_output& old) {
  if (!S_ISREG(old.st.st_mode)) return no_error;
  if (::flock(old.fd, LOCK_EX | LOCK_NB) == 0 || errno == ENOLCK || errno == EOPNOTSUPP)
    return no_error;
  return errno == EWOULDBLOCK ? failure(failure_kind::output_locked) : output_failure(errno);
}

run_error close_in_place(old_output& old) {
  const int fd = old.fd;
  old.fd = -1;
  return ::close(fd) == 0 ? no_error : output_failure(errno);
}

}  // namespace sixbit
