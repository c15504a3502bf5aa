#include "run/mount_status.hpp"

#include <cerrno>
#include <fcntl.h>

#include "run/error_classes.hpp"
#include "run/kernel_calls.hpp"

namespace sixbit {

int find_mount_status(int fd, const struct stat& st, const file_location* where,
                      mount_status& status) {
  status = mount_status::unknown;
  const int root = is_mount_root(fd);
  if (root >= 0) {
    status = root == 1 ? mount_status::mount_root : mount_status::not_mount_root;
    return 0;
  }
  if (class_of(errno) == error_class::shortage) return errno;
  // An older kernel: the file and its directory are compared instead.
  if (where == nullptr) return 0;
  const bool here = where->dir_fd == AT_FDCWD;
  const int dir = here ? AT_FDCWD : where->dir_fd;
  const char* const dir_path = here ? "." : "";
  const int dir_flags = here ? 0 : AT_EMPTY_PATH;
  struct stat dir_st {};
  if (::fstatat(dir, dir_path, &dir_st, dir_flags) != 0)
    return class_of(errno) == error_class::shortage ? errno : 0;
  // Another device under the name is another mount.
  if (dir_st.st_dev != st.st_dev) {
    status = mount_status::mount_root;
    return 0;
  }
  // One device: a file bound over a name of the same file system shows
  // only in the mount ids.
  int file_mount = 0;
  int dir_mount = 0;
  if (mount_id_of(fd, "", AT_EMPTY_PATH, file_mount) != 0 ||
      mount_id_of(dir, dir_path, dir_flags, dir_mount) != 0)
    return class_of(errno) == error_class::shortage ? errno : 0;
  status = file_mount == dir_mount ? mount_status::not_mount_root : mount_status::mount_root;
  return 0;
}

}  // namespace sixbit
