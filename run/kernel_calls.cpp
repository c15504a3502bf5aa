#include "run/kernel_calls.hpp"

#include <linux/fs.h>
#include <linux/stat.h>
#include <sys/syscall.h>

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

#ifndef STATX_ATTR_MOUNT_ROOT
#define STATX_ATTR_MOUNT_ROOT 0x00002000
#endif

namespace sixbit {

int rename_no_replace(int from_dir, const char* from, int to_dir, const char* to) {
#ifdef SYS_renameat2
  return static_cast<int>(::syscall(SYS_renameat2, from_dir, from, to_dir, to, RENAME_NOREPLACE));
#else
  errno = ENOSYS;
  return -1;
#endif
}

int ioctl_request(int fd, unsigned long request, void* arg) {
  return static_cast<int>(::syscall(SYS_ioctl, fd, request, arg));
}

int is_mount_root(int fd) {
#ifdef SYS_statx
  struct statx sx {};
  if (::syscall(SYS_statx, fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &sx) != 0) return -1;
  if ((sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0) {
    errno = ENOTSUP;
    return -1;
  }
  return (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0 ? 1 : 0;
#else
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace sixbit
