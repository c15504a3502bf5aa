/*
 * Passes requests to the kernel by number and reports failure as -1 with errno. Where the build's
 * headers lack a number, the answer is ENOSYS, as on a kernel without the call, unless another
 * call can be asked: the mount id of an open file comes from statx or else from the file handle
 * call.
 */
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
  // A clear attribute bit means no only where the mask says the kernel reports it; without this
  // check an unknown answer would pass for 0.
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

int mount_id_of_open_file(int fd, int& id) {
#if defined(SYS_statx) && defined(STATX_MNT_ID)
  struct statx sx {};
  // The call can succeed without giving the id, so the mask is checked too.
  if (::syscall(SYS_statx, fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) == 0 &&
      (sx.stx_mask & STATX_MNT_ID) != 0) {
    id = static_cast<int>(sx.stx_mnt_id);
    return 0;
  }
#endif
  return mount_id_of(fd, "", AT_EMPTY_PATH, id);
}

int mount_id_of(int dir, const char* path, int flags, int& id) {
#ifdef SYS_name_to_handle_at
  // The handle itself is not wanted, but the kernel gives the mount id only
  // with one, or with EOVERFLOW where the room is too small for it.
  struct {
    unsigned int handle_bytes;
    int handle_type;
    unsigned char f_handle[128];
  } handle{};
  handle.handle_bytes = sizeof handle.f_handle;
  int mount_id = -1;
  if (::syscall(SYS_name_to_handle_at, dir, path, &handle, &mount_id, flags) != 0 &&
      errno != EOVERFLOW)
    return -1;
  // Set only on success: a failure leaves the caller's id as it was.
  id = mount_id;
  return 0;
#else
  errno = ENOSYS;
  return -1;
#endif
}

}  // namespace sixbit
