#ifndef SIXBIT_RUN_KERNEL_CALLS_HPP
#define SIXBIT_RUN_KERNEL_CALLS_HPP

// System calls made straight to the kernel, because not every C library the
// programs link has a wrapper for them (musl 1.2.3 has neither renameat2 nor
// statx), or one of the same type (musl's ioctl takes an int request, too
// narrow for a request such as FS_IOC_GETFLAGS). Each returns what the call
// returns: -1 with errno set on failure.

// The run opens files with openat(AT_FDCWD, ...), never open: glibc makes
// open an openat call, musl an open call where the processor has one; one
// call for every C library keeps a traced run (and the tests that inject
// faults into it) the same.

namespace sixbit {

// renameat2(from_dir, from, to_dir, to, RENAME_NOREPLACE): the rename fails
// with EEXIST where `to` exists, and with EINVAL or ENOSYS where the file
// system or kernel cannot do it.
int rename_no_replace(int from_dir, const char* from, int to_dir, const char* to);

// ioctl(fd, request, arg), with the request as the kernel takes it.
int ioctl_request(int fd, unsigned long request, void* arg);

// Whether the open file `fd` is the root of a mount, by statx: 1 or 0, or -1
// with errno set: ENOSYS before Linux 4.11, ENOTSUP where statx cannot say
// (before Linux 5.8), or the call's own error.
int is_mount_root(int fd);

// The id of the mount that the open file `fd` lies on, by statx (Linux 5.8
// and later) or else name_to_handle_at: 0, or -1 with errno set.
int mount_id_of_open_file(int fd, int& id);

// The id of the mount that `path` in `dir` (with `flags`, e.g.
// AT_EMPTY_PATH) lies on, by name_to_handle_at: 0, or -1 with errno set.
int mount_id_of(int dir, const char* path, int flags, int& id);

}  // namespace sixbit

#endif
