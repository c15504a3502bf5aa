// The tests that refuse an "encode.out" that may be "encode.in" under
// another name. Each answers one question and says what it found.
#pragma once

#include <span>
#include <sys/stat.h>
#include <sys/types.h>

#include "run/file_location.hpp"

namespace sixbit {

enum class alias_verdict {
  distinct,       // not the input, as far as this test can see
  same_file,      // one file: the same inode, or one name seen through two views
  holds_input,    // a block device under the input, or the input's device
  same_bytes,     // one size and the same bytes: may be one file
  input_unread,   // the input could not be read to compare
  output_unread,  // the output could not be read to compare
  cannot_tell,    // this test could not look: neither "distinct" nor "same"
};

// One device and inode. Writing a character device (/dev/null, a terminal)
// empties nothing, so two of those are not one file here.
alias_verdict by_inode(const struct stat& in, const struct stat& out);

// Block devices by what the kernel holds: refuses when "encode.out" is a
// block device whose chain reaches the input, the device the input lives
// on or anything in the input's own chain, or when the input is a block
// device whose chain reaches "encode.out".
alias_verdict by_device_chain(int in_fd, const struct stat& in, int out_fd, const struct stat& out);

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
// is the failed read's errno.
alias_verdict by_bytes(int in_fd, int out_read, off_t length, bool lengths_known,
                       std::span<unsigned char> scratch, int& read_error);

}  // namespace sixbit
