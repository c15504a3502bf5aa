#include "run/alias_refusals.hpp"

#include <linux/fs.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

#include "run/alias_checks.hpp"
#include "run/byte_holders.hpp"
#include "run/error_classes.hpp"
#include "run/file_system_kinds.hpp"
#include "run/hidden_names.hpp"
#include "run/kernel_calls.hpp"

namespace sixbit {
namespace {

// The length of a file that has one (a regular file, a block device), or
// -1 for a stream.
off_t length_of(int fd, const struct stat& st) {
  if (S_ISREG(st.st_mode)) return st.st_size;
  uint64_t bytes = 0;
  if (S_ISBLK(st.st_mode) && ioctl_request(fd, BLKGETSIZE64, &bytes) == 0)
    return static_cast<off_t>(bytes);
  return -1;
}

// The run's error for a verdict; `read_error` is the errno of a failed
// read of the input.
run_error error_of(alias_verdict v, int read_error = EIO) {
  switch (v) {
    case alias_verdict::distinct:
      return no_error;
    case alias_verdict::same_file:
      return failure(failure_kind::same_file);
    case alias_verdict::holds_input:
      return failure(failure_kind::holds_input);
    case alias_verdict::image_holds_input:
      return failure(failure_kind::image_holds_input);
    case alias_verdict::on_input_device:
      return failure(failure_kind::on_input_device);
    case alias_verdict::cannot_tell_holds:
      return failure(failure_kind::cannot_tell_holds);
    case alias_verdict::same_bytes:
      return failure(failure_kind::same_bytes);
    case alias_verdict::same_start:
      return failure(failure_kind::same_start);
    case alias_verdict::input_unread:
      return input_failure(read_error);
    case alias_verdict::output_unread:
      return failure(failure_kind::output_unread);
    case alias_verdict::cannot_tell:
      return failure(failure_kind::cannot_tell);
  }
  return failure(failure_kind::cannot_tell);
}

// Where a probe could not look, the kinds of the two file systems may
// still show that two inode numbers are two files.
alias_verdict or_by_file_system_kind(alias_verdict v, const input_file& in,
                                     const output_file& out) {
  if (v != alias_verdict::cannot_tell) return v;
  return by_file_system_kind(in.fd.fd, out.old.fd);
}

// The directory probe: a hidden name `probe` made in the output's
// directory, looked for through the input's. A shortage met while the
// input's directory is found fails the run.
run_error probe_directories(const input_file& in, const output_file& out, const char* probe) {
  if (!S_ISREG(in.st.st_mode)) return no_error;  // only a file's name can be lost
  file_location in_location;
  const int located = locate_open_file(input_name, in.fd.fd, in.st, in_location);
  if (located != 0 && located != location_unknown) return input_failure(located);
  const alias_verdict v =
      by_directory_probe(located == 0 ? &in_location : nullptr, out.location, probe);
  release_location(in_location);
  return error_of(or_by_file_system_kind(v, in, out));
}

// In place: the probe with a file of its own, where one can be made.
run_error probe_in_place(const input_file& in, const output_file& out) {
  if (!S_ISREG(in.st.st_mode)) return no_error;
  if (!out.location.known())
    return error_of(or_by_file_system_kind(alias_verdict::cannot_tell, in, out));
  char probe[NAME_MAX + 1];
  int probe_fd = -1;
  if (const int e = make_probe_file(out.location, probe_fd, probe); e != 0) {
    if (class_of(e) == error_class::shortage) return output_failure(e);
    return error_of(or_by_file_system_kind(alias_verdict::cannot_tell, in, out));
  }
  const run_error found = probe_directories(in, out, probe);
  remove_own_name(out.location.dir_fd, probe, probe_fd);
  ::close(probe_fd);
  return found;
}

// Whether the sizes of both files can be taken as they are reported: not
// where a file system may answer from a cache of its own.
bool lengths_known(const input_file& in, const output_file& out) {
  bool in_cached = true;
  bool out_cached = true;
  return file_system_may_show_two_identities(in.fd.fd, in_cached) == 0 &&
         file_system_may_show_two_identities(out.old.fd, out_cached) == 0 && !in_cached &&
         !out_cached;
}

// Equal bytes at equal lengths may be one file. Where lengths may come
// from a cache, they are no evidence either way: the bytes are compared
// to the input's end. Where a server answers lookups (`server`), the probe
// proved nothing: equal bytes as far as both go may be one file, and so may
// an input that reads empty.
run_error refuse_same_bytes(const input_file& in, const output_file& out, bool server,
                            std::span<unsigned char> scratch) {
  const off_t in_length = length_of(in.fd.fd, in.st);
  const off_t out_length = length_of(out.old.fd, out.old.st);
  const bool known = !server && lengths_known(in, out);
  const bool compare = known ? in_length > 0 && in_length == out_length
                             : in_length >= 0 && out_length >= 0 && S_ISREG(in.st.st_mode);
  if (!compare) return no_error;
  if (!out.old.readable) return failure(failure_kind::output_unread);
  int read_error = 0;
  const off_t bound = known ? in_length : std::numeric_limits<off_t>::max();
  alias_verdict v = by_bytes(in.fd.fd, out.old.fd, bound, known, server, scratch, read_error);
  // Through a server, the bytes as far as both go: words for what was seen.
  if (server && v == alias_verdict::same_bytes && in_length != out_length)
    v = alias_verdict::same_start;
  return error_of(v, read_error);
}

// Another file system's device or image is not written, emptied or
// replaced either, whoever's it is. Looked at last of the checks: how many
// calls it makes depends on the loop devices attached meanwhile.
run_error refuse_in_use(const output_file& out) {
  return holds_file_system_in_use(out.old.st) ? failure(failure_kind::in_use) : no_error;
}

}  // namespace

// Replace and in place: the old file's inode and what holds each file's
// bytes. The replace path writes only a new file, so what can still reach
// the input there is its rename (refuse_input_at_name). In place, the old
// file is about to be emptied: the probe and a comparison of bytes come
// first.
run_error refuse_aliases(const input_file& in, const output_file& out,
                         std::span<unsigned char> scratch) {
  if (out.plan.mode == write_mode::create) return no_error;
  if (run_error e = error_of(by_inode(in.st, out.old.st)); e.failed()) return e;
  if (run_error e = error_of(by_holders(in.fd.fd, in.st, out.old.fd, out.old.st)); e.failed())
    return e;
  if (out.plan.mode == write_mode::replace) return no_error;
  const bool server =
      S_ISREG(in.st.st_mode) && S_ISREG(out.old.st.st_mode) && probe_may_miss(in.fd.fd, out.old.fd);
  if (S_ISREG(out.old.st.st_mode)) {
    if (run_error e = probe_in_place(in, out); e.failed()) return e;
  }
  if (run_error e = refuse_same_bytes(in, out, server, scratch); e.failed()) return e;
  return refuse_in_use(out);
}

run_error refuse_input_at_name(const input_file& in, const output_file& out,
                               std::span<unsigned char> scratch) {
  if (run_error e = probe_directories(in, out, out.text.hidden); e.failed()) return e;
  const bool server =
      S_ISREG(in.st.st_mode) && S_ISREG(out.old.st.st_mode) && probe_may_miss(in.fd.fd, out.old.fd);
  if (server) {
    if (run_error e = refuse_same_bytes(in, out, true, scratch); e.failed()) return e;
  }
  return refuse_in_use(out);
}

}  // namespace sixbit
