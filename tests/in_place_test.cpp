// An "encode.out" that the run writes in place (here: one with a second
// hard link, whose names must keep sharing the text) is emptied only after
// every check has passed: distinct files run, a possible alias is refused
// and the old text kept, whatever the sizes, the reads or the devices say.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <sstream>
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

using test::expect_failure;
using test::expect_success;
using test::expected_for;
using test::left;
using test::process_result;
using test::read_file;
using test::temp_dir;
using test::write_file;

// Gives "encode.out" in `dir` a second name, so that it is written in place.
void link_second_name(const temp_dir& dir) {
  ASSERT_EQ(::link((dir / "encode.out").c_str(), (dir / "second.out").c_str()), 0);
}

// A sysfs file reports a size of 4096 and yields a few bytes.
const char* const sysfs_file = "/sys/devices/system/cpu/online";

TEST(InPlace, DistinctFilesRun) {
  struct pair_case {
    const char* what;
    std::string input;   // written to encode.in, unless `input_link` is set
    std::string output;  // the old encode.out
    const char* input_link;
  };
  const std::string data = test::random_bytes(300000, 120);
  const std::string sysfs_bytes = test::file_exists(sysfs_file) ? read_file(sysfs_file) : "";
  std::string other = data;
  other[150000] = static_cast<char>(~other[150000]);
  const pair_case cases[] = {
      {"both empty", "", "", nullptr},
      {"one size, one byte differs", data, other, nullptr},
      // The output starts with the bytes the input yields and goes on: only
      // the input's early end tells the two apart.
      {"a sysfs input beside an output of its reported size", "",
       sysfs_bytes + std::string(4096 - std::min<size_t>(sysfs_bytes.size(), 4096), 'x'),
       sysfs_file},
  };
  for (const pair_case& c : cases) {
    SCOPED_TRACE(c.what);
    struct stat st {};
    if (c.input_link != nullptr && (::stat(c.input_link, &st) != 0 || st.st_size != 4096)) {
      ADD_FAILURE() << c.input_link << " is missing or not of size 4096: choose another file";
      continue;
    }
    for (const char* program : {"sixbit01", "sixbit13"}) {
      SCOPED_TRACE(program);
      temp_dir dir;
      if (c.input_link != nullptr) {
        ASSERT_EQ(::symlink(c.input_link, (dir / "encode.in").c_str()), 0);
      } else {
        write_file(dir / "encode.in", c.input);
      }
      write_file(dir / "encode.out", c.output);
      link_second_name(dir);
      const std::string input = read_file(dir / "encode.in");
      expect_success(test::run_program_in(dir.path(), program));
      test::expect_output(dir / "encode.out", expected_for(program, input), left::whole);
      EXPECT_EQ(read_file(dir / "second.out"), read_file(dir / "encode.out"));
    }
  }
}

// Faults in the comparison of equal sizes: an output that cannot be read,
// or reads short, may still be the input, and is kept; so is it when the
// input cannot be read.
TEST(InPlace, AnOutputThatCannotBeComparedIsKept) {
  if (!test::have_tool("strace")) GTEST_SKIP() << "strace is not installed: no faults injected";
  if (test::under_emulator()) GTEST_SKIP() << "under an emulator strace would trace the emulator";
  struct fault_case {
    const char* what;
    const char* inject;
    const char* file;  // the injection is limited to calls on it; nullptr: all calls
    const char* message;
  };
  const char* const unread = "encode.out: has encode.in's size but cannot be read to compare";
  const std::string input = test::random_bytes(200000, 121);
  const auto prepare = [&input](const temp_dir& dir) {
    write_file(dir / "encode.in", input);
    write_file(dir / "encode.out", test::random_bytes(input.size(), 122));
    link_second_name(dir);
  };
  // The run looks at encode.out through one read-only open, before it is
  // ever opened for writing: where that open is refused, the run fails.
  std::string read_open;
  {
    temp_dir dir;
    prepare(dir);
    read_open = test::aimed_injection("openat@\"encode.out\", O_RDONLY:error=EACCES", dir.path(),
                                      "sixbit01");
    ASSERT_FALSE(read_open.empty()) << "the run did not open encode.out for reading";
  }
  const fault_case cases[] = {
      {"its reads end at once", "pread64:retval=0:when=1", "encode.out", unread},
      {"its reads fail", "pread64:error=EIO:when=1", "encode.out", unread},
      {"it cannot be opened for reading", read_open.c_str(), nullptr,
       "encode.out: Permission denied"},
      // The input's own failure is the input's.
      {"the input's reads fail", "pread64:error=EIO:when=1", "encode.in",
       "encode.in: Input/output error"},
  };
  for (const fault_case& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir dir;
    prepare(dir);
    const std::string before = read_file(dir / "encode.out");
    expect_failure(test::run_under_strace(dir.path(), "sixbit01", {c.inject}, c.file),
                   std::string("sixbit01: ") + c.message);
    EXPECT_TRUE(read_file(dir / "encode.out") == before) << "encode.out changed";
    EXPECT_TRUE(read_file(dir / "encode.in") == input) << "encode.in changed";
  }
}

// A loop device as the input: its size comes from the device (in bytes),
// and it is read before the output is touched.
TEST(InPlace, LoopDeviceInput) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a loop device";
  temp_dir dir;
  const std::string image = test::random_bytes(1 << 20, 123);
  write_file(dir / "image", image);
  test::scoped_loop loop(dir / "image");
  if (loop.device().empty()) GTEST_SKIP() << "no loop device could be set up here";
  // The device's own node, not a link to it: strace names a link it resolves.
  struct stat device {};
  ASSERT_EQ(::stat(loop.device().c_str(), &device), 0);
  ASSERT_EQ(::mknod((dir / "encode.in").c_str(), S_IFBLK | 0600, device.st_rdev), 0);

  // A copy of the image has the device's size and bytes: it may be the
  // input under another name, and is kept.
  write_file(dir / "encode.out", image);
  link_second_name(dir);
  expect_failure(test::run_program_in(dir.path(), "sixbit01"),
                 "sixbit01: encode.out: may be encode.in under another name: same size and bytes");
  EXPECT_TRUE(read_file(dir / "encode.out") == image) << "encode.out changed";

  // A device whose first read fails leaves the output as it was.
  if (!test::have_tool("strace") || test::under_emulator()) return;
  write_file(dir / "encode.out", test::old_output);
  expect_failure(
      test::run_under_strace(dir.path(), "sixbit01", {"read:error=EIO:when=1"}, "encode.in"),
      "sixbit01: encode.in: Input/output error");
  test::expect_output(dir / "encode.out", "", left::untouched);
  EXPECT_TRUE(read_file(dir / "image") == image) << "the image changed";
}

// One file through a FUSE mirror and its real name, written in place (a
// second hard link), the mirror showing a size of its cache, and the
// directory probe made to miss (its lookup answered ENOENT by strace).
// The sizes differ, but a size read through FUSE is no evidence: the bytes
// are compared to the input's end, found equal, and the run stops before
// anything is emptied.
TEST(InPlace, ACachedSizeIsNoEvidenceTheBytesAreCompared) {
  if (!test::have_tool("strace")) GTEST_SKIP() << "strace is not installed: no faults injected";
  if (test::under_emulator()) GTEST_SKIP() << "under an emulator strace would trace the emulator";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for a FUSE mirror";
  const std::string input = test::random_bytes(400000, 124);
  // One place: the file, three quarters of it seen (and cached) through
  // the mirror, then the rest appended through its real name.
  struct mirrored {
    temp_dir d;
    std::unique_ptr<test::scoped_mirror> mirror;
  };
  const auto make = [&input](mirrored& m) {
    test::make_dirs(m.d, {"real", "view", "work"});
    write_file(m.d / "real/data.bin", input.substr(0, 300000));
    EXPECT_EQ(::link((m.d / "real/data.bin").c_str(), (m.d / "real/second").c_str()), 0);
    m.mirror = std::make_unique<test::scoped_mirror>(m.d / "real", m.d / "view",
                                                     std::vector<std::string>{});
    if (!m.mirror->mounted()) return false;
    struct stat st {};
    EXPECT_EQ(::stat((m.d / "view/data.bin").c_str(), &st), 0);
    const int fd = ::open((m.d / "real/data.bin").c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    EXPECT_TRUE(test::write_fully(fd, input.substr(300000)));
    ::close(fd);
    test::link_to(m.d / "real/data.bin", m.d / "work/encode.in");
    test::link_to(m.d / "view/data.bin", m.d / "work/encode.out");
    return true;
  };
  // The probe's lookup through the input's directory, the first status call
  // that names the probe's file, finds nothing.
  std::string miss;
  {
    mirrored m;
    if (!make(m)) GTEST_SKIP() << "no FUSE mirror: bindfs missing or its mount refused";
    miss = test::aimed_injection("newfstatat@.data.bin.sixbit-:error=ENOENT", m.d / "work",
                                 "sixbit01");
    ASSERT_FALSE(miss.empty()) << "the run made no directory probe";
  }
  mirrored m;
  ASSERT_TRUE(make(m));
  const test::process_result r = test::run_under_strace(m.d / "work", "sixbit01", {miss});
  expect_failure(r,
                 "sixbit01: encode.out: may be encode.in under another name: the same first bytes");
  EXPECT_EQ(read_file(m.d / "real/data.bin"), input) << "the run changed its own input";
}

// Whether the process `pid` is stopped at the entry of an openat for
// writing that does not create exclusively: the run's open of encode.out
// to write in place (its hidden files are opened with O_EXCL).
bool at_write_open(pid_t pid) {
  std::string line;
  try {
    line = read_file("/proc/" + std::to_string(pid) + "/syscall");
  } catch (const std::exception&) {
    return false;
  }
  // "NR ARG1 ARG2 ARG3 ...", the arguments in hex; openat's third is its flags.
  std::istringstream fields(line);
  long call = -1;
  std::string dir, name, flags;
  if (!(fields >> call >> dir >> name >> flags) || call != SYS_openat) return false;
  const long f = std::strtol(flags.c_str(), nullptr, 16);
  return (f & O_ACCMODE) == O_WRONLY && (f & O_EXCL) == 0;
}

// Runs `program` in `dir` under strace with `delay` (an inject value that
// delays one openat's entry); `at_open()` runs once the run is seen held at
// its write open. `held` says whether it was seen (at most 30 s are waited).
process_result run_held_at_write_open(const std::string& dir, const std::string& program,
                                      const std::string& delay,
                                      const std::function<void()>& at_open, bool& held) {
  const std::vector<std::string> strace = {"strace",         "-f", "-qq", "-o", "/dev/null", "-e",
                                           "inject=" + delay};
  auto run =
      std::async(std::launch::async, [&] { return test::run_program_in(dir, program, strace); });
  held = false;
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (run.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < give_up) {
    const pid_t pid = test::find_run(dir, program);
    if (pid < 0 || !at_write_open(pid)) continue;
    held = true;
    at_open();
    break;
  }
  return run.get();
}

// A run held at its open of encode.out for writing, after every check that
// encode.out is not encode.in. Meanwhile another file takes the name: a hard
// link of encode.in (linked under another name, then renamed over it, as
// any program may), or another run's finished text. The run must find that
// the file it opened is not the one it looked at and leave it alone, before
// emptying anything; the old file keeps its text under its second name. In
// the control row nothing happens meanwhile.
TEST(InPlace, AFileThatTakesTheNameAtTheWriteOpenIsLeftAlone) {
  enum class meanwhile { nothing, input_linked, other_file };
  struct swap_case {
    const char* what;
    meanwhile change;
  };
  const swap_case cases[] = {
      {"nothing happens at the write open (control)", meanwhile::nothing},
      {"a link of encode.in takes the name at the write open", meanwhile::input_linked},
      {"another run's text takes the name at the write open", meanwhile::other_file},
  };
  const std::string input = test::random_bytes(1 << 20, 125);
  const std::string other_text = "another run's text\r\n";
  const auto prepare = [&input](const temp_dir& dir) {
    write_file(dir / "encode.in", input);
    write_file(dir / "encode.out", test::old_output);
    link_second_name(dir);
  };
  test::run_table_rows(
      cases, {"sixbit01"},
      [](const swap_case&) {
        if (!test::have_tool("strace")) return std::string("strace is not installed");
        if (test::under_emulator())
          return std::string("under an emulator strace would trace the emulator");
        return std::string();
      },
      [&](const swap_case& c, const char* program, const temp_dir& d) {
        // strace's delay of the write open, counted in a run of its own: how
        // many openat calls come first depends on the machine (its loop devices).
        std::string delay;
        {
          temp_dir dry;
          prepare(dry);
          delay = test::aimed_injection("openat@\"encode.out\", O_WRONLY:delay_enter=2000000",
                                        dry.path(), program);
        }
        EXPECT_FALSE(delay.empty()) << "the run never opened encode.out for writing";
        if (delay.empty()) return test::row_ran();
        prepare(d);
        bool held = false;
        const process_result r = run_held_at_write_open(
            d.path(), program, delay,
            [&] {
              if (c.change == meanwhile::nothing) return;
              if (c.change == meanwhile::input_linked) {
                ASSERT_EQ(::link((d / "encode.in").c_str(), (d / "put").c_str()), 0);
              } else {
                write_file(d / "put", other_text);
              }
              ASSERT_EQ(::rename((d / "put").c_str(), (d / "encode.out").c_str()), 0);
            },
            held);
        EXPECT_TRUE(held) << "the run was never seen at its write open";
        if (!held) return test::row_ran();
        const std::string out = read_file(d / "encode.out");
        std::printf("  %s: exit %d, \"%s\"; encode.in %s\n", c.what, r.exit_code,
                    r.err.substr(0, r.err.find('\n')).c_str(),
                    read_file(d / "encode.in") == input ? "kept" : "changed");
        EXPECT_TRUE(read_file(d / "encode.in") == input) << "the run changed its input";
        EXPECT_EQ(test::list_dir(d.path()),
                  (std::vector<std::string>{"encode.in", "encode.out", "second.out"}));
        if (c.change == meanwhile::nothing) {
          expect_success(r);
          test::expect_output(d / "encode.out", expected_for(program, input), left::whole);
          EXPECT_TRUE(read_file(d / "second.out") == out) << "the names no longer share the text";
          return test::row_ran();
        }
        expect_failure(r, std::string(program) + ": encode.out was replaced by another run",
                       test::other_run);
        test::expect_output(d / "second.out", "", left::untouched);
        if (c.change == meanwhile::input_linked) {
          struct stat in {};
          struct stat now {};
          EXPECT_EQ(::stat((d / "encode.in").c_str(), &in), 0);
          EXPECT_EQ(::stat((d / "encode.out").c_str(), &now), 0);
          EXPECT_EQ(now.st_ino, in.st_ino) << "encode.out is no longer the input's file";
        } else {
          EXPECT_TRUE(out == other_text) << "the other run's text was changed";
        }
        return test::row_ran();
      });
}

}  // namespace
}  // namespace sixbit
