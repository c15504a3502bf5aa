#include "run/old_output.hpp"

#include <linux/fs.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "run/error_classes.hpp"
#include "run/file_location.hpp"
#include "run/kernel_calls.hpp"

namespace sixbit {
namespace {

// Extended attributes that a new file can be given exactly: user and
// trusted attributes, the access ACL, security labels and a file
// capability. Setting a label or a capability may still be refused; then
// the file is written in place.
bool attribute_carried(const char* name) {
  return std::strncmp(name, "user.", 5) == 0 || std::strncmp(name, "trusted.", 8) == 0 ||
         std::strcmp(name, "system.posix_acl_access") == 0 ||
         std::strcmp(name, "security.selinux") == 0 || std::strcmp(name, "security.SMACK64") == 0 ||
         std::strcmp(name, "security.capability") == 0;
}

// The old file's attribute names, every one the kernel lists.
char old_attribute_names[XATTR_LIST_MAX];

// An error while the old file is looked at that must fail the run: a
// shortage, or anything not known to be a refusal or a missing feature.
bool fails_the_run(int error) {
  const error_class c = class_of(error);
  return error != 0 && (c == error_class::shortage || c == error_class::other);
}

}  // namespace

run_error open_old_output(old_output& old) {
  // A first look that opens nothing: a FIFO is not waited on here.
  struct stat seen {};
  if (::stat(output_name, &seen) != 0) {
    if (errno != ENOENT) return output_failure(errno);
    struct stat link {};
    if (::lstat(output_name, &link) != 0) {
      if (errno != ENOENT) return output_failure(errno);
      old.found = found_output::nothing;
      return no_error;
    }
    // A link to a name that does not exist yet: created through the
    // kernel, whose rules for links (fs.protected_symlinks) then apply.
    // Readable too: in a race the name may lead to a file by now, which the
    // checks then compare as any found file.
    old.fd = ::openat(AT_FDCWD, output_name, O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (old.fd < 0) return output_failure(errno);
    old.readable = true;
    old.found = found_output::made_through_link;
    return ::fstat(old.fd, &old.st) == 0 ? no_error : output_failure(errno);
  }
  // What a write open would refuse at once is refused as it would be.
  if (S_ISDIR(seen.st_mode)) return output_failure(EISDIR);
  if (S_ISSOCK(seen.st_mode)) return output_failure(ENXIO);
  // O_CREAT on a name that exists creates nothing, but makes the kernel
  // refuse a regular file that another user planted in a sticky directory,
  // as it would for any program that creates its output.
  constexpr int look = O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC;
  if (S_ISREG(seen.st_mode)) {
    old.fd = ::openat(AT_FDCWD, output_name, look | O_CREAT, 0600);
    old.readable = old.fd >= 0;
    // A file its caller may write but not read is looked at as a path.
    if (old.fd < 0 && errno == EACCES &&
        ::faccessat(AT_FDCWD, output_name, R_OK, AT_EACCESS) != 0 &&
        ::faccessat(AT_FDCWD, output_name, W_OK, AT_EACCESS) == 0)
      old.fd = ::openat(AT_FDCWD, output_name, O_PATH | O_CLOEXEC);
  } else {
    // A FIFO is not joined, a terminal not taken: only a block device has
    // blocks to look at.
    old.fd = ::openat(AT_FDCWD, output_name, S_ISBLK(seen.st_mode) ? look : O_PATH | O_CLOEXEC);
    old.readable = old.fd >= 0 && S_ISBLK(seen.st_mode);
  }
  if (old.fd < 0) return output_failure(errno);
  old.found = found_output::existing;
  if (::fstat(old.fd, &old.st) != 0) return output_failure(errno);
  // The name changed between the two looks: another run is at work. What
  // the open found (or, rarely, made: an empty file) is left as it is, since
  // no run can tell the two apart.
  if (!same_inode(old.st, seen)) return failure(failure_kind::output_replaced);
  // A file its caller may not write is neither replaced nor written, as a
  // write open would refuse it (a read-only file, a read-only mount, an
  // immutable file).
  if (::faccessat(AT_FDCWD, output_name, W_OK, AT_EACCESS) != 0) return output_failure(errno);
  return no_error;
}

run_error read_what_it_carries(old_output& old) {
  attribute_list& a = old.attributes;
  if (!old.readable) {
    // Nothing of it can be read through a path: unknown, as a refusal leaves it.
    old.flags_error = EACCES;
    old.settings_error = EACCES;
    return no_error;
  }
  a.names = old_attribute_names;
  a.length = ::flistxattr(old.fd, old_attribute_names, sizeof old_attribute_names);
  if (a.length < 0) {
    const int e = errno;
    // ENOTSUP (EOPNOTSUPP): a file system without attributes. E2BIG: more
    // names than the kernel lists at once, which cannot be copied.
    if (e == ENOTSUP) a.length = 0;
    if (e != ENOTSUP && e != E2BIG && fails_the_run(e)) return output_failure(e);
  }
  old.flags_error = ioctl_request(old.fd, FS_IOC_GETFLAGS, &old.flags) == 0 ? 0 : errno;
  if (fails_the_run(old.flags_error)) return output_failure(old.flags_error);
  struct fsxattr fsx {};
  old.settings_error = ioctl_request(old.fd, FS_IOC_FSGETXATTR, &fsx) == 0 ? 0 : errno;
  if (fails_the_run(old.settings_error)) return output_failure(old.settings_error);
  old.settings =
      inode_settings{fsx.fsx_xflags, fsx.fsx_extsize, fsx.fsx_projid, fsx.fsx_cowextsize};
  return no_error;
}

output_facts facts_about(const old_output& old, bool located, mount_status mount) {
  output_facts f;
  f.found = old.found;
  f.regular = S_ISREG(old.st.st_mode);
  f.links = static_cast<unsigned long>(old.st.st_nlink);
  f.located = located;
  const uid_t caller = ::geteuid();
  f.caller_is_root = caller == 0;
  f.owner_is_caller = old.st.st_uid == caller;
  if (!f.regular) return f;
  f.mount_root_known = mount != mount_status::unknown;
  f.mount_root = mount == mount_status::mount_root;
  // A file system that has no flags gives the file none to lose.
  f.flags_known =
      (old.flags_error == 0 || class_of(old.flags_error) == error_class::unsupported) &&
      (old.settings_error == 0 || class_of(old.settings_error) == error_class::unsupported);
  const attribute_list& a = old.attributes;
  f.attributes_listed = a.length >= 0;
  f.attributes_copyable = true;
  for (ssize_t at = 0; at < a.length; at += static_cast<ssize_t>(std::strlen(a.names + at)) + 1) {
    const char* const name = a.names + at;
    // Only root may give a file a capability; a write clears one anyway.
    if (!attribute_carried(name) ||
        (std::strcmp(name, "security.capability") == 0 && !f.caller_is_root))
      f.attributes_copyable = false;
  }
  return f;
}

}  // namespace sixbit
