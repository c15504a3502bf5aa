#include "run/input_file.hpp"

#include <cerrno>
#include <ctime>
#include <fcntl.h>
#include <unistd.h>

#include "run/file_io.hpp"
#include "run/file_location.hpp"

namespace sixbit {
namespace {

// A file whose times are whole seconds within this many seconds of the run
// may change during the run without its times showing it (FAT keeps two).
constexpr time_t coarse_time_margin = 2;

bool whole_seconds_now(const struct stat& st) {
  timespec now{};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const time_t latest =
      st.st_mtim.tv_sec > st.st_ctim.tv_sec ? st.st_mtim.tv_sec : st.st_ctim.tv_sec;
  return st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0 &&
         latest >= now.tv_sec - coarse_time_margin;
}

// Reads the whole input again from its start, summing it as it was summed
// while it was read; `buf` is free by now. True when both agree.
bool reads_the_same(const input_file& in, std::span<unsigned char> buf) {
  input_digest second = start_digest(in.key);
  for (off_t at = 0;;) {
    size_t got = 0;
    if (pread_full(in.fd.fd, buf.data(), buf.size(), at, got) != 0) return false;
    add_to_digest(second, buf.data(), got);
    if (got < buf.size()) break;
    at += static_cast<off_t>(got);
  }
  return second.total == in.digest.total && finish_digest(second) == finish_digest(in.digest);
}

}  // namespace

run_error open_input(input_file& in) {
  in.fd.fd = ::openat(AT_FDCWD, input_name, O_RDONLY | O_CLOEXEC);
  if (in.fd.fd < 0) return input_failure(errno);
  if (::fstat(in.fd.fd, &in.st) != 0) return input_failure(errno);
  if (S_ISDIR(in.st.st_mode)) return input_failure(EISDIR);
  in.coarse_times = S_ISREG(in.st.st_mode) && whole_seconds_now(in.st);
  if (in.coarse_times) {
    if (int e = draw_digest_key(in.key); e != 0) return system_failure(e, concerned_file::none);
    in.digest = start_digest(in.key);
  }
  return no_error;
}

bool read_before_output(const input_file& in) {
  return S_ISREG(in.st.st_mode) || S_ISBLK(in.st.st_mode);
}

run_error read_chunk(input_file& in, std::span<unsigned char> buf, size_t& got) {
  const int e = read_full(in.fd.fd, buf.data(), buf.size(), got);
  if (e == 0 && in.coarse_times) add_to_digest(in.digest, buf.data(), got);
  return input_failure(e);
}

run_error refuse_shrunk_input(const input_file& in) {
  if (!S_ISREG(in.st.st_mode)) return no_error;
  struct stat now {};
  if (::fstat(in.fd.fd, &now) != 0) return input_failure(errno);
  if (now.st_size < in.st.st_size) return failure(failure_kind::input_shrank);
  return no_error;
}

// Its size and times say so, unless the times are whole seconds of the run
// itself: then it is read again. (A writer through a shared mapping changes
// none of these.)
run_error refuse_changed_input(const input_file& in, write_mode mode,
                               std::span<unsigned char> buf) {
  if (!S_ISREG(in.st.st_mode)) return no_error;
  const run_error changed =
      failure(mode == write_mode::in_place ? failure_kind::input_changed_in_place
                                           : failure_kind::input_changed);
  struct stat now {};
  if (::fstat(in.fd.fd, &now) != 0) return input_failure(errno);
  const struct stat& was = in.st;
  if (!same_inode(now, was) || now.st_size != was.st_size ||
      now.st_mtim.tv_sec != was.st_mtim.tv_sec || now.st_mtim.tv_nsec != was.st_mtim.tv_nsec ||
      now.st_ctim.tv_sec != was.st_ctim.tv_sec || now.st_ctim.tv_nsec != was.st_ctim.tv_nsec)
    return changed;
  if (in.coarse_times && !reads_the_same(in, buf)) return changed;
  return no_error;
}

run_error close_input(input_file& in) {
  return ::close(in.fd.release()) == 0 ? no_error : input_failure(errno);
}

}  // namespace sixbit
