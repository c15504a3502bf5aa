// The tests that refuse an "encode.out" that may be "encode.in" under
// another name. Each answers one question and says what it found.
#pragma once

#include <span>
#include <sys/stat.h>
#include <sys/types.h>

#include "run/file_location.hpp"

namespace sixbit {

enum class alias_verdict {
  distinct,           // not the input, as far as this test can see
  same_file,          // one file: the same inode, or one name seen through two views
  holds_input,        // a block device whose blocks hold the input's
  image_holds_input,  // a file under a loop device, at any depth under the input
  on_input_device,    // its blocks lie on the input, a block device
  cannot_tell_holds,  // a level under one of them cannot be seen: it may hold the input
  same_bytes,         // one size and the same bytes: may be one file
  same_start,         // through a server's view: the same bytes as far as both go
  input_unread,       // the input could not be read to compare
  output_unread,      // the output could not be read to compare
  cannot_tell,        // this test could not look: neither "distinct" nor "same"
};

// One device and inode. Writing a character device (/dev/null, a terminal)
// empties nothing, so two of those are not one file here.
alias_verdict by_inode(const struct stat& in, const struct stat& out);

// What holds each file's bytes (byte_holders.hpp), followed to the bottom:
// refuses an output whose write reaches a level that holds the input (a
// device under it, the image of its file system at any depth), an output
// that lies on the input's device, and one file system seen through two
// devices (one inode number on each). Where a level cannot be seen (FUSE,
// a network file system, a device that cannot be followed), an output that
// is a device or an image, or that hides what lies under it while the
// input lies on an image, cannot be told apart: cannot_tell_holds.
alias_verdict by_holders(int in_fd, const struct stat& in, int out_fd, const struct stat& out);

// The directory probe. `probe` is a name just created, with a random
// suffix, in the directory of `out`. If it is visible through the input's
// directory too, the two directories are one seen through two views
// (FUSE, sshfs, an overlay's layers), and equal names are one file. No
// size, time or byte is asked, so caches and writers next door cannot
// fool it. `in_where` is the input's location, or nullptr when it could
// not be found: then, as for a lookup that fails, the answer is cannot_tell.
alias_verdict by_directory_probe(const file_location* in_where, const file_location& out,
                                 const char* probe);

// Makes the probe's file: a hidden name beside `where`, removed by the run
// that made it. Returns 0 with its descriptor in `fd`, or an errno value.
int make_probe_file(const file_location& where, int& fd, char (&name)[NAME_MAX + 1]);

// Where a server answers lookups (FUSE, network file systems) a name "not
// found" is no evidence: true when either file lives on such a file system.
bool probe_may_miss(int in_fd, int out_fd);

// Where no probe could look: two open files with different inode numbers
// are distinct only when neither lives on a file system that can show one
// file under two identities (FUSE, network file systems, overlays, stacked
// file systems). distinct, or cannot_tell.
alias_verdict by_file_system_kind(int in_fd, int out_fd);

// Compares the bytes of an input and an output, up to `length` (regular
// files and block devices). A file system may report one file under two
// inode numbers and times (FUSE, overlay with xino), but never with other
// bytes. Both are read at offsets, the output through `out_read`, a
// descriptor of its own; an input that yields fewer bytes than its size (a
// /sys file) is what it yields. `lengths_known`: both were reported to be
// `length` long by a file system that does not cache sizes; otherwise
// `length` is only a bound, and equal bytes up to where either file ends
// may be one file read through a cache that holds an old length.
// `scratch` is borrowed for the comparison. On input_unread, `read_error`
// is the failed read's errno. An input that reads empty loses nothing if it
// is the output, unless `empty_may_be_stale`: through a server's view it
// may be a file whose size the server does not tell (cannot_tell).
alias_verdict by_bytes(int in_fd, int out_read, off_t length, bool lengths_known,
                       bool empty_may_be_stale, std::span<unsigned char> scratch, int& read_error);

}  // namespace sixbit
