// Runs that fail or are killed part way, and inputs cut short while they
// are read: the old "encode.out" must come through byte for byte, and the
// directory must hold what it held, but for at most one hidden file of the
// run's after a kill on a file system without unnamed files, which stays
// until the user removes it: no run touches a file it did not make.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <iterator>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/held_runs.hpp"
#include "tests/mounts.hpp"
#include "tests/oracle.hpp"
#include "tests/program_runner.hpp"
#include "tests/run_checks.hpp"

namespace sixbit {
namespace {

using test::expected_for;
using test::link_to;
using test::make_dirs;
using test::process_result;
using test::read_file;
using test::temp_dir;
using test::write_file;

// A row's run: `run_dir` holds "encode.in" and the old "encode.out";
// `result` is how the run ended; `skip` says why it could not be made here.
struct interrupted {
  std::string run_dir;
  process_result result;
  std::string skip;
};

// Feeds the FIFO "encode.in" in `run_dir` with the first MiB of `input`,
// kills the run once it has taken it, and returns how the run ended. The
// run reads its FIFO only once its output is open: at the kill it is in
// the middle of its work.
process_result kill_while_reading_fifo(const std::string& run_dir, const char* program,
                                       const std::string& input) {
  ::signal(SIGPIPE, SIG_IGN);  // a FIFO whose reader died is an error, not a death
  auto run = std::async(std::launch::async, [&] { return test::run_program_in(run_dir, program); });
  const int feed = test::open_fifo_writer(run_dir + "/encode.in");
  EXPECT_GE(feed, 0) << "the run never opened its input";
  if (feed >= 0) {
    EXPECT_TRUE(test::write_fully(feed, input.substr(0, 1 << 20)));
    const pid_t pid = test::find_run(run_dir, program);
    EXPECT_GT(pid, 0) << "the run was not found";
    if (pid > 0) ::kill(pid, SIGKILL);
    ::close(feed);
  }
  return run.get();
}

// A row's mount, kept until its checks are done.
std::shared_ptr<void> row_mount;

interrupted full_small_tmpfs(const temp_dir& d, const char* program, const std::string& input) {
  make_dirs(d, {"outside", "small"});
  auto fs = std::make_shared<test::scoped_mount>("tmpfs", d / "small", "size=128k,mode=0700");
  row_mount = fs;
  if (!fs->mounted()) return {"", {}, "mount of a tmpfs is refused"};
  write_file(d / "outside/input", input);
  link_to(d / "outside/input", d / "small/encode.in");
  write_file(d / "small/encode.out", test::old_output);
  return {d / "small", test::run_program_in(d / "small", program), ""};
}

interrupted file_size_limit(const temp_dir& d, const char* program, const std::string& input) {
  if (!test::have_tool("prlimit")) return {"", {}, "prlimit (util-linux) is not installed"};
  write_file(d / "encode.in", input);
  write_file(d / "encode.out", test::old_output);
  return {d.path(), test::run_program_in(d.path(), program, {"prlimit", "--fsize=150001"}), ""};
}

interrupted third_read_fails(const temp_dir& d, const char* program, const std::string& input) {
  if (!test::have_tool("strace") || test::under_emulator())
    return {"", {}, "needs strace, natively"};
  write_file(d / "encode.in", input);
  write_file(d / "encode.out", test::old_output);
  return {d.path(),
          test::run_under_strace(d.path(), program, {"read:error=EIO:when=3"}, "encode.in"), ""};
}

interrupted killed_reading_fifo(const temp_dir& d, const char* program, const std::string& input) {
  if (::mkfifo((d / "encode.in").c_str(), 0600) != 0) return {"", {}, "mkfifo failed"};
  write_file(d / "encode.out", test::old_output);
  return {d.path(), kill_while_reading_fifo(d.path(), program, input), ""};
}

// bindfs refuses unnamed files (O_TMPFILE): a run there writes a hidden
// named file beside "encode.out".
interrupted killed_on_fuse(const temp_dir& d, const char* program, const std::string& input) {
  make_dirs(d, {"real", "view", "outside"});
  auto mirror =
      std::make_shared<test::scoped_mirror>(d / "real", d / "view", std::vector<std::string>{});
  row_mount = mirror;
  if (!mirror->mounted()) return {"", {}, "no FUSE mirror: bindfs missing or its mount refused"};
  if (::mkfifo((d / "outside/fifo").c_str(), 0600) != 0) return {"", {}, "mkfifo failed"};
  link_to(d / "outside/fifo", d / "view/encode.in");
  write_file(d / "view/encode.out", test::old_output);
  return {d / "view", kill_while_reading_fifo(d / "view", program, input), ""};
}

struct interrupted_case {
  const char* what;
  const char* program;
  size_t input_size;
  interrupted (*run)(const temp_dir& d, const char* program, const std::string& input);
  const char* reason;  // what the message must say; nullptr for a kill
  bool may_leave_hidden_file;
};

TEST(InterruptedRun, KeepsTheOldOutputAndTheDirectory) {
  const interrupted_case cases[] = {
      // 128 KiB of tmpfs holds about 96 KiB of input's text.
      {"a full small tmpfs", "sixbit01", 300000, full_small_tmpfs, "No space left on device",
       false},
      {"a full small tmpfs, one large block", "sixbit09", 4000000, full_small_tmpfs,
       "No space left on device", false},
      {"the file-size limit", "sixbit01", 300000, file_size_limit, "File too large", false},
      {"the file-size limit, one large block", "sixbit09", 4000000, file_size_limit,
       "File too large", false},
      {"EIO on the third read", "sixbit01", 1000000, third_read_fails, "Input/output error", false},
      {"EIO on the third read, no end-of-run CRLF", "sixbit13", 1000000, third_read_fails,
       "Input/output error", false},
      {"SIGKILL while reading a FIFO", "sixbit01", 3000000, killed_reading_fifo, nullptr, false},
      {"SIGKILL while reading a FIFO on a FUSE mirror", "sixbit01", 3000000, killed_on_fuse,
       nullptr, true},
  };
  const std::regex hidden_file(R"(\.encode\.out\.sixbit-[0-9a-f]{16})");
  std::string skips;
  unsigned seed = 190;
  for (const interrupted_case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + ": " + c.what);
    const bool mounts = c.run == full_small_tmpfs || c.run == killed_on_fuse;
    if (mounts && ::geteuid() != 0) {
      skips += std::string("\n  ") + c.what + ": needs root";
      continue;
    }
    temp_dir d;
    // The row's mount goes before its directory, however the row ends.
    struct unmount_row {
      ~unmount_row() { row_mount.reset(); }
    } unmount;
    const std::string input = test::random_bytes(c.input_size, seed++);
    const interrupted run = c.run(d, c.program, input);
    if (!run.skip.empty()) {
      skips += std::string("\n  ") + c.what + ": " + run.skip;
      continue;
    }
    const process_result& r = run.result;
    const std::string out = read_file(run.run_dir + "/encode.out");
    std::printf("  %s, %s: %s; old encode.out %s\n", c.what, c.program,
                r.signal != 0 ? ("killed by signal " + std::to_string(r.signal)).c_str()
                              : ("exit " + std::to_string(r.exit_code) + ", \"" +
                                 r.err.substr(0, r.err.find('\n')) + "\"")
                                    .c_str(),
                out == test::old_output
                    ? "kept"
                    : ("lost (" + std::to_string(out.size()) + " bytes now)").c_str());
    if (c.reason == nullptr) {
      EXPECT_EQ(r.signal, SIGKILL);
    } else {
      EXPECT_EQ(r.signal, 0);
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_NE(r.err.find(test::in_programs_words(c.reason)), std::string::npos) << r.err;
      EXPECT_TRUE(r.err.rfind(std::string(c.program) + ": ", 0) == 0 &&
                  r.err.ends_with("\n" + std::string(c.program) + ": " + test::kept + "\n"))
          << r.err;
    }
    EXPECT_TRUE(out == test::old_output)
        << "the old encode.out was lost: " << out.size() << " bytes now";
    if (c.run != killed_reading_fifo && c.run != killed_on_fuse) {
      const std::string in_now = read_file(run.run_dir + "/encode.in");
      EXPECT_TRUE(in_now == input) << "the input was changed";
    }

    // The directory: as it was, but for one hidden file after a kill on FUSE.
    std::vector<std::string> names = test::list_dir(run.run_dir);
    std::vector<std::string> extra;
    std::erase_if(names, [&](const std::string& n) {
      if (n == "encode.in" || n == "encode.out") return false;
      extra.push_back(n);
      return true;
    });
    EXPECT_EQ(names.size(), 2u) << "encode.in or encode.out is gone";
    if (c.may_leave_hidden_file) {
      EXPECT_LE(extra.size(), 1u);
      for (const std::string& n : extra)
        EXPECT_TRUE(std::regex_match(n, hidden_file)) << "left behind: " << n;
      // The next run, over a regular input beside it, succeeds and leaves it.
      const std::vector<std::string> after_kill = test::list_dir(run.run_dir);
      const std::string next_input = test::random_bytes(5000, seed++);
      ASSERT_EQ(::unlink((run.run_dir + "/encode.in").c_str()), 0);
      write_file(run.run_dir + "/encode.in", next_input);
      test::expect_success(test::run_program_in(run.run_dir, c.program));
      test::expect_output(run.run_dir + "/encode.out", expected_for(c.program, next_input),
                          test::left::whole);
      EXPECT_EQ(test::list_dir(run.run_dir), after_kill);
      std::printf("  %s: %zu hidden file(s) after the kill; after the next run %zu name(s)\n",
                  c.what, extra.size(), test::list_dir(run.run_dir).size());
    } else {
      EXPECT_TRUE(extra.empty()) << "left behind: " << extra.front();
    }
  }
  if (!skips.empty()) GTEST_SKIP() << "rows not run:" << skips;
}

// The input cut short (truncated by another writer) while it is read: the
// run is held by strace after its `when`-th read of "encode.in" while the
// file is cut to `cut_to` bytes. The run must fail and keep the old output.
TEST(InputCutShort, FailsAndKeepsTheOldOutput) {
  if (!test::have_tool("strace")) GTEST_SKIP() << "strace is not installed";
  if (test::under_emulator()) GTEST_SKIP() << "under an emulator strace would trace the emulator";
  struct cut_case {
    const char* what;
    const char* program;
    size_t input_size;
    int when;
    off_t cut_to;
  };
  // sixbit01 reads 130464 bytes at a time, sixbit09 1769472.
  const cut_case cases[] = {
      {"cut below what was read", "sixbit01", 1000000, 3, 200000},
      {"cut beyond what was read", "sixbit01", 1000000, 3, 600000},
      {"cut to nothing", "sixbit13", 1000000, 2, 0},
      {"cut inside the next large block", "sixbit09", 4000000, 1, 3000000},
  };
  unsigned seed = 200;
  for (const cut_case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + ": " + c.what);
    temp_dir d;
    write_file(d / "encode.in", test::random_bytes(c.input_size, seed++));
    write_file(d / "encode.out", test::old_output);
    bool held = false;
    const process_result r = test::run_held(
        d.path(), c.program, "read", c.when, "encode.in",
        [&](pid_t) { EXPECT_EQ(::truncate((d / "encode.in").c_str(), c.cut_to), 0); }, held);
    EXPECT_TRUE(held) << "the run was never held at read " << c.when;
    const std::string out = read_file(d / "encode.out");
    std::printf("  input %s, %s: exit %d, \"%s\"; old encode.out %s\n", c.what, c.program,
                r.exit_code, r.err.substr(0, r.err.find('\n')).c_str(),
                out == test::old_output
                    ? "kept"
                    : ("lost (" + std::to_string(out.size()) + " bytes now)").c_str());
    test::expect_failure(r, std::string(c.program) + ": encode.in: changed while it was read");
    EXPECT_TRUE(out == test::old_output)
        << "the old encode.out was lost: " << out.size() << " bytes now";
    EXPECT_EQ(test::list_dir(d.path()), (std::vector<std::string>{"encode.in", "encode.out"}));
  }
}

// A run killed while a file of its own has a hidden name: the new text
// between its naming and its rename, or the directory probe's file of a
// run in place. The hidden file stays, and the next run in that directory
// leaves it too: a run touches only files it made itself.
TEST(KilledRun, ItsHiddenFileIsLeftForTheUser) {
  if (!test::have_tool("strace")) GTEST_SKIP() << "strace is not installed";
  if (test::under_emulator()) GTEST_SKIP() << "under an emulator strace would trace the emulator";
  struct killed_case {
    const char* what;
    bool in_place;     // encode.out has a second name
    const char* call;  // the run is killed right after this call
    int when;          // made this many times
  };
  // The new text is linked to its hidden name; a run in place opens the
  // input, encode.out, then creates the probe's file.
  const killed_case cases[] = {
      {"the whole text named, not yet renamed", false, "linkat", 1},
      {"in place, the probe's file made", true, "openat", 3},
  };
  const std::regex hidden_file(R"(\.encode\.out\.sixbit-[0-9a-f]{16})");
  unsigned seed = 210;
  for (const killed_case& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir d;
    const std::string input = test::random_bytes(300000, seed++);
    write_file(d / "encode.in", input);
    write_file(d / "encode.out", test::old_output);
    if (c.in_place) {
      ASSERT_EQ(::link((d / "encode.out").c_str(), (d / "second.out").c_str()), 0);
    }
    const std::vector<std::string> names = test::list_dir(d.path());
    bool held = false;
    const process_result r = test::run_held(
        d.path(), "sixbit01", c.call, c.when, nullptr, [](pid_t pid) { ::kill(pid, SIGKILL); },
        held);
    EXPECT_TRUE(held) << "the run was never held";
    EXPECT_EQ(r.signal, SIGKILL);
    EXPECT_TRUE(read_file(d / "encode.out") == test::old_output) << "the old text was lost";
    const std::vector<std::string> after_kill = test::list_dir(d.path());
    std::vector<std::string> extra;
    std::set_difference(after_kill.begin(), after_kill.end(), names.begin(), names.end(),
                        std::back_inserter(extra));
    ASSERT_EQ(extra.size(), 1u) << "the kill left no hidden file, or more than one";
    EXPECT_TRUE(std::regex_match(extra.front(), hidden_file)) << extra.front();

    test::expect_success(test::run_program_in(d.path(), "sixbit01"));
    test::expect_output(d / "encode.out", expected_for("sixbit01", input), test::left::whole);
    EXPECT_EQ(test::list_dir(d.path()), after_kill) << "the next run touched the leftover";
  }
}

// A second run in the same directory never touches a live run's hidden
// file. Here the first run creates encode.out and is held just before
// its rename (its text named, the input closed) while a second run
// creates it first, or another program does.
TEST(HiddenFile, ALiveRunsFileIsLeftToIt) {
  if (!test::have_tool("strace")) GTEST_SKIP() << "strace is not installed";
  if (test::under_emulator()) GTEST_SKIP() << "under an emulator strace would trace the emulator";
  const std::string first_input = test::random_bytes(200000, 220);
  const std::string second_input = test::random_bytes(5000, 221);
  for (const bool by_a_run : {true, false}) {
    SCOPED_TRACE(by_a_run ? "a second run creates encode.out"
                          : "another program creates encode.out");
    temp_dir d;
    make_dirs(d, {"second"});
    write_file(d / "encode.in", first_input);
    write_file(d / "second/encode.in", second_input);
    // The second run's output is the first's: one directory.
    link_to(d / "encode.out", d / "second/encode.out");
    const std::string others = "another program's encode.out\n";
    bool held = false;
    const process_result r = test::run_held(
        d.path(), "sixbit01", "close", 1, "encode.in",
        [&](pid_t) {
          if (by_a_run) {
            test::expect_success(test::run_program_in(d / "second", "sixbit13"));
          } else {
            write_file(d / "encode.out", others);
          }
        },
        held);
    EXPECT_TRUE(held) << "the run was never held at its rename";
    test::expect_failure(r, "sixbit01: encode.out was created by another run", test::other_run);
    EXPECT_TRUE(read_file(d / "encode.out") ==
                (by_a_run ? expected_for("sixbit13", second_input) : others));
    EXPECT_EQ(test::list_dir(d.path()),
              (std::vector<std::string>{"encode.in", "encode.out", "second"}));
  }
}

// The input changed while it was read, each time in a way that only one
// check can see: its change time alone; its modification time alone, on a
// file system of whole-second times; its bytes alone, the same size, on
// such a file system, where the times of a change within the run's second
// look the same (the input is read again); its size alone, behind a mirror
// that shows the modification time as the change time. Each run is held
// after its first read of encode.in, and must fail with the old encode.out
// as it was.
TEST(InputChanged, EachWayIsCaught) {
  if (!test::have_tool("strace")) GTEST_SKIP() << "strace is not installed";
  if (test::under_emulator()) GTEST_SKIP() << "under an emulator strace would trace the emulator";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount file systems";
  enum class where { here, coarse_ext4, mirror };
  struct changed_case {
    const char* what;
    where fs;
    void (*change)(const std::string& file, size_t size);
  };
  const changed_case cases[] = {
      {"its change time alone (chmod)", where::here,
       [](const std::string& file, size_t) { EXPECT_EQ(::chmod(file.c_str(), 0640), 0); }},
      {"its modification time alone, whole-second times", where::coarse_ext4,
       [](const std::string& file, size_t) {
         const timespec times[2] = {{0, UTIME_OMIT}, {1000000000, 0}};
         EXPECT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
       }},
      {"its bytes alone, the same size, whole-second times", where::coarse_ext4,
       [](const std::string& file, size_t size) {
         const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
         // Bytes already read and bytes still to come: the text would be
         // of neither version.
         const std::string bytes(1000, 'x');
         EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), 0), 1000);
         EXPECT_EQ(::pwrite(fd, bytes.data(), bytes.size(), static_cast<off_t>(size - 1000)), 1000);
         ::close(fd);
       }},
      {"its size alone, change time shown from the modification time (bindfs)", where::mirror,
       [](const std::string& file, size_t) {
         struct stat st {};
         EXPECT_EQ(::stat(file.c_str(), &st), 0);
         const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
         EXPECT_TRUE(test::write_fully(fd, "more"));
         ::close(fd);
         const timespec times[2] = {st.st_atim, st.st_mtim};
         EXPECT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
         // The mirror's cached status expires.
         std::this_thread::sleep_for(std::chrono::milliseconds(1500));
       }},
  };
  const std::string input = test::random_bytes(600000, 230);
  std::string skips;
  for (const changed_case& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir d;
    make_dirs(d, {"fs"});
    test::holdings h;
    std::string run_dir = d / "fs";
    std::string file = run_dir + "/encode.in";
    if (c.fs == where::coarse_ext4) {
      const std::string why = h.make<test::scoped_ext4>(d / "fs.img", d / "fs", 16,
                                                        std::vector<std::string>{"-I", "128"})
                                  .why_not();
      if (!why.empty()) {
        skips += std::string("\n  ") + c.what + ": " + why;
        continue;
      }
    } else if (c.fs == where::mirror) {
      make_dirs(d, {"real"});
      if (!h.make<test::scoped_mirror>(d / "real", d / "fs").mounted()) {
        skips += std::string("\n  ") + c.what + ": no FUSE mirror: bindfs missing or refused";
        continue;
      }
      file = d / "real/encode.in";
    }
    write_file(file, input);
    write_file(run_dir + "/encode.out", test::old_output);
    bool held = false;
    const process_result r = test::run_held(
        run_dir, "sixbit01", "read", 1, "encode.in", [&](pid_t) { c.change(file, input.size()); },
        held);
    EXPECT_TRUE(held) << "the run was never held at its first read";
    std::printf("  %s: exit %d, \"%s\"\n", c.what, r.exit_code,
                r.err.substr(0, r.err.find('\n')).c_str());
    test::expect_failure(r, "sixbit01: encode.in: changed while it was read");
    EXPECT_TRUE(read_file(run_dir + "/encode.out") == test::old_output) << "the old text was lost";
  }
  if (!skips.empty()) GTEST_SKIP() << "rows not run:" << skips;
}

}  // namespace
}  // namespace sixbit
