// A power loss right after a run that succeeded: the file system is shut
// down without writing its log (FS_IOC_SHUTDOWN, as file-system test suites
// simulate a power cut) once the directory's change is committed, and
// mounted again. "encode.out" must then hold the whole new text or the
// whole old one, never an empty file, zeros or a mix; "encode.in" must be
// as it was. Unless the run flushed the text before naming it, XFS and
// ext4 (even with its writeback on a rename over a file) may keep the name
// with data never written, or written in part.
#include <fcntl.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <memory>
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

using test::expected_for;
using test::make_dirs;
using test::process_result;
using test::read_file;
using test::temp_dir;
using test::write_file;

// FS_IOC_SHUTDOWN (XFS's "going down", shared by ext4, f2fs and others),
// and its flag that drops the log unwritten.
constexpr unsigned long shutdown_request = _IOR('X', 125, uint32_t);
constexpr uint32_t shutdown_without_log_flush = 2;

// syncfs, fsync or the shutdown on the directory `dir`; 0 or an errno value.
enum class dir_call { syncfs, fsync, shutdown };
int on_dir(const std::string& dir, dir_call call) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  uint32_t flags = shutdown_without_log_flush;
  const int r = call == dir_call::syncfs  ? ::syncfs(fd)
                : call == dir_call::fsync ? ::fsync(fd)
                                          : ::ioctl(fd, shutdown_request, &flags);
  const int e = r == 0 ? 0 : errno;
  ::close(fd);
  return e;
}

// What "encode.out" holds after the power loss, in words.
std::string what_is_left(const std::string& path, const std::string& text,
                         const std::string& old_text) {
  if (!test::file_exists(path)) return "no encode.out";
  const std::string out = read_file(path);
  if (out == text) return "the whole new text";
  if (!old_text.empty() && out == old_text) return "the old text";
  if (out.empty()) return "an empty encode.out";
  if (out.find_first_not_of('\0') == std::string::npos)
    return std::to_string(out.size()) + " zero bytes";
  if (text.compare(0, out.size(), out) == 0)
    return "the first " + std::to_string(out.size()) + " of " + std::to_string(text.size()) +
           " bytes of the new text";
  size_t zeros = 0;
  for (const char ch : out) zeros += ch == '\0' ? 1 : 0;
  return std::to_string(out.size()) + " bytes of neither text, " + std::to_string(zeros) +
         " of them zero";
}

struct power_loss_case {
  const char* what;
  const char* type;  // the file system
  std::vector<std::string> mkfs;
  int megabytes;        // the image: XFS's least is 300 MB
  const char* options;  // mount options
  bool old_output;      // an "encode.out" before the run: replaced, else created
};

TEST(PowerLoss, AfterASuccessfulRunEncodeOutIsOneWholeText) {
  // A user-mode emulator passes the shutdown call on to no file system.
  if (test::under_emulator())
    GTEST_SKIP() << "under an emulator the file system cannot be shut down";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount file systems";
  // The file systems are mounted in a mount namespace of this test's own,
  // unseen outside: a namespace that another process makes meanwhile
  // (unshare --mount) would copy the mount, keep the shut-down file system
  // alive past its unmount, and the image mounted again would be that one,
  // failing every read.
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    GTEST_SKIP() << "a mount namespace of its own is refused";
  const std::vector<std::string> xfs = {"mkfs.xfs", "-q", "-f"};
  const std::vector<std::string> ext4 = {"mkfs.ext4", "-q", "-F"};
  const power_loss_case cases[] = {
      {"XFS, encode.out replaced", "xfs", xfs, 300, "", true},
      {"XFS, encode.out created", "xfs", xfs, 300, "", false},
      {"ext4 noauto_da_alloc, encode.out replaced", "ext4", ext4, 64, "noauto_da_alloc", true},
      {"ext4 noauto_da_alloc, encode.out created", "ext4", ext4, 64, "noauto_da_alloc", false},
      {"ext4, encode.out replaced", "ext4", ext4, 64, "", true},
      {"ext4, encode.out created", "ext4", ext4, 64, "", false},
  };
  // Enough text that no file system writes it back on its own in the run's
  // time, small enough for the smallest image with room for both texts.
  const std::string input = test::random_bytes(12 << 20, 240);
  const std::string text = expected_for("sixbit01", input);
  const std::string old_text = expected_for("sixbit01", test::random_bytes(4000, 241));
  test::run_table_rows(
      cases, {"sixbit01"}, [](const power_loss_case&) { return test::unless_root(true); },
      [&](const power_loss_case& c, const char* program, const temp_dir& d) {
        make_dirs(d, {"mnt"});
        const std::string image = d / "fs.img";
        if (const std::string why = test::make_image(image, c.megabytes, c.mkfs); !why.empty())
          return test::row_not_here(why);
        const test::scoped_loop loop(image);
        if (loop.device().empty()) return test::row_not_here("no loop device: losetup refused");
        const std::string mnt = d / "mnt";
        auto fs = std::make_unique<test::scoped_mount>(c.type, mnt, c.options, loop.device());
        if (!fs->mounted())
          return test::row_not_here(std::string("mount of ") + c.type + " is refused");
        write_file(mnt + "/encode.in", input);
        if (c.old_output) write_file(mnt + "/encode.out", old_text);
        // What the test wrote is on the disk before the run.
        EXPECT_EQ(on_dir(mnt, dir_call::syncfs), 0);

        const process_result r = test::run_program_in(mnt, program);
        test::expect_success(r);
        // The directory's change is committed; the data are whatever the
        // run had written back by its end. Then the power goes.
        EXPECT_EQ(on_dir(mnt, dir_call::fsync), 0);
        EXPECT_EQ(on_dir(mnt, dir_call::shutdown), 0) << "the file system was not shut down";
        EXPECT_TRUE(fs->unmount()) << "unmount after the shutdown failed";
        fs = std::make_unique<test::scoped_mount>(c.type, mnt, c.options, loop.device());
        EXPECT_TRUE(fs->mounted()) << "the image could not be mounted again";
        if (!fs->mounted()) return test::row_ran();

        const std::string out_path = mnt + "/encode.out";
        const std::string left = what_is_left(out_path, text, c.old_output ? old_text : "");
        std::printf("  %s: after the power loss, %s\n", c.what, left.c_str());
        if (c.old_output) {
          EXPECT_TRUE(left == "the whole new text" || left == "the old text")
              << "encode.out holds " << left;
        } else {
          EXPECT_TRUE(left == "the whole new text" || left == "no encode.out")
              << "encode.out holds " << left;
        }
        EXPECT_TRUE(read_file(mnt + "/encode.in") == input) << "the input was changed";
        return test::row_ran();
      });
}

}  // namespace
}  // namespace sixbit
