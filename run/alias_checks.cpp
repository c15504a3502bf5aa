#include "run/alias_checks.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/sysmacros.h>

#include "run/byte_holders.hpp"
#include "run/file_io.hpp"
#include "run/file_system_kinds.hpp"
#include "run/hidden_names.hpp"

namespace sixbit {

alias_verdict by_inode(const struct stat& in, const struct stat& out) {
  if (!same_inode(in, out) || S_ISCHR(out.st_mode)) return alias_verdict::distinct;
  return alias_verdict::same_file;
}

namespace {

// Two regular files of one inode number on two block devices: the same file
// when the two file systems are one seen twice (one device under the other,
// or one image behind both on overlapping ranges); not known when a
// device's parts could not all be followed.
alias_verdict by_file_system_twins(const struct stat& in, const struct stat& out) {
  if (!S_ISREG(in.st_mode) || !S_ISREG(out.st_mode) || in.st_ino != out.st_ino ||
      in.st_dev == out.st_dev || major(in.st_dev) == 0 || major(out.st_dev) == 0)
    return alias_verdict::distinct;
  byte_holders in_fs;
  find_device_reach(in.st_dev, in_fs);
  byte_holders out_fs;
  find_device_reach(out.st_dev, out_fs);
  if (where_they_meet(in_fs, out_fs, true) == meeting::overlapping ||
      has_device(in_fs, out.st_dev) || has_device(out_fs, in.st_dev))
    return alias_verdict::same_file;
  if (!in_fs.whole || !out_fs.whole) return alias_verdict::cannot_tell;
  return alias_verdict::distinct;
}

// An input that is a block device changes when a file on a file system that
// lies on it is written.
alias_verdict by_output_on_input(int in_fd, const struct stat& in, int out_fd,
                                 const struct stat& out) {
  byte_holders input_reach;
  find_write_reach(in_fd, in, input_reach);
  byte_holders below_out;
  find_holders(out_fd, out, below_out);
  if (where_they_meet(below_out, input_reach) != meeting::none)
    return alias_verdict::on_input_device;
  return below_out.whole ? alias_verdict::distinct : alias_verdict::cannot_tell_holds;
}

// Where the input's levels could not all be seen: a device, or a file that
// a loop device reads or may read, may be under it.
alias_verdict by_hidden_input(const struct stat& out) {
  if (S_ISBLK(out.st_mode)) return alias_verdict::cannot_tell_holds;
  return backs_a_loop(out) == 0 ? alias_verdict::distinct : alias_verdict::cannot_tell_holds;
}

// Where the input lies on an image: an output whose levels could not all be
// seen may be that image.
alias_verdict by_hidden_output(int out_fd, const struct stat& out) {
  byte_holders below_out;
  find_holders(out_fd, out, below_out);
  return below_out.whole ? alias_verdict::distinct : alias_verdict::cannot_tell_holds;
}

}  // namespace

alias_verdict by_holders(int in_fd, const struct stat& in, int out_fd, const struct stat& out) {
  // Only a file or a device keeps bytes that a write can reach.
  const bool in_kept = S_ISREG(in.st_mode) || S_ISBLK(in.st_mode);
  if (!in_kept || !(S_ISREG(out.st_mode) || S_ISBLK(out.st_mode))) return alias_verdict::distinct;
  if (const alias_verdict v = by_file_system_twins(in, out); v != alias_verdict::distinct) return v;
  // Two files of one file system on a device: no file system lies in one of
  // its own files.
  if (S_ISREG(in.st_mode) && S_ISREG(out.st_mode) && in.st_dev == out.st_dev &&
      major(in.st_dev) != 0)
    return alias_verdict::distinct;
  byte_holders below_in;
  find_holders(in_fd, in, below_in);
  byte_holders reach;
  find_write_reach(out_fd, out, reach);
  switch (where_they_meet(reach, below_in)) {
    case meeting::overlapping:
      // A file under an input device is the input's bytes under another name.
      if (S_ISBLK(out.st_mode)) return alias_verdict::holds_input;
      return S_ISBLK(in.st_mode) ? alias_verdict::same_file : alias_verdict::image_holds_input;
    case meeting::disjoint_ranges:
      return alias_verdict::cannot_tell_holds;
    case meeting::none:
      break;
  }
  if (!reach.whole) return alias_verdict::cannot_tell_holds;
  if (S_ISBLK(in.st_mode)) {
    if (const alias_verdict v = by_output_on_input(in_fd, in, out_fd, out);
        v != alias_verdict::distinct)
      return v;
  }
  if (!below_in.whole) return by_hidden_input(out);
  if (below_in.on_image && S_ISREG(out.st_mode)) return by_hidden_output(out_fd, out);
  return alias_verdict::distinct;
}

alias_verdict by_directory_probe(const file_location* in_where, const file_location& out,
                                 const char* probe) {
  if (in_where == nullptr) return alias_verdict::cannot_tell;
  struct stat st {};
  if (::fstatat(in_where->dir_fd, probe, &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return errno == ENOENT ? alias_verdict::distinct : alias_verdict::cannot_tell;
  }
  // One directory: one file exactly when the names are equal.
  return std::strcmp(in_where->name, out.name) == 0 ? alias_verdict::same_file
                                                    : alias_verdict::distinct;
}

int make_probe_file(const file_location& where, int& fd, char (&name)[NAME_MAX + 1]) {
  return make_hidden_file(where, fd, name);
}

bool probe_may_miss(int in_fd, int out_fd) {
  bool in_server = true;
  bool out_server = true;
  return file_system_answers_from_server(in_fd, in_server) != 0 ||
         file_system_answers_from_server(out_fd, out_server) != 0 || in_server || out_server;
}

alias_verdict by_file_system_kind(int in_fd, int out_fd) {
  bool in_views = true;
  bool out_views = true;
  if (file_system_may_show_two_identities(in_fd, in_views) != 0 ||
      file_system_may_show_two_identities(out_fd, out_views) != 0 || in_views || out_views)
    return alias_verdict::cannot_tell;
  return alias_verdict::distinct;
}

alias_verdict by_bytes(int in_fd, int out_read, off_t length, bool lengths_known,
                       bool empty_may_be_stale, std::span<unsigned char> scratch, int& read_error) {
  const size_t half = scratch.size() / 2;
  unsigned char* const in_piece = scratch.data();
  unsigned char* const out_piece = scratch.data() + half;
  for (off_t at = 0; at < length;) {
    const size_t n = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(half), length - at));
    size_t got_in = 0;
    size_t got_out = 0;
    read_error = pread_full(in_fd, in_piece, n, at, got_in);
    if (read_error != 0) return alias_verdict::input_unread;
    if (pread_full(out_read, out_piece, got_in, at, got_out) != 0)
      return alias_verdict::output_unread;
    if (lengths_known && got_out != got_in) return alias_verdict::output_unread;
    if (std::memcmp(in_piece, out_piece, got_out) != 0) return alias_verdict::distinct;
    // An input that reads empty loses nothing if it is the output; through
    // a server's view it may be a file whose size is not told.
    if (at == 0 && got_in == 0)
      return empty_may_be_stale ? alias_verdict::cannot_tell : alias_verdict::distinct;
    // Where a cache may hold either length, one file may read shorter
    // through one name: a prefix of equal bytes may be one file.
    if (!lengths_known && (got_out < got_in || got_in < n)) return alias_verdict::same_bytes;
    if (got_in < n) {
      // The input ended before its size: one file ends there too.
      unsigned char more = 0;
      if (pread_full(out_read, &more, 1, at + static_cast<off_t>(got_in), got_out) != 0)
        return alias_verdict::output_unread;
      return got_out == 0 ? alias_verdict::same_bytes : alias_verdict::distinct;
    }
    at += static_cast<off_t>(n);
  }
  return alias_verdict::same_bytes;
}

}  // namespace sixbit
