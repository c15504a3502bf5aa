// Limits and file systems: a full device, a file-size limit, an
// address-space limit, a small or read-only tmpfs.
// Every failure is one line on stderr and exit status 1; "encode.in" is
// never changed, and "encode.out" holds what it held before (or, written in
// place, a prefix of the complete output).
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/mounts.hpp"
#include "tests/oracle.hpp"
#include "tests/program_runner.hpp"
#include "tests/run_checks.hpp"

namespace sixbit {
namespace {

using test::expect_failure;
using test::expected_for;
using test::left;
using test::process_result;
using test::read_file;
using test::scoped_mount;
using test::temp_dir;
using test::write_file;

TEST(FullDevice, IsReported) {
  temp_dir dir;
  write_file(dir / "encode.in", test::random_bytes(100000, 1));
  ASSERT_EQ(::symlink("/dev/full", (dir / "encode.out").c_str()), 0);
  for (const char* program : {"sixbit01", "sixbit09", "sixbit13"}) {
    expect_failure(test::run_program_in(dir.path(), program),
                   std::string(program) + ": encode.out: No space left on device");
  }
  // An empty input under sixbit13 still has its final CRLF to write.
  write_file(dir / "encode.in", "");
  expect_failure(test::run_program_in(dir.path(), "sixbit13"),
                 "sixbit13: encode.out: No space left on device");
}

// A file-size limit makes a write short at the limit and the next one fail
// with EFBIG; SIGXFSZ, which would otherwise kill the program without a
// word, is ignored by the program itself. A new "encode.out" is then never
// made. One written in place (it has a second hard link) must reach the
// limit exactly: the short write was continued.
TEST(FileSizeLimit, ShortWriteIsContinuedThenReported) {
  if (!test::have_tool("prlimit")) GTEST_SKIP() << "prlimit (util-linux) is not installed";
  struct limit_case {
    const char* program;
    size_t input_size;
    size_t limit;  // bytes; not a multiple of any write the run makes
  };
  const limit_case cases[] = {
      {"sixbit01", 300000, 150001},
      {"sixbit09", 4000000, 1000003},  // inside the first block's text
      {"sixbit13", 300000, 70001},
  };
  for (const bool inherited_ignored : {false, true}) {
    SCOPED_TRACE(inherited_ignored ? "SIGXFSZ inherited as ignored" : "SIGXFSZ at its default");
    for (const bool in_place : {false, true}) {
      SCOPED_TRACE(in_place ? "encode.out written in place" : "no encode.out before");
      for (const limit_case& c : cases) {
        SCOPED_TRACE(c.program);
        temp_dir dir;
        const std::string input = test::random_bytes(c.input_size, 60);
        write_file(dir / "encode.in", input);
        if (in_place) {
          write_file(dir / "encode.out", test::old_output);
          ASSERT_EQ(::link((dir / "encode.out").c_str(), (dir / "second.out").c_str()), 0);
        }
        const std::string prlimit = "prlimit --fsize=" + std::to_string(c.limit);
        const std::vector<std::string> wrapper =
            inherited_ignored
                ? std::vector<std::string>{"sh", "-c",
                                           "trap '' XFSZ; exec " + prlimit + " \"$0\" \"$@\""}
                : std::vector<std::string>{"prlimit", "--fsize=" + std::to_string(c.limit)};
        const process_result r = test::run_program_in(dir.path(), c.program, wrapper);
        expect_failure(r, std::string(c.program) + ": encode.out: File too large",
                       in_place ? test::in_place_lost("it has hard links") : test::kept);
        if (in_place) {
          EXPECT_EQ(std::filesystem::file_size(dir / "encode.out"), c.limit);
          test::expect_output(dir / "encode.out", expected_for(c.program, input), left::partial);
        } else {
          EXPECT_EQ(test::list_dir(dir.path()), std::vector<std::string>{"encode.in"});
        }
        EXPECT_EQ(read_file(dir / "encode.in"), input);
      }
    }
  }
}

// With too little address space for its buffers, a run fails before it
// touches "encode.out". 6 MiB leaves a small-block program enough room and
// sixbit09, whose buffers take over 4 MiB, too little.
TEST(AddressSpaceLimit, NoMemoryLeavesOutputAsItWas) {
  if (!test::have_tool("prlimit")) GTEST_SKIP() << "prlimit (util-linux) is not installed";
  if (test::under_emulator()) GTEST_SKIP() << "under an emulator the limit would bind the emulator";
  temp_dir dir;
  const std::string input = test::random_bytes(100000, 63);
  write_file(dir / "encode.in", input);
  write_file(dir / "encode.out", test::old_output);
  const std::vector<std::string> limit = {"prlimit", "--as=6291456"};
  expect_failure(test::run_program_in(dir.path(), "sixbit09", limit),
                 "sixbit09: Cannot allocate memory");
  test::expect_output(dir / "encode.out", "", left::untouched);
  EXPECT_EQ(read_file(dir / "encode.in"), input);
  // The limit itself lets a program with small buffers run.
  test::expect_success(test::run_program_in(dir.path(), "sixbit01", limit));
  test::expect_output(dir / "encode.out", expected_for("sixbit01", input), left::whole);
}

const char* const small_tmpfs = "size=128k,mode=0700";

// The input lives outside the small file system, reached by a symlink, so
// that all of its room is left for the output.
TEST(SmallFileSystem, FullOrReadOnlyIsReported) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  temp_dir outside;
  temp_dir mount_point;
  {
    scoped_mount probe("tmpfs", mount_point.path(), small_tmpfs);
    if (!probe.mounted()) GTEST_SKIP() << "mount of a tmpfs is not permitted here";
  }
  struct fs_case {
    const char* program;
    size_t input_size;
    bool read_only;
    const char* message;
    left output;
  };
  // 128 KiB holds about 96 KiB of input's text: these outputs do not fit.
  const fs_case cases[] = {
      {"sixbit01", 300000, false, "encode.out: No space left on device", left::absent},
      {"sixbit09", 4000000, false, "encode.out: No space left on device", left::absent},
      {"sixbit13", 120000, false, "encode.out: No space left on device", left::absent},
      {"sixbit01", 1000, true, "encode.out: Read-only file system", left::absent},
  };
  unsigned seed = 80;
  for (const fs_case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + (c.read_only ? " on a read-only fs" : " on a full fs"));
    const std::string input = test::random_bytes(c.input_size, seed++);
    write_file(outside / "input", input);
    scoped_mount fs("tmpfs", mount_point.path(), small_tmpfs);
    ASSERT_TRUE(fs.mounted());
    ASSERT_EQ(::symlink((outside / "input").c_str(), (mount_point / "encode.in").c_str()), 0);
    if (c.read_only) {
      ASSERT_TRUE(fs.make_read_only());
    }
    const process_result r = test::run_program_in(mount_point.path(), c.program);
    expect_failure(r, std::string(c.program) + ": " + c.message);
    test::expect_output(mount_point / "encode.out", expected_for(c.program, input), c.output);
    EXPECT_EQ(read_file(outside / "input"), input);
    EXPECT_EQ(test::list_dir(mount_point.path()), std::vector<std::string>{"encode.in"})
        << "the failed run left a file";
  }
}

// No inode left for a new file (a tmpfs of two or three): the run fails
// before any text, and says that both texts need room only where there is
// an old one beside which the new one is made.
TEST(SmallFileSystem, NoInodeForTheNewFileSaysWhatNeedsRoom) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a tmpfs";
  temp_dir outside;
  temp_dir mount_point;
  struct inode_case {
    const char* what;
    bool old_output;
    const char* message;
    left output;
  };
  const inode_case cases[] = {
      {"no encode.out yet", false, "sixbit01: encode.out: No space left on device", left::absent},
      {"an old encode.out", true,
       "sixbit01: encode.out: No space left on device\n"
       "both the old and the new text need room until the new one is whole",
       left::untouched},
  };
  const std::string input = test::random_bytes(1000, 90);
  write_file(outside / "input", input);
  for (const inode_case& c : cases) {
    SCOPED_TRACE(c.what);
    // The root, encode.in and, with an old output, encode.out: every inode.
    const std::string options =
        std::string("size=128k,mode=0700,nr_inodes=") + (c.old_output ? "3" : "2");
    scoped_mount fs("tmpfs", mount_point.path(), options.c_str());
    if (!fs.mounted()) GTEST_SKIP() << "mount of a tmpfs is not permitted here";
    ASSERT_EQ(::symlink((outside / "input").c_str(), (mount_point / "encode.in").c_str()), 0);
    if (c.old_output) write_file(mount_point / "encode.out", test::old_output);
    const std::vector<std::string> listing = test::list_dir(mount_point.path());
    const process_result r = test::run_program_in(mount_point.path(), "sixbit01");
    expect_failure(r, c.message);
    test::expect_output(mount_point / "encode.out", "", c.output);
    EXPECT_EQ(test::list_dir(mount_point.path()), listing) << "the failed run left a file";
  }
}

// Full file systems where the old file could be written in place: the new
// text must be written beside it all the same, and lack of room fail the
// run with the old text (and its attributes) as they were. Only where the
// old file cannot be replaced is it written in place, and then the message
// says what that cost.
TEST(FullFileSystem, TheOldTextStaysUnlessWrittenInPlaceForAReason) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount file systems";
  constexpr const char* room =
      "\nboth the old and the new text need room until the new one is whole";
  struct full_case {
    const char* what;
    // Makes the row's file system at `mnt` and its files in `mnt`/run;
    // returns why it cannot, or "".
    std::string (*make)(const temp_dir& d, const std::string& mnt, std::vector<std::string>& as,
                        test::holdings& h);
    const char* message;  // after "sixbit01: encode.out: "
    bool old_text_kept;
  };
  const full_case cases[] = {
      {"encode.out with two 150-byte user attributes on a full ext4",
       [](const temp_dir& d, const std::string& mnt, std::vector<std::string>&, test::holdings& h) {
         const std::string why =
             h.make<test::scoped_ext4>(
                  d / "fs.img", mnt, 8,
                  std::vector<std::string>{"-b", "1024", "-m", "0", "-I", "128"})
                 .why_not();
         if (!why.empty()) return why;
         EXPECT_EQ(::mkdir((mnt + "/run").c_str(), 0755), 0);
         write_file(mnt + "/run/encode.out", test::old_output);
         const std::string value(150, 'v');
         for (const char* name : {"user.first", "user.second"}) {
           if (::setxattr((mnt + "/run/encode.out").c_str(), name, value.data(), value.size(), 0) !=
               0)
             return std::string("user attributes are refused here");
         }
         return std::string();
       },
       "No space left on device", true},
      {"a no-dump directory (chattr +d) on a full ext4, encode.out made there",
       [](const temp_dir& d, const std::string& mnt, std::vector<std::string>&, test::holdings& h) {
         const std::string why =
             h.make<test::scoped_ext4>(d / "fs.img", mnt, 8,
                                       std::vector<std::string>{"-b", "1024", "-m", "0"})
                 .why_not();
         if (!why.empty()) return why;
         EXPECT_EQ(::mkdir((mnt + "/run").c_str(), 0755), 0);
         const int fd = ::open((mnt + "/run").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
         int flags = 0;
         const bool set = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0 &&
                          (flags |= FS_NODUMP_FL, ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0);
         if (fd >= 0) ::close(fd);
         if (!set) return std::string("chattr +d is refused here");
         write_file(mnt + "/run/encode.out", test::old_output);
         return std::string();
       },
       "No space left on device", true},
      {"a tmpfs out of inodes",
       [](const temp_dir&, const std::string& mnt, std::vector<std::string>&, test::holdings& h) {
         if (!h.make<scoped_mount>("tmpfs", mnt, "size=4m,nr_inodes=8,mode=0755").mounted())
           return std::string("mount of a tmpfs is refused");
         EXPECT_EQ(::mkdir((mnt + "/run").c_str(), 0755), 0);
         write_file(mnt + "/run/encode.out", test::old_output);
         return std::string();
       },
       "No space left on device", true},
      // Not root, the run cannot give a new file encode.out's group.
      {"another group's encode.out on a full ext4, run by its owner: in place",
       [](const temp_dir& d, const std::string& mnt, std::vector<std::string>& as,
          test::holdings& h) {
         const std::string why =
             h.make<test::scoped_ext4>(d / "fs.img", mnt, 8,
                                       std::vector<std::string>{"-b", "1024", "-m", "0"})
                 .why_not();
         if (!why.empty()) return why;
         EXPECT_EQ(::chmod(d.path().c_str(), 0755), 0);
         EXPECT_EQ(::mkdir((mnt + "/run").c_str(), 0755), 0);
         EXPECT_EQ(::chown((mnt + "/run").c_str(), 65534, 65534), 0);
         write_file(mnt + "/run/encode.out", test::old_output);
         EXPECT_EQ(::chown((mnt + "/run/encode.out").c_str(), 65534, 5678), 0);
         as = {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"};
         return std::string();
       },
       "No space left on device", false},
  };
  const std::string input = test::random_bytes(300000, 88);
  std::string skips;
  for (const full_case& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir d;
    const std::string mnt = d / "mnt";
    ASSERT_EQ(::mkdir(mnt.c_str(), 0755), 0);
    test::holdings h;
    std::vector<std::string> as;
    const std::string why = c.make(d, mnt, as, h);
    if (!why.empty()) {
      skips += std::string("\n  ") + c.what + ": " + why;
      continue;
    }
    const std::string run = mnt + "/run";
    write_file(run + "/encode.in", input);
    EXPECT_EQ(::chmod((run + "/encode.in").c_str(), 0644), 0);
    // The file system's last room and inodes go.
    test::fill_up(mnt);
    for (int i = 0; ::mkdir((mnt + "/inode" + std::to_string(i)).c_str(), 0700) == 0; ++i) {
    }
    char attrs_before[1024];
    const ssize_t attrs_size =
        ::listxattr((run + "/encode.out").c_str(), attrs_before, sizeof attrs_before);
    const std::vector<std::string> names = test::list_dir(run);

    const process_result r = test::run_program_in(run, "sixbit01", as);
    std::printf("  %s: exit %d, \"%s\"\n", c.what, r.exit_code,
                r.err.substr(0, r.err.find('\n')).c_str());
    expect_failure(
        r, std::string("sixbit01: encode.out: ") + c.message + (c.old_text_kept ? room : ""),
        c.old_text_kept ? test::kept
                        : test::in_place_lost("its owner or group cannot be given to a new file"));
    if (c.old_text_kept) {
      test::expect_output(run + "/encode.out", "", left::untouched);
      char attrs_after[1024];
      EXPECT_EQ(::listxattr((run + "/encode.out").c_str(), attrs_after, sizeof attrs_after),
                attrs_size);
    }
    EXPECT_TRUE(read_file(run + "/encode.in") == input) << "the input was changed";
    EXPECT_EQ(test::list_dir(run), names) << "the run left or removed a file";
  }
  if (!skips.empty()) GTEST_SKIP() << "rows not run:" << skips;
}

}  // namespace
}  // namespace sixbit
