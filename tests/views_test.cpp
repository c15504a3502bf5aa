// One file seen through two names that the kernel reports as two files: a
// FUSE mirror or sshfs whose cache shows an old size, an overlay's upper and
// merged names with a writer appending between the run's first read and its
// opening of "encode.out", loop devices over one image or over each other,
// a loop device under the input's own file system. Each such run must be
// refused with the input left byte for byte as it was; two runs writing
// one file through two such names must leave one run's whole text. Where
// the run cannot look for its own probe file through the input's
// directory, a view's file system is reason enough to refuse.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <future>
#include <memory>
#include <string>
#include <utility>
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
using test::holdings;
using test::link_to;
using test::make_dirs;
using test::place;
using test::process_result;
using test::read_file;
using test::skipped;
using test::temp_dir;
using test::write_file;

void append_to(const std::string& path, const std::string& bytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  ASSERT_GE(fd, 0) << path;
  EXPECT_TRUE(test::write_fully(fd, bytes)) << path;
  ::close(fd);
}

// "work/encode.in" and "work/encode.out" name `file` and `view_file`, the
// view's name for it, one way or the other.
place through_two_names(const temp_dir& d, const std::string& file, const std::string& view_file,
                        bool input_through_view) {
  link_to(input_through_view ? view_file : file, d / "work/encode.in");
  link_to(input_through_view ? file : view_file, d / "work/encode.out");
  return place{d / "work", file, ""};
}

// The last quarter of the input is appended through the real name after
// the view has been asked for the file's status: a view that caches
// attributes still shows the shorter file when the run starts.
void grow_behind_the_view(const std::string& file, const std::string& view_file,
                          const std::string& input) {
  struct stat st {};
  EXPECT_EQ(::stat(view_file.c_str(), &st), 0) << view_file;
  EXPECT_EQ(static_cast<size_t>(st.st_size), input.size() / 4 * 3);
  append_to(file, input.substr(input.size() / 4 * 3));
}

// bindfs with its defaults: attributes cached for a second.
place mirror_grown(const temp_dir& d, const std::string& input, holdings& h,
                   bool input_through_view) {
  make_dirs(d, {"real", "view", "work"});
  write_file(d / "real/data.bin", input.substr(0, input.size() / 4 * 3));
  if (!h.make<test::scoped_mirror>(d / "real", d / "view", std::vector<std::string>{}).mounted())
    return skipped("no FUSE mirror: bindfs missing or its mount refused");
  grow_behind_the_view(d / "real/data.bin", d / "view/data.bin", input);
  return through_two_names(d, d / "real/data.bin", d / "view/data.bin", input_through_view);
}

// The same for a user who may write the file but add no file to the
// mirror's directory (bindfs -o allow_other): the run can make neither a
// new file nor a probe there.
place mirror_grown_for_nobody(const temp_dir& d, const std::string& input, holdings& h,
                              bool input_through_view) {
  EXPECT_EQ(::chmod(d.path().c_str(), 0755), 0);
  make_dirs(d, {"real", "view", "work"});
  for (const char* dir : {"real", "work"}) EXPECT_EQ(::chmod((d / dir).c_str(), 0755), 0);
  write_file(d / "real/data.bin", input.substr(0, input.size() / 4 * 3));
  EXPECT_EQ(::chmod((d / "real/data.bin").c_str(), 0666), 0);
  if (!h.make<test::scoped_mirror>(d / "real", d / "view",
                                   std::vector<std::string>{"-o", "allow_other"})
           .mounted())
    return skipped("no FUSE mirror: bindfs missing or its mount refused");
  grow_behind_the_view(d / "real/data.bin", d / "view/data.bin", input);
  return through_two_names(d, d / "real/data.bin", d / "view/data.bin", input_through_view);
}

// sshfs to this machine with its defaults: attributes cached for 20 s.
place sshfs_grown(const temp_dir& d, const std::string& input, holdings& h,
                  bool input_through_view) {
  make_dirs(d, {"real", "view", "work"});
  write_file(d / "real/data.bin", input.substr(0, input.size() / 4 * 3));
  const auto& view = h.make<test::scoped_sshfs>(d / "real", d / "view");
  if (!view.mounted()) return skipped("no sshfs mount: " + view.why_not());
  grow_behind_the_view(d / "real/data.bin", d / "view/data.bin", input);
  return through_two_names(d, d / "real/data.bin", d / "view/data.bin", input_through_view);
}

// An overlay with the file in its upper layer: the upper name and the
// merged name report two devices.
place overlay_pair(const temp_dir& d, const std::string& input, holdings& h,
                   bool input_through_view) {
  make_dirs(d, {"lower", "upper", "ovl-work", "merged", "work"});
  write_file(d / "upper/data.bin", input);
  if (!h.make<test::scoped_mount>("overlay", d / "merged",
                                  test::overlay_options(d / "lower", d / "upper", d / "ovl-work"))
           .mounted())
    return skipped("mount of an overlay is refused");
  return through_two_names(d, d / "upper/data.bin", d / "merged/data.bin", input_through_view);
}

// Two loop devices over one image: "encode.in" one with `options` (part of
// the image), "encode.out" one over the whole image.
place two_loops(const temp_dir& d, const std::string& input, holdings& h,
                const std::vector<std::string>& options) {
  make_dirs(d, {"work"});
  write_file(d / "image", input);
  const std::string& part = h.make<test::scoped_loop>(d / "image", options).device();
  const std::string& whole = h.make<test::scoped_loop>(d / "image").device();
  if (part.empty() || whole.empty()) return skipped("no loop device: losetup missing or refused");
  link_to(part, d / "work/encode.in");
  link_to(whole, d / "work/encode.out");
  return place{d / "work", d / "image", ""};
}

// "encode.in" a loop device over a loop device over the image,
// "encode.out" the image, which ends with part of a sector: the sizes differ.
// With `output_is_device`, the other way round.
place loop_over_loop(const temp_dir& d, const std::string& input, holdings& h,
                     bool output_is_device) {
  make_dirs(d, {"work"});
  write_file(d / "image", input + "odd");
  const std::string& lower = h.make<test::scoped_loop>(d / "image").device();
  if (lower.empty()) return skipped("no loop device: losetup missing or refused");
  const std::string& upper = h.make<test::scoped_loop>(lower).device();
  if (upper.empty()) return skipped("a loop device over a loop device is refused");
  link_to(output_is_device ? d / "image" : upper, d / "work/encode.in");
  link_to(output_is_device ? upper : d / "image", d / "work/encode.out");
  return place{d / "work", d / "image", ""};
}

// A loop device and its image, run with five descriptors: none is left to
// read about the device in /sys. The image ends with part of a sector, so
// the two sizes differ.
place loop_and_image(const temp_dir& d, const std::string& input, holdings& h,
                     bool input_is_device) {
  make_dirs(d, {"work"});
  write_file(d / "image", input + "odd");
  const std::string& device = h.make<test::scoped_loop>(d / "image").device();
  if (device.empty()) return skipped("no loop device: losetup missing or refused");
  link_to(input_is_device ? device : d / "image", d / "work/encode.in");
  link_to(input_is_device ? d / "image" : device, d / "work/encode.out");
  return place{d / "work", d / "image", ""};
}

// How a row's run is made.
enum class run_as {
  plain,
  // held by strace just after its second openat (of "encode.out", after the
  // input's first read) while 1000 bytes are appended through `file`
  append_in_window,
  // with at most five descriptors open (prlimit --nofile=5)
  five_descriptors,
  // as the user nobody
  nobody,
  // as the user nobody, in a private mount namespace whose /sys/block is
  // empty: the run sees no loop devices. Loop devices that other tests
  // attach meanwhile, over files nobody may not look at, would have the run
  // refuse before its probe, unable to tell whether encode.out backs one.
  nobody_seeing_no_loops,
};

struct view_case {
  const char* what;
  place (*make)(const temp_dir& d, const std::string& input, holdings& h, bool flag);
  bool flag;
  run_as how;
};

// Exit status 1, a reason naming the program (the run's to choose), nothing
// on stdout, and encode.out left as it was.
void expect_refused(const process_result& r, const std::string& program) {
  test::expect_failure_kept(r, program + ": ");
}

using test::outcome;

TEST(Views, OneFileThroughTwoNamesIsRefusedAndTheInputKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount file systems";
  const view_case cases[] = {
      {"bindfs mirror with its cache, file grown, encode.in through the mirror", mirror_grown, true,
       run_as::plain},
      {"bindfs mirror with its cache, file grown, encode.out through the mirror", mirror_grown,
       false, run_as::plain},
      {"bindfs -o allow_other, file grown, encode.out through the mirror, run by a user who "
       "cannot add files there",
       mirror_grown_for_nobody, false, run_as::nobody},
      {"bindfs -o allow_other, file grown, encode.in through the mirror, run by a user who "
       "cannot add files there",
       mirror_grown_for_nobody, true, run_as::nobody},
      {"sshfs to a local sftp-server with its cache, file grown, encode.in through sshfs",
       sshfs_grown, true, run_as::plain},
      {"sshfs to a local sftp-server with its cache, file grown, encode.out through sshfs",
       sshfs_grown, false, run_as::plain},
      {"overlay, encode.in the merged name, an append after the first read", overlay_pair, true,
       run_as::append_in_window},
      {"overlay, encode.in the upper name, an append after the first read", overlay_pair, false,
       run_as::append_in_window},
      {"two loop devices on one image, encode.in limited to 64 KiB",
       [](const temp_dir& d, const std::string& in, holdings& h, bool) {
         return two_loops(d, in, h, {"--sizelimit", "65536"});
       },
       false, run_as::plain},
      {"two loop devices on one image, encode.in from offset 4096",
       [](const temp_dir& d, const std::string& in, holdings& h, bool) {
         return two_loops(d, in, h, {"--offset", "4096"});
       },
       false, run_as::plain},
      {"encode.in a loop over a loop over the image, encode.out the image", loop_over_loop, false,
       run_as::plain},
      {"encode.in a loop device, encode.out its image, five descriptors", loop_and_image, true,
       run_as::five_descriptors},
      // The lower loop device cannot be opened to follow it: the chain is
      // incomplete, and that alone refuses.
      {"encode.in the image, encode.out a loop over a loop over it, five descriptors",
       loop_over_loop, true, run_as::five_descriptors},
      {"encode.in an image, encode.out its loop device, five descriptors", loop_and_image, false,
       run_as::five_descriptors},
  };
  const bool strace = test::have_tool("strace") && !test::under_emulator();
  const bool prlimit = test::have_tool("prlimit") && !test::under_emulator();
  // 1 MiB: whole sectors, several chunks of sixbit01 and one of sixbit09.
  const std::string input = test::random_bytes(1 << 20, 181);
  const std::string appended = test::random_bytes(1000, 182);
  test::run_table_rows(
      cases, {"sixbit01", "sixbit09"},
      [&](const view_case& c) {
        if (c.how == run_as::append_in_window && !strace) return "needs strace, natively";
        if (c.how == run_as::five_descriptors && !prlimit) return "needs prlimit, natively";
        return "";
      },
      [&](const view_case& c, const char* program, const temp_dir& dir) {
        holdings h;
        const place p = c.make(dir, input, h, c.flag);
        if (!p.skip.empty()) return test::row_not_here(p.skip);
        std::string file_after = read_file(p.file);
        process_result r;
        if (c.how == run_as::plain) {
          r = test::run_program_in(p.run_dir, program);
        } else if (c.how == run_as::nobody) {
          r = test::run_program_in(
              p.run_dir, program,
              {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
        } else if (c.how == run_as::five_descriptors) {
          // Descriptors the test process holds (its mounts' helpers) would be
          // inherited and take the five: only the standard three go along.
          r = test::run_program_in(
              p.run_dir, program,
              {"bash", "-c",
               "for fd in $(ls /proc/$$/fd); do [ \"$fd\" -gt 2 ] && eval \"exec $fd>&-\"; done; "
               "exec prlimit --nofile=5 \"$0\" \"$@\""});
        } else {
          bool held = false;
          r = test::run_held(
              p.run_dir, program, "openat", 2, nullptr, [&](pid_t) { append_to(p.file, appended); },
              held);
          EXPECT_TRUE(held) << "the run was never held at its second openat";
          if (held) file_after += appended;
        }
        // What a run wrote through a loop device (over a loop device) reaches
        // the image only once the devices' caches are written back.
        ::sync();
        const std::string file_now = read_file(p.file);
        std::printf("  %s, %s: %s; input %s\n", c.what, program, outcome(r).c_str(),
                    file_now == file_after
                        ? "kept"
                        : ("changed: " + std::to_string(file_after.size()) + " bytes before, " +
                           std::to_string(file_now.size()) + " after")
                              .c_str());
        expect_refused(r, program);
        EXPECT_TRUE(file_now == file_after) << "the input was changed: " << file_after.size()
                                            << " bytes before, " << file_now.size() << " after";
        return test::row_ran();
      });
}

// An overlay's lower file "data", copied up by an open for writing through
// the merged name. "encode.in" is /dev/stdin, which the row's run reads
// from the merged name: through /proc no probe finds the input's
// directory. "encode.out" is the upper name, one file with the input.
place copied_up_read_through_stdin(const temp_dir& d, const std::string& input, holdings& h) {
  make_dirs(d, {"lower", "upper", "ovl-work", "merged", "work"});
  write_file(d / "lower/data", input);
  if (!h.make<test::scoped_mount>("overlay", d / "merged",
                                  test::overlay_options(d / "lower", d / "upper", d / "ovl-work"))
           .mounted())
    return skipped("mount of an overlay is refused");
  const int fd = ::open((d / "merged/data").c_str(), O_WRONLY | O_CLOEXEC);
  EXPECT_GE(fd, 0) << "merged/data";
  if (fd >= 0) ::close(fd);
  EXPECT_TRUE(test::file_exists(d / "upper/data") && read_file(d / "upper/data") == input)
      << "the overlay did not copy the file up";
  link_to("/dev/stdin", d / "work/encode.in");
  link_to(d / "upper/data", d / "work/encode.out");
  return place{d / "work", d / "upper/data", ""};
}

// A directory "real" of root's, mode 0755, where nobody may write the file
// "data" but make no file; a second link "data2" has the run write in
// place. "encode.in" is "data" through a bindfs mirror (allow_other),
// "encode.out" its real name: no probe file can be made beside it.
place mirror_of_a_closed_directory(const temp_dir& d, const std::string& input, holdings& h) {
  EXPECT_EQ(::chmod(d.path().c_str(), 0755), 0);
  make_dirs(d, {"real", "view", "work"});
  EXPECT_EQ(::chmod((d / "real").c_str(), 0755), 0);
  EXPECT_EQ(::chown((d / "work").c_str(), 65534, 65534), 0);
  write_file(d / "real/data", input);
  EXPECT_EQ(::chown((d / "real/data").c_str(), 65534, 65534), 0);
  EXPECT_EQ(::link((d / "real/data").c_str(), (d / "real/data2").c_str()), 0);
  if (!h.make<test::scoped_mirror>(d / "real", d / "view",
                                   std::vector<std::string>{"-o", "allow_other"})
           .mounted())
    return skipped("no FUSE mirror: bindfs missing or its mount refused");
  link_to(d / "view/data", d / "work/encode.in");
  link_to(d / "real/data", d / "work/encode.out");
  return place{d / "work", d / "real/data", ""};
}

struct unprobed_case {
  const char* what;
  place (*make)(const temp_dir& d, const std::string& input, holdings& h);
  // The run's standard input, under the row's directory, or nullptr.
  const char* stdin_file;
  run_as how;  // plain or nobody_seeing_no_loops
};

// The probe cannot look: the input's directory is not known, or no probe
// file can be made beside encode.out. Two inode numbers on an overlay or
// FUSE may still be one file: the run cannot tell, and says so.
TEST(Views, WhereTheProbeCannotLookAViewIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount file systems";
  const unprobed_case cases[] = {
      {"overlay, file copied up, encode.in /dev/stdin reading the merged name, encode.out the "
       "upper name (replace)",
       copied_up_read_through_stdin, "merged/data", run_as::plain},
      {"bindfs mirror, encode.in through it, encode.out the real name with a second link "
       "(in place) in a directory where the user nobody runs and can make no file",
       mirror_of_a_closed_directory, nullptr, run_as::nobody_seeing_no_loops},
  };
  const bool unshare = test::have_tool("unshare") &&
                       test::run_in(".", {"unshare", "--mount", "true"}).exit_code == 0;
  const std::string input = test::random_bytes(300000, 185);
  test::run_table_rows(
      cases, {"sixbit01", "sixbit09"},
      [&](const unprobed_case& c) {
        return c.how == run_as::nobody_seeing_no_loops && !unshare
                   ? "a private mount namespace is refused (unshare --mount) or unshare is missing"
                   : "";
      },
      [&](const unprobed_case& c, const char* program, const temp_dir& dir) {
        holdings h;
        const place p = c.make(dir, input, h);
        if (!p.skip.empty()) return test::row_not_here(p.skip);
        std::vector<std::string> wrapper;
        if (c.how == run_as::nobody_seeing_no_loops)
          wrapper = {"unshare",
                     "--mount",
                     "--propagation",
                     "private",
                     "sh",
                     "-c",
                     "mount -t tmpfs -o ro,mode=0755 sixbit-no-loops /sys/block && exec setpriv "
                     "--reuid=65534 --regid=65534 --clear-groups -- \"$0\" \"$@\""};
        if (c.stdin_file != nullptr)
          wrapper = {"sh", "-c", "exec \"$0\" \"$@\" <'" + dir / c.stdin_file + "'"};
        const process_result r = test::run_program_in(p.run_dir, program, wrapper);
        std::printf("  %s, %s: %s\n", c.what, program, outcome(r).c_str());
        test::expect_failure(
            r, std::string(program) + ": encode.out: cannot tell whether it is encode.in");
        EXPECT_TRUE(read_file(p.file) == input) << "the input was changed";
        if (c.stdin_file != nullptr) {
          EXPECT_TRUE(read_file(dir / c.stdin_file) == input) << "the input was changed";
        }
        return test::row_ran();
      });
}

// encode.out a second loop device over the image of the ext4 file system
// that holds encode.in: writing it would overwrite the file system under
// the mounted input. The image must stay sound (e2fsck -n) and still hold
// the input (read back with debugfs, from the image itself).
TEST(Views, ASecondLoopDeviceUnderTheInputsFileSystemIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount file systems";
  for (const char* tool : {"mkfs.ext4", "e2fsck", "debugfs", "losetup"}) {
    if (!test::have_tool(tool)) GTEST_SKIP() << tool << " is not installed (e2fsprogs)";
  }
  const std::string input = test::random_bytes(300000, 183);
  for (const char* program : {"sixbit01", "sixbit09"}) {
    SCOPED_TRACE(program);
    temp_dir d;
    make_dirs(d, {"mnt", "work"});
    const std::string image = d / "fs.img";
    {
      const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(::ftruncate(fd, 16 << 20), 0);
      ::close(fd);
    }
    const process_result made = test::run_in(d.path(), {"mkfs.ext4", "-q", "-F", image});
    ASSERT_EQ(made.exit_code, 0) << made.err;
    test::scoped_loop first(image);
    if (first.device().empty()) GTEST_SKIP() << "no loop device: losetup refused";
    test::scoped_mount fs("ext4", d / "mnt", "", first.device());
    if (!fs.mounted()) GTEST_SKIP() << "mount of an ext4 file system is refused";
    write_file(d / "mnt/encode.in", input);
    test::scoped_loop second(image);
    if (second.device().empty()) GTEST_SKIP() << "no second loop device: losetup refused";
    link_to(d / "mnt/encode.in", d / "work/encode.in");
    link_to(second.device(), d / "work/encode.out");

    const process_result r = test::run_program_in(d / "work", program);
    expect_refused(r, program);

    ASSERT_TRUE(fs.unmount());
    second.detach();
    first.detach();
    const process_result fsck = test::run_in(d.path(), {"e2fsck", "-n", "-f", image});
    std::printf("  second loop device under the input's ext4, %s: %s; e2fsck -n exit %d\n", program,
                outcome(r).c_str(), fsck.exit_code);
    EXPECT_EQ(fsck.exit_code, 0) << "e2fsck -n: " << fsck.out << fsck.err;
    const process_result cat = test::run_in(d.path(), {"debugfs", "-R", "cat /encode.in", image});
    EXPECT_TRUE(cat.out == input) << "the input in the image is not as written: " << cat.err;
  }
}

// Two runs at once on one file through an overlay's upper and merged
// names, where their locks land on two inodes. Run A (sixbit13) reads a
// FIFO and is held in the middle, its output open, while run B (sixbit01)
// runs whole over the same bytes; then A finishes. The file must hold
// exactly one run's whole text, and the other run must fail and say so.
TEST(Views, TwoRunsThroughTwoNamesLeaveOneWholeText) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount an overlay";
  ::signal(SIGPIPE, SIG_IGN);  // a FIFO whose reader failed is an error, not a death
  const std::string input = test::random_bytes(3 << 20, 184);
  const std::string text_a = expected_for("sixbit13", input);
  const std::string text_b = expected_for("sixbit01", input);
  for (const bool a_through_merged : {true, false}) {
    SCOPED_TRACE(a_through_merged ? "A through the merged name, B the upper"
                                  : "A through the upper name, B the merged");
    temp_dir d;
    make_dirs(d, {"lower", "upper", "ovl-work", "merged", "a", "b"});
    write_file(d / "upper/shared.out", test::old_output);
    test::scoped_mount overlay("overlay", d / "merged",
                               test::overlay_options(d / "lower", d / "upper", d / "ovl-work"));
    if (!overlay.mounted()) GTEST_SKIP() << "mount of an overlay is refused";
    const std::string upper = d / "upper/shared.out";
    const std::string merged = d / "merged/shared.out";
    link_to(a_through_merged ? merged : upper, d / "a/encode.out");
    link_to(a_through_merged ? upper : merged, d / "b/encode.out");
    ASSERT_EQ(::mkfifo((d / "a/encode.in").c_str(), 0600), 0);
    write_file(d / "b/encode.in", input);

    auto a =
        std::async(std::launch::async, [&] { return test::run_program_in(d / "a", "sixbit13"); });
    const int feed = test::open_fifo_writer(d / "a/encode.in");
    EXPECT_GE(feed, 0) << "run A never opened its input";
    // A reads its FIFO only once its output is open; once 1 MiB is taken,
    // A is in the middle of its run.
    const size_t first_part = 1 << 20;
    EXPECT_TRUE(feed >= 0 && test::write_fully(feed, input.substr(0, first_part)));
    const process_result b = test::run_program_in(d / "b", "sixbit01");
    EXPECT_TRUE(feed >= 0 && test::write_fully(feed, input.substr(first_part)));
    if (feed >= 0) ::close(feed);
    const process_result ra = a.get();
    std::printf("  two runs, %s: A (sixbit13) %s; B (sixbit01) %s\n",
                a_through_merged ? "A merged, B upper" : "A upper, B merged", outcome(ra).c_str(),
                outcome(b).c_str());

    const std::string now = read_file(upper);
    const bool a_won = now == text_a;
    const bool b_won = now == text_b;
    EXPECT_TRUE(a_won || b_won) << "the file holds neither run's whole text (" << now.size()
                                << " bytes; A's text " << text_a.size() << ", B's " << text_b.size()
                                << ")";
    // The run that lost says that another run has the file.
    if (a_won) {
      test::expect_success(ra);
      test::expect_failure(b, "sixbit01: encode.out was replaced by another run", test::other_run);
    }
    if (b_won) {
      test::expect_success(b);
      test::expect_failure(ra, "sixbit13: encode.out was replaced by another run", test::other_run);
    }
    EXPECT_TRUE(read_file(d / "b/encode.in") == input);
  }
}

}  // namespace
}  // namespace sixbit
