#include "run/output_changes.hpp"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

#include "run/error_classes.hpp"
#include "run/hidden_names.hpp"
#include "run/kernel_calls.hpp"

namespace sixbit {
namespace {

// The directory's entry for the new name reaches the disk, so that exit 0
// means the new text survives a power loss. A file system that cannot flush
// a directory (EINVAL) keeps nothing more to flush.
run_error flush_directory(int dir) {
  const int fd = ::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return output_failure(errno);
  const int flushed = ::fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
  ::close(fd);
  return output_failure(flushed);
}

}  // namespace

run_error commit_new_text(output_file& out) {
  const int dir = out.location.dir_fd;
  const char* const name = out.location.name;
  new_text& text = out.text;
  const bool replace = out.plan.mode == write_mode::replace;
  if (replace) {
    struct stat now {};
    if (::fstatat(dir, name, &now, AT_SYMLINK_NOFOLLOW) != 0 || !same_inode(now, out.old.st))
      return failure(failure_kind::output_replaced);
  }
  // Only this run's own file takes the name: the directory is not the
  // run's alone, and its hidden name may have been given to another file.
  if (!names_open_file(dir, text.hidden, text.fd)) return failure(failure_kind::hidden_replaced);
  if (replace) {
    // Through a view (an overlay) the name may still show the old file
    // that another run has just replaced underneath: the rename says so.
    if (::renameat(dir, text.hidden, dir, name) != 0)
      return errno == ESTALE ? failure(failure_kind::output_replaced) : output_failure(errno);
  } else if (rename_no_replace(dir, text.hidden, dir, name) != 0) {
    if (errno == EEXIST) return failure(failure_kind::output_appeared);
    if (class_of(errno) != error_class::unsupported) return output_failure(errno);
    // No exclusive rename here: a second name, then the hidden one goes
    // (while it still names this run's file).
    if (::linkat(dir, text.hidden, dir, name, 0) != 0) {
      if (errno == EEXIST) return failure(failure_kind::output_appeared);
      return output_failure(errno);
    }
    remove_own_name(dir, text.hidden, text.fd);
  }
  text.hidden[0] = '\0';
  // Between the check above and the rename, the hidden name may have been
  // given to another file, which the rename then put at "encode.out".
  const bool own = names_open_file(dir, name, text.fd);
  const int fd = text.fd;
  text.fd = -1;
  ::close(fd);
  if (!own) return failure(failure_kind::name_taken);
  text.named = true;
  return flush_directory(dir);
}

run_error empty_in_place(old_output& old) {
  if (!S_ISREG(old.st.st_mode)) return no_error;
  if (::ftruncate(old.fd, 0) != 0) return output_failure(errno);
  old.emptied = true;
  return no_error;
}

}  // namespace sixbit
