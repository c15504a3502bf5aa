// The step that gives the new text its name. A run held at its rename
// (strace delays the call) while another file takes its hidden name must
// not report that file as its text; and where the file system refuses an
// exclusive rename (bindfs: EINVAL; kernels before 3.15: ENOSYS), a
// created encode.out is linked, and its hidden name goes.
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/held_runs.hpp"
#include "tests/mounts.hpp"
#include "tests/oracle.hpp"
#include "tests/program_runner.hpp"
#include "tests/run_checks.hpp"
#include "tests/table_rows.hpp"

namespace sixbit {
namespace {

using test::expect_success;
using test::expected_for;
using test::left;
using test::process_result;
using test::read_file;
using test::temp_dir;
using test::write_file;

// Whether `call` is one of the calls a C library makes for a rename: which
// one depends on the library and the processor.
bool is_rename_call(long call) {
#ifdef SYS_rename
  if (call == SYS_rename) return true;
#endif
#ifdef SYS_renameat
  if (call == SYS_renameat) return true;
#endif
#ifdef SYS_renameat2
  if (call == SYS_renameat2) return true;
#endif
  return false;
}

// The system call that the process `pid` is in (stopped at its entry by
// strace), or -1 when it is in none or has gone.
long current_call(pid_t pid) {
  std::string line;
  try {
    line = read_file("/proc/" + std::to_string(pid) + "/syscall");
  } catch (const std::exception&) {
    return -1;
  }
  char* end = nullptr;
  const long call = std::strtol(line.c_str(), &end, 10);
  return end == line.c_str() ? -1 : call;
}

// How long strace keeps the run at the entry of its rename: the test acts
// within it, a few system calls once it has seen the run there.
constexpr const char* rename_delay = "2s";

// Runs `program` in `dir` under strace, which delays the entry of its
// rename by rename_delay; `at_rename()` runs once the run is seen held
// there. `held` says whether it was seen (at most 30 s are waited).
process_result run_held_at_rename(const std::string& dir, const std::string& program,
                                  const std::function<void()>& at_rename, bool& held) {
  const std::string calls = "rename,renameat,renameat2";
  const std::vector<std::string> strace = {
      "strace",
      "-f",
      "-qq",
      "-o",
      "/dev/null",
      "-e",
      "inject=" + calls + ":delay_enter=" + rename_delay + ":when=1"};
  auto run =
      std::async(std::launch::async, [&] { return test::run_program_in(dir, program, strace); });
  held = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (run.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < give_up) {
    const pid_t pid = test::find_run(dir, program);
    if (pid < 0 || !is_rename_call(current_call(pid))) continue;
    held = true;
    at_rename();
    break;
  }
  return run.get();
}

// The name in `dir` that starts with ".encode.out.sixbit-", or "".
std::string hidden_name_in(const std::string& dir) {
  for (const std::string& name : test::list_dir(dir)) {
    if (name.rfind(".encode.out.sixbit-", 0) == 0) return name;
  }
  return "";
}

// A run held at the rename of its hidden name over encode.out, after its
// check that the name still holds its own file. Meanwhile a hard link of
// encode.in takes the hidden name (linked under another name, then renamed
// over it, as any program may). The rename then puts the input's file at
// encode.out: the run must say so, not report its text written. In the
// control row nothing happens meanwhile.
TEST(RenameRace, AFileThatTakesTheHiddenNameAtTheRenameIsNotReportedAsTheText) {
  if (!test::have_tool("strace")) GTEST_SKIP() << "strace is not installed";
  if (test::under_emulator()) GTEST_SKIP() << "under an emulator strace would trace the emulator";
  struct race_case {
    const char* what;
    bool input_linked;  // a link of encode.in takes the hidden name at the rename
  };
  const race_case cases[] = {
      {"nothing happens at the rename (control)", false},
      {"a link of encode.in takes the hidden name at the rename", true},
  };
  const std::string input = test::random_bytes(20000, 600);
  const std::string text = expected_for("sixbit01", input);
  for (const race_case& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir d;
    write_file(d / "encode.in", input);
    write_file(d / "encode.out", test::old_output);
    std::string hidden;
    bool held = false;
    const process_result r = run_held_at_rename(
        d.path(), "sixbit01",
        [&] {
          hidden = hidden_name_in(d.path());
          ASSERT_FALSE(hidden.empty()) << "the held run has no hidden name";
          if (!c.input_linked) return;
          ASSERT_EQ(::link((d / "encode.in").c_str(), (d / "input-link").c_str()), 0);
          ASSERT_EQ(::rename((d / "input-link").c_str(), (d / hidden).c_str()), 0);
        },
        held);
    ASSERT_TRUE(held) << "the run was never seen at its rename";
    std::printf("  %s: exit %d, stderr \"%s\"; encode.out %s\n", c.what, r.exit_code, r.err.c_str(),
                read_file(d / "encode.out") == text    ? "the new text"
                : read_file(d / "encode.out") == input ? "the input's bytes"
                                                       : "something else");
    EXPECT_TRUE(read_file(d / "encode.in") == input) << "the input was changed";
    EXPECT_EQ(test::list_dir(d.path()), (std::vector<std::string>{"encode.in", "encode.out"}));
    if (!c.input_linked) {
      expect_success(r);
      test::expect_output(d / "encode.out", text, left::whole);
      continue;
    }
    test::expect_failure(r, "sixbit01: encode.out: another file took its name at the rename",
                         "encode.out holds that file; its old text is lost");
    EXPECT_TRUE(read_file(d / "encode.out") == input) << "encode.out is not the file put there";
  }
}

// No encode.out yet: the run creates it with an exclusive rename. Where that
// is refused (a bindfs view answers EINVAL; kernels before 3.15, and some
// file systems, ENOSYS) it gives its file the name encode.out as a second
// link, then removes the hidden name: the run succeeds and leaves no
// hidden name in the directory.
TEST(CreateWithoutExclusiveRename, LinksEncodeOutAndLeavesNoHiddenName) {
  enum class where { bindfs_view, injected };
  struct create_case {
    const char* what;
    where place;
    std::vector<std::string> bindfs_options;  // a bindfs view's
    const char* inject;                       // strace's, in a plain directory
    size_t input_size;
  };
  const create_case cases[] = {
      {"a bindfs view, its defaults", where::bindfs_view, {}, nullptr, 20000},
      {"a bindfs view, change times from modification times",
       where::bindfs_view,
       {"--ctime-from-mtime"},
       nullptr,
       20000},
      {"a bindfs view, an empty input", where::bindfs_view, {}, nullptr, 0},
      {"the exclusive rename answers EINVAL", where::injected, {}, "renameat2:error=EINVAL", 20000},
      {"the exclusive rename answers ENOSYS", where::injected, {}, "renameat2:error=ENOSYS", 20000},
  };
  test::run_table_rows(
      cases, {"sixbit01", "sixbit13"},
      [](const create_case& c) {
        if (c.place == where::bindfs_view) {
          if (::geteuid() != 0) return std::string("needs root to mount a bindfs view");
          if (!test::have_tool("bindfs")) return std::string("bindfs is not installed");
        } else {
          if (!test::have_tool("strace")) return std::string("strace is not installed");
          if (test::under_emulator())
            return std::string("under an emulator strace would trace the emulator");
#ifndef SYS_renameat2
          return std::string("no renameat2 system call here");
#endif
        }
        return std::string();
      },
      [&](const create_case& c, const char* program, const temp_dir& d) {
        test::make_dirs(d, {"real", "view"});
        const std::string input = test::random_bytes(c.input_size, 610);
        write_file(d / "real/encode.in", input);
        test::holdings h;
        std::string run_dir = d / "real";
        process_result r;
        if (c.place == where::bindfs_view) {
          if (!h.make<test::scoped_mirror>(d / "real", d / "view", c.bindfs_options).mounted())
            return test::row_not_here("the bindfs mount is refused");
          run_dir = d / "view";
          r = test::run_program_in(run_dir, program);
        } else {
          r = test::run_under_strace(run_dir, program, {c.inject});
        }
        expect_success(r);
        const std::string text = expected_for(program, input);
        EXPECT_TRUE(test::file_exists(run_dir + "/encode.out")) << "no encode.out";
        if (test::file_exists(run_dir + "/encode.out"))
          test::expect_output(run_dir + "/encode.out", text, left::whole);
        const std::vector<std::string> names = {"encode.in", "encode.out"};
        EXPECT_EQ(test::list_dir(run_dir), names) << "a hidden name was left";
        EXPECT_EQ(test::list_dir(d / "real"), names) << "a hidden name was left";
        struct stat st {};
        if (::stat((d / "real/encode.out").c_str(), &st) == 0) {
          EXPECT_EQ(st.st_nlink, 1u) << "encode.out has another name";
        }
        EXPECT_TRUE(read_file(d / "real/encode.in") == input) << "the input was changed";
        return test::row_ran();
      });
}

}  // namespace
}  // namespace sixbit
