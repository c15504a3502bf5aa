// Where an open file lives: the directory that holds its name and the name
// itself, as the kernel resolved them when the file was opened.
#pragma once

#include <climits>
#include <sys/stat.h>

namespace sixbit {

struct file_location {
  int dir_fd = -1;          // the directory (O_PATH), or AT_FDCWD for the working directory
  char name[NAME_MAX + 1];  // the file's own name in that directory

  // Found: locate_open_file leaves dir_fd at -1 until it is.
  bool known() const { return dir_fd != -1; }
};

// Finds the directory and name of the file open as `fd`, which was opened
// through `path` (a name in the working directory) and has `st`. Links are
// followed only by the kernel: a `path` that is no link is its own name
// here; for a link, the kernel's record of the open file (/proc/self/fd)
// names it. The name, looked up again without following a last link, must
// be the open file. Returns 0 when found, location_unknown when that cannot be
// shown (no /proc, a deleted file, a name reached through a /proc link such
// as /dev/stdout, a name changed meanwhile), or the errno value of a
// shortage met on the way, which must fail the run rather than decide it.
inline constexpr int location_unknown = -1;
int locate_open_file(const char* path, int fd, const struct stat& st, file_location& where);

// True when `name` in `dir_fd`, its last link not followed, is the file
// open as `fd`.
bool names_open_file(int dir_fd, const char* name, int fd);

// Closes the directory of `where`, if it has one of its own.
void release_location(file_location& where);

// True when `a` and `b` name one file by device and inode.
inline bool same_inode(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

}  // namespace sixbit
