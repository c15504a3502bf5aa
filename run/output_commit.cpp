#include "run/output_commit.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "run/error_classes.hpp"
#include "run/kernel_calls.hpp"

namespace sixbit {

int commit_new_text(output_file& out) {
  const int dir = out.where.dir_fd;
  const bool replace = out.path == output_path::replace;
  if (replace) {
    struct stat now {};
    if (::fstatat(dir, out.where.name, &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_inode(now, out.old_st))
      return error_output_replaced;
  }
  // Only this run's own file takes the name: the directory is not the
  // run's alone, and its hidden name may have been given to another file.
  if (!names_open_file(dir, out.hidden, out.new_fd)) return error_hidden_replaced;
  if (replace) {
    // Through a view (an overlay) the name may still show the old file
    // that another run has just replaced underneath: the rename says so.
    if (::renameat(dir, out.hidden, dir, out.where.name) != 0)
      return errno == ESTALE ? error_output_replaced : errno;
  } else if (rename_no_replace(dir, out.hidden, dir, out.where.name) != 0) {
    if (errno == EEXIST) return error_output_appeared;
    if (class_of(errno) != error_class::unsupported) return errno;
    // No exclusive rename here: a second name, then the hidden one goes
    // (while it still names this run's file).
    if (::linkat(dir, out.hidden, dir, out.where.name, 0) != 0) {
      if (errno == EEXIST) return error_output_appeared;
      return errno;
    }
    if (names_open_file(dir, out.hidden, out.new_fd)) ::unlinkat(dir, out.hidden, 0);
  }
  out.hidden[0] = '\0';
  out.committed = true;
  // The lock goes with the last descriptor, once the file has its name.
  const int fd = out.new_fd;
  out.new_fd = -1;
  ::close(fd);
  return 0;
}

}  // namespace sixbit
