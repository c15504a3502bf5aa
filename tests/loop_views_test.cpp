// One ext4 image behind two loop devices. Mounted through both, one file
// shows one inode number on two devices; and a loop device over the image
// holds the file system of the input even where the input's own loop
// device cannot be opened (no node for it in this /dev). Each run must be
// refused, with the file and the image as they were.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cstdio>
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

using test::holdings;
using test::link_to;
using test::make_dirs;
using test::process_result;
using test::read_file;
using test::temp_dir;
using test::write_file;

using test::outcome;

// Exit status 1, a reason about encode.out, and encode.out left as it was.
void expect_refused(const process_result& r, const std::string& program) {
  test::expect_failure_kept(r, program + ": encode.out: ");
}

// The ext4 image's file `path`, read from the image itself (debugfs).
std::string read_from_image(const std::string& image, const std::string& path) {
  return test::run_in(".", {"debugfs", "-R", "cat " + path, image}).out;
}

// Why an ext4 image with loop devices cannot be made here, or "".
std::string cannot_make_images() {
  if (::geteuid() != 0) return "needs root to attach loop devices and mount";
  for (const char* tool : {"mkfs.ext4", "debugfs", "e2fsck", "losetup"}) {
    if (!test::have_tool(tool)) return std::string(tool) + " is not installed";
  }
  return "";
}

// The image attached read-write and read-only (losetup -r), mounted through
// each: "encode.in" the file through the read-only mount, "encode.out" the
// same file through the read-write one (same inode number, another device).
// The loop devices are followed through their nodes, or, in a /dev of the
// run's own without them (as in a container), through what sysfs shows of
// their backing files: either way the two are one file.
TEST(LoopViews, OneImageMountedThroughTwoLoopDevicesIsRefused) {
  if (const std::string why = cannot_make_images(); !why.empty()) GTEST_SKIP() << why;
  const std::string input = test::random_bytes(300000, 260);
  const bool private_dev_possible =
      test::have_tool("unshare") &&
      test::run_in(".", {"unshare", "--mount", "true"}).exit_code == 0;
  struct view_case {
    const char* program;
    bool devices_hidden;  // the run's /dev has no node for either loop device
    const char* message;
  };
  const view_case cases[] = {
      {"sixbit01", false, "is the same file as encode.in"},
      {"sixbit09", false, "is the same file as encode.in"},
      {"sixbit01", true, "is the same file as encode.in"},
  };
  std::string skips;
  for (const view_case& c : cases) {
    const char* const program = c.program;
    SCOPED_TRACE(std::string(program) + (c.devices_hidden ? ", no device nodes" : ""));
    if (c.devices_hidden && !private_dev_possible) {
      skips += " a private /dev (unshare --mount refused or missing);";
      continue;
    }
    temp_dir d;
    make_dirs(d, {"rw", "ro", "work"});
    const std::string image = d / "fs.img";
    const std::string made = test::make_image(image, 16, {"mkfs.ext4", "-q", "-F"});
    ASSERT_EQ(made, "");
    holdings h;
    const std::string& writable = h.make<test::scoped_loop>(image).device();
    if (writable.empty()) GTEST_SKIP() << "no loop device: losetup refused";
    if (!h.make<test::scoped_mount>("ext4", d / "rw", "", writable).mounted())
      GTEST_SKIP() << "mount of an ext4 file system is refused";
    write_file(d / "rw/x", input);
    // On the image before the second device reads it.
    ::sync();
    const std::string& read_only =
        h.make<test::scoped_loop>(image, std::vector<std::string>{"-r"}).device();
    if (read_only.empty()) GTEST_SKIP() << "no read-only loop device: losetup refused";
    // The journal is live in the other mount: not replayed here.
    if (!h.make<test::scoped_read_only_mount>("ext4", d / "ro", "norecovery", read_only).mounted())
      GTEST_SKIP() << "a read-only mount of the same image is refused";
    struct stat through_rw {};
    struct stat through_ro {};
    ASSERT_EQ(::stat((d / "rw/x").c_str(), &through_rw), 0);
    ASSERT_EQ(::stat((d / "ro/x").c_str(), &through_ro), 0);
    ASSERT_EQ(through_rw.st_ino, through_ro.st_ino);
    ASSERT_NE(through_rw.st_dev, through_ro.st_dev);
    link_to(d / "ro/x", d / "work/encode.in");
    link_to(d / "rw/x", d / "work/encode.out");
    const std::vector<std::string> names_before = test::list_dir(d / "rw");

    const process_result r =
        c.devices_hidden
            ? test::run_program_in(d / "work", program,
                                   {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                                    "mount -t tmpfs -o mode=0755 sixbit-dev /dev && "
                                    "exec \"$0\" \"$@\""})
            : test::run_program_in(d / "work", program);
    ::sync();
    const std::string now = read_file(d / "rw/x");
    std::printf(
        "  one image through a read-write and a read-only loop device%s, %s: %s; the file "
        "%s\n",
        c.devices_hidden ? " (no device nodes)" : "", program, outcome(r).c_str(),
        now == input ? "kept" : "changed");
    test::expect_failure(r, std::string(program) + ": encode.out: " + c.message);
    EXPECT_TRUE(now == input) << "the file was changed: " << now.size() << " bytes now";
    EXPECT_EQ(test::list_dir(d / "rw"), names_before) << "the run left or took a name";
  }
  if (!skips.empty()) GTEST_SKIP() << "rows not run:" << skips;
}

// "encode.out" a second loop device over the image whose file system (on
// the first) holds "encode.in"; the run sees a /dev of its own, a tmpfs in
// a private mount namespace with a node for the output's device alone, so
// the input's device cannot be opened to be followed. Not knowing what
// lies under the input is reason enough to refuse.
TEST(LoopViews, ADeviceUnderAnInputWhoseDeviceCannotBeOpenedIsRefused) {
  if (const std::string why = cannot_make_images(); !why.empty()) GTEST_SKIP() << why;
  for (const char* tool : {"unshare", "mknod"}) {
    if (!test::have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  if (test::run_in(".", {"unshare", "--mount", "true"}).exit_code != 0)
    GTEST_SKIP() << "a private mount namespace is refused (unshare --mount)";
  const std::string input = test::random_bytes(300000, 261);
  for (const char* program : {"sixbit01", "sixbit09"}) {
    SCOPED_TRACE(program);
    temp_dir d;
    make_dirs(d, {"mnt", "work"});
    const std::string image = d / "fs.img";
    ASSERT_EQ(test::make_image(image, 16, {"mkfs.ext4", "-q", "-F"}), "");
    test::scoped_loop first(image);
    if (first.device().empty()) GTEST_SKIP() << "no loop device: losetup refused";
    test::scoped_mount fs("ext4", d / "mnt", "", first.device());
    if (!fs.mounted()) GTEST_SKIP() << "mount of an ext4 file system is refused";
    write_file(d / "mnt/encode.in", input);
    test::scoped_loop second(image);
    if (second.device().empty()) GTEST_SKIP() << "no second loop device: losetup refused";
    struct stat dev {};
    ASSERT_EQ(::stat(second.device().c_str(), &dev), 0);
    link_to(d / "mnt/encode.in", d / "work/encode.in");
    link_to(second.device(), d / "work/encode.out");
    const std::string node = second.device() + " b " + std::to_string(major(dev.st_rdev)) + " " +
                             std::to_string(minor(dev.st_rdev));

    const process_result r =
        test::run_program_in(d / "work", program,
                             {"unshare", "--mount", "--propagation", "private", "sh", "-c",
                              "mount -t tmpfs -o mode=0755 sixbit-dev /dev && mknod " + node +
                                  " && exec \"$0\" \"$@\""});
    expect_refused(r, program);
    EXPECT_NE(r.err.find("is a device that holds encode.in"), std::string::npos) << r.err;

    ASSERT_TRUE(fs.unmount());
    second.detach();
    first.detach();
    const process_result fsck = test::run_in(d.path(), {"e2fsck", "-n", "-f", image});
    std::printf(
        "  a loop device under the input's ext4, the input's device not in /dev, %s: %s; "
        "e2fsck -n exit %d\n",
        program, outcome(r).c_str(), fsck.exit_code);
    EXPECT_EQ(fsck.exit_code, 0) << "e2fsck -n: " << fsck.out << fsck.err;
    EXPECT_TRUE(read_from_image(image, "/encode.in") == input)
        << "the input in the image is not as written";
  }
}

}  // namespace
}  // namespace sixbit
