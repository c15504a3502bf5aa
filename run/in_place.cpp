#include "run/in_place.hpp"

#include <sys/file.h>

#include <cerrno>
#include <unistd.h>

namespace sixbit {

int lock_in_place(output_file& out) {
  if (!S_ISREG(out.old_st.st_mode)) return 0;
  if (::flock(out.old_fd, LOCK_EX | LOCK_NB) == 0 || errno == ENOLCK || errno == EOPNOTSUPP)
    return 0;
  return errno == EWOULDBLOCK ? error_output_locked : errno;
}

int empty_in_place(output_file& out) {
  if (!S_ISREG(out.old_st.st_mode)) return 0;
  if (::ftruncate(out.old_fd, 0) != 0) return errno;
  out.emptied = true;
  return 0;
}

}  // namespace sixbit
