// Files that a run finds beside "encode.out" and did not make are never
// removed, renamed over or locked by it: whatever their names (even the
// hidden names runs use for their own files), owners and links, and an
// empty "encode.out" that another run has just finished.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/held_runs.hpp"
#include "tests/oracle.hpp"
#include "tests/program_runner.hpp"
#include "tests/run_checks.hpp"

namespace sixbit {
namespace {

using test::expect_success;
using test::expected_for;
using test::left;
using test::link_to;
using test::make_dirs;
using test::process_result;
using test::read_file;
using test::temp_dir;
using test::write_file;

// The hidden name ".encode.out.sixbit-<16 hex digits>" of the number `slot`.
std::string hidden_name(unsigned slot) {
  char name[64];
  std::snprintf(name, sizeof name, ".encode.out.sixbit-%016x", slot);
  return name;
}

using test::outcome;

// "encode.in" a symbolic link to a file under a hidden name beside
// "encode.out", its only name: the run reads it, and must leave it there.
TEST(FoundFiles, AnInputUnderAHiddenNameIsKept) {
  struct hidden_input_case {
    const char* what;
    unsigned slot;  // the number in its hidden name
    bool in_place;  // encode.out has a second hard link
  };
  const hidden_input_case cases[] = {
      {"encode.out replaced, the input hidden as ...0002", 2, false},
      {"encode.out replaced, the input hidden as ...0000", 0, false},
      {"encode.out in place, the input hidden as ...0001", 1, true},
      {"encode.out in place, the input hidden as ...0000", 0, true},
  };
  const std::string input = test::random_bytes(3000, 270);
  const std::string text = expected_for("sixbit01", input);
  for (const hidden_input_case& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir d;
    const std::string file = d / hidden_name(c.slot);
    write_file(file, input);
    link_to(hidden_name(c.slot), d / "encode.in");
    write_file(d / "encode.out", test::old_output);
    if (c.in_place) {
      ASSERT_EQ(::link((d / "encode.out").c_str(), (d / "second.out").c_str()), 0);
    }
    const std::vector<std::string> names = test::list_dir(d.path());

    const process_result r = test::run_program_in(d.path(), "sixbit01");
    std::printf("  %s: %s; the input's file %s\n", c.what, outcome(r).c_str(),
                !test::file_exists(file)   ? "gone"
                : read_file(file) == input ? "kept"
                                           : "changed");
    EXPECT_TRUE(test::file_exists(file)) << "the run removed the input's only name";
    if (test::file_exists(file)) {
      EXPECT_TRUE(read_file(file) == input) << "the input was changed";
    }
    expect_success(r);
    test::expect_output(d / "encode.out", text, left::whole);
    if (c.in_place) test::expect_output(d / "second.out", text, left::whole);
    EXPECT_EQ(test::list_dir(d.path()), names);
  }
}

// A sticky directory that anyone may write, with files of another user
// (nobody, 65534) under hidden names, one of them a second hard link:
// root's run must leave each with its name, bytes, owner and links.
TEST(FoundFiles, AnotherUsersHiddenFilesInAStickyDirectoryAreKept) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to another user";
  const uid_t nobody = 65534;
  struct found {
    std::string name;
    std::string bytes;
    nlink_t links;
  };
  temp_dir d;
  make_dirs(d, {"shared"});
  const std::string dir = d / "shared";
  ASSERT_EQ(::chmod(dir.c_str(), 01777), 0);
  std::vector<found> files;
  unsigned seed = 280;
  for (const unsigned slot : {0u, 1u, 3u}) {
    files.push_back({hidden_name(slot), test::random_bytes(500, seed++), 1});
  }
  files.push_back({"other", test::random_bytes(500, seed++), 2});
  files.push_back({hidden_name(2), files.back().bytes, 2});
  for (const found& f : files) {
    if (f.name == hidden_name(2)) {
      ASSERT_EQ(::link((dir + "/other").c_str(), (dir + "/" + f.name).c_str()), 0);
      continue;
    }
    write_file(dir + "/" + f.name, f.bytes);
    ASSERT_EQ(::chown((dir + "/" + f.name).c_str(), nobody, nobody), 0);
  }
  const std::string input = test::random_bytes(3000, seed++);
  write_file(dir + "/encode.in", input);
  write_file(dir + "/encode.out", test::old_output);
  const std::vector<std::string> names = test::list_dir(dir);

  const process_result r = test::run_program_in(dir, "sixbit01");
  size_t kept = 0;
  for (const found& f : files) {
    SCOPED_TRACE(f.name);
    const std::string path = dir + "/" + f.name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) {
      ADD_FAILURE() << "removed by the run";
      continue;
    }
    EXPECT_TRUE(read_file(path) == f.bytes) << "its bytes were changed";
    EXPECT_EQ(st.st_uid, nobody);
    EXPECT_EQ(st.st_nlink, f.links);
    ++kept;
  }
  std::printf("  a sticky directory with nobody's hidden files: %s; %zu of %zu files kept\n",
              outcome(r).c_str(), kept, files.size());
  expect_success(r);
  test::expect_output(dir + "/encode.out", expected_for("sixbit01", input), left::whole);
  EXPECT_TRUE(read_file(dir + "/encode.in") == input);
  EXPECT_EQ(test::list_dir(dir), names);
}

// Two runs with empty inputs on one "encode.out": B looks at the old file
// and is held by strace; meanwhile A runs whole and replaces it with its
// own empty text. B, let go, finds another file at the name: A's, finished.
// It must leave that file to A, however empty.
TEST(FoundFiles, AnEmptyEncodeOutFinishedByAnotherRunIsKept) {
  if (!test::have_tool("strace")) GTEST_SKIP() << "strace is not installed";
  if (test::under_emulator()) GTEST_SKIP() << "under an emulator strace would trace the emulator";
#ifndef __NR_stat
  GTEST_SKIP() << "no stat system call here to hold the run at";
#endif
  temp_dir d;
  make_dirs(d, {"a"});
  write_file(d / "encode.in", "");
  write_file(d / "encode.out", test::old_output);
  write_file(d / "a/encode.in", "");
  link_to(d / "encode.out", d / "a/encode.out");
  struct stat finished {};
  bool held = false;
  // Held right after its first stat by name: its look at encode.out (the
  // input is opened, then looked at through its descriptor).
  const process_result b = test::run_held(
      d.path(), "sixbit01", "stat", 1, nullptr,
      [&](pid_t) {
        expect_success(test::run_program_in(d / "a", "sixbit01"));
        EXPECT_EQ(::stat((d / "encode.out").c_str(), &finished), 0);
        EXPECT_EQ(finished.st_size, 0);
      },
      held);
  ASSERT_TRUE(held) << "run B was never held at its look at encode.out";
  struct stat now {};
  const bool there = ::stat((d / "encode.out").c_str(), &now) == 0;
  std::printf("  an empty encode.out finished by run A while run B was held: B %s; A's file %s\n",
              outcome(b).c_str(),
              !there                          ? "gone"
              : now.st_ino == finished.st_ino ? "kept"
                                              : "replaced");
  ASSERT_TRUE(there) << "run B removed run A's encode.out";
  EXPECT_EQ(now.st_ino, finished.st_ino) << "encode.out is no longer run A's file";
  EXPECT_EQ(now.st_size, 0);
  test::expect_failure(b, "sixbit01: encode.out was replaced by another run", test::other_run);
  EXPECT_EQ(test::list_dir(d.path()), (std::vector<std::string>{"a", "encode.in", "encode.out"}));
}

// A run held once its text has a hidden name; meanwhile another file takes
// that name (and, in one row, another encode.out appears). The run never
// renames that file over encode.out, and, going, removes its hidden name
// only if the name still holds its own file: the file put there stays.
TEST(FoundFiles, AFilePutAtTheRunsHiddenNameIsNeitherRenamedNorRemoved) {
  if (!test::have_tool("strace")) GTEST_SKIP() << "strace is not installed";
  if (test::under_emulator()) GTEST_SKIP() << "under an emulator strace would trace the emulator";
  struct swap_case {
    const char* what;
    bool output_replaced;  // another encode.out takes the name too
    const char* message;
    const std::string& fate;
  };
  const swap_case cases[] = {
      {"the hidden name alone", false,
       "sixbit01: encode.out: the hidden file of its new text was replaced meanwhile", test::kept},
      {"the hidden name and encode.out", true, "sixbit01: encode.out was replaced by another run",
       test::other_run},
  };
  const std::string planted = "another program's file\n";
  const std::string other_out = "another encode.out\n";
  for (const swap_case& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir d;
    const std::string input = test::random_bytes(20000, 266);
    write_file(d / "encode.in", input);
    write_file(d / "encode.out", test::old_output);
    std::string hidden;
    bool held = false;
    const process_result r = test::run_held(
        d.path(), "sixbit01", "linkat", 1, nullptr,
        [&](pid_t) {
          for (const std::string& name : test::list_dir(d.path())) {
            if (name.rfind(".encode.out.sixbit-", 0) == 0) hidden = name;
          }
          ASSERT_FALSE(hidden.empty()) << "the held run has no hidden file";
          write_file(d / "planted", planted);
          ASSERT_EQ(::rename((d / "planted").c_str(), (d / hidden).c_str()), 0);
          if (c.output_replaced) {
            write_file(d / "other", other_out);
            ASSERT_EQ(::rename((d / "other").c_str(), (d / "encode.out").c_str()), 0);
          }
        },
        held);
    ASSERT_TRUE(held) << "the run was never held after naming its text";
    test::expect_failure(r, test::in_programs_words(c.message), c.fate);
    EXPECT_TRUE(read_file(d / "encode.out") == (c.output_replaced ? other_out : test::old_output))
        << "encode.out is neither the old text nor the other file";
    EXPECT_TRUE(read_file(d / "encode.in") == input);
    ASSERT_TRUE(test::file_exists(d / hidden))
        << "the run removed or renamed a file it did not make";
    EXPECT_EQ(read_file(d / hidden), planted);
  }
}

}  // namespace
}  // namespace sixbit
