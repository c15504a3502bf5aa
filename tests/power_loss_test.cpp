// A power loss right after a run that succeeded: the file system is shut
// down without writing its log (FS_IOC_SHUTDOWN, as file-system test suites
// simulate a power cut) once the directory's change is committed, and
// mounted again. "encode.out" must then hold the whole new text or the
// whole old one, never an empty file, zeros or a mix; "encode.in" must be
// as it was. Unless the run flushed the text before naming it, XFS and
// ext4 (even with its writeback on a rename over a file) may keep the name
// with data never written, or written in part. A power loss as soon as the
// run has exited 0 must find its whole new text: the run reported it
// written. And a run writing in place, cut off at points during and after
// its writes, leaves no mix of its text with another's.
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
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
  // The text holds no zero byte: a start of it followed by zeros splits
  // where the zeros begin.
  const size_t start = out.find_last_not_of('\0') + 1;
  if (start <= text.size() && text.compare(0, start, out, 0, start) == 0)
    return "the first " + std::to_string(start) + " of " + std::to_string(text.size()) +
           " bytes of the new text, then " + std::to_string(out.size() - start) + " zero bytes";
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
  // The test commits the directory's change before the power goes; else
  // the power goes as soon as the run has exited 0, and after it only the
  // whole new text may be there.
  bool directory_flushed;
};

// A mount namespace of this test's own, unseen outside: a namespace that
// another process makes meanwhile (unshare --mount) would copy the mount,
// keep the shut-down file system alive past its unmount, and the image
// mounted again would be that one, failing every read. "" or why not.
std::string own_mount_namespace() {
  if (::unshare(CLONE_NEWNS) != 0 ||
      ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    return "a mount namespace of its own is refused";
  return "";
}

const std::vector<std::string> xfs = {"mkfs.xfs", "-q", "-f"};
const std::vector<std::string> ext4 = {"mkfs.ext4", "-q", "-F"};
const power_loss_case power_loss_cases[] = {
    {"XFS, encode.out replaced", "xfs", xfs, 300, "", true, true},
    {"XFS, encode.out created", "xfs", xfs, 300, "", false, true},
    {"ext4 noauto_da_alloc, encode.out replaced", "ext4", ext4, 64, "noauto_da_alloc", true, true},
    {"ext4 noauto_da_alloc, encode.out created", "ext4", ext4, 64, "noauto_da_alloc", false, true},
    {"ext4, encode.out replaced", "ext4", ext4, 64, "", true, true},
    {"ext4, encode.out created", "ext4", ext4, 64, "", false, true},
    // Exit 0, then the power goes at once: the rename must be on the disk.
    {"XFS, encode.out replaced, the power lost at exit 0", "xfs", xfs, 300, "", true, false},
    {"XFS, encode.out created, the power lost at exit 0", "xfs", xfs, 300, "", false, false},
    {"ext4, encode.out replaced, the power lost at exit 0", "ext4", ext4, 64, "", true, false},
    {"ext4, encode.out created, the power lost at exit 0", "ext4", ext4, 64, "", false, false},
};

// Runs the rows of power_loss_cases whose directory_flushed is `flushed`.
void run_power_loss_rows(bool flushed) {
  // A user-mode emulator passes the shutdown call on to no file system.
  if (test::under_emulator())
    GTEST_SKIP() << "under an emulator the file system cannot be shut down";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount file systems";
  if (const std::string why = own_mount_namespace(); !why.empty()) GTEST_SKIP() << why;
  std::vector<power_loss_case> cases;
  for (const power_loss_case& c : power_loss_cases) {
    if (c.directory_flushed == flushed) cases.push_back(c);
  }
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
        // The directory's change is committed (unless the row cuts the
        // power at exit 0); the data are whatever the run had written back
        // by its end. Then the power goes.
        if (c.directory_flushed) {
          EXPECT_EQ(on_dir(mnt, dir_call::fsync), 0);
        }
        EXPECT_EQ(on_dir(mnt, dir_call::shutdown), 0) << "the file system was not shut down";
        EXPECT_TRUE(fs->unmount()) << "unmount after the shutdown failed";
        fs = std::make_unique<test::scoped_mount>(c.type, mnt, c.options, loop.device());
        EXPECT_TRUE(fs->mounted()) << "the image could not be mounted again";
        if (!fs->mounted()) return test::row_ran();

        const std::string out_path = mnt + "/encode.out";
        const std::string left = what_is_left(out_path, text, c.old_output ? old_text : "");
        std::printf("  %s: after the power loss, %s\n", c.what, left.c_str());
        if (!c.directory_flushed) {
          EXPECT_EQ(left, "the whole new text") << "the run exited 0 with its text not on the disk";
        } else if (c.old_output) {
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

TEST(PowerLoss, AfterASuccessfulRunEncodeOutIsOneWholeText) { run_power_loss_rows(true); }

// The power goes as soon as the run has exited 0, nothing flushed by
// anyone since: the run reported its text written, so the whole new text
// must be there.
TEST(PowerLoss, AtExitZeroEncodeOutHoldsTheNewText) { run_power_loss_rows(false); }

// What a run writing in place may leave after a power loss: the whole old
// text, the whole new one, a start of the new one followed by nothing but
// zero bytes, or only zeros (an empty file too); never a mix with the old
// text or another's bytes.
bool in_place_remains(const std::string& out, const std::string& text,
                      const std::string& old_text) {
  if (out == old_text || out == text) return true;
  // The text holds no zero byte: its start ends where the zeros begin.
  const size_t start = out.find_last_not_of('\0') + 1;
  return start == 0 || (start <= text.size() && text.compare(0, start, out, 0, start) == 0);
}

// What the file system has written by the time the power goes, besides
// what it wrote on its own: nothing more; its log (a directory's fsync
// commits the file's size and truncation, not its data); everything (syncfs).
enum class written { on_its_own, log, all };

struct in_place_crash_case {
  const char* what;
  const char* type;  // the file system
  // strace stops the run right after its `when`-th `call` (on `file`, when
  // set), and the power goes; no call: the power goes as soon as it has
  // exited 0.
  const char* call;
  int when;
  const char* file;
  written before_the_power_goes;
};

// "encode.out" has a second hard link, so the run writes it in place; the
// power goes while the run is stopped at a point of its writing (the run
// is then killed), or right after its end.
TEST(PowerLoss, InPlaceEncodeOutIsNeverAMix) {
  if (test::under_emulator())
    GTEST_SKIP() << "under an emulator the file system cannot be shut down";
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount file systems";
  if (!test::have_tool("strace")) GTEST_SKIP() << "strace is not installed: no run is held";
  if (const std::string why = own_mount_namespace(); !why.empty()) GTEST_SKIP() << why;
  const written own = written::on_its_own;
  const in_place_crash_case cases[] = {
      {"XFS, right after encode.out is emptied", "xfs", "ftruncate", 1, nullptr, own},
      {"XFS, after the first write", "xfs", "write", 1, nullptr, own},
      {"XFS, part way through the writes", "xfs", "write", 40, nullptr, own},
      // The input is closed once the text is all written.
      {"XFS, after the last write", "xfs", "close", 1, "encode.in", own},
      {"XFS, at exit 0", "xfs", nullptr, 0, nullptr, own},
      {"XFS, emptied, the log written", "xfs", "ftruncate", 1, nullptr, written::log},
      {"XFS, part way, the log written", "xfs", "write", 40, nullptr, written::log},
      {"XFS, part way, all written", "xfs", "write", 40, nullptr, written::all},
      {"XFS, at exit 0, the log written", "xfs", nullptr, 0, nullptr, written::log},
      {"ext4, right after encode.out is emptied", "ext4", "ftruncate", 1, nullptr, own},
      {"ext4, part way through the writes", "ext4", "write", 40, nullptr, own},
      {"ext4, at exit 0", "ext4", nullptr, 0, nullptr, own},
      {"ext4, part way, the log written", "ext4", "write", 40, nullptr, written::log},
      {"ext4, at exit 0, the log written", "ext4", nullptr, 0, nullptr, written::log},
  };
  // The file system's writing, then the power loss.
  const auto power_goes = [](const std::string& mnt, written w) {
    if (w == written::log) {
      EXPECT_EQ(on_dir(mnt, dir_call::fsync), 0);
    } else if (w == written::all) {
      EXPECT_EQ(on_dir(mnt, dir_call::syncfs), 0);
    }
    EXPECT_EQ(on_dir(mnt, dir_call::shutdown), 0) << "the file system was not shut down";
  };
  // Some 90 writes of the text.
  const std::string input = test::random_bytes(12 << 20, 250);
  const std::string text = expected_for("sixbit01", input);
  const std::string old_text = expected_for("sixbit01", test::random_bytes(4000, 251));
  test::run_table_rows(
      cases, {"sixbit01"}, [](const in_place_crash_case&) { return test::unless_root(true); },
      [&](const in_place_crash_case& c, const char* program, const temp_dir& d) {
        make_dirs(d, {"mnt"});
        const std::string image = d / "fs.img";
        const bool is_xfs = std::string(c.type) == "xfs";
        if (const std::string why = test::make_image(image, is_xfs ? 300 : 64, is_xfs ? xfs : ext4);
            !why.empty())
          return test::row_not_here(why);
        const test::scoped_loop loop(image);
        if (loop.device().empty()) return test::row_not_here("no loop device: losetup refused");
        const std::string mnt = d / "mnt";
        auto fs = std::make_unique<test::scoped_mount>(c.type, mnt, "", loop.device());
        if (!fs->mounted())
          return test::row_not_here(std::string("mount of ") + c.type + " is refused");
        write_file(mnt + "/encode.in", input);
        write_file(mnt + "/encode.out", old_text);
        EXPECT_EQ(::link((mnt + "/encode.out").c_str(), (mnt + "/second.out").c_str()), 0);
        EXPECT_EQ(on_dir(mnt, dir_call::syncfs), 0);

        if (c.call == nullptr) {
          test::expect_success(test::run_program_in(mnt, program));
          power_goes(mnt, c.before_the_power_goes);
        } else {
          bool held = false;
          test::run_held(
              mnt, program, c.call, c.when, c.file,
              [&](pid_t pid) {
                power_goes(mnt, c.before_the_power_goes);
                ::kill(pid, SIGKILL);
              },
              held);
          EXPECT_TRUE(held) << "the run was never held at its " << c.call;
        }
        EXPECT_TRUE(fs->unmount()) << "unmount after the shutdown failed";
        fs = std::make_unique<test::scoped_mount>(c.type, mnt, "", loop.device());
        EXPECT_TRUE(fs->mounted()) << "the image could not be mounted again";
        if (!fs->mounted()) return test::row_ran();

        const std::string out_path = mnt + "/encode.out";
        const std::string left = what_is_left(out_path, text, old_text);
        std::printf("  %s: after the power loss, %s\n", c.what, left.c_str());
        EXPECT_TRUE(test::file_exists(out_path)) << "encode.out lost its name";
        if (test::file_exists(out_path)) {
          const std::string out = read_file(out_path);
          EXPECT_TRUE(in_place_remains(out, text, old_text)) << "encode.out holds " << left;
          // Exit 0 means the text was on the disk.
          if (c.call == nullptr) {
            EXPECT_TRUE(out == text) << "after exit 0, encode.out holds " << left;
          }
          EXPECT_TRUE(test::file_exists(mnt + "/second.out") &&
                      read_file(mnt + "/second.out") == out)
              << "the second link no longer shows encode.out's file";
        }
        EXPECT_TRUE(read_file(mnt + "/encode.in") == input) << "the input was changed";
        return test::row_ran();
      });
}

}  // namespace
}  // namespace sixbit
