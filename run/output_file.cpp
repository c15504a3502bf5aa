#include "run/output_file.hpp"

#include <dirent.h>
#include <linux/fs.h>
#include <linux/limits.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/random.h>
#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#ifndef STATX_ATTR_MOUNT_ROOT
#define STATX_ATTR_MOUNT_ROOT 0x00002000
#endif

namespace sixbit {
namespace {

// Hidden files are named ".<name>.sixbit-<16 hex digits>" after the name
// they will take, so that a later run finds what a killed one left.
constexpr const char* hidden_mark = ".sixbit-";
constexpr size_t hidden_digits = 16;
constexpr int name_tries = 8;

bool hidden_name_for(const char* name, char (&hidden)[NAME_MAX + 1]) {
  uint64_t r = 0;
  if (::getrandom(&r, sizeof r, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof r)) {
    // No entropy yet (early boot): the time and the process still differ.
    static uint64_t count = 0;
    timespec t{};
    ::clock_gettime(CLOCK_REALTIME, &t);
    r = (static_cast<uint64_t>(t.tv_sec) << 32) ^ static_cast<uint64_t>(t.tv_nsec) ^
        (static_cast<uint64_t>(::getpid()) << 20) ^ (++count * 0x9e3779b97f4a7c15u);
  }
  const int n = std::snprintf(hidden, sizeof hidden, ".%s%s%016llx", name, hidden_mark,
                              static_cast<unsigned long long>(r));
  return n > 0 && static_cast<size_t>(n) < sizeof hidden;
}

bool is_hidden_name_of(const char* entry, const char* name) {
  const size_t length = std::strlen(name);
  const size_t mark = std::strlen(hidden_mark);
  if (entry[0] != '.' || std::strncmp(entry + 1, name, length) != 0 ||
      std::strncmp(entry + 1 + length, hidden_mark, mark) != 0)
    return false;
  const char* const digits = entry + 1 + length + mark;
  if (std::strlen(digits) != hidden_digits) return false;
  for (const char* d = digits; *d != '\0'; ++d) {
    if (!((*d >= '0' && *d <= '9') || (*d >= 'a' && *d <= 'f'))) return false;
  }
  return true;
}

// A hidden file is locked by the run that writes it; one whose lock can be
// taken was left by a run that was killed, and goes.
void remove_left_hidden(const file_location& where) {
  const int dir_fd = ::openat(where.dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return;
  DIR* const dir = ::fdopendir(dir_fd);
  if (dir == nullptr) {
    ::close(dir_fd);
    return;
  }
  while (const dirent* entry = ::readdir(dir)) {
    if (!is_hidden_name_of(entry->d_name, where.name)) continue;
    const int fd = ::openat(dir_fd, entry->d_name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && ::flock(fd, LOCK_EX | LOCK_NB) == 0)
      ::unlinkat(dir_fd, entry->d_name, 0);
    ::close(fd);
  }
  ::closedir(dir);
}

// Errors that say only that the directory takes no new file of this kind:
// the old file can still be written in place.
bool refused_by_directory(int error) {
  switch (error) {
    case ENOSPC:
    case EDQUOT:
    case EMFILE:
    case ENFILE:
    case ENOMEM:
    case EIO:
      return false;
    default:
      return true;
  }
}

// Extended attributes that the new file can carry over exactly: user
// attributes and the access ACL. Others (security labels, trusted
// attributes) may not be settable by this run, so such a file stays.
bool attribute_carried(const char* name) {
  return std::strncmp(name, "user.", 5) == 0 || std::strcmp(name, "system.posix_acl_access") == 0;
}

// The names of the extended attributes of `fd` into `list`; its length, 0
// for none (or none supported), -1 if they cannot be listed.
ssize_t list_attributes(int fd, char* list, size_t size) {
  const ssize_t n = ::flistxattr(fd, list, size);
  if (n >= 0) return n;
  return errno == ENOTSUP ? 0 : -1;
}

bool listed(const char* list, ssize_t length, const char* name) {
  for (const char* n = list; n < list + length; n += std::strlen(n) + 1) {
    if (std::strcmp(n, name) == 0) return true;
  }
  return false;
}

constexpr size_t attribute_list_size = 4096;

// The old file's attribute names, listed once for both steps below.
struct attribute_list {
  char names[attribute_list_size];
  ssize_t length;
};

// Whether replacing the old file keeps everything about it that is not its
// text. Inode flags (immutable, append-only, no-dump, sync, ...) would be
// lost, a bind-mounted file cannot be renamed over, hard links would part.
bool replaceable(const output_file& out, const attribute_list& old_attributes) {
  if (!out.located || !S_ISREG(out.old_st.st_mode) || out.old_st.st_nlink != 1) return false;
  struct statx sx {};
  if (::statx(out.old_fd, "", AT_EMPTY_PATH, STATX_BASIC_STATS, &sx) != 0 ||
      (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) == 0 ||
      (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0)
    return false;
  int flags = 0;
  if (::ioctl(out.old_fd, FS_IOC_GETFLAGS, &flags) == 0) {
    if ((static_cast<unsigned>(flags) & FS_FL_USER_VISIBLE) != 0) return false;
  } else if (errno != ENOTTY && errno != ENOTSUP && errno != EINVAL && errno != ENOSYS) {
    return false;
  }
  const char* const list = old_attributes.names;
  if (old_attributes.length < 0) return false;
  for (const char* name = list; name < list + old_attributes.length;
       name += std::strlen(name) + 1) {
    if (!attribute_carried(name)) return false;
  }
  // The owner: only root may give a file to another user.
  const uid_t user = ::geteuid();
  return user == 0 || out.old_st.st_uid == user;
}

// Gives the new file the old one's owner, group, ACL and user attributes,
// and drops what it inherited that the old one lacks (an ACL from the
// directory's default, which could grant more). False if any of that
// cannot be done exactly.
bool take_attributes(const output_file& out, const attribute_list& old_attributes) {
  struct stat st {};
  if (::fstat(out.new_fd, &st) != 0) return false;
  if (st.st_uid != out.old_st.st_uid || st.st_gid != out.old_st.st_gid) {
    if (::fchown(out.new_fd, out.old_st.st_uid, out.old_st.st_gid) != 0) return false;
    if (::fstat(out.new_fd, &st) != 0 || st.st_uid != out.old_st.st_uid ||
        st.st_gid != out.old_st.st_gid)
      return false;
  }
  const char* const old_list = old_attributes.names;
  const ssize_t old_length = old_attributes.length;
  char new_list[attribute_list_size];
  const ssize_t new_length = list_attributes(out.new_fd, new_list, sizeof new_list);
  if (new_length < 0) return false;
  for (const char* name = new_list; name < new_list + new_length; name += std::strlen(name) + 1) {
    if (!listed(old_list, old_length, name) && ::fremovexattr(out.new_fd, name) != 0) return false;
  }
  static char value[XATTR_SIZE_MAX];
  for (const char* name = old_list; name < old_list + old_length; name += std::strlen(name) + 1) {
    const ssize_t size = ::fgetxattr(out.old_fd, name, value, sizeof value);
    if (size < 0 || ::fsetxattr(out.new_fd, name, value, static_cast<size_t>(size), 0) != 0)
      return false;
  }
  return true;
}

// A new file in the output's directory: unnamed (O_TMPFILE) where the file
// system allows, else under a hidden name, created, locked and checked to
// be this run's. Returns 0 or an errno value.
int make_new_file(output_file& out) {
  // An unnamed file is named through /proc or by root's capability: without
  // either it could never be linked.
  if (::geteuid() == 0 || ::access("/proc/self/fd", F_OK) == 0) {
    out.new_fd = ::openat(out.where.dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
    if (out.new_fd >= 0) return 0;
  }
  // FUSE, NFS and older overlays refuse unnamed files.
  for (int tries = 0; tries < name_tries; ++tries) {
    char name[NAME_MAX + 1];
    if (!hidden_name_for(out.where.name, name)) return ENAMETOOLONG;
    const int fd = ::openat(out.where.dir_fd, name,
                            O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return errno;
    }
    // A run cleaning up may have taken the lock between the two calls:
    // that run removes the file, this one takes another name.
    struct stat st {};
    struct stat named {};
    if ((::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK) || ::fstat(fd, &st) != 0 ||
        ::fstatat(out.where.dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_inode(st, named)) {
      ::close(fd);
      continue;
    }
    out.new_fd = fd;
    std::memcpy(out.hidden, name, sizeof name);
    return 0;
  }
  return EEXIST;
}

void drop_new_file(output_file& out) {
  if (out.new_fd >= 0) ::close(out.new_fd);
  out.new_fd = -1;
  if (out.hidden[0] != '\0') ::unlinkat(out.where.dir_fd, out.hidden, 0);
  out.hidden[0] = '\0';
}

// Links the unnamed new file to a fresh hidden name. Linking by descriptor
// needs a capability that root has; other users link through /proc.
int link_hidden(output_file& out) {
  for (int tries = 0; tries < name_tries; ++tries) {
    char name[NAME_MAX + 1];
    if (!hidden_name_for(out.where.name, name)) return ENAMETOOLONG;
    int r = ::linkat(out.new_fd, "", out.where.dir_fd, name, AT_EMPTY_PATH);
    if (r != 0 && (errno == ENOENT || errno == EPERM || errno == EINVAL)) {
      char proc[32];
      std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", out.new_fd);
      r = ::linkat(AT_FDCWD, proc, out.where.dir_fd, name, AT_SYMLINK_FOLLOW);
    }
    if (r == 0) {
      std::memcpy(out.hidden, name, sizeof name);
      return 0;
    }
    if (errno != EEXIST) return errno;
  }
  return EEXIST;
}

}  // namespace

output_file::~output_file() {
  if (!committed) drop_new_file(*this);  // after a commit the new file is named and closed
  if (old_fd >= 0) ::close(old_fd);
  release_location(where);
}

int open_old_output(output_file& out) {
  out.old_fd = ::open(output_name, O_WRONLY | O_CLOEXEC);
  if (out.old_fd < 0) {
    if (errno != ENOENT) return errno;
    struct stat link {};
    if (::lstat(output_name, &link) != 0) {
      if (errno != ENOENT) return errno;
      out.path = output_path::create;
      return 0;
    }
    // A link to a name that does not exist yet: created through the
    // kernel, whose rules for links (fs.protected_symlinks) then apply.
    out.old_fd = ::open(output_name, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (out.old_fd < 0) return errno;
  }
  out.path = output_path::in_place;
  if (::fstat(out.old_fd, &out.old_st) != 0) return errno;
  if (S_ISREG(out.old_st.st_mode) && ::flock(out.old_fd, LOCK_EX | LOCK_NB) != 0 &&
      errno != ENOLCK && errno != EOPNOTSUPP) {
    return errno == EWOULDBLOCK ? error_output_busy : errno;
  }
  return 0;
}

int choose_output_path(output_file& out) {
  if (out.path == output_path::create) {
    out.where.dir_fd = AT_FDCWD;
    std::memcpy(out.where.name, output_name, std::strlen(output_name) + 1);
    out.located = true;
    remove_left_hidden(out.where);
    return make_new_file(out);
  }
  out.located = locate_open_file(output_name, out.old_fd, out.old_st, out.where);
  attribute_list old_attributes;
  old_attributes.length =
      S_ISREG(out.old_st.st_mode)
          ? list_attributes(out.old_fd, old_attributes.names, sizeof old_attributes.names)
          : -1;
  if (!replaceable(out, old_attributes)) return 0;  // in place
  remove_left_hidden(out.where);
  if (const int e = make_new_file(out); e != 0) return refused_by_directory(e) ? 0 : e;
  if (!take_attributes(out, old_attributes)) {
    drop_new_file(out);
    return 0;
  }
  out.path = output_path::replace;
  return 0;
}

int name_new_text(output_file& out) {
  // The mode last: a write by an owner who is not root clears set-id bits.
  if (out.path == output_path::replace) {
    const mode_t mode = out.old_st.st_mode & 07777;
    struct stat st {};
    if (::fstat(out.new_fd, &st) != 0) return errno;
    if ((st.st_mode & 07777) != mode) {
      if (::fchmod(out.new_fd, mode) != 0 || ::fstat(out.new_fd, &st) != 0) return errno;
    }
    if ((st.st_mode & 07777) != mode || st.st_uid != out.old_st.st_uid ||
        st.st_gid != out.old_st.st_gid)
      return EPERM;
  }
  if (out.hidden[0] == '\0') {
    if (const int e = link_hidden(out); e != 0) return e;
  }
  const int fd = out.new_fd;
  out.new_fd = -1;
  return ::close(fd) == 0 ? 0 : errno;
}

int commit_new_text(output_file& out) {
  const int dir = out.where.dir_fd;
  if (out.path == output_path::replace) {
    struct stat now {};
    if (::fstatat(dir, out.where.name, &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_inode(now, out.old_st))
      return error_output_replaced;
    // Through a view (an overlay) the name may still show the old file
    // that another run has just replaced underneath: the rename says so.
    if (::renameat(dir, out.hidden, dir, out.where.name) != 0)
      return errno == ESTALE ? error_output_replaced : errno;
  } else if (::renameat2(dir, out.hidden, dir, out.where.name, RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return error_output_appeared;
    if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP) return errno;
    // No exclusive rename here: a second name, then the hidden one goes.
    if (::linkat(dir, out.hidden, dir, out.where.name, 0) != 0) {
      if (errno == EEXIST) return error_output_appeared;
      return errno;
    }
    ::unlinkat(dir, out.hidden, 0);
  }
  out.hidden[0] = '\0';
  out.committed = true;
  return 0;
}

int empty_in_place(output_file& out) {
  if (!S_ISREG(out.old_st.st_mode)) return 0;
  return ::ftruncate(out.old_fd, 0) == 0 ? 0 : errno;
}

int make_probe_file(const file_location& where, char (&name)[NAME_MAX + 1]) {
  for (int tries = 0; tries < name_tries; ++tries) {
    if (!hidden_name_for(where.name, name)) break;
    const int fd =
        ::openat(where.dir_fd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
}

}  // namespace sixbit
