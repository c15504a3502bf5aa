// Faults injected into the programs' system calls (with strace) and file
// systems that run out of room: every failure is one line on stderr and exit
// status 1, "encode.in" is never changed, and "encode.out" holds either what
// it held before or a prefix of the complete output.
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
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
using test::expect_success;
using test::expected_for;
using test::process_result;
using test::read_file;
using test::temp_dir;
using test::write_file;

const std::string old_output = "old contents of encode.out\r\n";

// What "encode.out" must hold after the run.
enum class left {
  whole,      // the complete output
  partial,    // a non-empty proper prefix of it: the run stopped part way
  empty,      // nothing: the run failed before its first write
  untouched,  // what it held before the run
  absent,     // no file: the run made none
};

void expect_output(const std::string& path, const std::string& full, left state) {
  if (state == left::absent) {
    EXPECT_FALSE(test::file_exists(path));
    return;
  }
  const std::string out = read_file(path);
  switch (state) {
    case left::whole:
      EXPECT_EQ(out.size(), full.size());
      EXPECT_TRUE(out == full) << "encode.out is not the complete output";
      break;
    case left::partial:
      EXPECT_GT(out.size(), 0u);
      EXPECT_LT(out.size(), full.size());
      EXPECT_TRUE(full.compare(0, out.size(), out) == 0)
          << "encode.out is not a prefix of the output";
      break;
    case left::empty:
      EXPECT_EQ(out, "");
      break;
    case left::untouched:
      EXPECT_EQ(out, old_output);
      break;
    case left::absent:
      break;
  }
}

// One fault injected by strace. `file`, when set, limits the injection to
// calls on that file (strace -P), so `when` counts only those calls.
struct injected_fault {
  const char* what;
  const char* program;
  size_t input_size;
  const char* inject;   // strace's -e inject=... value
  const char* file;     // "encode.in", "encode.out" or nullptr for any call
  const char* message;  // what follows "sixbitNN: "; nullptr when the run must succeed
  left output;
};

// A run reads and writes whole chunks of some hundred KiB (sixbit09: one
// 1769472-byte block and its text), so the 1 MB inputs take several calls.
const injected_fault injected_faults[] = {
    {"first read fails", "sixbit01", 1000000, "read:error=EIO:when=1", "encode.in",
     "encode.in: Input/output error", left::empty},
    {"later read of a large block fails", "sixbit09", 4000000, "read:error=EIO:when=2", "encode.in",
     "encode.in: Input/output error", left::partial},
    {"later read fails, no end-of-run CRLF", "sixbit13", 1000000, "read:error=EIO:when=4",
     "encode.in", "encode.in: Input/output error", left::partial},
    {"disk full part way", "sixbit01", 1000000, "write:error=ENOSPC:when=3", "encode.out",
     "encode.out: No space left on device", left::partial},
    {"disk full on the only write", "sixbit13", 1000, "write:error=ENOSPC:when=1", "encode.out",
     "encode.out: No space left on device", left::empty},
    {"write of a large block fails", "sixbit09", 4000000, "write:error=EIO:when=2", "encode.out",
     "encode.out: Input/output error", left::partial},
    {"quota exceeded part way", "sixbit08", 1000000, "write:error=EDQUOT:when=2", "encode.out",
     "encode.out: Disk quota exceeded", left::partial},
    {"close of encode.out fails", "sixbit01", 1000000, "close:error=EIO:when=1", "encode.out",
     "encode.out: Input/output error", left::whole},
    {"close of encode.out fails after an empty run", "sixbit13", 0, "close:error=EIO:when=1",
     "encode.out", "encode.out: Input/output error", left::whole},
    {"close of encode.in fails", "sixbit05", 500000, "close:error=EIO:when=1", "encode.in",
     "encode.in: Input/output error", left::whole},
    // Failures before the output is truncated leave it as it was.
    {"status of encode.in fails", "sixbit01", 1000, "%fstat:error=EIO:when=1", "encode.in",
     "encode.in: Input/output error", left::untouched},
    {"status of encode.out fails", "sixbit01", 1000, "%fstat:error=EIO:when=1", "encode.out",
     "encode.out: Input/output error", left::untouched},
    {"open of encode.out refused", "sixbit01", 1000, "openat:error=EACCES:when=2", nullptr,
     "encode.out: Permission denied", left::untouched},
    {"truncation of encode.out fails", "sixbit01", 1000, "ftruncate:error=EIO:when=1", "encode.out",
     "encode.out: Input/output error", left::untouched},
    // Interrupted calls are retried and lose nothing: every second read and
    // write fails with EINTR, starting with the second.
    {"EINTR every second call, small blocks", "sixbit08", 1000000,
     "read,write:error=EINTR:when=2+2", nullptr, nullptr, left::whole},
    {"EINTR every second call, large blocks", "sixbit07", 2000000,
     "read,write:error=EINTR:when=2+2", nullptr, nullptr, left::whole},
    {"EINTR every second call, between lines", "sixbit11", 1000000,
     "read,write:error=EINTR:when=2+2", nullptr, nullptr, left::whole},
    {"EINTR every second call, short-line ends", "sixbit12", 1000000,
     "read,write:error=EINTR:when=2+2", nullptr, nullptr, left::whole},
    {"EINTR every second call, flush at end", "sixbit10", 1000000 - 1000000 % 864,
     "read,write:error=EINTR:when=2+2", nullptr, nullptr, left::whole},
};

TEST(SyscallFault, ReportedOnceAndFilesLeftSound) {
  if (!test::have_tool("strace")) GTEST_SKIP() << "strace is not installed: no faults injected";
  unsigned seed = 40;
  for (const injected_fault& c : injected_faults) {
    SCOPED_TRACE(std::string(c.program) + ": " + c.what + " (" + c.inject + ")");
    temp_dir dir;
    const std::string input = test::random_bytes(c.input_size, seed++);
    write_file(dir / "encode.in", input);
    write_file(dir / "encode.out", old_output);

    std::vector<std::string> strace = {"strace", "-f", "-qq", "-o", "/dev/null"};
    if (c.file != nullptr) {
      // An absolute, resolved path: strace names a path it had to resolve on stderr.
      strace.push_back("-P");
      strace.push_back(std::filesystem::canonical(dir.path()).string() + "/" + c.file);
    }
    strace.push_back("-e");
    strace.push_back(std::string("inject=") + c.inject);
    const process_result r = test::run_program_in(dir.path(), c.program, strace);

    if (c.message != nullptr) {
      expect_failure(r, std::string(c.program) + ": " + c.message);
    } else {
      expect_success(r);
    }
    expect_output(dir / "encode.out", expected_for(c.program, input), c.output);
    EXPECT_EQ(read_file(dir / "encode.in"), input);
  }
}

// A file-size limit makes a write short at the limit and the next one fail
// with EFBIG (SIGXFSZ ignored, as a shell's trap "" XFSZ does). The output
// must reach the limit exactly: the short write was continued.
TEST(FileSizeLimit, ShortWriteIsContinuedThenReported) {
  if (!test::have_tool("prlimit")) GTEST_SKIP() << "prlimit (util-linux) is not installed";
  struct limit_case {
    const char* program;
    size_t input_size;
    size_t limit;  // bytes; not a multiple of any write the run makes
  };
  const limit_case cases[] = {
      {"sixbit01", 300000, 150001},
      {"sixbit09", 4000000, 1000003},  // inside the first block's text
      {"sixbit13", 300000, 70001},
  };
  for (const limit_case& c : cases) {
    SCOPED_TRACE(c.program);
    temp_dir dir;
    const std::string input = test::random_bytes(c.input_size, 60);
    write_file(dir / "encode.in", input);
    const std::vector<std::string> wrapper = {
        "sh", "-c", "trap '' XFSZ; exec prlimit --fsize=" + std::to_string(c.limit) + " \"$0\""};
    const process_result r = test::run_program_in(dir.path(), c.program, wrapper);
    expect_failure(r, std::string(c.program) + ": encode.out: File too large");
    EXPECT_EQ(std::filesystem::file_size(dir / "encode.out"), c.limit);
    expect_output(dir / "encode.out", expected_for(c.program, input), left::partial);
    EXPECT_EQ(read_file(dir / "encode.in"), input);
  }
}

TEST(OutputPath, DirectoryIsRefusedAndLeftAlone) {
  temp_dir dir;
  const std::string input = test::random_bytes(5000, 61);
  write_file(dir / "encode.in", input);
  ASSERT_EQ(::mkdir((dir / "encode.out").c_str(), 0700), 0);
  write_file(dir / "encode.out/kept", "kept");
  for (const char* program : {"sixbit01", "sixbit09", "sixbit13"}) {
    expect_failure(test::run_program_in(dir.path(), program),
                   std::string(program) + ": encode.out: Is a directory");
  }
  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(dir / "encode.out"))
    entries.push_back(e.path().filename().string());
  EXPECT_EQ(entries, std::vector<std::string>{"kept"});
  EXPECT_EQ(read_file(dir / "encode.out/kept"), "kept");
  EXPECT_EQ(read_file(dir / "encode.in"), input);
}

// A reader of an output FIFO that goes away makes the next write fail with
// EPIPE: the program ignores SIGPIPE so that it can say so rather than die
// silently, whatever disposition it inherits. What the reader got is the
// start of the output.
TEST(OutputFifo, ReaderGoneIsReported) {
  const std::vector<std::string> wrappers[] = {{}, {"sh", "-c", "trap '' PIPE; exec \"$0\""}};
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

// Names for one file that differ as strings: the programs compare the files
// themselves, so none of them may let the input be emptied.
TEST(OutputPath, InputReachedThroughOtherPathsIsRefused) {
  struct path_case {
    const char* what;
    void (*make)(const temp_dir& dir);  // makes encode.out (or encode.in) a name for the other
  };
  const path_case cases[] = {
      {"symlink through a subdirectory and ..",
       [](const temp_dir& d) {
         ASSERT_EQ(::mkdir((d / "sub").c_str(), 0700), 0);
         ASSERT_EQ(::symlink("sub/../encode.in", (d / "encode.out").c_str()), 0);
       }},
      {"symlink through a symlinked directory",
       [](const temp_dir& d) {
         ASSERT_EQ(::symlink(".", (d / "here").c_str()), 0);
         ASSERT_EQ(::symlink("here/encode.in", (d / "encode.out").c_str()), 0);
       }},
      {"symlink to a hard link in another directory",
       [](const temp_dir& d) {
         ASSERT_EQ(::mkdir((d / "sub").c_str(), 0700), 0);
         ASSERT_EQ(::link((d / "encode.in").c_str(), (d / "sub/copy").c_str()), 0);
         ASSERT_EQ(::symlink("sub/copy", (d / "encode.out").c_str()), 0);
       }},
      {"chain of symlinks with an absolute path",
       [](const temp_dir& d) {
         ASSERT_EQ(::symlink((d / "encode.in").c_str(), (d / "first").c_str()), 0);
         ASSERT_EQ(::symlink("first", (d / "encode.out").c_str()), 0);
       }},
      {"encode.in a symlink to encode.out",
       [](const temp_dir& d) {
         ASSERT_EQ(::rename((d / "encode.in").c_str(), (d / "encode.out").c_str()), 0);
         ASSERT_EQ(::symlink("encode.out", (d / "encode.in").c_str()), 0);
       }},
  };
  unsigned seed = 70;
  for (const path_case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* program : {"sixbit01", "sixbit09"}) {
      temp_dir dir;
      const std::string input = test::random_bytes(100000, seed++);
      write_file(dir / "encode.in", input);
      c.make(dir);
      expect_failure(test::run_program_in(dir.path(), program),
                     std::string(program) + ": encode.out: is the same file as encode.in");
      EXPECT_EQ(read_file(dir / "encode.in"), input);
    }
  }
}

// A small tmpfs mounted on the run's directory; unmounted on the way out.
class small_fs {
 public:
  explicit small_fs(const std::string& where) : where_(where) {
    mounted_ =
        ::mount("tmpfs", where.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=128k,mode=0700") == 0;
  }
  ~small_fs() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  small_fs(const small_fs&) = delete;
  small_fs& operator=(const small_fs&) = delete;
  bool mounted() const { return mounted_; }
  bool make_read_only() {
    return ::mount(nullptr, where_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
                   nullptr) == 0;
  }

 private:
  std::string where_;
  bool mounted_ = false;
};

// The input lives outside the small file system, reached by a symlink, so
// that all of its room is left for the output.
TEST(SmallFileSystem, FullOrReadOnlyIsReported) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  temp_dir outside;
  temp_dir mount_point;
  {
    small_fs probe(mount_point.path());
    if (!probe.mounted()) GTEST_SKIP() << "mount of a tmpfs is not permitted here";
  }
  struct fs_case {
    const char* program;
    size_t input_size;
    bool read_only;
    const char* message;
    left output;
  };
  // 128 KiB holds about 96 KiB of input's text: these outputs do not fit.
  const fs_case cases[] = {
      {"sixbit01", 300000, false, "encode.out: No space left on device", left::partial},
      {"sixbit09", 4000000, false, "encode.out: No space left on device", left::partial},
      {"sixbit13", 120000, false, "encode.out: No space left on device", left::partial},
      {"sixbit01", 1000, true, "encode.out: Read-only file system", left::absent},
  };
  unsigned seed = 80;
  for (const fs_case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + (c.read_only ? " on a read-only fs" : " on a full fs"));
    const std::string input = test::random_bytes(c.input_size, seed++);
    write_file(outside / "input", input);
    small_fs fs(mount_point.path());
    ASSERT_TRUE(fs.mounted());
    ASSERT_EQ(::symlink((outside / "input").c_str(), (mount_point / "encode.in").c_str()), 0);
    if (c.read_only) {
      ASSERT_TRUE(fs.make_read_only());
    }
    const process_result r = test::run_program_in(mount_point.path(), c.program);
    expect_failure(r, std::string(c.program) + ": " + c.message);
    expect_output(mount_point / "encode.out", expected_for(c.program, input), c.output);
    EXPECT_EQ(read_file(outside / "input"), input);
  }
}

}  // namespace
}  // namespace sixbit
