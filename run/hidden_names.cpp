#include "run/hidden_names.hpp"

#include <sys/file.h>
#include <sys/random.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

namespace sixbit {
namespace {

constexpr const char* hidden_mark = ".sixbit-";
constexpr size_t hidden_digits = 16;
// ".", the target's part, the mark and the digits fit in NAME_MAX.
constexpr size_t target_part_max = NAME_MAX - 1 - 8 - hidden_digits;
constexpr uint64_t slots = 4;
constexpr int random_tries = 8;

uint64_t random_number() {
  uint64_t r = 0;
  if (::getrandom(&r, sizeof r, GRND_NONBLOCK) == static_cast<ssize_t>(sizeof r)) return r;
  // No entropy yet (early boot): the time and the process still differ.
  static uint64_t count = 0;
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return (static_cast<uint64_t>(t.tv_sec) << 32) ^ static_cast<uint64_t>(t.tv_nsec) ^
         (static_cast<uint64_t>(::getpid()) << 20) ^ (++count * 0x9e3779b97f4a7c15u);
}

void hidden_name(const char* target, uint64_t number, char (&name)[NAME_MAX + 1]) {
  const size_t length = std::strlen(target);
  const int part = static_cast<int>(length < target_part_max ? length : target_part_max);
  std::snprintf(name, sizeof name, ".%.*s%s%016llx", part, target, hidden_mark,
                static_cast<unsigned long long>(number));
}

// Removes `name` in `dir_fd` if a killed run left it: a regular file of this
// caller's (any, for root) whose lock can be taken and that the name still
// holds. True if it was removed.
bool remove_if_left(int dir_fd, const char* name) {
  const int fd = ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return false;
  bool removed = false;
  struct stat st {};
  struct stat named {};
  const uid_t me = ::geteuid();
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && (st.st_uid == me || me == 0) &&
      ::flock(fd, LOCK_EX | LOCK_NB) == 0 &&
      ::fstatat(dir_fd, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_inode(st, named))
    removed = ::unlinkat(dir_fd, name, 0) == 0;
  ::close(fd);  // unlocks
  return removed;
}

// After a run has taken slot `taken`: the other slots, looked up by name.
void clean_other_slots(const file_location& where, uint64_t taken) {
  for (uint64_t slot = 0; slot < slots; ++slot) {
    if (slot == taken) continue;
    char name[NAME_MAX + 1];
    hidden_name(where.name, slot, name);
    remove_if_left(where.dir_fd, name);
  }
}

// Tries the slots, then random names: `attempt(name)` returns 0 when it took
// the name, EEXIST when the name is taken, or another errno value to stop.
template <class Attempt>
int take_hidden_name(const file_location& where, char (&name)[NAME_MAX + 1], Attempt attempt) {
  for (uint64_t slot = 0; slot < slots + random_tries; ++slot) {
    const bool fixed = slot < slots;
    hidden_name(where.name, fixed ? slot : random_number(), name);
    int e = attempt(name);
    // A slot held by nothing alive is taken over once.
    if (e == EEXIST && fixed && remove_if_left(where.dir_fd, name)) e = attempt(name);
    if (e == 0) {
      clean_other_slots(where, fixed ? slot : slots);
      return 0;
    }
    if (e != EEXIST) return e;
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
    // A run cleaning up may have taken the lock between the two calls: that
    // run removes the file, this one takes another name.
    struct stat st {};
    struct stat named {};
    if (::flock(made, LOCK_EX | LOCK_NB) != 0 || ::fstat(made, &st) != 0 ||
        ::fstatat(where.dir_fd, candidate, &named, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_inode(st, named)) {
      ::close(made);
      return EEXIST;
    }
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

}  // namespace sixbit
