// How the programs behave on odd inputs and outputs, and on failures:
// nothing may be lost or reported as success.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "run/encoder_profile.hpp"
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
  // The lambda copies the path, the data and the sizes, because the thread goes on running after
  // this function returns. The caller must join it.
  return std::thread([path, data, pieces] {
    // Opening a FIFO for writing blocks until a reader opens it, so the thread can be started
    // before the program without losing data.
    const int fd = ::open(path.c_str(), O_WRONLY);
    if (fd < 0) return;
    size_t at = 0;
    for (size_t i = 0; at < data.size(); ++i) {
      // The index stops at the last size, and the data that remains caps the piece. With sizes
      // {100, 7} and 110 bytes, the writes are 100, 7 and 3.
      const size_t want = std::min(pieces[std::min(i, pieces.size() - 1)], data.size() - at);
      const ssize_t w = ::write(fd, data.data() + at, want);
      if (w <= 0) break;
      // Advancing by the count written, not the count wanted, keeps the bytes in order if a write
      // comes up short.
      at += static_cast<size_t>(w);
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ::close(fd);
  });
}

TEST(Input, MissingOrDirectoryFailsAndLeavesOutputAlone) {
  struct input_case {
    const char* what;
    bool make_dir;
    const char* reason;
  };
  // On Linux a directory can be opened for reading and fails with EISDIR when read, so a
  // successful open of the input does not settle this case.
  const input_case cases[] = {{"missing", false, "No such file or directory"},
                              {"directory", true, "Is a directory"}};
  for (const input_case& c : cases) {
    SCOPED_TRACE(c.what);
    // Both states matter: a failed run must neither empty an output that exists nor create one
    // that does not.
    for (const bool output_exists : {false, true}) {
      temp_dir dir;
      if (c.make_dir) {
        ASSERT_EQ(::mkdir((dir / "encode.in").c_str(), 0700), 0);
      }
      if (output_exists) write_file(dir / "encode.out", "old contents");
      expect_failure(test::run_program_in(dir.path(), "sixbit13"),
                     std::string("sixbit13: encode.in: ") + c.reason);
      if (output_exists) {
        EXPECT_EQ(read_file(dir / "encode.out"), "old contents");
      } else {
        EXPECT_FALSE(test::file_exists(dir / "encode.out"));
      }
    }
  }
}

TEST(Output, FullDeviceIsReported) {
  temp_dir dir;
  write_file(dir / "encode.in", test::random_bytes(100000, 1));
  // /dev/full can be opened, but writes to it fail with ENOSPC, so the error has to come from the
  // program's handling of writes. It stores nothing, so one directory serves all the runs.
  ASSERT_EQ(::symlink("/dev/full", (dir / "encode.out").c_str()), 0);
  for (const char* program : {"sixbit01", "sixbit09", "sixbit13"}) {
    expect_failure(test::run_program_in(dir.path(), program),
                   std::string(program) + ": encode.out: No space left on device");
  }
  // An empty input under sixbit13 still has its final CRLF to write.
  write_file(dir / "encode.in", "");
  expect_failure(test::run_program_in(dir.path(), "sixbit13"),
                 "sixbit13: encode.out: No space left on device");
}

TEST(Output, AnotherNameForTheInputIsRefused) {
  struct link_case {
    const char* what;
    // link and symlink have the same signature, so the table can hold the call itself.
    int (*make)(const char*, const char*);
  };
  const link_case cases[] = {{"hard link", ::link}, {"symbolic link", ::symlink}};
  for (const link_case& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    const std::string input = test::random_bytes(5000, 2);
    write_file(dir / "encode.in", input);
    // A symlink's relative target is resolved from the directory that holds the link, while link()
    // resolves its path from the test's own working directory and so needs the full one.
    const std::string target = c.make == ::symlink ? "encode.in" : dir / "encode.in";
    ASSERT_EQ(c.make(target.c_str(), (dir / "encode.out").c_str()), 0);
    expect_failure(test::run_program_in(dir.path(), "sixbit01"),
                   "sixbit01: encode.out: is the same file as encode.in");
    // Both names reach one file, so truncating encode.out would have emptied the input.
    EXPECT_EQ(read_file(dir / "encode.in"), input);
  }
}

TEST(Output, PermissionsOfNewAndExistingFiles) {
  temp_dir dir;
  write_file(dir / "encode.in", "hello");
  // The child inherits this mask. A file created with mode 0666 would come out as 0640 under it,
  // so the 0600 expected below shows that the program asks for the narrower mode itself.
  const mode_t old_mask = ::umask(027);
  // The result is checked after the mask is restored: a failing ASSERT returns at once and would
  // leave the mask changed for later tests.
  const process_result fresh = test::run_program_in(dir.path(), "sixbit01");
  ::umask(old_mask);
  ASSERT_EQ(fresh.exit_code, 0) << fresh.err;
  struct stat st {};
  ASSERT_EQ(::stat((dir / "encode.out").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // An existing write-only file is written and keeps its permission bits.
  ASSERT_EQ(::chmod((dir / "encode.out").c_str(), 0200), 0);
  write_file(dir / "encode.in", "hello, world");
  ASSERT_EQ(test::run_program_in(dir.path(), "sixbit01").exit_code, 0);
  ASSERT_EQ(::stat((dir / "encode.out").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0200u);
  // Read permission is given back for read_file, after the mode left by the run has been checked.
  ASSERT_EQ(::chmod((dir / "encode.out").c_str(), 0600), 0);
  EXPECT_EQ(read_file(dir / "encode.out"), "aGVsbG8sIHdvcmxk\r\n");
}

TEST(Fifo, UnevenWritesGiveTheRegularFileOutput) {
  // Reads of 100, 1, 864, 500, 2, 863, 3, 4, 5 and 658 bytes must not make
  // blocks of their own: the output is that of the same bytes in a file.
  const std::vector<size_t> pieces = {100, 1, 864, 500, 2, 863, 3, 4, 5, 658};
  // The ten sizes add up to 3000, so this input uses each of them once.
  const std::string small = test::random_bytes(3000, 4);
  const std::string large = test::random_bytes(2 * 442368 + 1000, 5);
  struct fifo_case {
    const char* program;
    const std::string* input;
  };
  // Cases point at the shared inputs, which lets the loop recognise the large one by its address.
  const fifo_case cases[] = {{"sixbit01", &small}, {"sixbit08", &small}, {"sixbit09", &small},
                             {"sixbit10", &small}, {"sixbit11", &small}, {"sixbit12", &small},
                             {"sixbit13", &small}, {"sixbit05", &large}};
  for (const fifo_case& c : cases) {
    SCOPED_TRACE(c.program);
    temp_dir dir;
    ASSERT_EQ(::mkfifo((dir / "encode.in").c_str(), 0600), 0);
    std::vector<size_t> sizes = pieces;
    // The last size repeats: after the first 3000 of 885736 bytes come 13 pieces of 65543 and one
    // of 30677.
    if (c.input == &large) sizes.push_back(65536 + 7);
    std::thread writer = feed_fifo(dir / "encode.in", *c.input, sizes);
    const process_result r = test::run_program_in(dir.path(), c.program);
    // The join comes before the assertions, since an early return with the thread still joinable
    // would end the whole test process.
    writer.join();
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(read_file(dir / "encode.out"), expected_for(c.program, *c.input));
  }
  temp_dir dir;
  write_file(dir / "encode.in", small);
  ASSERT_EQ(test::run_program_in(dir.path(), "sixbit01").exit_code, 0);
  // A fixed number checks the length independently of expected_for: 3000 bytes make 4000 base64
  // characters, and the other 112 bytes are 56 CRLF pairs.
  EXPECT_EQ(read_file(dir / "encode.out").size(), 4112u);
}

TEST(Fifo, OutputFifoIsWrittenAsItIs) {
  temp_dir dir;
  const std::string input = test::random_bytes(200000, 6);
  write_file(dir / "encode.in", input);
  ASSERT_EQ(::mkfifo((dir / "encode.out").c_str(), 0600), 0);
  std::string got;
  // The reader starts first because the program's open of the FIFO waits for it. The thread fills
  // got, which may be examined only after the join.
  std::thread reader = test::read_fifo(dir / "encode.out", got);
  const process_result r = test::run_program_in(dir.path(), "sixbit12");
  reader.join();
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(got, expected_for("sixbit12", input));
}

// Runs under strace with faults injected into the program's system calls.
process_result run_with_faults(const std::string& dir, const char* program,
                               std::vector<std::string> injections) {
  // The trace goes to /dev/null and -qq silences strace's own notices, so stderr holds the
  // program's messages alone, as the checks on it require.
  std::vector<std::string> wrapper = {"strace", "-f", "-qq", "-o", "/dev/null"};
  for (const std::string& i : injections) {
    wrapper.push_back("-e");
    wrapper.push_back("inject=" + i);
  }
  return test::run_program_in(dir, program, wrapper);
}

TEST(InjectedFaults, InterruptedCallsAreRetriedWithNothingLost) {
  if (!test::have_tool("strace")) GTEST_SKIP() << "strace is not installed";
  const std::string input = test::random_bytes(300000, 7);
  for (const char* program : {"sixbit01", "sixbit09", "sixbit13"}) {
    SCOPED_TRACE(program);
    temp_dir dir;
    write_file(dir / "encode.in", input);
    // "1+2" fails calls 1, 3, 5 and so on, counted separately for read and write. An immediate
    // retry is an even-numbered call and goes through.
    const process_result r = run_with_faults(
        dir.path(), program, {"read:error=EINTR:when=1+2", "write:error=EINTR:when=1+2"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(read_file(dir / "encode.out"), expected_for(program, input));
  }
}

TEST(InjectedFaults, ReadErrorPartWayIsReported) {
  if (!test::have_tool("strace")) GTEST_SKIP() << "strace is not installed";
  temp_dir dir;
  const std::string input = test::random_bytes(300000, 8);
  write_file(dir / "encode.in", input);
  // The first two reads succeed and the third fails, so the error arrives after the program has
  // already taken in data.
  expect_failure(run_with_faults(dir.path(), "sixbit01", {"read:error=EIO:when=3"}),
                 "sixbit01: encode.in: Input/output error");
  // What was written is the start of the full output, nothing else.
  const std::string out = read_file(dir / "encode.out");
  const std::string full = expected_for("sixbit01", input);
  // The prefix check below would also accept the complete output, so this one requires that the
  // run stopped short.
  EXPECT_LT(out.size(), full.size());
  EXPECT_EQ(out, full.substr(0, out.size()));
  EXPECT_EQ(read_file(dir / "encode.in"), input);
}

}  // namespace
}  // namespace sixbit
