#include "run/output_file.hpp"

#include <linux/fs.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "run/kernel_calls.hpp"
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
old_output_facts facts_of(const output_file& out) {
  old_output_facts f;
  f.regular = S_ISREG(out.old_st.st_mode);
  f.links = static_cast<unsigned long>(out.old_st.st_nlink);
  f.located = out.located;
  const uid_t caller = ::geteuid();
  f.caller_is_root = caller == 0;
  f.owner_is_caller = out.old_st.st_uid == caller;
  if (!f.regular) return f;
  const int root = is_mount_root(out.old_fd);
  f.mount_root_known = root >= 0;
  f.mount_root = root == 1;
  // A file system that has no flags gives the file none to lose.
  const int e = out.old_flags_error;
  f.flags_known = e == 0 || e == ENOTTY || e == ENOTSUP || e == EINVAL || e == ENOSYS;
  const attribute_list& a = out.attributes;
  f.attributes_listed = a.length >= 0;
  f.attributes_copyable = true;
  for (const char* name = a.names; name < a.names + a.length; name += std::strlen(name) + 1) {
    // Only root may give a file a capability; a write clears one anyway.
    if (!attribute_carried(name) ||
        (std::strcmp(name, "security.capability") == 0 && !f.caller_is_root))
      f.attributes_copyable = false;
  }
  return f;
}

// The old file's attribute names and inode flags, read once for the choice
// and for the new file to take.
void read_what_the_file_carries(output_file& out) {
  attribute_list& a = out.attributes;
  a.length = ::flistxattr(out.old_fd, a.names, sizeof a.names);
  if (a.length < 0 && errno == ENOTSUP) a.length = 0;
  out.old_flags_error = ioctl_request(out.old_fd, FS_IOC_GETFLAGS, &out.old_flags) == 0 ? 0 : errno;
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
  if (!same_inode(out.old_st, seen)) {
    // The name changed between the two looks; if that open made a file, it
    // is this run's, empty, and goes again.
    struct stat named {};
    if (kernel_rules && S_ISREG(out.old_st.st_mode) && out.old_st.st_size == 0 &&
        out.old_st.st_uid == ::geteuid() && ::lstat(output_name, &named) == 0 &&
        same_inode(named, out.old_st))
      ::unlink(output_name);
    return error_output_replaced;
  }
  return 0;
}

int choose_output_path(output_file& out) {
  if (out.path == output_path::create) {
    out.where.dir_fd = AT_FDCWD;
    std::memcpy(out.where.name, output_name, std::strlen(output_name) + 1);
    out.located = true;
    return make_new_text_file(out);
  }
  out.located = locate_open_file(output_name, out.old_fd, out.old_st, out.where);
  if (out.reason != in_place_reason::none) return lock_in_place(out);  // decided on opening
  if (S_ISREG(out.old_st.st_mode)) read_what_the_file_carries(out);
  const in_place_reason reason = decide_output_path(facts_of(out));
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
