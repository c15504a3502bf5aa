// The two files' paths: a missing or odd input, an output that is a
// directory or another name for the input, the output's permissions, and
// where messages go when the standard descriptors are closed. Nothing may
// be lost: "encode.in" is never changed.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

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
using test::temp_dir;
using test::write_file;

TEST(InputPath, MissingOrDirectoryFailsAndLeavesOutputAlone) {
  struct input_case {
    const char* what;
    bool make_dir;
    const char* reason;
  };
  // A missing input says where the program looks.
  const input_case cases[] = {{"missing", false,
                               "No such file or directory\n"
                               "it reads only encode.in, in the current directory"},
                              {"directory", true, "Is a directory"}};
  for (const input_case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool output_exists : {false, true}) {
      temp_dir dir;
      if (c.make_dir) {
        ASSERT_EQ(::mkdir((dir / "encode.in").c_str(), 0700), 0);
      }
      if (output_exists) write_file(dir / "encode.out", test::old_output);
      expect_failure(test::run_program_in(dir.path(), "sixbit13"),
                     std::string("sixbit13: encode.in: ") + c.reason);
      test::expect_output(dir / "encode.out", "", output_exists ? left::untouched : left::absent);
    }
  }
}

// An encode.out that cannot be made (a link into a folder that does not
// exist) is named with its error alone: the hint of where the program looks
// is for a missing encode.in only.
TEST(OutputPath, AMissingFolderIsNamedWithoutTheInputsHint) {
  temp_dir dir;
  write_file(dir / "encode.in", "hello");
  ASSERT_EQ(::symlink("no-such-folder/encode.out", (dir / "encode.out").c_str()), 0);
  expect_failure(test::run_program_in(dir.path(), "sixbit01"),
                 "sixbit01: encode.out: No such file or directory");
  EXPECT_EQ(test::list_dir(dir.path()), (std::vector<std::string>{"encode.in", "encode.out"}));
}

TEST(OutputPath, DirectoryIsRefusedAndLeftAlone) {
  temp_dir dir;
  const std::string input = test::random_bytes(5000, 61);
  write_file(dir / "encode.in", input);
  ASSERT_EQ(::mkdir((dir / "encode.out").c_str(), 0700), 0);
  write_file(dir / "encode.out/kept", "kept");
  for (const char* program : {"sixbit01", "sixbit09", "sixbit13"}) {
    expect_failure(test::run_program_in(dir.path(), program),
                   std::string(program) + ": encode.out: Is a directory");
  }
  std::vector<std::string> entries;
  for (const auto& e : std::filesystem::directory_iterator(dir / "encode.out"))
    entries.push_back(e.path().filename().string());
  EXPECT_EQ(entries, std::vector<std::string>{"kept"});
  EXPECT_EQ(read_file(dir / "encode.out/kept"), "kept");
  EXPECT_EQ(read_file(dir / "encode.in"), input);
}

// No encode.out yet, and a directory the user may not add a file to: the
// message names the directory, the cause, after the usual words.
TEST(OutputPath, ADirectoryThatTakesNoFileIsNamed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  temp_dir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  write_file(dir / "encode.in", "hello");
  ASSERT_EQ(::chmod((dir / "encode.in").c_str(), 0644), 0);
  const std::string real = std::filesystem::canonical(dir.path()).string();
  expect_failure(
      test::run_program_in(dir.path(), "sixbit01",
                           {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"}),
      "sixbit01: encode.out: Permission denied\nno new file can be made in '" + real + "'");
  EXPECT_EQ(test::list_dir(dir.path()), std::vector<std::string>{"encode.in"});
}

// No encode.out yet, in a directory an ordinary user owns: the new file is
// the user's, and nothing of another file is carried to it.
TEST(OutputPath, AnOrdinaryUserCreatesItsOwnEncodeOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run as another user";
  temp_dir dir;
  ASSERT_EQ(::chown(dir.path().c_str(), 65534, 65534), 0);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  write_file(dir / "encode.in", "hello");
  ASSERT_EQ(::chmod((dir / "encode.in").c_str(), 0644), 0);
  expect_success(
      test::run_program_in(dir.path(), "sixbit01",
                           {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"}));
  EXPECT_EQ(read_file(dir / "encode.out"), "aGVsbG8=\r\n");
  struct stat st {};
  ASSERT_EQ(::stat((dir / "encode.out").c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 65534u);
  EXPECT_EQ(st.st_gid, 65534u);
}

TEST(OutputPath, PermissionsOfNewAndExistingFiles) {
  temp_dir dir;
  write_file(dir / "encode.in", "hello");
  const mode_t old_mask = ::umask(027);
  const process_result fresh = test::run_program_in(dir.path(), "sixbit01");
  ::umask(old_mask);
  ASSERT_EQ(fresh.exit_code, 0) << fresh.err;
  struct stat st {};
  ASSERT_EQ(::stat((dir / "encode.out").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // An existing write-only file is written and keeps its permission bits.
  ASSERT_EQ(::chmod((dir / "encode.out").c_str(), 0200), 0);
  write_file(dir / "encode.in", "hello, world");
  ASSERT_EQ(test::run_program_in(dir.path(), "sixbit01").exit_code, 0);
  ASSERT_EQ(::stat((dir / "encode.out").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0200u);
  ASSERT_EQ(::chmod((dir / "encode.out").c_str(), 0600), 0);
  EXPECT_EQ(read_file(dir / "encode.out"), "aGVsbG8sIHdvcmxk\r\n");
}

// Names for one file that differ as strings: the programs compare the files
// themselves, so none of them may let the input be emptied. (An overlay
// mount, where the device numbers differ too, is in limits_test.cpp.)
TEST(OutputPath, AnotherNameForTheInputIsRefused) {
  struct path_case {
    const char* what;
    void (*make)(const temp_dir& dir);  // makes encode.out (or encode.in) a name for the other
  };
  const path_case cases[] = {
      {"hard link",
       [](const temp_dir& d) {
         ASSERT_EQ(::link((d / "encode.in").c_str(), (d / "encode.out").c_str()), 0);
       }},
      {"symbolic link",
       [](const temp_dir& d) { ASSERT_EQ(::symlink("encode.in", (d / "encode.out").c_str()), 0); }},
      {"symlink through a subdirectory and ..",
       [](const temp_dir& d) {
         ASSERT_EQ(::mkdir((d / "sub").c_str(), 0700), 0);
         ASSERT_EQ(::symlink("sub/../encode.in", (d / "encode.out").c_str()), 0);
       }},
      {"symlink through a symlinked directory",
       [](const temp_dir& d) {
         ASSERT_EQ(::symlink(".", (d / "here").c_str()), 0);
         ASSERT_EQ(::symlink("here/encode.in", (d / "encode.out").c_str()), 0);
       }},
      {"symlink to a hard link in another directory",
       [](const temp_dir& d) {
         ASSERT_EQ(::mkdir((d / "sub").c_str(), 0700), 0);
         ASSERT_EQ(::link((d / "encode.in").c_str(), (d / "sub/copy").c_str()), 0);
         ASSERT_EQ(::symlink("sub/copy", (d / "encode.out").c_str()), 0);
       }},
      {"chain of symlinks with an absolute path",
       [](const temp_dir& d) {
         ASSERT_EQ(::symlink((d / "encode.in").c_str(), (d / "first").c_str()), 0);
         ASSERT_EQ(::symlink("first", (d / "encode.out").c_str()), 0);
       }},
      {"encode.in a symlink to encode.out",
       [](const temp_dir& d) {
         ASSERT_EQ(::rename((d / "encode.in").c_str(), (d / "encode.out").c_str()), 0);
         ASSERT_EQ(::symlink("encode.out", (d / "encode.in").c_str()), 0);
       }},
  };
  unsigned seed = 70;
  for (const path_case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const char* program : {"sixbit01", "sixbit09"}) {
      temp_dir dir;
      const std::string input = test::random_bytes(100000, seed++);
      write_file(dir / "encode.in", input);
      c.make(dir);
      expect_failure(test::run_program_in(dir.path(), program),
                     std::string(program) + ": encode.out: is the same file as encode.in");
      EXPECT_EQ(read_file(dir / "encode.in"), input);
    }
  }
}

// Started with descriptors 0 and 2 closed, a run gets them for its own
// files: "encode.in" as 0 and "encode.out" as 2. A message printed while
// they were open would land in a file; the run closes both first, so it is
// lost instead, and the exit status alone tells of the failure.
TEST(ClosedStandardDescriptors, NoMessageLandsInTheFiles) {
  struct closed_case {
    const char* what;
    void (*make)(const temp_dir& dir);
    bool input_kept;     // encode.in holds its bytes afterwards
    const char* output;  // what encode.out holds afterwards
  };
  const closed_case cases[] = {
      {"encode.out a link to encode.in",
       [](const temp_dir& d) {
         write_file(d / "encode.in", "PRECIOUS\n");
         ASSERT_EQ(::link((d / "encode.in").c_str(), (d / "encode.out").c_str()), 0);
       },
       true, "PRECIOUS\n"},
      // Reading /proc/self/mem at offset 0 fails with EIO, before
      // "encode.out" is opened: it keeps what it held.
      {"a read failure before encode.out is opened",
       [](const temp_dir& d) {
         ASSERT_EQ(::symlink("/proc/self/mem", (d / "encode.in").c_str()), 0);
         write_file(d / "encode.out", test::old_output);
       },
       false, test::old_output.c_str()},
  };
  for (const closed_case& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool closed : {false, true}) {
      SCOPED_TRACE(closed ? "0 and 2 closed" : "0 and 2 open");
      temp_dir dir;
      c.make(dir);
      const process_result r = test::run_program_in(
          dir.path(), "sixbit01", {}, {}, closed ? std::vector<int>{0, 2} : std::vector<int>{});
      EXPECT_EQ(r.exit_code, 1);
      EXPECT_EQ(r.err.empty(), closed) << r.err;
      if (c.input_kept) {
        EXPECT_EQ(read_file(dir / "encode.in"), "PRECIOUS\n");
      }
      EXPECT_EQ(read_file(dir / "encode.out"), c.output);
    }
  }
}

}  // namespace
}  // namespace sixbit
