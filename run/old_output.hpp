// The old "encode.out": looked at before anything is written, read-only
// (under the kernel's rules for files planted in shared directories), and
// what it carries (extended attributes, inode flags and settings), read
// once for the plan and for a new file to take. It is opened for writing
// only to be written in place, after every check (in_place.hpp).
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "run/mount_status.hpp"
#include "run/output_plan.hpp"
#include "run/run_error.hpp"

namespace sixbit {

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

struct old_output {
  found_output found = found_output::nothing;
  // Read-only, or O_PATH for what is not a regular file or block device and
  // for a file its caller may not read (`readable` false); write-only once
  // reopened to be written in place. -1 when nothing was found.
  int fd = -1;
  bool readable = false;
  int look_fd = -1;  // in place: the look's descriptor, closed with the run

  struct stat st {};     // its status when opened
  bool emptied = false;  // in place: its old text has been emptied
  attribute_list attributes;
  int flags = 0;            // its inode flags (FS_IOC_GETFLAGS)...
  int flags_error = 0;      // ...or why they could not be read
  inode_settings settings;  // its FS_IOC_FSGETXATTR fields...
  int settings_error = 0;   // ...or why they could not be read
};

// Looks at an existing "encode.out" without opening it for writing: a
// write open may change a file before any check (an overlay copies a file
// up for it). An existing regular file is opened read-only as an O_CREAT
// open would find it, so that the kernel's rule for files planted in
// sticky directories (fs.protected_regular) applies; a block device is
// opened read-only, anything else only as a path. A name that leads
// nowhere (a dangling link) is created here, through the kernel's rules for
// links: the run's own new file.
run_error open_old_output(old_output& old);

// Reads the attribute names, inode flags and FS_IOC_FSGETXATTR settings of
// an existing regular file; a file its caller may not read has them unknown. A file system without
// them gives the file none; a refusal leaves them unknown, which sends the run in place. A
// shortage, or anything not known to be a refusal or a missing feature, fails the run.
run_error read_what_it_carries(old_output& old);

// What plan_output needs to know of an existing file: `located` when its
// directory and name are known; `mount` as find_mount_status told.
output_facts facts_about(const old_output& old, bool located, mount_status mount);

}  // namespace sixbit
