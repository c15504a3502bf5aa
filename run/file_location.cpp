#include "run/file_location.hpp"

#include <linux/magic.h>
#include <sys/statfs.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "run/error_classes.hpp"

namespace sixbit {
namespace {

// The kernel's own limit on links followed in one lookup.
constexpr int max_links = 40;

// The errno value of the call that just failed when it is a shortage, which
// must fail the run; otherwise location_unknown.
int located_or_short() {
  const int e = errno;
  return class_of(e) == error_class::shortage ? e : location_unknown;
}

// Whether following `path` passes a link that lives in /proc: such a link
// (/dev/stdout, /dev/fd/N) leads to a file that some process holds open,
// which must be written where it is, not replaced. The links are read only
// to recognise that; where the text goes is decided by the kernel's lookup.
// Returns 0 when it does not, location_unknown when it does or no answer can be
// had, or a shortage's errno value.
int check_proc_links(const char* path) {
  char at[PATH_MAX];
  if (std::snprintf(at, sizeof at, "%s", path) >= static_cast<int>(sizeof at))
    return location_unknown;
  for (int hop = 0; hop < max_links; ++hop) {
    const int fd = ::openat(AT_FDCWD, at, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return located_or_short();
    struct stat st {};
    struct statfs fs {};
    char target[PATH_MAX];
    if (::fstat(fd, &st) != 0 || ::fstatfs(fd, &fs) != 0) {
      const int e = located_or_short();
      ::close(fd);
      return e;
    }
    const bool link = S_ISLNK(st.st_mode) && fs.f_type != PROC_SUPER_MAGIC;
    const ssize_t got = link ? ::readlinkat(fd, "", target, sizeof target - 1) : 0;
    const int read_error = got < 0 ? located_or_short() : 0;
    ::close(fd);
    if (fs.f_type == PROC_SUPER_MAGIC) return location_unknown;
    if (!link) return 0;
    if (got < 0) return read_error;
    if (got == 0) return location_unknown;
    target[got] = '\0';
    // A relative target is looked up from the link's own directory.
    char next[PATH_MAX];
    const char* slash = std::strrchr(at, '/');
    const int dir_length =
        target[0] == '/' || slash == nullptr ? 0 : static_cast<int>(slash - at) + 1;
    const int n = std::snprintf(next, sizeof next, "%.*s%s", dir_length, at, target);
    if (n < 0 || n >= static_cast<int>(sizeof next)) return location_unknown;
    std::memcpy(at, next, static_cast<size_t>(n) + 1);
  }
  return location_unknown;
}

// Whether `name` in `dir_fd`, its last link not followed, is `st`: 0 when
// it is, location_unknown when it is not, or a shortage's errno value.
int check_name(int dir_fd, const char* name, const struct stat& st) {
  struct stat now {};
  if (::fstatat(dir_fd, name, &now, AT_SYMLINK_NOFOLLOW) != 0) return located_or_short();
  return same_inode(now, st) ? 0 : location_unknown;
}

}  // namespace

int locate_open_file(const char* path, int fd, const struct stat& st, file_location& where) {
  where.dir_fd = -1;
  // The common case: the name in the working directory is the file itself.
  if (std::strchr(path, '/') == nullptr && std::strlen(path) < sizeof where.name) {
    const int e = check_name(AT_FDCWD, path, st);
    if (e == 0) {
      where.dir_fd = AT_FDCWD;
      std::memcpy(where.name, path, std::strlen(path) + 1);
      return 0;
    }
    if (e != location_unknown) return e;
  }
  if (const int e = check_proc_links(path); e != 0) return e;
  char link[32];
  char real[PATH_MAX];
  std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t got = ::readlink(link, real, sizeof real - 1);
  if (got < 0) return located_or_short();
  if (got == 0 || real[0] != '/') return location_unknown;
  real[got] = '\0';
  char* const slash = std::strrchr(real, '/');
  const char* const name = slash + 1;
  if (*name == '\0' || std::strlen(name) >= sizeof where.name) return location_unknown;
  std::memcpy(where.name, name, std::strlen(name) + 1);
  if (slash == real) {
    real[1] = '\0';  // a file in the root directory
  } else {
    *slash = '\0';
  }
  const int dir = ::openat(AT_FDCWD, real, O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return located_or_short();
  if (const int e = check_name(dir, where.name, st); e != 0) {
    ::close(dir);
    return e;
  }
  where.dir_fd = dir;
  return 0;
}

bool names_open_file(int dir_fd, const char* name, int fd) {
  struct stat open_st {};
  struct stat named {};
  return ::fstat(fd, &open_st) == 0 && ::fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
         same_inode(open_st, named);
}

void release_location(file_location& where) {
  if (where.dir_fd >= 0) ::close(where.dir_fd);
  where.dir_fd = -1;
}

}  // namespace sixbit
