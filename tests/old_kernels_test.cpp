// Calls that this machine's kernel allows and older kernels refuse, refused
// here by strace as those kernels answer: no statx (before 4.11), no
// getrandom (before 3.17), no unnamed files (O_TMPFILE: a file system
// without them, or before 3.11, where the flag opens the directory), no
// linking by descriptor (AT_EMPTY_PATH: before 6.10, ENOENT for a caller
// without CAP_DAC_READ_SEARCH). Each as root and as another user, with
// /proc mounted and covered by an empty tmpfs: every run writes its whole
// text and leaves no hidden name behind.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/oracle.hpp"
#include "tests/program_runner.hpp"
#include "tests/run_checks.hpp"
#include "tests/table_rows.hpp"

namespace sixbit {
namespace {

using test::expected_for;
using test::left;
using test::process_result;
using test::read_file;
using test::temp_dir;
using test::write_file;

constexpr uid_t nobody = 65534;
// The exit status of the command that covers /proc when it cannot.
constexpr int cannot_cover_proc = 77;

// Who runs the program, and whether it finds /proc.
struct setting {
  const char* what;
  bool as_nobody;
  bool proc_mounted;
};

const setting settings[] = {
    {"root, /proc mounted", false, true},
    {"root, /proc covered", false, false},
    {"nobody, /proc mounted", true, true},
    {"nobody, /proc covered", true, false},
};

// The commands strace runs under for `s`: a mount namespace of its own
// whose /proc an empty tmpfs covers, then setpriv to `nobody`.
std::vector<std::string> outer_commands(const setting& s) {
  std::vector<std::string> outer;
  if (!s.proc_mounted) {
    outer = {"unshare",
             "--mount",
             "--propagation",
             "private",
             "sh",
             "-c",
             "mount -t tmpfs -o ro tmpfs /proc && ! [ -e /proc/self ] || exit " +
                 std::to_string(cannot_cover_proc) + "; exec \"$0\" \"$@\""};
  }
  if (s.as_nobody) {
    outer.insert(outer.end(),
                 {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
  }
  return outer;
}

// An older kernel's answers: strace's inject values, or "CALL@WHAT:FAULT"
// for the call whose traced line holds WHAT (test::aimed_injection).
struct kernel_case {
  const char* what;
  std::vector<std::string> answers;
};

const kernel_case no_statx = {"no statx", {"statx:error=ENOSYS"}};
const kernel_case no_getrandom = {"no getrandom", {"getrandom:error=ENOSYS"}};
// Before Linux 5.8 the C library asks the older faccessat instead.
const kernel_case no_faccessat2 = {"no faccessat2", {"faccessat2:error=ENOSYS"}};
const kernel_case no_unnamed_files = {"no unnamed files on the file system",
                                      {"openat@O_TMPFILE:error=EOPNOTSUPP"}};
const kernel_case no_unnamed_files_flag = {
    "no unnamed files in the kernel: the directory is opened", {"openat@O_TMPFILE:error=EISDIR"}};
const kernel_case linux_3_10 = {"Linux 3.10: no statx, getrandom nor faccessat2; no unnamed files",
                                {"statx:error=ENOSYS", "getrandom:error=ENOSYS",
                                 "faccessat2:error=ENOSYS", "openat@O_TMPFILE:error=EISDIR"}};
// As root: a caller without the capability in the first user namespace (a
// container's root).
const kernel_case no_linking_by_descriptor = {"no linking by descriptor",
                                              {"linkat@AT_EMPTY_PATH:error=ENOENT"}};

struct old_kernel_row {
  std::string what;
  const kernel_case* kernel;
  const setting* where;
};

// The rows of `kernels` in each setting that `wanted` accepts.
template <class Wanted>
std::vector<old_kernel_row> rows_of(std::initializer_list<const kernel_case*> kernels,
                                    Wanted wanted) {
  std::vector<old_kernel_row> rows;
  for (const kernel_case* k : kernels) {
    for (const setting& s : settings) {
      if (wanted(s)) rows.push_back({std::string(k->what) + "; " + s.what, k, &s});
    }
  }
  return rows;
}

// A directory "w" in `d` that the runner owns, holding encode.in and an
// old encode.out of its. Returns its path.
std::string run_directory(const temp_dir& d, const setting& s, const std::string& input) {
  EXPECT_EQ(::chmod(d.path().c_str(), 0755), 0);
  const std::string w = d / "w";
  EXPECT_EQ(::mkdir(w.c_str(), 0755), 0);
  write_file(w + "/encode.in", input);
  write_file(w + "/encode.out", test::old_output);
  if (s.as_nobody) {
    for (const std::string& path : {w, w + "/encode.in", w + "/encode.out"})
      EXPECT_EQ(::chown(path.c_str(), nobody, nobody), 0) << path;
  }
  return w;
}

// Each row's run must replace encode.out with its whole text, owned by the
// runner, and leave the directory as it was.
void run_old_kernel_rows(const std::vector<old_kernel_row>& rows, unsigned seed) {
  if (!test::have_tool("strace")) GTEST_SKIP() << "strace is not installed: no answers injected";
  if (test::under_emulator()) GTEST_SKIP() << "under an emulator strace would trace the emulator";
  const std::string input = test::random_bytes(20000, seed);
  test::run_table_rows(
      rows, {"sixbit01"},
      [](const old_kernel_row&) {
        if (::geteuid() != 0) return std::string("needs root to run as nobody and cover /proc");
        for (const char* tool : {"setpriv", "unshare"}) {
          if (!test::have_tool(tool)) return std::string(tool) + " is not installed";
        }
        return std::string();
      },
      [&](const old_kernel_row& row, const char* program, const temp_dir& d) {
        const setting& s = *row.where;
        const std::vector<std::string> outer = outer_commands(s);
        // The aimed answers are counted in traced runs made as the real one,
        // each in a directory of its own, with the answers before it in force.
        std::vector<std::string> answers;
        for (const std::string& a : row.kernel->answers) {
          temp_dir dry;
          const std::string dry_dir = run_directory(dry, s, input);
          const std::string answer = test::aimed_injection(a, dry_dir, program, outer, answers);
          // Only another user without /proc makes no unnamed file: nothing
          // could name it.
          if (answer.empty()) {
            EXPECT_TRUE(s.as_nobody && !s.proc_mounted) << "the run made no call for " << a;
            std::printf("  %s: the run makes no call for %s\n", row.what.c_str(), a.c_str());
            continue;
          }
          answers.push_back(answer);
        }
        const std::string w = run_directory(d, s, input);
        struct stat before {};
        EXPECT_EQ(::stat((w + "/encode.out").c_str(), &before), 0);

        const process_result r = test::run_under_strace(w, program, answers, nullptr, outer);
        if (r.exit_code == cannot_cover_proc)
          return test::row_not_here("/proc could not be covered: " + r.err);
        const std::string first_line = r.err.substr(0, r.err.find('\n'));
        std::printf("  %s: exit %d%s\n", row.what.c_str(), r.exit_code,
                    first_line.empty() ? "" : (", \"" + first_line + "\"").c_str());
        test::expect_success(r);
        test::expect_output(w + "/encode.out", expected_for(program, input), left::whole);
        struct stat after {};
        EXPECT_EQ(::stat((w + "/encode.out").c_str(), &after), 0);
        EXPECT_NE(after.st_ino, before.st_ino) << "written in place, not replaced";
        EXPECT_EQ(after.st_uid, s.as_nobody ? nobody : 0u);
        EXPECT_TRUE(read_file(w + "/encode.in") == input) << "the input was changed";
        EXPECT_EQ(test::list_dir(w), (std::vector<std::string>{"encode.in", "encode.out"}))
            << "the run left or removed a file";
        return test::row_ran();
      });
}

// Each refusal has its way round: mount ids for statx, /dev/urandom for
// getrandom, a hidden name for an unnamed file. (Root's run without statx,
// /proc mounted, is MissingFeature.ReplacedOrInPlaceForItsReason's.)
TEST(OldKernels, EachRefusedCallHasItsWayRound) {
  const auto every = [](const setting&) { return true; };
  std::vector<old_kernel_row> rows =
      rows_of({&no_statx}, [](const setting& s) { return s.as_nobody || !s.proc_mounted; });
  for (const old_kernel_row& row : rows_of(
           {&no_getrandom, &no_faccessat2, &no_unnamed_files, &no_unnamed_files_flag, &linux_3_10},
           every))
    rows.push_back(row);
  run_old_kernel_rows(rows, 620);
}

// Linking the unnamed text by descriptor refused, the run links it through
// /proc/self/fd: as another user (before Linux 6.10 that is the answer every
// user but root gets) and as a root without the capability. Another user
// without /proc makes no unnamed file at all.
TEST(OldKernels, WithoutLinkingByDescriptorTheTextIsLinkedThroughProc) {
  run_old_kernel_rows(rows_of({&no_linking_by_descriptor},
                              [](const setting& s) { return s.proc_mounted || s.as_nobody; }),
                      630);
}

// A root without the capability and without /proc can name an unnamed
// file neither way; a hidden name can still be had, as another user
// without /proc has it: the run must not write its text where it cannot
// name it.
TEST(OldKernels, RootWithoutLinkingByDescriptorNorProcWritesUnderAHiddenName) {
  run_old_kernel_rows(rows_of({&no_linking_by_descriptor},
                              [](const setting& s) { return !s.as_nobody && !s.proc_mounted; }),
                      640);
}

}  // namespace
}  // namespace sixbit
