// Why no run destroys its input or, on the replace path, the old text.
//
// A. The input is never destroyed. A run changes a name only in these
//    steps, and each comes after the checks that it cannot reach the input:
//    - it creates its own files under hidden names drawn at random
//      (O_EXCL: never an existing name), and removes them only while the
//      name still holds the file it made;
//    - through a dangling "encode.out" link it creates the file the link
//      names (O_CREAT, a name that held no file);
//    - it renames the whole new text over "encode.out", or links it there
//      where there was none (commit_output): after one inode, block-device
//      chains (the output's and both file systems'), then the directory
//      probe through the input's own descriptor, with a fresh random name
//      that no cache can have seen; where the probe cannot look, two inode
//      numbers count as two files only off FUSE, network and overlay file
//      systems; otherwise the run refuses;
//    - in place, it empties the old "encode.out" (empty_old_output): the
//      same checks first (the probe with a file of its own), then equal
//      bytes, compared at equal sizes or, where sizes may come from a
//      cache, to the input's end; after it, an input that shrank fails the
//      run.
//    It never removes, renames over or locks a file found under a hidden
//    name, nor a file found at "encode.out" but the one it replaces.
// B. The old text survives every failure on the replace path: it is not
//    touched until the rename, which happens only for a whole text, read
//    from an input that did not change meanwhile (refuse_changed_input),
//    and flushed to the disk before it takes any name, so that a power
//    loss leaves the whole old text or the whole new one. A shortage
//    anywhere fails the run (error_classes.hpp), never sends it in place.
//    In place is the last resort, chosen by decide_output_path for a named
//    reason (output_decision.hpp); once the old file has been emptied, a
//    failure costs its text, and the message says so, with the reason.
#include "run/run_encoder.hpp"

#include <linux/fs.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <limits>
#include <span>
#include <unistd.h>

#include "codec/line_writer.hpp"
#include "run/alias_checks.hpp"
#include "run/error_classes.hpp"
#include "run/file_io.hpp"
#include "run/file_system_kinds.hpp"
#include "run/in_place.hpp"
#include "run/input_digest.hpp"
#include "run/kernel_calls.hpp"
#include "run/new_text_file.hpp"
#include "run/output_commit.hpp"
#include "run/output_file.hpp"
#include "run/run_buffers.hpp"

namespace sixbit {
namespace {

// Input is read in chunks of whole blocks, about this many bytes. A system
// call costs microseconds (more on a virtual machine or with page-table
// isolation), so each should move a lot; 128 KiB in and about 175 KiB out
// still stay in the L2 cache between the encoder and the kernel's copies.
constexpr int32_t chunk_target = 128 * 1024;

// A file whose times are whole seconds within this many seconds of the run
// may change during the run without its times showing it (FAT keeps two).
constexpr time_t coarse_time_margin = 2;

// Closes a descriptor on every path out of the run; release() hands over
// one whose close must be checked.
struct fd_guard {
  int fd = -1;
  fd_guard() = default;
  fd_guard(const fd_guard&) = delete;
  fd_guard& operator=(const fd_guard&) = delete;
  ~fd_guard() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    const int f = fd;
    fd = -1;
    return f;
  }
};

run_status fail(int error, const char* file) { return run_status{error, file}; }
constexpr run_status success{0, nullptr};

struct input_file {
  fd_guard fd;
  struct stat st {};  // as it was when opened: the input must not change while it is read
  // Its times cannot show a change made during the run: what was read is
  // digested with a key of this run's, and read again at the end.
  bool coarse_times = false;
  digest_key key;
  input_digest digest{};
};

bool whole_seconds_now(const struct stat& st) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const time_t latest =
      st.st_mtim.tv_sec > st.st_ctim.tv_sec ? st.st_mtim.tv_sec : st.st_ctim.tv_sec;
  return st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0 &&
         latest >= now.tv_sec - coarse_time_margin;
}

// Opens the input and refuses a directory, which read() would fail on only
// after "encode.out" had been opened.
run_status open_input(input_file& in) {
  in.fd.fd = ::openat(AT_FDCWD, input_name, O_RDONLY | O_CLOEXEC);
  if (in.fd.fd < 0) return fail(errno, input_name);
  if (::fstat(in.fd.fd, &in.st) != 0) return fail(errno, input_name);
  if (S_ISDIR(in.st.st_mode)) return fail(EISDIR, input_name);
  in.coarse_times = S_ISREG(in.st.st_mode) && whole_seconds_now(in.st);
  if (in.coarse_times) {
    if (int e = draw_digest_key(in.key); e != 0) return fail(e, nullptr);
    in.digest = start_digest(in.key);
  }
  return success;
}

// Reads the next chunk of the input, summing it where its times are coarse.
int read_chunk(input_file& in, unsigned char* buf, size_t cap, size_t& got) {
  const int e = read_full(in.fd.fd, buf, cap, got);
  if (e == 0 && in.coarse_times) add_to_digest(in.digest, buf, got);
  return e;
}

// A regular file or block device is read from before the output is
// opened, so that an input that cannot be read leaves "encode.out" as it
// was. A FIFO, pipe or terminal is read only after: its writer may be
// waiting for the run to get that far.
bool read_before_output(const struct stat& st) {
  return S_ISREG(st.st_mode) || S_ISBLK(st.st_mode);
}

// The length of a file that has one (a regular file, a block device), or
// -1 for a stream.
off_t length_of(int fd, const struct stat& st) {
  if (S_ISREG(st.st_mode)) return st.st_size;
  uint64_t bytes = 0;
  if (S_ISBLK(st.st_mode) && ioctl_request(fd, BLKGETSIZE64, &bytes) == 0)
    return static_cast<off_t>(bytes);
  return -1;
}

// A descriptor of its own for reading the output, which is open for
// writing only: the same file, looked up again by the kernel.
int open_output_for_reading(const output_file& out) {
  const int fd = out.located ? ::openat(out.where.dir_fd, out.where.name,
                                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC)
                             : ::openat(AT_FDCWD, output_name, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (fd >= 0 && (::fstat(fd, &st) != 0 || !same_inode(st, out.old_st))) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The run's status for a verdict; `read_error` is the errno of a failed
// read of the input.
run_status verdict_status(alias_verdict v, int read_error = EIO) {
  switch (v) {
    case alias_verdict::distinct:
      return success;
    case alias_verdict::same_file:
      return fail(error_same_file, output_name);
    case alias_verdict::holds_input:
      return fail(error_holds_input, output_name);
    case alias_verdict::same_bytes:
      return fail(error_same_bytes, output_name);
    case alias_verdict::input_unread:
      return fail(read_error, input_name);
    case alias_verdict::output_unread:
      return fail(error_output_unread, output_name);
    case alias_verdict::cannot_tell:
      return fail(error_cannot_tell, output_name);
  }
  return fail(error_cannot_tell, output_name);
}

// Where a probe could not look, the kinds of the two file systems may
// still show that two inode numbers are two files.
alias_verdict unless_told_apart(alias_verdict v, const input_file& in, const output_file& out) {
  if (v != alias_verdict::cannot_tell) return v;
  return by_file_system_kind(in.fd.fd, out.old_fd);
}

// The directory probe: a hidden name `probe` made in the output's
// directory, looked for through the input's. A shortage met while the
// input's directory is found fails the run.
run_status probe_directories(const input_file& in, const output_file& out, const char* probe) {
  if (!S_ISREG(in.st.st_mode)) return success;  // only a file's name can be lost
  file_location in_where;
  const int located = locate_open_file(input_name, in.fd.fd, in.st, in_where);
  if (located != 0 && located != location_unknown) return fail(located, input_name);
  const alias_verdict v = by_directory_probe(located == 0 ? &in_where : nullptr, out.where, probe);
  release_location(in_where);
  return verdict_status(unless_told_apart(v, in, out));
}

// In place: the probe with a file of its own, where one can be made.
run_status probe_in_place(const input_file& in, const output_file& out) {
  if (!S_ISREG(in.st.st_mode)) return success;
  if (!out.located) return verdict_status(unless_told_apart(alias_verdict::cannot_tell, in, out));
  char probe[NAME_MAX + 1];
  int probe_fd = -1;
  if (const int e = make_probe_file(out.where, probe_fd, probe); e != 0) {
    if (class_of(e) == error_class::shortage) return fail(e, output_name);
    return verdict_status(unless_told_apart(alias_verdict::cannot_tell, in, out));
  }
  const run_status s = probe_directories(in, out, probe);
  if (names_open_file(out.where.dir_fd, probe, probe_fd)) ::unlinkat(out.where.dir_fd, probe, 0);
  ::close(probe_fd);
  return s;
}

// Whether the sizes of both files can be taken as they are reported: not
// where a file system may answer from a cache of its own.
bool lengths_known(const input_file& in, const output_file& out) {
  bool in_cached = true;
  bool out_cached = true;
  return file_system_may_show_two_identities(in.fd.fd, in_cached) == 0 &&
         file_system_may_show_two_identities(out.old_fd, out_cached) == 0 && !in_cached &&
         !out_cached;
}

// Refuses an output that may be the input, before anything is written to
// it. The replace path writes only a new file, so what can still reach the
// input there is its rename, probed in commit_output. In place, the old
// file is about to be emptied: the probe and a comparison of bytes at
// equal sizes come first.
run_status refuse_aliases(const input_file& in, const output_file& out,
                          std::span<unsigned char> scratch) {
  if (out.path == output_path::create) return success;
  if (run_status s = verdict_status(by_inode(in.st, out.old_st)); s.error != 0) return s;
  if (run_status s = verdict_status(by_device_chain(in.fd.fd, in.st, out.old_fd, out.old_st));
      s.error != 0)
    return s;
  if (out.path == output_path::replace) return success;
  if (S_ISREG(out.old_st.st_mode)) {
    if (run_status s = probe_in_place(in, out); s.error != 0) return s;
  }
  // Equal bytes at equal lengths may be one file. Where lengths may come
  // from a cache, they are no evidence either way: the bytes are compared
  // to the input's end.
  const off_t in_length = length_of(in.fd.fd, in.st);
  const off_t out_length = length_of(out.old_fd, out.old_st);
  const bool known = lengths_known(in, out);
  const bool compare = known ? in_length > 0 && in_length == out_length
                             : in_length >= 0 && out_length >= 0 && S_ISREG(in.st.st_mode);
  if (!compare) return success;
  fd_guard out_read;
  out_read.fd = open_output_for_reading(out);
  if (out_read.fd < 0) return fail(error_output_unread, output_name);
  int read_error = 0;
  const off_t bound = known ? in_length : std::numeric_limits<off_t>::max();
  const alias_verdict v = by_bytes(in.fd.fd, out_read.fd, bound, known, scratch, read_error);
  return verdict_status(v, read_error);
}

// In place: empties the old file, then looks at the input again as a last
// net for an alias that no test saw.
run_status empty_old_output(const input_file& in, output_file& out) {
  if (int e = empty_in_place(out); e != 0) return fail(e, output_name);
  if (!S_ISREG(in.st.st_mode)) return success;
  struct stat now {};
  if (::fstat(in.fd.fd, &now) != 0) return fail(errno, input_name);
  if (now.st_size < in.st.st_size) return fail(error_input_shrank, input_name);
  return success;
}

// Reads the whole input again from its start, summing it as it was summed
// while it was read; `buf` is free by now. True when both agree.
bool reads_the_same(const input_file& in, std::span<unsigned char> buf) {
  input_digest again = start_digest(in.key);
  for (off_t at = 0;;) {
    size_t got = 0;
    if (pread_full(in.fd.fd, buf.data(), buf.size(), at, got) != 0) return false;
    add_to_digest(again, buf.data(), got);
    if (got < buf.size()) break;
    at += static_cast<off_t>(got);
  }
  return again.total == in.digest.total && finish_digest(again) == finish_digest(in.digest);
}

// A regular input must be what it was when the run began: an input cut
// short, grown or rewritten while it was read gives text of neither
// version. Its size and times say so, unless the times are whole seconds
// of the run itself: then it is read again. (A writer through a shared
// mapping changes none of these.)
run_status refuse_changed_input(const input_file& in, const output_file& out,
                                std::span<unsigned char> buf) {
  if (!S_ISREG(in.st.st_mode)) return success;
  const int changed =
      out.path == output_path::in_place ? error_input_changed_in_place : error_input_changed;
  struct stat now {};
  if (::fstat(in.fd.fd, &now) != 0) return fail(errno, input_name);
  const struct stat& was = in.st;
  if (!same_inode(now, was) || now.st_size != was.st_size ||
      now.st_mtim.tv_sec != was.st_mtim.tv_sec || now.st_mtim.tv_nsec != was.st_mtim.tv_nsec ||
      now.st_ctim.tv_sec != was.st_ctim.tv_sec || now.st_ctim.tv_nsec != was.st_ctim.tv_nsec)
    return fail(changed, input_name);
  if (in.coarse_times && !reads_the_same(in, buf)) return fail(changed, input_name);
  return success;
}

// Replace and create: the whole text gets its mode and a hidden name; the
// probe then asks, through the input's descriptor, whether the name it is
// about to take is the input's (the rename is the one step that could lose
// the input); the input is closed, and the text takes the name.
run_status commit_output(input_file& in, output_file& out) {
  if (int e = name_new_text(out); e != 0) return fail(e, output_name);
  if (out.path == output_path::replace) {
    if (run_status s = probe_directories(in, out, out.hidden); s.error != 0) return s;
  }
  if (::close(in.fd.release()) != 0) return fail(errno, input_name);
  if (int e = commit_new_text(out); e != 0)
    return fail(e,
                e == error_output_replaced || e == error_output_appeared ? nullptr : output_name);
  return success;
}

// Where the text goes. A new file must reach the disk before it takes a
// name (name_new_text waits for it): its write-back is started as it is
// written, a stretch at a time, so that the wait at the end is short.
struct text_sink {
  int fd;
  bool new_file;
  off_t written = 0;
  off_t sent = 0;  // write-back started up to here
};

// About this much text is sent to the disk at a time: large enough that a
// call costs nothing beside the writes, small enough to keep the disk busy.
constexpr off_t write_back_stretch = 8 << 20;

int write_text(text_sink& sink, std::span<const char> text) {
  if (int e = write_all(sink.fd, text.data(), text.size()); e != 0) return e;
  sink.written += static_cast<off_t>(text.size());
  if (sink.new_file && sink.written - sink.sent >= write_back_stretch) {
    // Only a start: an error here shows again in the flush, which is checked.
    ::sync_file_range(sink.fd, sink.sent, sink.written - sink.sent, SYNC_FILE_RANGE_WRITE);
    sink.sent = sink.written;
  }
  return 0;
}

run_status encode_file(const encoder_profile& profile, input_file& in, output_file& out) {
  const int32_t block_size = profile.block_size;
  const int32_t blocks_per_chunk = block_size < chunk_target ? chunk_target / block_size : 1;
  const size_t chunk = static_cast<size_t>(block_size) * static_cast<size_t>(blocks_per_chunk);
  const size_t out_cap = laid_size_bound(block_size / 3 * 4, profile.line_width) *
                         static_cast<size_t>(blocks_per_chunk);

  // The opening, in this order; the first step that fails ends the run
  // with "encode.out" as it was and the input untouched:
  //  1. open the input and read its first chunk (a regular file or block
  //     device): an input that cannot be read costs nothing;
  //  2. open the existing "encode.out" without creating it (but under the
  //     kernel's rules for planted files);
  //  3. choose the path (decide_output_path): replace it by a new file
  //     written beside it, which takes the old one's owner, attributes and
  //     flags (the usual case; the old text stays until the new one is
  //     whole), create it the same way, or write in place, locked, for a
  //     named reason;
  //  4. refuse what may be the input: one inode, a block device under it,
  //     and, in place, the directory probe (or, where it cannot look, the
  //     file systems' kinds) and equal bytes;
  //  5. in place only: empty the old file, now known not to be the input;
  //  6. stream the text (a FIFO input is first read here);
  //  7. refuse an input that changed while it was read;
  //  8. replace and create: name the text, probe, and rename it over the
  //     old name (commit_output).
  if (run_status s = open_input(in); s.error != 0) return s;

  // Both buffers are obtained once and reused for every chunk.
  const size_t out_offset = (chunk + 63) / 64 * 64;  // the output on a cache line of its own
  run_buffers buffers;
  if (int e = buffers.obtain(out_offset + out_cap); e != 0) return fail(e, nullptr);
  unsigned char* const in_buf = buffers.start();
  char* const out_buf = reinterpret_cast<char*>(buffers.start() + out_offset);

  size_t got = 0;
  const bool early = read_before_output(in.st);
  if (early) {
    if (int e = read_chunk(in, in_buf, chunk, got); e != 0) return fail(e, input_name);
  }
  if (int e = open_old_output(out); e != 0)
    return fail(e, e == error_output_replaced ? nullptr : output_name);
  if (int e = choose_output_path(out); e != 0) {
    run_status s = fail(e, output_name);
    // No file to write in place, and the directory takes no new one.
    if (out.path == output_path::create && (e == EACCES || e == EPERM))
      s.hint = failure_hint::directory_refused;
    // No room for a new file beside the old one.
    if (out.path != output_path::create && short_of_room(e)) s.hint = failure_hint::room_for_both;
    return s;
  }
  // The output area is free until the first block is encoded: the byte
  // comparison borrows it.
  const std::span<unsigned char> scratch(buffers.start() + out_offset, out_cap);
  if (run_status s = refuse_aliases(in, out, scratch); s.error != 0) return s;
  if (out.path == output_path::in_place) {
    if (run_status s = empty_old_output(in, out); s.error != 0) return s;
  }
  if (!early) {
    if (int e = read_chunk(in, in_buf, chunk, got); e != 0) return fail(e, input_name);
  }

  text_sink sink{out.text_fd(), out.path != output_path::in_place};
  line_writer writer = make_line_writer(profile.line_width, profile.line_layout, out_buf);
  for (;;) {
    // Blocks are cut from the stream; only the last one of the input is short.
    for (size_t start = 0; start < got; start += static_cast<size_t>(block_size)) {
      const size_t left = got - start;
      const int32_t n =
          left < static_cast<size_t>(block_size) ? static_cast<int32_t>(left) : block_size;
      encode_block_lines(writer, in_buf + start, n, n == block_size);
    }
    if (got < chunk) break;  // the input has ended
    const std::span<const char> text = drain(writer, out_buf);
    if (int e = write_text(sink, text); e != 0) return fail(e, output_name);
    if (int e = read_chunk(in, in_buf, chunk, got); e != 0) return fail(e, input_name);
  }
  finish_run(writer);
  const std::span<const char> text = drain(writer, out_buf);
  if (int e = write_text(sink, text); e != 0) return fail(e, output_name);

  const std::span<unsigned char> again(in_buf, chunk);
  if (run_status s = refuse_changed_input(in, out, again); s.error != 0) return s;
  if (out.path != output_path::in_place) return commit_output(in, out);
  if (::close(in.fd.release()) != 0) return fail(errno, input_name);
  // Some write errors (quota, network file systems) surface only here.
  const int written = out.old_fd;
  out.old_fd = -1;
  if (::close(written) != 0) return fail(errno, output_name);
  return success;
}

}  // namespace

run_status run_encoder(const encoder_profile& profile) {
  input_file in;
  output_file out;
  run_status s = encode_file(profile, in, out);
  if (s.error == 0) return s;
  // What the failure cost, and a hint where the named file is not the cause.
  if (out.emptied) {
    s.fate = output_fate::in_place;
    s.in_place = out.reason;
    s.old_text_lost = out.old_st.st_size > 0;
  } else if (s.error == error_output_replaced || s.error == error_output_appeared) {
    s.fate = output_fate::other_run;
  } else if (out.path == output_path::replace && short_of_room(s.error) && s.file == output_name) {
    s.hint = failure_hint::room_for_both;
  }
  if (s.error == ENOENT && s.file == input_name) s.hint = failure_hint::input_missing;
  return s;
}

// Each reason fits a terminal's line after "sixbitNN: encode.out: "; what
// became of "encode.out" is said on a line of its own (run_fate_words).
const char* run_failure_reason(const run_status& status) {
  switch (status.error) {
    case error_same_file:
      return "is the same file as encode.in";
    case error_same_bytes:
      return "may be encode.in under another name: same size and bytes";
    case error_output_unread:
      return "has encode.in's size but cannot be read to compare";
    case error_output_locked:
      return "locked by another process";
    case error_cannot_tell:
      return "cannot tell whether it is encode.in";
    case error_input_shrank:
      return "shrank while encode.out was emptied";
    case error_holds_input:
      return "is a device that holds encode.in";
    case error_input_changed:
      return "changed while it was read";
    case error_input_changed_in_place:
      return "changed while read; encode.out matches neither version";
    case error_output_replaced:
      return "encode.out was replaced by another run";
    case error_hidden_replaced:
      return "the hidden file of its new text was replaced meanwhile";
    case error_output_appeared:
      return "encode.out was created by another run";
    default:
      return std::strerror(status.error);
  }
}

const char* run_fate_words(const run_status& status) {
  switch (status.fate) {
    case output_fate::kept:
      return "encode.out left as it was";
    case output_fate::in_place:
      return status.old_text_lost ? "encode.out written in place; its old text is lost"
                                  : "encode.out written in place";
    case output_fate::other_run:
      return "encode.out left to the other run";
  }
  return "";
}

const char* run_hint_words(failure_hint hint) {
  switch (hint) {
    case failure_hint::none:
    case failure_hint::directory_refused:  // with the directory's name, by the caller
      return "";
    case failure_hint::room_for_both:
      return "both the old and the new text need room until the new one is whole";
    case failure_hint::input_missing:
      return "it reads only encode.in, in the current directory";
  }
  return "";
}

}  // namespace sixbit
