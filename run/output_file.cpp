#include "run/output_file.hpp"

#include <linux/fs.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "run/error_classes.hpp"
#include "run/in_place.hpp"
#include "run/kernel_calls.hpp"
#include "run/mount_status.hpp"
#include "run/new_text_file.hpp"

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

// What decide_output_path needs to know of the old file, read once.
old_output_facts facts_of(const output_file& out, mount_status mount) {
  old_output_facts f;
  f.regular = S_ISREG(out.old_st.st_mode);
  f.links = static_cast<unsigned long>(out.old_st.st_nlink);
  f.located = out.located;
  const uid_t caller = ::geteuid();
  f.caller_is_root = caller == 0;
  f.owner_is_caller = out.old_st.st_uid == caller;
  if (!f.regular) return f;
  f.mount_root_known = mount != mount_status::unknown;
  f.mount_root = mount == mount_status::mount_root;
  // A file system that has no flags gives the file none to lose.
  f.flags_known =
      (out.old_flags_error == 0 || class_of(out.old_flags_error) == error_class::unsupported) &&
      (out.old_settings_error == 0 || class_of(out.old_settings_error) == error_class::unsupported);
  const attribute_list& a = out.attributes;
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

// The old file's attribute names, every one the kernel lists.
char old_attribute_names[XATTR_LIST_MAX];

// An error while the old file is looked at that must fail the run: a
// shortage, or anything not known to be a refusal or a missing feature.
bool fails_the_run(int error) {
  const error_class c = class_of(error);
  return error != 0 && (c == error_class::shortage || c == error_class::other);
}

// The old file's attribute names, inode flags and FS_IOC_FSGETXATTR
// settings, read once for the choice and for the new file to take. A file
// system without them gives the file none; a refusal leaves them unknown,
// which sends the run in place. Returns 0, or the errno value that fails
// the run.
int read_what_the_file_carries(output_file& out) {
  attribute_list& a = out.attributes;
  a.names = old_attribute_names;
  a.length = ::flistxattr(out.old_fd, old_attribute_names, sizeof old_attribute_names);
  if (a.length < 0) {
    const int e = errno;
    // ENOTSUP (EOPNOTSUPP): a file system without attributes. E2BIG: more
    // names than the kernel lists at once, which cannot be copied.
    if (e == ENOTSUP) a.length = 0;
    if (e != ENOTSUP && e != E2BIG && fails_the_run(e)) return e;
  }
  out.old_flags_error = ioctl_request(out.old_fd, FS_IOC_GETFLAGS, &out.old_flags) == 0 ? 0 : errno;
  if (fails_the_run(out.old_flags_error)) return out.old_flags_error;
  struct fsxattr fsx {};
  out.old_settings_error = ioctl_request(out.old_fd, FS_IOC_FSGETXATTR, &fsx) == 0 ? 0 : errno;
  if (fails_the_run(out.old_settings_error)) return out.old_settings_error;
  out.old_settings =
      inode_settings{fsx.fsx_xflags, fsx.fsx_extsize, fsx.fsx_projid, fsx.fsx_cowextsize};
  return 0;
}

// In place, for `reason`: the new file, if any, goes and the old is locked.
int go_in_place(output_file& out, in_place_reason reason) {
  drop_new_file(out);
  out.path = output_path::in_place;
  out.reason = reason;
  return lock_in_place(out);
}

}  // namespace

output_file::~output_file() {
  if (!committed) drop_new_file(*this);  // after a commit the new file is named and closed
  if (old_fd >= 0) ::close(old_fd);
  release_location(where);
}

int open_old_output(output_file& out) {
  // A first look that opens nothing: a FIFO is not waited on here.
  struct stat seen {};
  if (::stat(output_name, &seen) != 0) {
    if (errno != ENOENT) return errno;
    struct stat link {};
    if (::lstat(output_name, &link) != 0) {
      if (errno != ENOENT) return errno;
      out.path = output_path::create;
      return 0;
    }
    // A link to a name that does not exist yet: created through the
    // kernel, whose rules for links (fs.protected_symlinks) then apply.
    out.old_fd = ::openat(AT_FDCWD, output_name, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (out.old_fd < 0) return errno;
    out.path = output_path::in_place;
    out.reason = in_place_reason::created_through_link;
    return ::fstat(out.old_fd, &out.old_st) == 0 ? 0 : errno;
  }
  // O_CREAT on a name that exists creates nothing, but makes the kernel
  // refuse a regular file or FIFO that another user planted in a sticky
  // directory, as it would for any program that creates its output.
  const bool kernel_rules = S_ISREG(seen.st_mode) || S_ISFIFO(seen.st_mode);
  out.old_fd =
      ::openat(AT_FDCWD, output_name, O_WRONLY | O_CLOEXEC | (kernel_rules ? O_CREAT : 0), 0600);
  if (out.old_fd < 0) return errno;
  out.path = output_path::in_place;
  if (::fstat(out.old_fd, &out.old_st) != 0) return errno;
  // The name changed between the two looks: another run is at work. What
  // the open found (or, rarely, made: an empty file) is left as it is, since
  // no run can tell the two apart.
  if (!same_inode(out.old_st, seen)) return error_output_replaced;
  return 0;
}

int choose_output_path(output_file& out) {
  if (out.path == output_path::create) {
    out.where.dir_fd = AT_FDCWD;
    std::memcpy(out.where.name, output_name, std::strlen(output_name) + 1);
    out.located = true;
    return make_new_text_file(out);
  }
  const int located = locate_open_file(output_name, out.old_fd, out.old_st, out.where);
  if (located != 0 && located != location_unknown) return located;
  out.located = located == 0;
  if (out.reason != in_place_reason::none) return lock_in_place(out);  // decided on opening
  mount_status mount = mount_status::unknown;
  if (S_ISREG(out.old_st.st_mode)) {
    if (const int e =
            find_mount_status(out.old_fd, out.old_st, out.located ? &out.where : nullptr, mount);
        e != 0)
      return e;
    if (const int e = read_what_the_file_carries(out); e != 0) return e;
  }
  const in_place_reason reason = decide_output_path(facts_of(out, mount));
  if (reason != in_place_reason::none) return go_in_place(out, reason);
  if (const int e = make_new_text_file(out); e != 0) {
    if (classify_preparation_error(e) == preparation_outcome::fail) return e;
    return go_in_place(out, in_place_reason::directory_takes_no_file);
  }
  if (const carry_failure f = carry_old_file(out); f.error != 0) {
    if (classify_preparation_error(f.error) == preparation_outcome::fail) return f.error;
    return go_in_place(out, f.reason);
  }
  out.path = output_path::replace;
  return 0;
}

}  // namespace sixbit
