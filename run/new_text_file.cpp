#include "run/new_text_file.hpp"

#include <linux/fs.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "run/error_classes.hpp"
#include "run/hidden_names.hpp"
#include "run/kernel_calls.hpp"

namespace sixbit {
namespace {

constexpr const char* capability_name = "security.capability";
constexpr const char* access_acl_name = "system.posix_acl_access";

// An attribute that a new file could inherit from its directory and the old
// file lacks: removed, so the text grants no more than the old file did.
bool removable_extra(const char* name) {
  return std::strncmp(name, "user.", 5) == 0 || std::strcmp(name, "system.posix_acl_access") == 0;
}

bool listed(const char* list, ssize_t length, const char* name) {
  for (ssize_t at = 0; at < length; at += static_cast<ssize_t>(std::strlen(list + at)) + 1) {
    if (std::strcmp(list + at, name) == 0) return true;
  }
  return false;
}

// One attribute value at a time, of any size the kernel allows.
char attribute_value[XATTR_SIZE_MAX];

// The new file's attribute names, every one the kernel lists.
char new_attribute_names[XATTR_LIST_MAX];

// The carrying stopped at `step` with `error`: a refusal or a shortage, which
// after_refusal tells apart.
carry_failure stopped_at(int error, preparation_step step) { return carry_failure{error, step}; }

carry_failure carry_owner(const old_output& old, const new_text& text) {
  struct stat st {};
  if (::fstat(text.fd, &st) != 0) return stopped_at(errno, preparation_step::carry_owner);
  if (st.st_uid == old.st.st_uid && st.st_gid == old.st.st_gid) return {};
  if (::fchown(text.fd, old.st.st_uid, old.st.st_gid) != 0)
    return stopped_at(errno, preparation_step::carry_owner);
  if (::fstat(text.fd, &st) != 0) return stopped_at(errno, preparation_step::carry_owner);
  if (st.st_uid != old.st.st_uid || st.st_gid != old.st.st_gid)
    return stopped_at(EPERM, preparation_step::carry_owner);
  return {};
}

// The old file's attribute `name`, value exactly, given to the new file.
carry_failure copy_attribute(const old_output& old, const new_text& text, const char* name) {
  const ssize_t size = ::fgetxattr(old.fd, name, attribute_value, sizeof attribute_value);
  if (size < 0 || ::fsetxattr(text.fd, name, attribute_value, static_cast<size_t>(size), 0) != 0)
    return stopped_at(errno, preparation_step::carry_attributes);
  return {};
}

// The attributes, in an order that fits wherever the old file's set does
// (ext4 keeps them in one block): what the new file inherited and the old
// one lacks goes first; then the access ACL, which replaces one inherited
// from a default ACL (large, where that has many entries); then the rest.
// A file capability comes last of all, in name_new_text: a write would
// clear it.
carry_failure carry_attributes(const old_output& old, const new_text& text) {
  const char* const old_list = old.attributes.names;
  const ssize_t old_length = old.attributes.length;
  ssize_t new_length = ::flistxattr(text.fd, new_attribute_names, sizeof new_attribute_names);
  if (new_length < 0) {
    if (errno != ENOTSUP) return stopped_at(errno, preparation_step::carry_attributes);
    new_length = 0;
  }
  for (ssize_t at = 0; at < new_length;
       at += static_cast<ssize_t>(std::strlen(new_attribute_names + at)) + 1) {
    const char* const name = new_attribute_names + at;
    if (removable_extra(name) && !listed(old_list, old_length, name) &&
        ::fremovexattr(text.fd, name) != 0)
      return stopped_at(errno, preparation_step::carry_attributes);
  }
  if (listed(old_list, old_length, access_acl_name)) {
    if (carry_failure f = copy_attribute(old, text, access_acl_name); f.error != 0) return f;
  }
  for (ssize_t at = 0; at < old_length;
       at += static_cast<ssize_t>(std::strlen(old_list + at)) + 1) {
    const char* const name = old_list + at;
    if (std::strcmp(name, capability_name) == 0 || std::strcmp(name, access_acl_name) == 0)
      continue;
    if (carry_failure f = copy_attribute(old, text, name); f.error != 0) return f;
  }
  return {};
}

// The inode flags that are settings of a regular file, carried from the
// old file: secure deletion, undelete, compress, sync, immutable,
// append-only, no-dump, no-atime, no-compress, data journalling, no tail
// merging, no copy-on-write, DAX, project inheritance. Not carried: what
// the file system keeps of the file's state (FS_DIRTY_FL, FS_COMPRBLK_FL,
// FS_ENCRYPT_FL, FS_HUGE_FILE_FL, FS_EXTENT_FL, FS_VERITY_FL,
// FS_EA_INODE_FL, FS_EOFBLOCKS_FL, FS_INLINE_DATA_FL), and what means
// something only for a directory (FS_INDEX_FL, FS_IMAGIC_FL,
// FS_DIRSYNC_FL, FS_TOPDIR_FL, FS_CASEFOLD_FL).
constexpr unsigned carried_flags = FS_SECRM_FL | FS_UNRM_FL | FS_COMPR_FL | FS_SYNC_FL |
                                   FS_IMMUTABLE_FL | FS_APPEND_FL | FS_NODUMP_FL | FS_NOATIME_FL |
                                   FS_NOCOMP_FL | FS_JOURNAL_DATA_FL | FS_NOTAIL_FL | FS_NOCOW_FL |
                                   FS_DAX_FL | FS_PROJINHERIT_FL;

// Inode flags, as chattr shows them (FS_IOC_GETFLAGS and SETFLAGS pass an
// int). A flag the new file inherited (no-dump from the directory,
// encryption, compression) is kept; a flag it lacks is set as the owner may,
// while the file is still empty (no copy-on-write takes only then); a flag
// that cannot be set keeps the old file in place. Flags that could not be
// read sent the run in place already, unless the file system has none.
carry_failure carry_flags(const old_output& old, const new_text& text) {
  if (old.flags_error != 0) return {};
  const unsigned want = static_cast<unsigned>(old.flags) & carried_flags;
  if (want == 0) return {};
  // An immutable or append-only file is never opened for writing; never
  // give those to a new file.
  if ((want & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0)
    return stopped_at(EPERM, preparation_step::carry_flags);
  int new_flags = 0;
  if (ioctl_request(text.fd, FS_IOC_GETFLAGS, &new_flags) != 0)
    return stopped_at(errno, preparation_step::carry_flags);
  if ((want & ~static_cast<unsigned>(new_flags)) == 0) return {};
  int flags = static_cast<int>(static_cast<unsigned>(new_flags) | want);
  if (ioctl_request(text.fd, FS_IOC_SETFLAGS, &flags) != 0 ||
      ioctl_request(text.fd, FS_IOC_GETFLAGS, &new_flags) != 0)
    return stopped_at(errno, preparation_step::carry_flags);
  if ((want & ~static_cast<unsigned>(new_flags)) != 0)
    return stopped_at(EPERM, preparation_step::carry_flags);
  return {};
}

// The FS_IOC_FSGETXATTR flags that only FS_IOC_FSSETXATTR sets and that are
// settings of a regular file: realtime data, the extent-size and
// copy-on-write extent-size hints, no defragmenting, the filestream
// allocator. Those that FS_IOC_SETFLAGS sets too go with the inode flags;
// the rest are states (FS_XFLAG_PREALLOC, FS_XFLAG_HASATTR) or mean
// something only for a directory (the inherit flags, no symlinks).
constexpr unsigned carried_xflags = FS_XFLAG_REALTIME | FS_XFLAG_EXTSIZE | FS_XFLAG_COWEXTSIZE |
                                    FS_XFLAG_NODEFRAG | FS_XFLAG_FILESTREAM;

bool same_settings(const struct fsxattr& fsx, const inode_settings& old) {
  return (fsx.fsx_xflags & carried_xflags) == (old.xflags & carried_xflags) &&
         fsx.fsx_extsize == old.extsize && fsx.fsx_projid == old.projid &&
         fsx.fsx_cowextsize == old.cowextsize;
}

// A directory that gives new files its project id (FS_XFLAG_PROJINHERIT)
// takes no name for a file of another project (XFS and ext4 refuse it with
// EXDEV): a new file given the old one's could never take its name.
carry_failure check_directory_project(const old_output& old, const file_location& at) {
  const int dir = ::openat(at.dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return stopped_at(errno, preparation_step::carry_flags);
  struct fsxattr fsx {};
  const int e = ioctl_request(dir, FS_IOC_FSGETXATTR, &fsx) == 0 ? 0 : errno;
  ::close(dir);
  if (e != 0) return stopped_at(e, preparation_step::carry_flags);
  if ((fsx.fsx_xflags & FS_XFLAG_PROJINHERIT) != 0 && fsx.fsx_projid != old.settings.projid)
    return stopped_at(EXDEV, preparation_step::carry_flags);
  return {};
}

// The FS_IOC_FSGETXATTR settings (XFS's extent-size hints and realtime
// flag, a project id), exactly the old file's: a hint or project id the new
// file inherited from its directory is replaced. Set while the file is
// still empty, as a hint must be; one that does not take keeps the old file
// in place.
carry_failure carry_settings(const old_output& old, const file_location& at, const new_text& text) {
  if (old.settings_error != 0) return {};  // the file system has none
  struct fsxattr fsx {};
  if (ioctl_request(text.fd, FS_IOC_FSGETXATTR, &fsx) != 0)
    return stopped_at(errno, preparation_step::carry_flags);
  if (same_settings(fsx, old.settings)) return {};
  const inode_settings& want = old.settings;
  if (fsx.fsx_projid != want.projid) {
    if (carry_failure f = check_directory_project(old, at); f.error != 0) return f;
  }
  fsx.fsx_xflags = (fsx.fsx_xflags & ~carried_xflags) | (want.xflags & carried_xflags);
  fsx.fsx_extsize = want.extsize;
  fsx.fsx_projid = want.projid;
  fsx.fsx_cowextsize = want.cowextsize;
  if (ioctl_request(text.fd, FS_IOC_FSSETXATTR, &fsx) != 0 ||
      ioctl_request(text.fd, FS_IOC_FSGETXATTR, &fsx) != 0)
    return stopped_at(errno, preparation_step::carry_flags);
  if (!same_settings(fsx, want)) return stopped_at(EPERM, preparation_step::carry_flags);
  return {};
}

// Whether the kernel links the unnamed file `fd` by its descriptor for this
// caller (with CAP_DAC_READ_SEARCH in the first user namespace; anyone from
// Linux 6.10): asked with the name ".", which exists, so that the answer is
// EEXIST where it would, ENOENT where it would not, and never a new name.
bool links_by_descriptor(int fd, const file_location& at) {
  return ::linkat(fd, "", at.dir_fd, ".", AT_EMPTY_PATH) != 0 && errno == EEXIST;
}

}  // namespace

int make_new_text_file(const file_location& at, new_text& text) {
  const int fd = ::openat(at.dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    // An unnamed file is named through /proc or by its descriptor: where the
    // kernel allows neither (a container's root without /proc), it could
    // never be linked, and the text takes a hidden name from the start.
    if (::access("/proc/self/fd", F_OK) == 0 || links_by_descriptor(fd, at)) {
      text.fd = fd;
      return 0;
    }
    ::close(fd);
  } else if (class_of(errno) == error_class::shortage) {
    // A short file system fails here as it would below; a refusal of
    // unnamed files (FUSE, NFS, older overlays) is tried with a name.
    return errno;
  }
  return make_hidden_file(at, text.fd, text.hidden);
}

carry_failure carry_old_file(const old_output& old, const file_location& at, const new_text& text) {
  if (carry_failure f = carry_owner(old, text); f.error != 0) return f;
  if (carry_failure f = carry_attributes(old, text); f.error != 0) return f;
  if (carry_failure f = carry_flags(old, text); f.error != 0) return f;
  return carry_settings(old, at, text);
}

void drop_new_file(const file_location& at, new_text& text) {
  if (text.hidden[0] != '\0' && text.fd >= 0) remove_own_name(at.dir_fd, text.hidden, text.fd);
  text.hidden[0] = '\0';
  if (text.fd >= 0) ::close(text.fd);
  text.fd = -1;
}

int name_new_text(const old_output& old, write_mode mode, const file_location& at, new_text& text) {
  if (mode == write_mode::replace) {
    // The mode last: a write by an owner who is not root clears set-id bits.
    const mode_t file_mode = old.st.st_mode & 07777;
    struct stat st {};
    if (::fstat(text.fd, &st) != 0) return errno;
    if ((st.st_mode & 07777) != file_mode) {
      if (::fchmod(text.fd, file_mode) != 0 || ::fstat(text.fd, &st) != 0) return errno;
    }
    if ((st.st_mode & 07777) != file_mode || st.st_uid != old.st.st_uid ||
        st.st_gid != old.st.st_gid)
      return EPERM;
    // A file capability after the last write, which would clear it.
    if (old.attributes.length > 0 &&
        listed(old.attributes.names, old.attributes.length, capability_name)) {
      const ssize_t size =
          ::fgetxattr(old.fd, capability_name, attribute_value, sizeof attribute_value);
      if (size < 0 ||
          ::fsetxattr(text.fd, capability_name, attribute_value, static_cast<size_t>(size), 0) != 0)
        return errno;
    }
  }
  // The text reaches the disk before it takes the name "encode.out", so
  // that after a power loss the name holds the whole old text or the whole
  // new one.
  if (::fdatasync(text.fd) != 0) return errno;
  if (text.hidden[0] == '\0') {
    if (const int e = link_hidden_name(at, text.fd, text.hidden); e != 0) return e;
  }
  // Some write errors (quota, network file systems) show only when a
  // descriptor is closed; a second one stays open to check, after the
  // rename, that the name holds this file.
  const int keep = ::fcntl(text.fd, F_DUPFD_CLOEXEC, 0);
  if (keep < 0) return errno;
  const int fd = text.fd;
  text.fd = keep;
  return ::close(fd) == 0 ? 0 : errno;
}

}  // namespace sixbit
