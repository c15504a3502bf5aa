#include "run/file_location.hpp"

#include <linux/magic.h>
#include <sys/statfs.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace sixbit {
namespace {

// The kernel's own limit on links followed in one lookup.
constexpr int max_links = 40;

// True when following `path` passes a link that lives in /proc: such a link
// (/dev/stdout, /dev/fd/N) leads to a file that some process holds open,
// which must be written where it is, not replaced. The links are read only
// to recognise that; where the text goes is decided by the kernel's lookup.
// An answer that cannot be had counts as true.
bool through_proc_link(const char* path) {
  char at[PATH_MAX];
  if (std::snprintf(at, sizeof at, "%s", path) >= static_cast<int>(sizeof at)) return true;
  for (int hop = 0; hop < max_links; ++hop) {
    const int fd = ::openat(AT_FDCWD, at, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return true;
    struct stat st {};
    struct statfs fs {};
    char target[PATH_MAX];
    ssize_t got = -1;
    bool proc = true;
    if (::fstat(fd, &st) == 0 && ::fstatfs(fd, &fs) == 0) {
      proc = fs.f_type == PROC_SUPER_MAGIC;
      if (!proc && S_ISLNK(st.st_mode)) got = ::readlinkat(fd, "", target, sizeof target - 1);
    }
    ::close(fd);
    if (proc) return true;
    if (!S_ISLNK(st.st_mode)) return false;
    if (got <= 0) return true;
    target[got] = '\0';
    // A relative target is looked up from the link's own directory.
    char next[PATH_MAX];
    const char* slash = std::strrchr(at, '/');
    const int dir_length =
        target[0] == '/' || slash == nullptr ? 0 : static_cast<int>(slash - at) + 1;
    const int n = std::snprintf(next, sizeof next, "%.*s%s", dir_length, at, target);
    if (n < 0 || n >= static_cast<int>(sizeof next)) return true;
    std::memcpy(at, next, static_cast<size_t>(n) + 1);
  }
  return true;
}

// True when `name` in `dir_fd`, its last link not followed, is `st`.
bool name_is(int dir_fd, const char* name, const struct stat& st) {
  struct stat now {};
  return ::fstatat(dir_fd, name, &now, AT_SYMLINK_NOFOLLOW) == 0 && same_inode(now, st);
}

}  // namespace

bool locate_open_file(const char* path, int fd, const struct stat& st, file_location& where) {
  where.dir_fd = -1;
  // The common case: the name in the working directory is the file itself.
  if (std::strchr(path, '/') == nullptr && std::strlen(path) < sizeof where.name &&
      name_is(AT_FDCWD, path, st)) {
    where.dir_fd = AT_FDCWD;
    std::memcpy(where.name, path, std::strlen(path) + 1);
    return true;
  }
  if (through_proc_link(path)) return false;
  char link[32];
  char real[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t got = ::readlink(link, real, sizeof real - 1);
  if (got <= 0 || real[0] != '/') return false;
  real[got] = '\0';
  char* const slash = std::strrchr(real, '/');
  const char* const name = slash + 1;
  if (*name == '\0' || std::strlen(name) >= sizeof where.name) return false;
  std::memcpy(where.name, name, std::strlen(name) + 1);
  if (slash == real) {
    real[1] = '\0';  // a file in the root directory
  } else {
    *slash = '\0';
  }
  const int dir = ::openat(AT_FDCWD, real, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  if (!name_is(dir, where.name, st)) {
    ::close(dir);
    return false;
  }
  where.dir_fd = dir;
  return true;
}

void release_location(file_location& where) {
  if (where.dir_fd >= 0) ::close(where.dir_fd);
  where.dir_fd = -1;
}

}  // namespace sixbit
