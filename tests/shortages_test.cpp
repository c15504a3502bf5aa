// While the run looks at the old "encode.out" (where it is, whether it is
// mounted over its name, what it carries), a shortage fails the run with
// the old text kept: it never sends the run in place under a reason that
// is not so. A kernel without statx, or without mount ids too, still tells
// or names what it cannot tell. And runs that race for one encode.out: one
// written in place through a link is locked, and an empty file that another
// run left is never removed.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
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

// The rows name x86-64's system calls (stat, lstat, readlink), which the
// programs make there; other machines run these tests under an emulator,
// where strace would trace the emulator.
bool strace_rows_run_here(std::string& why) {
#if defined(__x86_64__)
  if (!test::have_tool("strace")) why = "strace is not installed: no faults injected";
  if (test::under_emulator()) why = "under an emulator strace would trace the emulator";
#else
  why = "the rows name x86-64's system calls";
#endif
  return why.empty();
}

// Where the old file is: "encode.out" itself, or a link to "sub/target.out",
// which the run finds through /proc and opens the directory of.
enum class old_file { here, through_link };

// How the run must end.
enum class outcome {
  kept,      // it fails; the old file is as it was
  replaced,  // a new file takes the old one's name
  in_place,  // the old file is written where it is
};

struct looking_case {
  const char* what;
  old_file where;
  const char* inject;  // strace's -e inject=... value
  const char* then;    // a second one, or nullptr
  const char* file;    // strace -P: a name in the run's directory, or nullptr
  outcome end;
  const char* message;  // what follows "sixbit01: "; nullptr when the run succeeds
  left output;
};

// Runs each case with an old encode.out and checks the old file (or what
// took its name), the input and both directories' names.
void run_looking_cases(const std::vector<looking_case>& cases, unsigned seed) {
  for (const looking_case& c : cases) {
    std::vector<std::string> injections = {c.inject};
    if (c.then != nullptr) injections.push_back(c.then);
    SCOPED_TRACE(std::string(c.what) + " (" + c.inject +
                 (c.then ? std::string(", ") + c.then : "") + ")");
    temp_dir d;
    const std::string input = test::random_bytes(1000, seed++);
    write_file(d / "encode.in", input);
    std::string target = d / "encode.out";
    if (c.where == old_file::through_link) {
      test::make_dirs(d, {"sub"});
      target = d / "sub/target.out";
      test::link_to("sub/target.out", d / "encode.out");
    }
    write_file(target, test::old_output);
    struct stat before {};
    ASSERT_EQ(::stat(target.c_str(), &before), 0);
    const std::vector<std::string> names = test::list_dir(d.path());
    const std::vector<std::string> sub_names =
        c.where == old_file::through_link ? test::list_dir(d / "sub") : names;

    const process_result r = test::run_under_strace(d.path(), "sixbit01", injections, c.file);
    if (c.message != nullptr) {
      test::expect_row_failure(r, std::string("sixbit01: ") + c.message);
    } else {
      expect_success(r);
    }
    test::expect_output(target, expected_for("sixbit01", input), c.output);
    struct stat after {};
    ASSERT_EQ(::stat(target.c_str(), &after), 0);
    if (c.end == outcome::replaced) {
      EXPECT_NE(after.st_ino, before.st_ino) << "written in place, not replaced";
    } else {
      EXPECT_EQ(after.st_ino, before.st_ino) << "replaced, not written in place or kept";
    }
    EXPECT_EQ(read_file(d / "encode.in"), input);
    EXPECT_EQ(test::list_dir(d.path()), names) << "the run left or removed a file";
    if (c.where == old_file::through_link) {
      EXPECT_EQ(test::list_dir(d / "sub"), sub_names) << "the run left or removed a file";
    }
  }
}

// Each call fails once with a shortage while the run finds the old file's
// directory and its mount status: the run fails, naming encode.out, and
// touches nothing. (Its attributes and flags: PreparationFault.)
TEST(ShortageWhileLooking, FailsTheRunAndKeepsTheOldText) {
  if (std::string why; !strace_rows_run_here(why)) GTEST_SKIP() << why;
  const std::vector<looking_case> cases = {
      // Through a link, the run reads each link on the way, then the
      // kernel's name for the file (/proc/self/fd), and opens its directory.
      {"the directory cannot be opened: too many open files", old_file::through_link,
       "openat:error=EMFILE:when=1", nullptr, "sub", outcome::kept,
       "encode.out: Too many open files", left::untouched},
      {"the name in its directory cannot be looked at: no memory", old_file::through_link,
       "newfstatat:error=ENOMEM:when=1", nullptr, "sub", outcome::kept,
       "encode.out: Cannot allocate memory", left::untouched},
      {"a link's file system cannot be told: no memory", old_file::through_link,
       "fstatfs:error=ENOMEM:when=1", nullptr, nullptr, outcome::kept,
       "encode.out: Cannot allocate memory", left::untouched},
      {"a link on the way cannot be read: no memory", old_file::through_link,
       "readlinkat:error=ENOMEM:when=1", nullptr, nullptr, outcome::kept,
       "encode.out: Cannot allocate memory", left::untouched},
      {"the kernel's name for it cannot be read: no memory", old_file::through_link,
       "readlink:error=ENOMEM:when=1", nullptr, nullptr, outcome::kept,
       "encode.out: Cannot allocate memory", left::untouched},
      {"the kernel's name for it cannot be read: too many open files", old_file::through_link,
       "readlink:error=EMFILE:when=1", nullptr, nullptr, outcome::kept,
       "encode.out: Too many open files", left::untouched},
      // The run's first lstat checks that the name in the working directory
      // is the file it opened.
      {"its name cannot be checked: no memory", old_file::here, "lstat:error=ENOMEM:when=1",
       nullptr, nullptr, outcome::kept, "encode.out: Cannot allocate memory", left::untouched},
      {"its mount status: no memory", old_file::here, "statx:error=ENOMEM:when=1", nullptr,
       "encode.out", outcome::kept, "encode.out: Cannot allocate memory", left::untouched},
      {"its mount status: I/O error", old_file::here, "statx:error=EIO:when=1", nullptr,
       "encode.out", outcome::kept, "encode.out: Input/output error", left::untouched},
      {"its mount status through a link: no memory", old_file::through_link,
       "statx:error=ENOMEM:when=1", nullptr, nullptr, outcome::kept,
       "encode.out: Cannot allocate memory", left::untouched},
      // Without statx the mount ids tell (name_to_handle_at).
      {"no statx, its mount id: no memory", old_file::here, "statx:error=ENOSYS",
       "name_to_handle_at:error=ENOMEM:when=1", nullptr, outcome::kept,
       "encode.out: Cannot allocate memory", left::untouched},
      {"no statx, its directory's mount id: no memory", old_file::through_link,
       "statx:error=ENOSYS", "name_to_handle_at:error=ENOMEM:when=2", nullptr, outcome::kept,
       "encode.out: Cannot allocate memory", left::untouched},
  };
  run_looking_cases(cases, 300);
}

// A feature the kernel or file system lacks. Without statx (before Linux
// 5.8) the old file's device and mount id are compared with its
// directory's: an ordinary file is still replaced. Without mount ids as
// well, nothing can tell a file bound over its name from one that is not:
// written in place, for that reason. A file system without extended
// attributes gives the file none to lose. A write fault after each shows
// the path taken: in place, a failure names the reason and what it cost.
#define ROOM "\nboth the old and the new text need room until the new one is whole"
TEST(MissingFeature, ReplacedOrInPlaceForItsReason) {
  if (std::string why; !strace_rows_run_here(why)) GTEST_SKIP() << why;
  const std::vector<looking_case> cases = {
      {"no statx", old_file::here, "statx:error=ENOSYS", nullptr, nullptr, outcome::replaced,
       nullptr, left::whole},
      {"no statx, through a link", old_file::through_link, "statx:error=ENOSYS", nullptr, nullptr,
       outcome::replaced, nullptr, left::whole},
      {"no statx, then no room", old_file::here, "statx:error=ENOSYS", "write:error=ENOSPC:when=1",
       nullptr, outcome::kept, "encode.out: No space left on device" ROOM, left::untouched},
      {"no statx nor mount ids", old_file::here, "statx,name_to_handle_at:error=ENOSYS", nullptr,
       nullptr, outcome::in_place, nullptr, left::whole},
      {"no statx nor mount ids, then no room", old_file::here,
       "statx,name_to_handle_at:error=ENOSYS", "write:error=ENOSPC:when=1", nullptr,
       outcome::in_place,
       "encode.out: No space left on device\nencode.out written in place; its old text is lost\nin "
       "place because its mount status cannot be "
       "told",
       left::empty},
      {"no extended attributes", old_file::here, "flistxattr:error=EOPNOTSUPP", nullptr, nullptr,
       outcome::replaced, nullptr, left::whole},
  };
  run_looking_cases(cases, 320);
}

// Waits, at most 30 s, until the process `pid` has ended.
bool wait_gone(pid_t pid) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (::kill(pid, 0) == 0 || errno != ESRCH) {
    if (std::chrono::steady_clock::now() > give_up) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Two directories, "a" and "b", whose encode.out links lead to one name
// that does not exist yet, "a/target.out"; each with an input of its own.
struct dangling_pair {
  temp_dir d;
  std::string target = d / "a/target.out";
  std::string input_a;
  std::string input_b;
  explicit dangling_pair(unsigned seed)
      : input_a(test::random_bytes(300000, seed)), input_b(test::random_bytes(200000, seed + 1)) {
    test::make_dirs(d, {"a", "b"});
    test::link_to("target.out", d / "a/encode.out");
    test::link_to(target, d / "b/encode.out");
    write_file(d / "a/encode.in", input_a);
    write_file(d / "b/encode.in", input_b);
  }
};

// Two runs through dangling links to one name: each sees no file there, so
// each would write the file in place once the first has created it. The
// first (A) is held once it holds its lock; the second (B), which saw the
// link dangle, then opens the same file and must find it locked, touching
// nothing; A then writes its whole text.
TEST(RacingRuns, ThroughADanglingLinkTheSecondFindsItLocked) {
  if (std::string why; !strace_rows_run_here(why)) GTEST_SKIP() << why;
  const dangling_pair p(340);
  const temp_dir& d = p.d;
  const std::string& target = p.target;
  const std::string& input_a = p.input_a;

  bool held_a = false;
  bool held_b = false;
  bool b_ended = false;
  process_result a;
  // B's first lstat finds the link that leads nowhere.
  const process_result b = test::run_held(
      d / "b", "sixbit13", "lstat", 1, nullptr,
      [&](pid_t b_pid) {
        a = test::run_held(
            d / "a", "sixbit01", "flock", 1, "target.out",
            [&](pid_t) {
              EXPECT_TRUE(test::file_exists(target)) << "A did not create the file";
              ::kill(b_pid, SIGCONT);
              b_ended = wait_gone(b_pid);
            },
            held_a);
      },
      held_b);
  ASSERT_TRUE(held_b) << "B was never held after its lstat";
  ASSERT_TRUE(held_a) << "A was never held after its lock";
  EXPECT_TRUE(b_ended) << "B did not end while A held its lock";
  expect_failure(b, "sixbit13: encode.out: locked by another process");
  expect_success(a);
  EXPECT_TRUE(read_file(target) == expected_for("sixbit01", input_a))
      << "the file does not hold A's whole text";
  EXPECT_EQ(test::list_dir(d / "a"),
            (std::vector<std::string>{"encode.in", "encode.out", "target.out"}));
  EXPECT_EQ(test::list_dir(d / "b"), (std::vector<std::string>{"encode.in", "encode.out"}));
}

// The same two runs, A held right after it created the file through its
// link, before its lock: B now finds an ordinary file and replaces it with
// its whole text. A then writes the file it created, which no longer has
// the name: the name holds B's whole text, never a mix of the two.
TEST(RacingRuns, ThroughADanglingLinkNeverMixed) {
  if (std::string why; !strace_rows_run_here(why)) GTEST_SKIP() << why;
  const dangling_pair p(342);
  const temp_dir& d = p.d;
  const std::string& target = p.target;
  const std::string& input_b = p.input_b;

  bool held = false;
  process_result b;
  // A's first look at its new file, right after the open that created it.
  const process_result a = test::run_held(
      d / "a", "sixbit01", "fstat", 1, "target.out",
      [&](pid_t) { b = test::run_program_in(d / "b", "sixbit13"); }, held);
  ASSERT_TRUE(held) << "A was never held after it created the file";
  expect_success(b);
  EXPECT_TRUE(read_file(target) == expected_for("sixbit13", input_b))
      << "the name does not hold B's whole text";
  // A wrote a file that lost its name: it may say so or not; saying so, it
  // leaves encode.out to B.
  EXPECT_EQ(a.signal, 0);
  EXPECT_TRUE(a.exit_code == 0 || a.exit_code == 1) << a.exit_code;
  EXPECT_TRUE(a.err.empty() || a.err.ends_with("\nsixbit13: " + test::other_run + "\n")) << a.err;
  EXPECT_EQ(test::list_dir(d / "a"),
            (std::vector<std::string>{"encode.in", "encode.out", "target.out"}));
}

// A run that found "encode.out" and then, opening it, finds another file
// under the name, leaves that file to the run that put it there, even an
// empty one (the whole text of an empty input, renamed over the name): it
// fails, removing nothing. The run is held after its first look (stat).
TEST(RacingRuns, AnEmptyFileAnotherRunLeftIsNotRemoved) {
  if (std::string why; !strace_rows_run_here(why)) GTEST_SKIP() << why;
  temp_dir d;
  const std::string input = test::random_bytes(5000, 344);
  write_file(d / "encode.in", input);
  write_file(d / "encode.out", test::old_output);
  bool held = false;
  struct stat empty {};
  const process_result r = test::run_held(
      d.path(), "sixbit01", "stat", 1, nullptr,
      [&](pid_t) {
        // Made before the old file goes, so that it cannot take its inode.
        write_file(d / "other", "");
        ASSERT_EQ(::rename((d / "other").c_str(), (d / "encode.out").c_str()), 0);
        ASSERT_EQ(::stat((d / "encode.out").c_str(), &empty), 0);
      },
      held);
  ASSERT_TRUE(held) << "the run was never held after its stat";
  expect_failure(r, "sixbit01: encode.out was replaced by another run", test::other_run);
  struct stat now {};
  ASSERT_EQ(::stat((d / "encode.out").c_str(), &now), 0) << "the empty encode.out was removed";
  EXPECT_EQ(now.st_ino, empty.st_ino);
  EXPECT_EQ(read_file(d / "encode.out"), "");
  EXPECT_EQ(read_file(d / "encode.in"), input);
  EXPECT_EQ(test::list_dir(d.path()), (std::vector<std::string>{"encode.in", "encode.out"}));
}

}  // namespace
}  // namespace sixbit
