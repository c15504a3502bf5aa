#include "run/in_place.hpp"

#include <sys/file.h>

#include <cerrno>
#include <unistd.h>

namespace sixbit {

run_error lock_in_place(const old_output& old) {
  if (!S_ISREG(old.st.st_mode)) return no_error;
  if (::flock(old.fd, LOCK_EX | LOCK_NB) == 0 || errno == ENOLCK || errno == EOPNOTSUPP)
    return no_error;
  return errno == EWOULDBLOCK ? failure(failure_kind::output_locked)
                              : system_failure(errno, concerned_file::output);
}

run_error empty_in_place(old_output& old) {
  if (!S_ISREG(old.st.st_mode)) return no_error;
  if (::ftruncate(old.fd, 0) != 0) return system_failure(errno, concerned_file::output);
  old.emptied = true;
  return no_error;
}

run_error close_in_place(old_output& old) {
  const int fd = old.fd;
  old.fd = -1;
  return ::close(fd) == 0 ? no_error : system_failure(errno, concerned_file::output);
}

}  // namespace sixbit
