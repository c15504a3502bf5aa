#include "run/new_text_file.hpp"

#include <linux/fs.h>
#include <sys/file.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "run/hidden_names.hpp"
#include "run/kernel_calls.hpp"

namespace sixbit {
namespace {

constexpr const char* capability_name = "security.capability";

// An attribute that a new file could inherit from its directory and the old
// file lacks: removed, so the text grants no more than the old file did.
bool removable_extra(const char* name) {
  return std::strncmp(name, "user.", 5) == 0 || std::strcmp(name, "system.posix_acl_access") == 0;
}

bool listed(const char* list, ssize_t length, const char* name) {
  for (const char* n = list; n < list + length; n += std::strlen(n) + 1) {
    if (std::strcmp(n, name) == 0) return true;
  }
  return false;
}

// One attribute value at a time, of any size the kernel allows.
char attribute_value[XATTR_SIZE_MAX];

carry_failure refused(int error, in_place_reason reason) { return carry_failure{error, reason}; }

carry_failure carry_owner(const output_file& out) {
  struct stat st {};
  if (::fstat(out.new_fd, &st) != 0) return refused(errno, in_place_reason::owner_not_carried);
  if (st.st_uid == out.old_st.st_uid && st.st_gid == out.old_st.st_gid) return {};
  if (::fchown(out.new_fd, out.old_st.st_uid, out.old_st.st_gid) != 0)
    return refused(errno, in_place_reason::owner_not_carried);
  if (::fstat(out.new_fd, &st) != 0) return refused(errno, in_place_reason::owner_not_carried);
  if (st.st_uid != out.old_st.st_uid || st.st_gid != out.old_st.st_gid)
    return refused(EPERM, in_place_reason::owner_not_carried);
  return {};
}

// The attributes, values exactly; a file capability comes last of all, in
// name_new_text: a write would clear it.
carry_failure carry_attributes(const output_file& out) {
  const char* const old_list = out.attributes.names;
  const ssize_t old_length = out.attributes.length;
  char new_list[attribute_list::capacity];
  ssize_t new_length = ::flistxattr(out.new_fd, new_list, sizeof new_list);
  if (new_length < 0) {
    if (errno != ENOTSUP) return refused(errno, in_place_reason::attribute_not_copyable);
    new_length = 0;
  }
  for (const char* name = new_list; name < new_list + new_length; name += std::strlen(name) + 1) {
    if (removable_extra(name) && !listed(old_list, old_length, name) &&
        ::fremovexattr(out.new_fd, name) != 0)
      return refused(errno, in_place_reason::attribute_not_copyable);
  }
  for (const char* name = old_list; name < old_list + old_length; name += std::strlen(name) + 1) {
    if (std::strcmp(name, capability_name) == 0) continue;
    const ssize_t size = ::fgetxattr(out.old_fd, name, attribute_value, sizeof attribute_value);
    if (size < 0 ||
        ::fsetxattr(out.new_fd, name, attribute_value, static_cast<size_t>(size), 0) != 0)
      return refused(errno, in_place_reason::attribute_not_copyable);
  }
  return {};
}

// Inode flags, as chattr shows them (FS_IOC_GETFLAGS and SETFLAGS pass an
// int). A flag the new file inherited (no-dump from the directory,
// encryption, compression) is kept; a flag it lacks is set as the owner may;
// a flag that cannot be set keeps the old file in place. Flags that could
// not be read sent the run in place already, unless the file system has none.
carry_failure carry_flags(const output_file& out) {
  if (out.old_flags_error != 0) return {};
  const unsigned want = static_cast<unsigned>(out.old_flags) & FS_FL_USER_VISIBLE;
  if (want == 0) return {};
  // An immutable or append-only file is never opened for writing; never
  // give those to a new file.
  if ((want & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0)
    return refused(EPERM, in_place_reason::flag_not_carried);
  int new_flags = 0;
  if (ioctl_request(out.new_fd, FS_IOC_GETFLAGS, &new_flags) != 0)
    return refused(errno, in_place_reason::flag_not_carried);
  if ((want & ~static_cast<unsigned>(new_flags)) == 0) return {};
  int flags = static_cast<int>(static_cast<unsigned>(new_flags) | want);
  if (ioctl_request(out.new_fd, FS_IOC_SETFLAGS, &flags) != 0 ||
      ioctl_request(out.new_fd, FS_IOC_GETFLAGS, &new_flags) != 0)
    return refused(errno, in_place_reason::flag_not_carried);
  if ((want & ~static_cast<unsigned>(new_flags)) != 0)
    return refused(EPERM, in_place_reason::flag_not_carried);
  return {};
}

}  // namespace

int make_new_text_file(output_file& out) {
  // An unnamed file is named through /proc or by root's capability: without
  // either it could never be linked.
  if (::geteuid() == 0 || ::access("/proc/self/fd", F_OK) == 0) {
    const int fd = ::openat(out.where.dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // Locked before it has a name, so that no run ever takes it for a
      // killed run's leftover.
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno != ENOLCK && errno != EOPNOTSUPP) {
        const int e = errno;
        ::close(fd);
        return e;
      }
      out.new_fd = fd;
      return 0;
    }
    // A short file system fails here as it would below; a refusal of
    // unnamed files (FUSE, NFS, older overlays) is tried with a name.
    if (errno == ENOSPC || errno == EDQUOT || errno == EIO || errno == ENOMEM) return errno;
  }
  return make_hidden_file(out.where, out.new_fd, out.hidden);
}

carry_failure carry_old_file(const output_file& out) {
  if (carry_failure f = carry_owner(out); f.error != 0) return f;
  if (carry_failure f = carry_attributes(out); f.error != 0) return f;
  return carry_flags(out);
}

void drop_new_file(output_file& out) {
  // The name goes while the file is still locked: no other run can take
  // a live file for a leftover.
  if (out.hidden[0] != '\0') ::unlinkat(out.where.dir_fd, out.hidden, 0);
  out.hidden[0] = '\0';
  if (out.new_fd >= 0) ::close(out.new_fd);
  out.new_fd = -1;
}

int name_new_text(output_file& out) {
  if (out.path == output_path::replace) {
    // The mode last: a write by an owner who is not root clears set-id bits.
    const mode_t mode = out.old_st.st_mode & 07777;
    struct stat st {};
    if (::fstat(out.new_fd, &st) != 0) return errno;
    if ((st.st_mode & 07777) != mode) {
      if (::fchmod(out.new_fd, mode) != 0 || ::fstat(out.new_fd, &st) != 0) return errno;
    }
    if ((st.st_mode & 07777) != mode || st.st_uid != out.old_st.st_uid ||
        st.st_gid != out.old_st.st_gid)
      return EPERM;
    // A file capability after the last write, which would clear it.
    if (out.attributes.length > 0 &&
        listed(out.attributes.names, out.attributes.length, capability_name)) {
      const ssize_t size =
          ::fgetxattr(out.old_fd, capability_name, attribute_value, sizeof attribute_value);
      if (size < 0 || ::fsetxattr(out.new_fd, capability_name, attribute_value,
                                  static_cast<size_t>(size), 0) != 0)
        return errno;
    }
  }
  if (out.hidden[0] == '\0') {
    if (const int e = link_hidden_name(out.where, out.new_fd, out.hidden); e != 0) return e;
  }
  // Some write errors (quota, network file systems) show only when a
  // descriptor is closed; a second one keeps the lock until the rename.
  const int keep = ::fcntl(out.new_fd, F_DUPFD_CLOEXEC, 0);
  if (keep < 0) return errno;
  const int fd = out.new_fd;
  out.new_fd = keep;
  return ::close(fd) == 0 ? 0 : errno;
}

}  // namespace sixbit
