// Rows that mount file systems as root. On a kernel without statx, a file
// bound over "encode.out" is still found to be mounted over its name (its
// device or mount id differs from its directory's) and written in place;
// where neither can tell, the run says so. And an input on a file system of
// whole-second times, rewritten while it is read by a writer whose times do
// not change, a second or two after its last change.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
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

using test::expect_failure;
using test::expect_success;
using test::expected_for;
using test::left;
using test::process_result;
using test::read_file;
using test::temp_dir;
using test::write_file;

std::string why_not_here() {
#if !defined(__x86_64__)
  return "the rows name x86-64's system calls";
#else
  if (!test::have_tool("strace")) return "strace is not installed: no faults injected";
  if (test::under_emulator()) return "under an emulator strace would trace the emulator";
  if (::geteuid() != 0) return "needs root to mount file systems";
  return "";
#endif
}

// Unmounts `path` on the way out.
struct unmount_at_end {
  std::string path;
  ~unmount_at_end() { ::umount2(path.c_str(), MNT_DETACH); }
};

// encode.out is a file bound over the name (mount --bind), from the same
// file system or from a tmpfs; statx is missing (before Linux 5.8), and
// with it, in some rows, name_to_handle_at's mount ids. A write fault on
// the text shows the reason the run gives for writing in place.
TEST(OlderKernel, ABoundFileIsWrittenInPlaceForItsReason) {
  if (const std::string why = why_not_here(); !why.empty()) GTEST_SKIP() << why;
  struct bound_case {
    const char* what;
    bool from_tmpfs;                  // the bound file is on a tmpfs: another device
    std::vector<std::string> inject;  // strace's -e inject=... values
    const char* message;              // nullptr: the run succeeds
    left output;
  };
  const char* const mount_point =
      "encode.out: No space left on device\nencode.out written in place; its old text is lost\nin "
      "place because it is a mount point";
  const bound_case cases[] = {
      {"same file system, no statx: the mount ids differ",
       false,
       {"statx:error=ENOSYS"},
       nullptr,
       left::whole},
      {"same file system, no statx, then no room",
       false,
       {"statx:error=ENOSYS", "write:error=ENOSPC:when=1"},
       mount_point,
       left::empty},
      {"same file system, no statx nor mount ids: cannot be told",
       false,
       {"statx,name_to_handle_at:error=ENOSYS", "write:error=ENOSPC:when=1"},
       "encode.out: No space left on device\nencode.out written in place; its old text is lost\nin "
       "place because its mount status cannot be "
       "told",
       left::empty},
      {"a tmpfs, no statx: the devices differ", true, {"statx:error=ENOSYS"}, nullptr, left::whole},
      {"a tmpfs, no statx nor mount ids: the devices differ",
       true,
       {"statx,name_to_handle_at:error=ENOSYS", "write:error=ENOSPC:when=1"},
       mount_point,
       left::empty},
  };
  const std::string input = test::random_bytes(1000, 360);
  for (const bound_case& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir d;
    test::make_dirs(d, {"run", "source"});
    test::holdings h;
    if (c.from_tmpfs && !h.make<test::scoped_mount>("tmpfs", d / "source", "size=1m").mounted())
      GTEST_SKIP() << "a tmpfs mount is refused here";
    const std::string real = d / "source/real.out";
    write_file(real, test::old_output);
    write_file(d / "run/encode.in", input);
    write_file(d / "run/encode.out", "");
    if (::mount(real.c_str(), (d / "run/encode.out").c_str(), nullptr, MS_BIND, nullptr) != 0)
      GTEST_SKIP() << "a bind mount is refused here: " << std::strerror(errno);
    const unmount_at_end bound{d / "run/encode.out"};
    struct stat before {};
    ASSERT_EQ(::stat(real.c_str(), &before), 0);
    const std::vector<std::string> names = test::list_dir(d / "run");

    const process_result r = test::run_under_strace(d / "run", "sixbit01", c.inject);
    if (c.message != nullptr) {
      test::expect_row_failure(r, std::string("sixbit01: ") + c.message);
    } else {
      expect_success(r);
    }
    test::expect_output(real, expected_for("sixbit01", input), c.output);
    struct stat after {};
    ASSERT_EQ(::stat(real.c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "the bound file was replaced";
    EXPECT_EQ(read_file(d / "run/encode.in"), input);
    EXPECT_EQ(test::list_dir(d / "run"), names) << "the run left or removed a file";
  }
}

// An input on ext4 with 128-byte inodes (times in whole seconds) last
// changed a second or two before the run: its times cannot show a change
// made during the run, so the run must read it again. Its pages are
// written through a shared mapping before the run, so that the writes made
// while the run is held after its first read change no time: only the
// bytes, at the start (already read) and at the end (still to come).
TEST(CoarseTimes, AChangeWithinTheMarginIsCaught) {
  if (const std::string why = why_not_here(); !why.empty()) GTEST_SKIP() << why;
  temp_dir d;
  test::make_dirs(d, {"fs"});
  const test::scoped_ext4 fs(d / "fs.img", d / "fs", 16, {"-I", "128"});
  if (!fs.why_not().empty()) GTEST_SKIP() << fs.why_not();
  const std::string file = d / "fs/encode.in";
  const std::string input = test::random_bytes(600000, 361);
  write_file(file, input);
  write_file(d / "fs/encode.out", test::old_output);

  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  void* const map = ::mmap(nullptr, input.size(), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
  ::close(fd);
  ASSERT_NE(map, MAP_FAILED);
  volatile char* const bytes = static_cast<char*>(map);
  const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  for (size_t at = 0; at < input.size(); at += page) bytes[at] = bytes[at];
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  ASSERT_EQ(st.st_mtim.tv_nsec, 0) << "not whole-second times";
  ASSERT_EQ(st.st_ctim.tv_nsec, 0) << "not whole-second times";
  // The run starts in the second after the file's last change.
  const time_t latest =
      st.st_mtim.tv_sec > st.st_ctim.tv_sec ? st.st_mtim.tv_sec : st.st_ctim.tv_sec;
  for (timespec now{}; ::clock_gettime(CLOCK_REALTIME, &now) == 0 && now.tv_sec <= latest;)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));

  bool held = false;
  const process_result r = test::run_held(
      d / "fs", "sixbit01", "read", 1, "encode.in",
      [&](pid_t) {
        for (size_t i = 0; i < 1000; ++i) {
          bytes[i] = static_cast<char>(~bytes[i]);
          bytes[input.size() - 1 - i] = static_cast<char>(~bytes[input.size() - 1 - i]);
        }
      },
      held);
  struct stat after {};
  EXPECT_EQ(::stat(file.c_str(), &after), 0);
  ::munmap(map, input.size());
  ASSERT_TRUE(held) << "the run was never held at its first read";
  // Pages written back meanwhile (a sync elsewhere) are written again
  // through a fault that stamps the times: then the times show the change.
  if (after.st_mtim.tv_sec != st.st_mtim.tv_sec || after.st_ctim.tv_sec != st.st_ctim.tv_sec)
    std::printf("  note: the writes changed the input's times; the row did not test the margin\n");
  expect_failure(r, "sixbit01: encode.in: changed while it was read");
  EXPECT_TRUE(read_file(d / "fs/encode.out") == test::old_output) << "the old text was lost";
  EXPECT_EQ(test::list_dir(d / "fs"),
            (std::vector<std::string>{"encode.in", "encode.out", "lost+found"}));
}

}  // namespace
}  // namespace sixbit
