#include "run/alias_checks.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/statfs.h>
#include <sys/sysmacros.h>

#include "run/device_chain.hpp"
#include "run/file_io.hpp"
#include "run/hidden_names.hpp"

namespace sixbit {

alias_verdict by_inode(const struct stat& in, const struct stat& out) {
  if (!same_inode(in, out) || S_ISCHR(out.st_mode)) return alias_verdict::distinct;
  return alias_verdict::same_file;
}

alias_verdict by_device_chain(int in_fd, const struct stat& in, int out_fd,
                              const struct stat& out) {
  const bool in_device = S_ISBLK(in.st_mode);
  const bool out_device = S_ISBLK(out.st_mode);
  if (!in_device && !out_device) {
    // Two files: only an output that is the image under the input's own
    // file system is at stake. Only a loop device has an image, and an
    // image cannot lie in the file system it holds.
    if (!S_ISREG(in.st_mode) || !S_ISREG(out.st_mode) || major(in.st_dev) == 0 ||
        in.st_dev == out.st_dev)
      return alias_verdict::distinct;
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

int make_probe_file(const file_location& where, char (&name)[NAME_MAX + 1]) {
  int fd = -1;
  return make_hidden_file(where, fd, name) == 0 ? fd : -1;
}

namespace {

// File systems whose inode numbers may differ for one file: the answers
// of their servers, layers or mirrors. (Magic numbers from statfs(2).)
// The type is compared as 32 bits: its field is signed on some processors.
bool may_show_two_identities(uint32_t type) {
  switch (type) {
    case 0x65735546:  // FUSE (bindfs, sshfs, virtiofs, ...)
    case 0x6969:      // NFS
    case 0x517b:      // SMB
    case 0xff534d42:  // CIFS
    case 0xfe534d42:  // SMB2
    case 0x01021997:  // 9P
    case 0x794c7630:  // overlay
    case 0x00c36400:  // Ceph
    case 0x6b414653:  // AFS
    case 0x5346414f:  // OpenAFS
    case 0x73757245:  // Coda
    case 0x564c:      // NCP
    case 0xf15f:      // eCryptfs
    case 0x47504653:  // GPFS
    case 0x0bd00bd0:  // Lustre
    case 0x19830326:  // FhGFS / BeeGFS
    case 0x013111a8:  // IBRIX
    case 0x5a3c69f0:  // AUFS
      return true;
    default:
      return false;
  }
}

}  // namespace

alias_verdict by_file_system_kind(int in_fd, int out_fd) {
  struct statfs in {};
  struct statfs out {};
  if (::fstatfs(in_fd, &in) != 0 || ::fstatfs(out_fd, &out) != 0) return alias_verdict::cannot_tell;
  if (may_show_two_identities(static_cast<uint32_t>(in.f_type)) ||
      may_show_two_identities(static_cast<uint32_t>(out.f_type)))
    return alias_verdict::cannot_tell;
  return alias_verdict::distinct;
}

alias_verdict by_bytes(int in_fd, int out_read, off_t length, std::span<unsigned char> scratch,
                       int& read_error) {
  const size_t half = scratch.size() / 2;
  unsigned char* const in_piece = scratch.data();
  unsigned char* const out_piece = scratch.data() + half;
  for (off_t at = 0; at < length;) {
    const size_t n = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(half), length - at));
    size_t got_in = 0;
    size_t got_out = 0;
    read_error = pread_full(in_fd, in_piece, n, at, got_in);
    if (read_error != 0) return alias_verdict::input_unread;
    if (pread_full(out_read, out_piece, got_in, at, got_out) != 0 || got_out != got_in)
      return alias_verdict::output_unread;
    if (std::memcmp(in_piece, out_piece, got_in) != 0) return alias_verdict::distinct;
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
