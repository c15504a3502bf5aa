#include "run/run_encoder.hpp"

#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "codec/line_writer.hpp"
#include "run/file_io.hpp"
#include "run/run_buffers.hpp"

namespace sixbit {
namespace {

// Input is read in chunks of whole blocks, about this many bytes. A system
// call costs microseconds (more on a virtual machine or with page-table
// isolation), so each should move a lot; 128 KiB in and about 175 KiB out
// still stay in the L2 cache between the encoder and the kernel's copies.
constexpr int32_t chunk_target = 128 * 1024;

// Closes a descriptor on every path out of the run; release() hands over
// one whose close must be checked.
struct fd_guard {
  int fd = -1;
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

// Opens the input and checks that it can be read as data, before the
// output is touched.
run_status open_input(fd_guard& in, struct stat& in_stat) {
  in.fd = ::open(input_name, O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) return fail(errno, input_name);
  if (::fstat(in.fd, &in_stat) != 0) return fail(errno, input_name);
  if (S_ISDIR(in_stat.st_mode)) return fail(EISDIR, input_name);
  return success;
}

// A regular file or block device is read from before the output is
// opened, so that an input that cannot be read leaves "encode.out" as it
// was. A FIFO, pipe or terminal is read only after: its writer may be
// waiting for "encode.out" to appear.
bool read_before_output(const struct stat& in_stat) {
  return S_ISREG(in_stat.st_mode) || S_ISBLK(in_stat.st_mode);
}

// The length of a file that has one (a regular file, a block device), or
// -1 for a stream.
off_t length_of(int fd, const struct stat& st) {
  if (S_ISREG(st.st_mode)) return st.st_size;
  uint64_t bytes = 0;
  if (S_ISBLK(st.st_mode) && ::ioctl(fd, BLKGETSIZE64, &bytes) == 0)
    return static_cast<off_t>(bytes);
  return -1;
}

// A loop device shows the bytes of its image file under another device
// and inode, and its size may differ from the file's (cut to whole sectors,
// or an offset). The kernel names the image in sysfs.
bool loop_device_over(const struct stat& device, const struct stat& file) {
  if (!S_ISBLK(device.st_mode) || !S_ISREG(file.st_mode)) return false;
  char name[64];
  std::snprintf(name, sizeof name, "/sys/dev/block/%u:%u/loop/backing_file", major(device.st_rdev),
                minor(device.st_rdev));
  fd_guard sys;
  sys.fd = ::open(name, O_RDONLY | O_CLOEXEC);
  if (sys.fd < 0) return false;  // not a loop device
  char image[PATH_MAX + 2];
  size_t got = 0;
  if (read_full(sys.fd, reinterpret_cast<unsigned char*>(image), sizeof image - 1, got) != 0)
    return false;
  while (got > 0 && image[got - 1] == '\n') --got;
  image[got] = '\0';
  struct stat image_stat {};
  return ::stat(image, &image_stat) == 0 && image_stat.st_dev == file.st_dev &&
         image_stat.st_ino == file.st_ino;
}

// The input's first bytes, already read, and room to read more.
struct input_head {
  const unsigned char* bytes;
  size_t length;
};
struct scratch_area {
  unsigned char* start;
  size_t size;
};

// Compares the first `length` bytes of the output with the input's. A file
// system may report an alias with an inode number and times of its own
// (FUSE, overlay with xino, a loop device and its image), but never with
// other bytes: only a differing byte proves that two files of one size are
// two. The output, open for writing only, is read through a descriptor of
// its own. Returns success when a byte differs.
run_status tell_apart(int in_fd, int out_fd, off_t length, input_head head, scratch_area scratch) {
  char name[32];
  std::snprintf(name, sizeof name, "/proc/self/fd/%d", out_fd);
  fd_guard out_read;
  out_read.fd = ::open(name, O_RDONLY | O_CLOEXEC);
  if (out_read.fd < 0) return fail(error_not_compared, output_name);
  const size_t half = scratch.size / 2;
  unsigned char* const in_piece = scratch.start;
  unsigned char* const out_piece = scratch.start + half;
  for (off_t at = 0; at < length;) {
    const size_t n = static_cast<size_t>(std::min<off_t>(static_cast<off_t>(half), length - at));
    const unsigned char* in_bytes = in_piece;
    size_t got = 0;
    if (at + static_cast<off_t>(n) <= static_cast<off_t>(head.length)) {
      in_bytes = head.bytes + at;
    } else {
      if (int e = pread_full(in_fd, in_piece, n, at, got); e != 0) return fail(e, input_name);
      if (got != n) return fail(error_not_compared, output_name);
    }
    if (pread_full(out_read.fd, out_piece, n, at, got) != 0 || got != n)
      return fail(error_not_compared, output_name);
    if (std::memcmp(in_bytes, out_piece, n) != 0) return success;
    at += static_cast<off_t>(n);
  }
  return fail(error_same_bytes, output_name);
}

// Opens the output write-only and without truncating, and empties it only
// once it cannot be another name for the input: not the same device and
// inode, and, when the two have one length, not the same bytes. A regular
// output is locked first, so that two runs never write one file. After
// emptying, the input is looked at again as a last net.
run_status open_output(fd_guard& out, const fd_guard& in, const struct stat& in_stat,
                       input_head head, scratch_area scratch) {
  out.fd = ::open(output_name, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (out.fd < 0) return fail(errno, output_name);
  struct stat out_stat {};
  if (::fstat(out.fd, &out_stat) != 0) return fail(errno, output_name);
  if (in_stat.st_dev == out_stat.st_dev && in_stat.st_ino == out_stat.st_ino) {
    // Writing a character device (/dev/null, a terminal) empties nothing.
    if (S_ISCHR(out_stat.st_mode)) return success;
    return fail(error_same_file, output_name);
  }
  if (loop_device_over(in_stat, out_stat) || loop_device_over(out_stat, in_stat))
    return fail(error_same_file, output_name);
  const bool regular = S_ISREG(out_stat.st_mode);
  if (regular && ::flock(out.fd, LOCK_EX | LOCK_NB) != 0 && errno != ENOLCK &&
      errno != EOPNOTSUPP) {
    return fail(errno == EWOULDBLOCK ? error_output_busy : errno, output_name);
  }
  const off_t in_length = length_of(in.fd, in_stat);
  if (in_length > 0 && in_length == length_of(out.fd, out_stat)) {
    if (run_status s = tell_apart(in.fd, out.fd, in_length, head, scratch); s.error != 0) return s;
  }
  if (!regular) return success;
  if (::ftruncate(out.fd, 0) != 0) return fail(errno, output_name);
  if (!S_ISREG(in_stat.st_mode)) return success;
  struct stat in_after {};
  if (::fstat(in.fd, &in_after) != 0) return fail(errno, input_name);
  if (in_after.st_size < in_stat.st_size) return fail(error_input_shrank, input_name);
  return success;
}

}  // namespace

run_status run_encoder(const encoder_profile& profile) {
  fd_guard in;
  fd_guard out;
  struct stat in_stat {};
  if (run_status s = open_input(in, in_stat); s.error != 0) return s;

  const int32_t block_size = profile.block_size;
  const int32_t blocks_per_chunk = block_size < chunk_target ? chunk_target / block_size : 1;
  const size_t chunk = static_cast<size_t>(block_size) * static_cast<size_t>(blocks_per_chunk);
  const size_t out_cap = laid_size_bound(block_size / 3 * 4, profile.line_width) *
                         static_cast<size_t>(blocks_per_chunk);

  // Both buffers are obtained once and reused for every chunk, before the
  // output is opened: a run that cannot get them leaves "encode.out" as it was.
  const size_t out_offset = (chunk + 63) / 64 * 64;  // the output on a cache line of its own
  run_buffers buffers;
  if (int e = buffers.obtain(out_offset + out_cap); e != 0) return fail(e, nullptr);
  unsigned char* const in_buf = buffers.start();
  char* const out_buf = reinterpret_cast<char*>(buffers.start() + out_offset);

  size_t got = 0;
  const bool early = read_before_output(in_stat);
  if (early) {
    if (int e = read_full(in.fd, in_buf, chunk, got); e != 0) return fail(e, input_name);
  }
  const scratch_area scratch{buffers.start() + out_offset, out_cap};
  if (run_status s = open_output(out, in, in_stat, input_head{in_buf, got}, scratch); s.error != 0)
    return s;
  if (!early) {
    if (int e = read_full(in.fd, in_buf, chunk, got); e != 0) return fail(e, input_name);
  }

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
    if (int e = write_all(out.fd, text.data(), text.size()); e != 0) return fail(e, output_name);
    if (int e = read_full(in.fd, in_buf, chunk, got); e != 0) return fail(e, input_name);
  }
  finish_run(writer);
  const std::span<const char> text = drain(writer, out_buf);
  if (int e = write_all(out.fd, text.data(), text.size()); e != 0) return fail(e, output_name);

  if (::close(in.release()) != 0) return fail(errno, input_name);
  // Some write errors (quota, network file systems) surface only here.
  if (::close(out.release()) != 0) return fail(errno, output_name);
  return success;
}

const char* run_failure_reason(const run_status& status) {
  switch (status.error) {
    case error_same_file:
      return "is the same file as encode.in";
    case error_same_bytes:
      return "has the same size and bytes as encode.in and may be another name for it; "
             "left as it was";
    case error_not_compared:
      return "has the size of encode.in but could not be read to compare the two; left as it was";
    case error_output_busy:
      return "another run is writing it; left to that run";
    case error_input_shrank:
      return "shrank while encode.out was emptied";
    default:
      return std::strerror(status.error);
  }
}

}  // namespace sixbit
