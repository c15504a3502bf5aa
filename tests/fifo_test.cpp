// FIFOs on either side: an input that arrives in uneven pieces, an output
// FIFO written as it is, an output reader that goes away, and one FIFO on
// both sides; and a terminal as the input.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/oracle.hpp"
#include "tests/program_runner.hpp"
#include "tests/run_checks.hpp"

namespace sixbit {
namespace {

using test::expect_failure;
using test::expected_for;
using test::process_result;
using test::read_file;
using test::temp_dir;
using test::write_file;

// Writes `data` into the FIFO at `path` in pieces of the given sizes (the
// last one repeated), pausing so that each piece arrives as its own read.
std::thread feed_fifo(const std::string& path, const std::string& data,
                      std::vector<size_t> pieces) {
  return std::thread([path, data, pieces] {
    const int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0) return;
    size_t at = 0;
    for (size_t i = 0; at < data.size(); ++i) {
      const size_t want = std::min(pieces[std::min(i, pieces.size() - 1)], data.size() - at);
      const ssize_t w = ::write(fd, data.data() + at, want);
      if (w <= 0) break;
      at += static_cast<size_t>(w);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::close(fd);
  });
}

TEST(InputFifo, UnevenWritesGiveTheRegularFileOutput) {
  // Reads of 100, 1, 864, 500, 2, 863, 3, 4, 5 and 658 bytes must not make
  // blocks of their own: the output is that of the same bytes in a file.
  const std::vector<size_t> pieces = {100, 1, 864, 500, 2, 863, 3, 4, 5, 658};
  const std::string small = test::random_bytes(3000, 4);
  const std::string large = test::random_bytes(2 * 442368 + 1000, 5);
  struct fifo_case {
    const char* program;
    const std::string* input;
  };
  const fifo_case cases[] = {{"sixbit01", &small}, {"sixbit08", &small}, {"sixbit09", &small},
                             {"sixbit10", &small}, {"sixbit11", &small}, {"sixbit12", &small},
                             {"sixbit13", &small}, {"sixbit05", &large}};
  for (const fifo_case& c : cases) {
    SCOPED_TRACE(c.program);
    temp_dir dir;
    ASSERT_EQ(::mkfifo((dir / "encode.in").c_str(), 0600), 0);
    std::vector<size_t> sizes = pieces;
    if (c.input == &large) sizes.push_back(65536 + 7);
    std::thread writer = feed_fifo(dir / "encode.in", *c.input, sizes);
    const process_result r = test::run_program_in(dir.path(), c.program);
    writer.join();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(dir / "encode.out"), expected_for(c.program, *c.input));
  }
  temp_dir dir;
  write_file(dir / "encode.in", small);
  ASSERT_EQ(test::run_program_in(dir.path(), "sixbit01").exit_code, 0);
  EXPECT_EQ(read_file(dir / "encode.out").size(), 4112u);
}

TEST(OutputFifo, WrittenAsItIs) {
  temp_dir dir;
  const std::string input = test::random_bytes(200000, 6);
  write_file(dir / "encode.in", input);
  ASSERT_EQ(::mkfifo((dir / "encode.out").c_str(), 0600), 0);
  std::string got;
  std::thread reader = test::read_fifo(dir / "encode.out", got);
  const process_result r = test::run_program_in(dir.path(), "sixbit12");
  reader.join();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(got, expected_for("sixbit12", input));
}

// A reader of an output FIFO that goes away makes the next write fail with
// EPIPE: the program ignores SIGPIPE so that it can say so rather than die
// silently, whatever disposition it inherits. What the reader got is the
// start of the output.
TEST(OutputFifo, ReaderGoneIsReported) {
  const std::vector<std::string> wrappers[] = {{},
                                               {"sh", "-c", "trap '' PIPE; exec \"$0\" \"$@\""}};
  for (const std::vector<std::string>& wrapper : wrappers) {
    SCOPED_TRACE(wrapper.empty() ? "SIGPIPE inherited as default" : "SIGPIPE inherited as ignored");
    temp_dir dir;
    const std::string input = test::random_bytes(3000000, 62);
    write_file(dir / "encode.in", input);
    ASSERT_EQ(::mkfifo((dir / "encode.out").c_str(), 0600), 0);
    std::string got;
    std::thread reader = test::read_fifo(dir / "encode.out", got, 100000);
    const process_result r = test::run_program_in(dir.path(), "sixbit01", wrapper);
    reader.join();
    expect_failure(r, "sixbit01: encode.out: Broken pipe");
    const std::string full = expected_for("sixbit01", input);
    EXPECT_GE(got.size(), 100000u);
    EXPECT_TRUE(full.compare(0, got.size(), got) == 0) << "the reader got other bytes";
    EXPECT_EQ(read_file(dir / "encode.in"), input);
  }
}

// One FIFO as both files would make the run read what it writes: refused,
// though a character device on both sides is accepted.
TEST(OutputFifo, TheInputFifoIsRefused) {
  temp_dir dir;
  ASSERT_EQ(::mkfifo((dir / "encode.in").c_str(), 0600), 0);
  ASSERT_EQ(::symlink("encode.in", (dir / "encode.out").c_str()), 0);
  std::thread writer = feed_fifo(dir / "encode.in", "", {1});
  const process_result r = test::run_program_in(dir.path(), "sixbit01");
  writer.join();
  expect_failure(r, "sixbit01: encode.out: is the same file as encode.in");
}

// A terminal's end of input (Ctrl-D) is one read of nothing, after which
// more input may follow: the run must end there, not read on and wait.
TEST(InputTerminal, EndOfInputEndsTheRun) {
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || ::grantpt(master) != 0 || ::unlockpt(master) != 0) {
    if (master >= 0) ::close(master);
    GTEST_SKIP() << "no pseudo-terminal could be opened here";
  }
  temp_dir dir;
  ASSERT_EQ(::symlink(::ptsname(master), (dir / "encode.in").c_str()), 0);
  const std::string typed = "hello\n";
  const std::string keys = typed + "\x04";  // the line, then Ctrl-D at the start of the next
  ASSERT_EQ(::write(master, keys.data(), keys.size()), static_cast<ssize_t>(keys.size()));
  auto run = std::async(std::launch::async,
                        [&dir] { return test::run_program_in(dir.path(), "sixbit01"); });
  const bool ended = run.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
  EXPECT_TRUE(ended) << "the run went on reading after the end of input";
  ::close(master);  // ends a run that still reads
  const process_result r = run.get();
  if (ended) {
    test::expect_success(r);
    EXPECT_EQ(read_file(dir / "encode.out"), expected_for("sixbit01", typed));
  }
}

}  // namespace
}  // namespace sixbit
