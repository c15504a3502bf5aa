// "encode.out": the old file, opened before anything is written, and the
// path its new text takes (output_decision.hpp says which and why). What
// each path then does: new_text_file.hpp and output_commit.hpp (replace and
// create), in_place.hpp (in place).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "run/file_location.hpp"
#include "run/output_decision.hpp"
#include "run/run_status.hpp"

namespace sixbit {

enum class output_path {
  replace,   // an existing file: the text is written beside it and takes its name when whole
  create,    // no file yet: the text is written unnamed and takes the name when whole
  in_place,  // written where it is: emptied, then written (links, devices, FIFOs, ...)
};

// The old file's extended attribute names, listed once into a buffer of
// the longest list the kernel gives (XATTR_LIST_MAX), obtained once.
struct attribute_list {
  const char* names = "";
  ssize_t length = -1;  // -1 when they could not be listed
};

// The old file's extended inode attributes (FS_IOC_FSGETXATTR) that are
// settings of the file: flags and values such as XFS's project id and
// extent-size hints.
struct inode_settings {
  unsigned xflags = 0;
  unsigned extsize = 0;
  unsigned projid = 0;
  unsigned cowextsize = 0;
};

// Everything the run holds of its output. The destructor undoes what an
// unfinished run made: the new file goes, the old one stays as it was.
struct output_file {
  output_file() = default;
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;
  ~output_file();

  int old_fd = -1;        // the existing "encode.out", write-only; -1 if none
  struct stat old_st {};  // its status when opened
  output_path path = output_path::create;
  in_place_reason reason = in_place_reason::none;  // why in place, when it is
  file_location where{};        // the directory and name to commit to (and to probe from)
  bool located = false;         // `where` is known: always for replace and create
  int new_fd = -1;              // replace and create: the new file, locked until it is renamed
  char hidden[NAME_MAX + 1]{};  // the new file's hidden name, "" while it has none
  bool committed = false;
  bool emptied = false;         // in place: the old text has been emptied
  attribute_list attributes;    // the old file's, for the new one to take
  int old_flags = 0;            // its inode flags (FS_IOC_GETFLAGS)...
  int old_flags_error = 0;      // ...or why they could not be read
  inode_settings old_settings;  // its FS_IOC_FSGETXATTR fields...
  int old_settings_error = 0;   // ...or why they could not be read

  // Where the text goes.
  int text_fd() const { return path == output_path::in_place ? old_fd : new_fd; }
};

// Opens an existing "encode.out" write-only. An existing regular file or
// FIFO is opened as an O_CREAT open would find it, so that the kernel's
// rules for files planted in sticky directories (fs.protected_regular,
// fs.protected_fifos) apply; a name that leads nowhere (a dangling link) is
// created here, through the kernel's rules for links. Returns 0, an errno
// value or error_output_replaced.
int open_old_output(output_file& out);

// Chooses the path (decide_output_path) and, for replace and create, makes
// the new file beside the name and gives it what the old one has: owner,
// group, extended attributes, inode flags. A refusal on the way means in
// place, with its reason, and the old file locked; a shortage or failure
// fails the run with nothing written. Returns 0, an errno value or
// error_output_locked.
int choose_output_path(output_file& out);

}  // namespace sixbit
