#include "run/run_encoder.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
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

// Opens the input and checks that it can be read as data, before the
// output is touched.
run_status open_input(fd_guard& in, struct stat& in_stat) {
  in.fd = ::open(input_name, O_RDONLY | O_CLOEXEC);
  if (in.fd < 0) return fail(errno, input_name);
  if (::fstat(in.fd, &in_stat) != 0) return fail(errno, input_name);
  if (S_ISDIR(in_stat.st_mode)) return fail(EISDIR, input_name);
  return run_status{0, nullptr};
}

// Two names for one file: the same device and inode, or, for regular files,
// the same inode number, size, modification and change times to the
// nanosecond. The second catches an overlay mount, whose files report
// another device than the same files seen in their layer; distinct files
// cannot share all four in practice.
bool same_file(const struct stat& a, const struct stat& b) {
  if (a.st_dev == b.st_dev && a.st_ino == b.st_ino) return true;
  return S_ISREG(a.st_mode) && S_ISREG(b.st_mode) && a.st_ino == b.st_ino &&
         a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
         a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
         a.st_ctim.tv_nsec == b.st_ctim.tv_nsec;
}

// Opens the output write-only and without truncating, so that an output
// that is another name for the input is found before it could be emptied.
// After emptying a regular output, the input is looked at again: if it
// shrank, the two were one file after all, and the run must not succeed.
run_status open_output(fd_guard& out, const fd_guard& in, const struct stat& in_stat) {
  out.fd = ::open(output_name, O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (out.fd < 0) return fail(errno, output_name);
  struct stat out_stat {};
  if (::fstat(out.fd, &out_stat) != 0) return fail(errno, output_name);
  if (same_file(in_stat, out_stat)) return fail(error_same_file, output_name);
  if (!S_ISREG(out_stat.st_mode)) return run_status{0, nullptr};
  if (::ftruncate(out.fd, 0) != 0) return fail(errno, output_name);
  if (!S_ISREG(in_stat.st_mode)) return run_status{0, nullptr};  // a stream has no size to lose
  struct stat in_after {};
  if (::fstat(in.fd, &in_after) != 0) return fail(errno, input_name);
  if (in_after.st_size < in_stat.st_size) return fail(error_same_file, output_name);
  return run_status{0, nullptr};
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

  if (run_status s = open_output(out, in, in_stat); s.error != 0) return s;

  line_writer writer = make_line_writer(profile.line_width, profile.line_layout, out_buf);
  for (;;) {
    size_t got = 0;
    if (int e = read_full(in.fd, in_buf, chunk, got); e != 0) return fail(e, input_name);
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
  }
  finish_run(writer);
  const std::span<const char> text = drain(writer, out_buf);
  if (int e = write_all(out.fd, text.data(), text.size()); e != 0) return fail(e, output_name);

  if (::close(in.release()) != 0) return fail(errno, input_name);
  // Some write errors (quota, network file systems) surface only here.
  if (::close(out.release()) != 0) return fail(errno, output_name);
  return run_status{0, nullptr};
}

const char* run_failure_reason(const run_status& status) {
  if (status.error == error_same_file) return "is the same file as encode.in";
  return std::strerror(status.error);
}

}  // namespace sixbit
