#include "run/hidden_names.hpp"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "run/random_source.hpp"

namespace sixbit {
namespace {

constexpr const char* hidden_mark = ".sixbit-";
constexpr size_t hidden_digits = 16;
// ".", the target's part, the mark and the digits fit in NAME_MAX.
constexpr size_t target_part_max = NAME_MAX - 1 - 8 - hidden_digits;
// A name is taken by another file only by chance (one in 2^64) or by a
// leftover of the same chance: a few tries are plenty.
constexpr int name_tries = 8;

void hidden_name(const char* target, uint64_t number, char (&name)[NAME_MAX + 1]) {
  const size_t length = std::strlen(target);
  const int part = static_cast<int>(length < target_part_max ? length : target_part_max);
  std::snprintf(name, sizeof name, ".%.*s%s%016llx", part, target, hidden_mark,
                static_cast<unsigned long long>(number));
}

// Tries random names: `attempt(name)` returns 0 when it took the name,
// EEXIST when the name is taken, or another errno value to stop.
template <class Attempt>
int take_hidden_name(const file_location& where, char (&name)[NAME_MAX + 1], Attempt attempt) {
  for (int i = 0; i < name_tries; ++i) {
    uint64_t number = 0;
    if (const int e = random_number(number); e != 0) {
      name[0] = '\0';
      return e;
    }
    hidden_name(where.name, number, name);
    const int e = attempt(name);
    if (e == 0) return 0;
    if (e != EEXIST) {
      name[0] = '\0';
      return e;
    }
  }
  name[0] = '\0';
  return EEXIST;
}

}  // namespace

int make_hidden_file(const file_location& where, int& fd, char (&name)[NAME_MAX + 1]) {
  fd = -1;
  return take_hidden_name(where, name, [&](const char* candidate) {
    const int made = ::openat(where.dir_fd, candidate,
                              O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (made < 0) return errno;
    fd = made;
    return 0;
  });
}

int link_hidden_name(const file_location& where, int fd, char (&name)[NAME_MAX + 1]) {
  return take_hidden_name(where, name, [&](const char* candidate) {
    // Linking by descriptor needs a capability that root has; other users
    // link through /proc.
    int r = ::linkat(fd, "", where.dir_fd, candidate, AT_EMPTY_PATH);
    if (r != 0 && (errno == ENOENT || errno == EPERM || errno == EINVAL)) {
      char proc[32];
      std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
      r = ::linkat(AT_FDCWD, proc, where.dir_fd, candidate, AT_SYMLINK_FOLLOW);
    }
    return r == 0 ? 0 : errno;
  });
}

void remove_own_name(int dir_fd, const char* name, int fd) {
  if (names_open_file(dir_fd, name, fd)) ::unlinkat(dir_fd, name, 0);
}

}  // namespace sixbit
