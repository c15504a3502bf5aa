// Long stream check: pushes a repeating input through a FIFO "encode.in"
// into one program and verifies every byte it writes to a FIFO "encode.out".
//
//   stream_check PROGRAM [GIB] [MAX_RSS_KIB]
//
// The input repeats a pseudo-random pattern of period_bytes, a whole number
// of blocks of every profile used here, so the expected output repeats one
// unit per period; the unit comes from the independent oracle encoder. The
// program's peak resident memory (wait4's ru_maxrss) must stay under the
// limit: it reads and writes through fixed buffers, whatever the length.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "run/encoder_profile.hpp"
#include "tests/oracle.hpp"

namespace {

using sixbit::encoder_profile;

// 864 * 2048 = 1769472: a multiple of 54 and of the block sizes of the
// profiles this check runs (864, 1536, 442368, 884736, 1769472).
constexpr size_t period_bytes = 1769472;

// Sizes of successive writes into the input FIFO, cycled: uneven, so that
// reads end anywhere inside blocks and lines.
constexpr size_t write_sizes[] = {131072, 7, 65536 + 13, 200000, 1, 98304 - 5, 333333};

int fail(const char* what) {
  std::fprintf(stderr, "stream_check: %s\n", what);
  return 2;
}

const encoder_profile* profile_for(const std::string& program_path) {
  const std::string name = std::filesystem::path(program_path).filename().string();
  for (const encoder_profile& p : sixbit::encoder_profiles) {
    if (name == p.name) return &p;
  }
  return nullptr;
}

std::string expected_for(const encoder_profile& p, const std::string& input) {
  return sixbit::test::expected_output(input, static_cast<size_t>(p.block_size),
                                       static_cast<size_t>(p.line_width), p.line_layout);
}

// Feeds `periods` copies of the pattern into the FIFO, then closes it.
void feed(const std::string& path, const std::string& pattern, uint64_t periods,
          std::atomic<bool>& ok) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) {
    ok = false;
    return;
  }
  ::fcntl(fd, F_SETPIPE_SZ, 1 << 20);           // fewer wake-ups; best effort
  const std::string twice = pattern + pattern;  // any slice of a period is contiguous
  const uint64_t total = periods * pattern.size();
  uint64_t sent = 0;
  for (size_t i = 0; sent < total; ++i) {
    const size_t at = static_cast<size_t>(sent % pattern.size());
    size_t want = write_sizes[i % std::size(write_sizes)];
    if (want > pattern.size()) want = pattern.size();
    if (want > total - sent) want = static_cast<size_t>(total - sent);
    const ssize_t w = ::write(fd, twice.data() + at, want);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ok = false;  // the program went away before taking all its input
      break;
    }
    sent += static_cast<uint64_t>(w);
  }
  ::close(fd);
}

struct check_result {
  uint64_t bytes = 0;
  uint64_t first_mismatch = UINT64_MAX;
};

// Reads the output FIFO to its end, comparing with the repeating unit.
check_result check(const std::string& path, const std::string& unit) {
  check_result r;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return r;
  std::vector<char> buf(1 << 20);
  for (;;) {
    const ssize_t got = ::read(fd, buf.data(), buf.size());
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    size_t done = 0;
    while (done < static_cast<size_t>(got)) {
      const size_t at = static_cast<size_t>(r.bytes % unit.size());
      const size_t n = std::min(static_cast<size_t>(got) - done, unit.size() - at);
      if (r.first_mismatch == UINT64_MAX &&
          std::memcmp(buf.data() + done, unit.data() + at, n) != 0) {
        size_t k = 0;
        while (buf[done + k] == unit[at + k]) ++k;
        r.first_mismatch = r.bytes + k;
      }
      done += n;
      r.bytes += n;
    }
  }
  ::close(fd);
  return r;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) return fail("usage: stream_check PROGRAM [GIB] [MAX_RSS_KIB]");
  const std::string program = std::filesystem::absolute(argv[1]).string();
  const double gib = argc > 2 ? std::atof(argv[2]) : 4.5;
  const long max_rss_kib = argc > 3 ? std::atol(argv[3]) : 8 * 1024;
  const encoder_profile* profile = profile_for(program);
  if (profile == nullptr) return fail("PROGRAM must be one of sixbit01..sixbit13");
  if (period_bytes % static_cast<size_t>(profile->block_size) != 0)
    return fail("the pattern period is not a whole number of this program's blocks");

  char templ[] = "/tmp/sixbit-stream-XXXXXX";
  if (::mkdtemp(templ) == nullptr) return fail("mkdtemp failed");
  const std::string dir = templ;
  const std::string in_path = dir + "/encode.in";
  const std::string out_path = dir + "/encode.out";
  if (::mkfifo(in_path.c_str(), 0600) != 0 || ::mkfifo(out_path.c_str(), 0600) != 0)
    return fail("mkfifo failed");
  std::signal(SIGPIPE, SIG_IGN);  // a program that dies early is seen as EPIPE

  // The child is forked before the pattern and the expected output are
  // made: its peak RSS counts the anonymous memory it had before exec.
  const auto start = std::chrono::steady_clock::now();
  const pid_t pid = ::fork();
  if (pid < 0) return fail("fork failed");
  if (pid == 0) {
    std::signal(SIGPIPE, SIG_DFL);
    const int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull < 0 || ::dup2(devnull, 0) < 0 || ::chdir(dir.c_str()) != 0) ::_exit(127);
    ::execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }

  // The program waits for a writer on "encode.in" meanwhile.
  const std::string pattern = sixbit::test::random_bytes(period_bytes, 20240601);
  const std::string unit = expected_for(*profile, pattern);
  const bool repeats = expected_for(*profile, pattern + pattern) == unit + unit;
  const double wanted_periods = gib * 1073741824.0 / static_cast<double>(period_bytes);
  const uint64_t periods = repeats ? static_cast<uint64_t>(wanted_periods + 0.999999) : 0;

  std::atomic<bool> fed{true};
  std::thread writer(feed, in_path, std::cref(pattern), periods, std::ref(fed));
  const check_result checked = check(out_path, unit);
  writer.join();
  int status = 0;
  rusage usage{};
  while (::wait4(pid, &status, 0, &usage) < 0 && errno == EINTR) {
  }
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::filesystem::remove_all(dir);
  if (!repeats) return fail("this program's output does not repeat with the input period");

  const uint64_t in_bytes = periods * period_bytes;
  const uint64_t want_bytes = periods * unit.size();
  const double in_gib = static_cast<double>(in_bytes) / 1073741824.0;
  std::printf(
      "%s: %llu bytes in (%.2f GiB), %llu bytes out, %.1f s, %.0f MiB/s in, peak RSS %ld KiB\n",
      profile->name, static_cast<unsigned long long>(in_bytes), in_gib,
      static_cast<unsigned long long>(checked.bytes), seconds, in_gib * 1024.0 / seconds,
      usage.ru_maxrss);

  int result = 0;
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::printf("FAIL: the program did not exit with status 0 (wait status %d)\n", status);
    result = 1;
  }
  if (!fed) {
    std::printf("FAIL: the program did not take all of its input\n");
    result = 1;
  }
  if (checked.first_mismatch != UINT64_MAX) {
    std::printf("FAIL: output differs from the expected at byte %llu\n",
                static_cast<unsigned long long>(checked.first_mismatch));
    result = 1;
  }
  if (checked.bytes != want_bytes) {
    std::printf("FAIL: %llu output bytes, expected %llu\n",
                static_cast<unsigned long long>(checked.bytes),
                static_cast<unsigned long long>(want_bytes));
    result = 1;
  }
  if (usage.ru_maxrss > max_rss_kib) {
    std::printf("FAIL: peak RSS %ld KiB is over the limit of %ld KiB\n", usage.ru_maxrss,
                max_rss_kib);
    result = 1;
  }
  if (result == 0) std::printf("%s: every output byte verified\n", profile->name);
  return result;
}
