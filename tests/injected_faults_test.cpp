// Faults injected into the programs' system calls with strace: every
// failure is one line on stderr and exit status 1, "encode.in" is never
// changed, and "encode.out" holds what it held before or all of the new
// text (written in place: also nothing or a prefix of it); interrupted
// calls lose nothing.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/held_runs.hpp"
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

// Where the new text is written beside the old one, running short of room
// says that both need it.
#define ROOM "\nboth the old and the new text need room until the new one is whole"
// In place, a failure after the old file was emptied says what it cost
// (a message that names no fate leaves encode.out as it was).
#define LOST \
  "\nencode.out written in place; its old text is lost\nin place because it has hard links"

// An ordinary "encode.out" is replaced by a new file once the text is
// whole: every failure before that leaves it as it was, and nothing of the
// new file behind. (The new file has no name while it is written, so write
// faults are not limited to a file: the run's only writes are its text.)
// A run reads and writes whole chunks of some hundred KiB (sixbit09: one
// 1769472-byte block and its text), so the 1 MB inputs take several calls.
const injected_fault replaced_output_faults[] = {
    {"third read fails", "sixbit01", 1000000, "read:error=EIO:when=3", "encode.in",
     "encode.in: Input/output error", left::untouched},
    {"later read of a large block fails", "sixbit09", 4000000, "read:error=EIO:when=2", "encode.in",
     "encode.in: Input/output error", left::untouched},
    {"later read fails, no end-of-run CRLF", "sixbit13", 1000000, "read:error=EIO:when=4",
     "encode.in", "encode.in: Input/output error", left::untouched},
    {"disk full part way", "sixbit01", 1000000, "write:error=ENOSPC:when=3", nullptr,
     "encode.out: No space left on device" ROOM, left::untouched},
    {"disk full on the only write", "sixbit13", 1000, "write:error=ENOSPC:when=1", nullptr,
     "encode.out: No space left on device" ROOM, left::untouched},
    {"write of a large block fails", "sixbit09", 4000000, "write:error=EIO:when=2", nullptr,
     "encode.out: Input/output error", left::untouched},
    {"quota exceeded part way", "sixbit08", 1000000, "write:error=EDQUOT:when=2", nullptr,
     "encode.out: Disk quota exceeded" ROOM, left::untouched},
    {"new text cannot be named", "sixbit01", 1000000, "linkat:error=EIO:when=1", nullptr,
     "encode.out: Input/output error", left::untouched},
    // The whole text is flushed to the disk before it takes a name, and
    // closed once named (the run's first close: the input is closed after
    // the probe); a failure of either fails the run.
    {"flush of the new text fails", "sixbit01", 1000000, "fdatasync:error=EIO:when=1", nullptr,
     "encode.out: Input/output error", left::untouched},
    {"no room to flush the new text", "sixbit13", 1000, "fdatasync:error=ENOSPC:when=1", nullptr,
     "encode.out: No space left on device" ROOM, left::untouched},
    {"close of the named new text fails", "sixbit01", 1000000, "close:error=EIO:when=1", nullptr,
     "encode.out: Input/output error", left::untouched},
    {"rename over encode.out fails", "sixbit01", 1000000,
     "rename,renameat,renameat2:error=EIO:when=1", nullptr, "encode.out: Input/output error",
     left::untouched},
    {"close of encode.in fails", "sixbit05", 500000, "close:error=EIO:when=1", "encode.in",
     "encode.in: Input/output error", left::untouched},
    {"first read fails", "sixbit01", 1000000, "read:error=EIO:when=1", "encode.in",
     "encode.in: Input/output error", left::untouched},
    {"status of encode.in fails", "sixbit01", 1000, "%fstat:error=EIO:when=1", "encode.in",
     "encode.in: Input/output error", left::untouched},
    {"status of encode.out fails", "sixbit01", 1000, "%fstat:error=EIO:when=1", "encode.out",
     "encode.out: Input/output error", left::untouched},
    {"open of encode.out refused", "sixbit01", 1000, "openat:error=EACCES:when=2", nullptr,
     "encode.out: Permission denied", left::untouched},
    {"no memory for the buffers", "sixbit01", 1000, "mmap:error=ENOMEM:when=1", nullptr,
     "Cannot allocate memory", left::untouched},
    {"no memory for a large block's buffers", "sixbit09", 1000, "mmap:error=ENOMEM:when=1", nullptr,
     "Cannot allocate memory", left::untouched},
    // The input is looked at again after its last read.
    {"second status of encode.in fails", "sixbit01", 1000, "%fstat:error=EIO:when=2", "encode.in",
     "encode.in: Input/output error", left::untouched},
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

// An "encode.out" with a second hard link is written in place, so that
// both names keep sharing the text: it is emptied once no test finds it to
// be the input, and a failure after that leaves a prefix of the text.
const injected_fault in_place_output_faults[] = {
    {"third read fails", "sixbit01", 1000000, "read:error=EIO:when=3", "encode.in",
     "encode.in: Input/output error" LOST, left::partial},
    {"disk full part way", "sixbit01", 1000000, "write:error=ENOSPC:when=3", "encode.out",
     "encode.out: No space left on device" LOST, left::partial},
    {"disk full on the only write", "sixbit13", 1000, "write:error=ENOSPC:when=1", "encode.out",
     "encode.out: No space left on device" LOST, left::empty},
    {"close of encode.out fails", "sixbit01", 1000000, "close:error=EIO:when=1", "encode.out",
     "encode.out: Input/output error" LOST, left::whole},
    {"close of encode.out fails after an empty run", "sixbit13", 0, "close:error=EIO:when=1",
     "encode.out", "encode.out: Input/output error" LOST, left::whole},
    {"truncation of encode.out fails", "sixbit01", 1000, "ftruncate:error=EIO:when=1", "encode.out",
     "encode.out: Input/output error", left::untouched},
    // The directory probe's own file cannot be made for want of room: a
    // shortage fails the run, it does not leave the file systems' kinds to
    // decide.
    {"no room for the probe's file", "sixbit01", 1000, "openat@.encode.out.sixbit-:error=ENOSPC",
     nullptr, "encode.out: No space left on device", left::untouched},
    // An input of the old output's size makes the run compare the two; an
    // output that cannot be read for it is refused, not guessed at.
    {"output unreadable for the comparison", "sixbit01", test::old_output.size(),
     "pread64:error=EIO:when=1", "encode.out",
     "encode.out: has encode.in's size but cannot be read to compare", left::untouched},
    // The input is looked at again once the output is emptied.
    {"second status of encode.in fails", "sixbit01", 1000, "%fstat:error=EIO:when=2", "encode.in",
     "encode.in: Input/output error" LOST, left::empty},
    // Only a file written in place is locked. A file system without locks:
    // the run goes on unlocked.
    {"no locks on the file system", "sixbit01", 300000, "flock:error=ENOLCK:when=1", "encode.out",
     nullptr, left::whole},
    {"locks not supported", "sixbit13", 300000, "flock:error=EOPNOTSUPP:when=1", "encode.out",
     nullptr, left::whole},
    {"lock fails otherwise", "sixbit01", 1000, "flock:error=EIO:when=1", "encode.out",
     "encode.out: Input/output error", left::untouched},
};

// Runs each fault with an old "encode.out"; `linked` gives it a second
// name. Afterwards the directory holds exactly the files it held before.
void run_faults(std::span<const injected_fault> faults, bool linked, unsigned seed) {
  for (const injected_fault& c : faults) {
    SCOPED_TRACE(std::string(c.program) + ": " + c.what + " (" + c.inject + ")");
    const std::string input = test::random_bytes(c.input_size, seed++);
    const auto prepare = [&](const temp_dir& dir) {
      write_file(dir / "encode.in", input);
      write_file(dir / "encode.out", test::old_output);
      if (linked) {
        ASSERT_EQ(::link((dir / "encode.out").c_str(), (dir / "second.out").c_str()), 0);
      }
    };
    temp_dir dry;
    prepare(dry);
    const std::string inject = test::aimed_injection(c.inject, dry.path(), c.program);
    ASSERT_FALSE(inject.empty()) << "the run made no such call";
    temp_dir dir;
    prepare(dir);
    const std::vector<std::string> listing = test::list_dir(dir.path());
    const process_result r = test::run_under_strace(dir.path(), c.program, {inject}, c.file);
    if (c.message != nullptr) {
      test::expect_row_failure(r, std::string(c.program) + ": " + c.message);
    } else {
      expect_success(r);
    }
    test::expect_output(dir / "encode.out", expected_for(c.program, input), c.output);
    if (linked) {
      EXPECT_EQ(read_file(dir / "second.out"), read_file(dir / "encode.out"));
    }
    EXPECT_EQ(read_file(dir / "encode.in"), input);
    EXPECT_EQ(test::list_dir(dir.path()), listing) << "the run left or removed a file";
  }
}

TEST(SyscallFault, ReportedOnceAndFilesLeftSound) {
  if (!test::have_tool("strace")) GTEST_SKIP() << "strace is not installed: no faults injected";
  if (test::under_emulator()) GTEST_SKIP() << "under an emulator strace would trace the emulator";
  {
    SCOPED_TRACE("encode.out replaced");
    run_faults(replaced_output_faults, false, 40);
  }
  {
    SCOPED_TRACE("encode.out written in place");
    run_faults(in_place_output_faults, true, 140);
  }
}

// Faults while the old file is looked at and the new file is made ready to
// replace another user's encode.out (its owner, group, a user attribute and
// the no-dump flag given to it by root): a refusal sends the run in place,
// which keeps all of them; a shortage or failure fails the run with
// encode.out as it was.
TEST(PreparationFault, ShortagesFailTheRunRefusalsGoInPlace) {
  if (!test::have_tool("strace")) GTEST_SKIP() << "strace is not installed: no faults injected";
  if (test::under_emulator()) GTEST_SKIP() << "under an emulator strace would trace the emulator";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give encode.out to another user";
  struct preparation_fault {
    const char* what;
    const char* inject;
    const char* message;         // nullptr: the run succeeds, in place
    const char* file = nullptr;  // limits `inject` to calls on this file
    const char* then = nullptr;  // a second fault, later in the run
  };
  // The ioctls are aimed by their request: the first FS_IOC_GETFLAGS and
  // FS_IOC_FSGETXATTR read the old file; FS_IOC_SETFLAGS sets the new one's.
  const preparation_fault faults[] = {
      {"owner refused", "fchown:error=EPERM:when=1", nullptr},
      {"owner over quota", "fchown:error=EDQUOT:when=1", "encode.out: Disk quota exceeded" ROOM},
      {"attribute refused", "fsetxattr:error=EPERM:when=1", nullptr},
      {"attribute not supported", "fsetxattr:error=EOPNOTSUPP:when=1", nullptr},
      {"no room for the attribute", "fsetxattr:error=ENOSPC:when=1",
       "encode.out: No space left on device" ROOM},
      {"attribute fails", "fsetxattr:error=EIO:when=1", "encode.out: Input/output error"},
      // The old file's attribute names, flags and settings: a shortage while
      // they are read fails the run; a refusal leaves them unknown.
      {"old file's attribute names, no memory", "flistxattr:error=ENOMEM:when=1",
       "encode.out: Cannot allocate memory"},
      {"old file's attribute names refused", "flistxattr:error=EACCES:when=1", nullptr},
      {"old file's flags unreadable", "ioctl@FS_IOC_GETFLAGS:error=EIO",
       "encode.out: Input/output error"},
      {"old file's flags, no memory", "ioctl@FS_IOC_GETFLAGS:error=ENOMEM",
       "encode.out: Cannot allocate memory"},
      {"old file's flags refused", "ioctl@FS_IOC_GETFLAGS:error=EACCES", nullptr},
      {"old file's settings, no memory", "ioctl@FS_IOC_FSGETXATTR:error=ENOMEM",
       "encode.out: Cannot allocate memory"},
      {"old file's settings refused", "ioctl@FS_IOC_FSGETXATTR:error=EACCES", nullptr},
      {"old file's attribute value, no memory", "fgetxattr:error=ENOMEM:when=1",
       "encode.out: Cannot allocate memory", "encode.out"},
      // A file system without attributes (FUSE servers such as sshfs) gives
      // the file none to lose: it is replaced, so a later failure costs
      // nothing of the old text.
      {"no attributes on the file system, then the disk full", "flistxattr:error=EOPNOTSUPP:when=1",
       "encode.out: No space left on device" ROOM, nullptr, "write:error=ENOSPC:when=1"},
      {"flag refused", "ioctl@FS_IOC_SETFLAGS:error=EPERM", nullptr},
      // Setting reports success but the flag is not there when read back.
      {"flag set in name only", "ioctl@FS_IOC_SETFLAGS:retval=0", nullptr},
      {"flag fails", "ioctl@FS_IOC_SETFLAGS:error=EIO", "encode.out: Input/output error"},
      // Whether it is a mount point cannot be told (neither statx nor the
      // mount ids answer): it may be a bind mount, which a rename would not
      // replace. A failing statx is a failure, not a reason.
      {"mount point unknown", "statx,name_to_handle_at:error=ENOSYS", nullptr},
      {"mount status fails", "statx:error=EIO:when=1", "encode.out: Input/output error"},
  };
  const std::string input = test::random_bytes(5000, 170);
  for (const preparation_fault& c : faults) {
    SCOPED_TRACE(std::string(c.what) + " (" + c.inject +
                 (c.then ? std::string(", ") + c.then : "") + ")");
    // Another user's file with an attribute and an inode flag; false where
    // flags cannot be set.
    const auto prepare = [&input](const temp_dir& dir) {
      write_file(dir / "encode.in", input);
      const std::string out = dir / "encode.out";
      write_file(out, test::old_output);
      EXPECT_EQ(::chown(out.c_str(), 1234, 5678), 0);
      EXPECT_EQ(::setxattr(out.c_str(), "user.origin", "camera 7", 8, 0), 0);
      const int fd = ::open(out.c_str(), O_RDONLY | O_CLOEXEC);
      int flags = 0;
      const bool flagged = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                           (flags |= FS_NODUMP_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
      if (fd >= 0) ::close(fd);
      return flagged;
    };
    temp_dir dry;
    if (!prepare(dry)) GTEST_SKIP() << "inode flags cannot be set here";
    const std::string inject = test::aimed_injection(c.inject, dry.path(), "sixbit01");
    ASSERT_FALSE(inject.empty()) << "the run made no such call";
    temp_dir dir;
    ASSERT_TRUE(prepare(dir));
    const std::string out = dir / "encode.out";
    struct stat before {};
    ASSERT_EQ(::stat(out.c_str(), &before), 0);
    const std::vector<std::string> listing = test::list_dir(dir.path());

    std::vector<std::string> injections = {inject};
    if (c.then != nullptr) injections.push_back(c.then);
    const process_result r = test::run_under_strace(dir.path(), "sixbit01", injections, c.file);
    struct stat after {};
    ASSERT_EQ(::stat(out.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "replaced, not written in place or kept";
    EXPECT_EQ(after.st_uid, 1234u);
    EXPECT_EQ(after.st_gid, 5678u);
    char value[64];
    EXPECT_EQ(::getxattr(out.c_str(), "user.origin", value, sizeof value), 8);
    if (c.message != nullptr) {
      test::expect_row_failure(r, std::string("sixbit01: ") + c.message);
      test::expect_output(out, "", left::untouched);
    } else {
      expect_success(r);
      test::expect_output(out, expected_for("sixbit01", input), left::whole);
    }
    EXPECT_EQ(read_file(dir / "encode.in"), input);
    EXPECT_EQ(test::list_dir(dir.path()), listing) << "the run left or removed a file";
  }
}

// A refusal while the new file takes the old one's attributes sends the
// run in place, and the new file goes at once, not at the end of the run:
// while the run waits on its input (a FIFO, read once encode.out is
// emptied), the directory holds no file of its. The new file has a hidden
// name here: the file system is made to refuse unnamed files.
TEST(PreparationFault, TheNewFileGoesAsSoonAsTheRunGoesInPlace) {
  if (!test::have_tool("strace")) GTEST_SKIP() << "strace is not installed: no faults injected";
  if (test::under_emulator()) GTEST_SKIP() << "under an emulator strace would trace the emulator";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give encode.out to another user";
  const std::string input = test::random_bytes(3000, 180);
  // Another user's encode.out, so that its owner must be given to the new
  // file; `fifo` makes encode.in a FIFO.
  const auto prepare = [&input](const temp_dir& dir, bool fifo) {
    if (fifo) {
      EXPECT_EQ(::mkfifo((dir / "encode.in").c_str(), 0600), 0);
    } else {
      write_file(dir / "encode.in", input);
    }
    write_file(dir / "encode.out", test::old_output);
    EXPECT_EQ(::chown((dir / "encode.out").c_str(), 1234, 5678), 0);
  };
  temp_dir dry;
  prepare(dry, false);
  const std::string no_unnamed =
      test::aimed_injection("openat@O_TMPFILE:error=EOPNOTSUPP", dry.path(), "sixbit01");
  ASSERT_FALSE(no_unnamed.empty()) << "the run made no unnamed file";
  temp_dir dir;
  prepare(dir, true);
  process_result r;
  std::thread run([&] {
    r = test::run_under_strace(dir.path(), "sixbit01", {no_unnamed, "fchown:error=EPERM:when=1"});
  });
  // The run opens its input, then prepares encode.out and empties it in
  // place before it reads.
  const int fd = ::open((dir / "encode.in").c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat st {};
  for (int waited = 0; waited < 1000; ++waited) {
    if (::stat((dir / "encode.out").c_str(), &st) == 0 && st.st_size == 0) break;
    ::usleep(10000);
  }
  EXPECT_EQ(st.st_size, 0) << "encode.out was not emptied within 10 s";
  EXPECT_EQ(test::list_dir(dir.path()), (std::vector<std::string>{"encode.in", "encode.out"}))
      << "the new file outlived the choice to write in place";
  EXPECT_TRUE(test::write_fully(fd, input));
  ::close(fd);
  run.join();
  expect_success(r);
  test::expect_output(dir / "encode.out", expected_for("sixbit01", input), left::whole);
  ASSERT_EQ(::stat((dir / "encode.out").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u) << "written in place, the file keeps its owner";
}

}  // namespace
}  // namespace sixbit
