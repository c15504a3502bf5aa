// "encode.out": the old file, opened and locked before anything is written;
// the path its new text takes; and the commit that gives the text its name.
#pragma once

#include <sys/stat.h>

#include "run/file_location.hpp"
#include "run/run_status.hpp"

namespace sixbit {

enum class output_path {
  replace,   // an existing file: the text is written beside it and takes its name when whole
  create,    // no file yet: the text is written unnamed and takes the name when whole
  in_place,  // written where it is: emptied, then written (links, devices, FIFOs, ...)
};

// Everything the run holds of its output. The destructor undoes what an
// unfinished run made: the new file goes, the old one stays as it was.
struct output_file {
  output_file() = default;
  output_file(const output_file&) = delete;
  output_file& operator=(const output_file&) = delete;
  ~output_file();

  int old_fd = -1;        // the existing "encode.out", write-only and locked; -1 if none
  struct stat old_st {};  // its status when opened
  output_path path = output_path::create;
  file_location where{};        // the directory and name to commit to (and to probe from)
  bool located = false;         // `where` is known: always for replace and create
  int new_fd = -1;              // replace and create: the new file, unnamed or hidden
  char hidden[NAME_MAX + 1]{};  // the new file's hidden name, "" while it has none
  bool committed = false;

  // Where the text goes.
  int text_fd() const { return path == output_path::in_place ? old_fd : new_fd; }
};

// Opens an existing "encode.out" write-only, without creating it, and locks
// it so that two runs never write one file. A name that leads nowhere (a
// dangling link) is created here, through the kernel's rules for links.
// Returns 0, an errno value, or error_output_busy.
int open_old_output(output_file& out);

// Chooses the path and, for replace and create, makes the new file beside
// the name: unnamed where the file system allows, else under a hidden name
// locked by this run. The old file is replaced only when that loses
// nothing: a regular file with one link, not a mount point of its own, no
// inode flags, whose owner, group, ACL and user attributes the new file
// can take exactly, and whose name is where the kernel says. Anything else
// is written in place. Removes hidden files that killed runs left. Returns
// 0 or an errno value.
int choose_output_path(output_file& out);

// Gives the whole new text the old file's mode, links it to a hidden name
// in the directory and closes it (some write errors show only at close).
// Returns 0 or an errno value.
int name_new_text(output_file& out);

// Replace and create: the hidden file takes the name, if the name still
// holds the file that was locked (error_output_replaced otherwise) or, for
// create, is still free (error_output_appeared). Returns 0, an errno value
// or one of those.
int commit_new_text(output_file& out);

// In place: empties the old file (a regular file only) before it is
// written. Returns 0 or an errno value.
int empty_in_place(output_file& out);

// Makes a hidden file in the output's directory under a fresh random name,
// written to `name`, for the directory probe; -1 with errno if it cannot.
int make_probe_file(const file_location& where, char (&name)[NAME_MAX + 1]);

}  // namespace sixbit
