// Faults injected into the programs' system calls with strace: every
// failure is one line on stderr and exit status 1, "encode.in" is never
// changed, and "encode.out" holds what it held before, nothing, a prefix of
// the complete output, or all of it; interrupted calls lose nothing.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/oracle.hpp"
#include "tests/program_runner.hpp"
#include "tests/run_checks.hpp"

namespace sixbit {
namespace {

using test::expect_failure;
using test::expect_success;
using test::expected_for;
using test::left;
using test::process_result;
using test::read_file;
using test::temp_dir;
using test::write_file;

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
    {"third read fails", "sixbit01", 1000000, "read:error=EIO:when=3", "encode.in",
     "encode.in: Input/output error", left::partial},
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
    // Failures before the output is emptied leave it as it was. A regular
    // input's first chunk is read before the output is opened.
    {"first read fails", "sixbit01", 1000000, "read:error=EIO:when=1", "encode.in",
     "encode.in: Input/output error", left::untouched},
    {"status of encode.in fails", "sixbit01", 1000, "%fstat:error=EIO:when=1", "encode.in",
     "encode.in: Input/output error", left::untouched},
    {"status of encode.out fails", "sixbit01", 1000, "%fstat:error=EIO:when=1", "encode.out",
     "encode.out: Input/output error", left::untouched},
    {"open of encode.out refused", "sixbit01", 1000, "openat:error=EACCES:when=2", nullptr,
     "encode.out: Permission denied", left::untouched},
    {"truncation of encode.out fails", "sixbit01", 1000, "ftruncate:error=EIO:when=1", "encode.out",
     "encode.out: Input/output error", left::untouched},
    {"no memory for the buffers", "sixbit01", 1000, "mmap:error=ENOMEM:when=1", nullptr,
     "Cannot allocate memory", left::untouched},
    {"no memory for a large block's buffers", "sixbit09", 1000, "mmap:error=ENOMEM:when=1", nullptr,
     "Cannot allocate memory", left::untouched},
    // An input of the old output's size makes the run compare the two; an
    // output that cannot be read for it is refused, not guessed at.
    {"output unreadable for the comparison", "sixbit01", test::old_output.size(),
     "pread64:error=EIO:when=1", "encode.out",
     "encode.out: has the size of encode.in but could not be read to compare the two; left as it "
     "was",
     left::untouched},
    // A file system without locks: the run goes on unlocked.
    {"no locks on the file system", "sixbit01", 300000, "flock:error=ENOLCK:when=1", "encode.out",
     nullptr, left::whole},
    {"locks not supported", "sixbit13", 300000, "flock:error=EOPNOTSUPP:when=1", "encode.out",
     nullptr, left::whole},
    {"lock fails otherwise", "sixbit01", 1000, "flock:error=EIO:when=1", "encode.out",
     "encode.out: Input/output error", left::untouched},
    // The input is looked at again once the output is emptied.
    {"second status of encode.in fails", "sixbit01", 1000, "%fstat:error=EIO:when=2", "encode.in",
     "encode.in: Input/output error", left::empty},
    // Interrupted calls are retried and lose nothing: every second read and
    // write fails with EINTR, starting with the first...
    {"EINTR from the first call on, small blocks", "sixbit01", 300000,
     "read,write:error=EINTR:when=1+2", nullptr, nullptr, left::whole},
    {"EINTR from the first call on, large block", "sixbit09", 300000,
     "read,write:error=EINTR:when=1+2", nullptr, nullptr, left::whole},
    {"EINTR from the first call on, unbroken", "sixbit13", 300000,
     "read,write:error=EINTR:when=1+2", nullptr, nullptr, left::whole},
    // ...or with the second.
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
  if (test::under_emulator()) GTEST_SKIP() << "under an emulator strace would trace the emulator";
  unsigned seed = 40;
  for (const injected_fault& c : injected_faults) {
    SCOPED_TRACE(std::string(c.program) + ": " + c.what + " (" + c.inject + ")");
    temp_dir dir;
    const std::string input = test::random_bytes(c.input_size, seed++);
    write_file(dir / "encode.in", input);
    write_file(dir / "encode.out", test::old_output);
    const process_result r = test::run_under_strace(dir.path(), c.program, {c.inject}, c.file);
    if (c.message != nullptr) {
      expect_failure(r, std::string(c.program) + ": " + c.message);
    } else {
      expect_success(r);
    }
    test::expect_output(dir / "encode.out", expected_for(c.program, input), c.output);
    EXPECT_EQ(read_file(dir / "encode.in"), input);
  }
}

}  // namespace
}  // namespace sixbit
