// Whether "encode.out" is mounted over its name (a bind mount of a file):
// such a file cannot be replaced by a rename, only written where it is.
#pragma once

#include <sys/stat.h>

#include "run/file_location.hpp"

namespace sixbit {

enum class mount_status {
  not_mount_root,
  mount_root,
  unknown,  // nothing on this kernel could tell
};

// The mount status of the file open as `fd` (with `st`), whose directory
// and name are `where` (nullptr when not located). Asked of statx where the
// kernel answers (Linux 5.8 and later); else a device that differs from the
// directory's, or mount ids that do (name_to_handle_at), tell. Returns 0
// with `status` set, or the errno value of a shortage, which must fail the
// run rather than decide it.
int find_mount_status(int fd, const struct stat& st, const file_location* where,
                      mount_status& status);

}  // namespace sixbit
