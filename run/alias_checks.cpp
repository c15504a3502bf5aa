#include "run/alias_checks.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/sysmacros.h>

#include "run/device_chain.hpp"
#include "run/file_io.hpp"
#include "run/file_system_kinds.hpp"
#include "run/hidden_names.hpp"

namespace sixbit {

alias_verdict by_inode(const struct stat& in, const struct stat& out) {
  if (!same_inode(in, out) || S_ISCHR(out.st_mode)) return alias_verdict::distinct;
  return alias_verdict::same_file;
}

namespace {

// Two files of one inode number on two block devices: the same file when
// the devices show one image (two loop devices over one file, or one over
// the other); not known when a device's parts could not all be followed.
alias_verdict by_file_system_devices(const struct stat& in, const struct stat& out) {
  if (in.st_ino != out.st_ino || major(in.st_dev) == 0 || major(out.st_dev) == 0)
    return alias_verdict::distinct;
  device_chain below_in;
  add_device(below_in, in.st_dev, -1);
  device_chain below_out;
  add_device(below_out, out.st_dev, -1);
  if (shares_image(below_in, below_out) || chain_has_device(below_in, out.st_dev) ||
      chain_has_device(below_out, in.st_dev))
    return alias_verdict::same_file;
  if (!below_in.complete || !below_out.complete) return alias_verdict::cannot_tell;
  return alias_verdict::distinct;
}

}  // namespace

alias_verdict by_device_chain(int in_fd, const struct stat& in, int out_fd,
                              const struct stat& out) {
  const bool in_device = S_ISBLK(in.st_mode);
  const bool out_device = S_ISBLK(out.st_mode);
  if (!in_device && !out_device) {
    if (!S_ISREG(in.st_mode) || !S_ISREG(out.st_mode) || in.st_dev == out.st_dev)
      return alias_verdict::distinct;
    // Two files on two devices: one image behind both devices shows one
    // file under one inode number on each.
    if (const alias_verdict v = by_file_system_devices(in, out); v != alias_verdict::distinct)
      return v;
    // Else only an output that is the image under the input's own file
    // system is at stake. Only a loop device has an image, and an image
    // cannot lie in the file system it holds.
    if (major(in.st_dev) == 0) return alias_verdict::distinct;
  }
  device_chain below_in;
  if (in_device) {
    add_device(below_in, in.st_rdev, in_fd);
  } else if (S_ISREG(in.st_mode)) {
    add_file(below_in, in);
    if (major(in.st_dev) != 0) add_device(below_in, in.st_dev, -1);
  }
  device_chain below_out;
  if (out_device) {
    add_device(below_out, out.st_rdev, out_fd);
  } else {
    add_file(below_out, out);
  }
  // A file under the input is its image: the same bytes under another name.
  if (chains_meet(below_in, below_out))
    return out_device ? alias_verdict::holds_input : alias_verdict::same_file;
  // A device whose parts could not all be followed may hold the input.
  if (out_device && (!below_in.complete || !below_out.complete)) return alias_verdict::holds_input;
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

alias_verdict by_file_system_kind(int in_fd, int out_fd) {
  bool in_views = true;
  bool out_views = true;
  if (file_system_may_show_two_identities(in_fd, in_views) != 0 ||
      file_system_may_show_two_identities(out_fd, out_views) != 0 || in_views || out_views)
    return alias_verdict::cannot_tell;
  return alias_verdict::distinct;
}

alias_verdict by_bytes(int in_fd, int out_read, off_t length, bool lengths_known,
                       std::span<unsigned char> scratch, int& read_error) {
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
    // An input that reads empty loses nothing if it is the output.
    if (at == 0 && got_in == 0) return alias_verdict::distinct;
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
