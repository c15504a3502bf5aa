// Runs that must succeed although the two files look alike or cannot be
// compared: an input that yields less than its reported size, two files of
// one size with no /proc, an input reached through a link, two empty files,
// a run over its own earlier text.
// (A true copy of the input as encode.out is a row of alias_test.cpp.)
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/oracle.hpp"
#include "tests/program_runner.hpp"
#include "tests/run_checks.hpp"
#include "tests/table_rows.hpp"

namespace sixbit {
namespace {

using test::expect_success;
using test::expected_for;
using test::read_file;
using test::temp_dir;
using test::write_file;

// A sysfs attribute that every Linux system has: it reports 4096 bytes and
// yields a few ("0-1\n").
const char* const sys_file = "/sys/devices/system/cpu/online";

// A wrapper exits with this when it could not set up the row's conditions.
constexpr int cannot_set_up = 77;

struct legit_case {
  const char* what;
  bool needs_root;
  // Writes the row's files in `d` and sets `input` to what encode.in
  // yields and `wrapper` to the command the program runs under; returns
  // why the row cannot be run here, or "".
  std::string (*make)(const temp_dir& d, const char* program, std::string& input,
                      std::vector<std::string>& wrapper);
};

const legit_case legit_cases[] = {
    {"a /sys input beside a distinct encode.out of its reported size", false,
     [](const temp_dir& d, const char*, std::string& input, std::vector<std::string>&) {
       struct stat st {};
       if (::stat(sys_file, &st) != 0) return std::string(sys_file) + " is missing";
       input = read_file(sys_file);
       if (st.st_size <= static_cast<off_t>(input.size()))
         return std::string(sys_file) + " yields all it reports";
       EXPECT_EQ(::symlink(sys_file, (d / "encode.in").c_str()), 0);
       write_file(d / "encode.out", test::random_bytes(static_cast<size_t>(st.st_size), 190));
       return std::string();
     }},
    // Without /proc, the descriptor of encode.out cannot be opened again
    // for reading.
    {"two distinct files of one size, /proc not mounted", true,
     [](const temp_dir& d, const char*, std::string& input, std::vector<std::string>& wrapper) {
       if (!test::have_tool("unshare")) return std::string("unshare (util-linux) is missing");
       input = test::random_bytes(50000, 191);
       write_file(d / "encode.in", input);
       write_file(d / "encode.out", test::random_bytes(50000, 192));
       wrapper = {"unshare",
                  "--mount",
                  "--propagation",
                  "private",
                  "sh",
                  "-c",
                  "umount -l /proc && ! [ -e /proc/self ] || exit " +
                      std::to_string(cannot_set_up) + "; exec \"$0\" \"$@\""};
       return std::string();
     }},
    // The input's directory is found through its descriptor, which must
    // still be open when the new text takes its name.
    {"encode.in a link to a file in another directory, beside a distinct encode.out", false,
     [](const temp_dir& d, const char*, std::string& input, std::vector<std::string>&) {
       input = test::random_bytes(20000, 194);
       EXPECT_EQ(::mkdir((d / "sub").c_str(), 0700), 0);
       write_file(d / "sub/data", input);
       EXPECT_EQ(::symlink("sub/data", (d / "encode.in").c_str()), 0);
       write_file(d / "encode.out", test::old_output);
       return std::string();
     }},
    // The new text's hidden name is shortened to fit beside the longest
    // name a target may have.
    {"encode.out a link to a file whose name is 250 bytes long", false,
     [](const temp_dir& d, const char*, std::string& input, std::vector<std::string>&) {
       input = test::random_bytes(20000, 196);
       write_file(d / "encode.in", input);
       EXPECT_EQ(::mkdir((d / "sub").c_str(), 0700), 0);
       const std::string target = "sub/" + std::string(250, 'n');
       write_file(d / target, test::old_output);
       EXPECT_EQ(::symlink(target.c_str(), (d / "encode.out").c_str()), 0);
       return std::string();
     }},
    // Another user's directories under every hidden name a run tries first
    // cannot be removed: the run takes other names.
    {"hidden names taken by another user's directories in a sticky directory", true,
     [](const temp_dir& d, const char*, std::string& input, std::vector<std::string>&) {
       input = test::random_bytes(20000, 197);
       write_file(d / "encode.in", input);
       write_file(d / "encode.out", test::old_output);
       EXPECT_EQ(::chmod(d.path().c_str(), 01777), 0);
       for (int slot = 0; slot < 16; ++slot) {
         char name[64];
         std::snprintf(name, sizeof name, ".encode.out.sixbit-%016x", slot);
         const std::string planted = d / name;
         EXPECT_EQ(::mkdir(planted.c_str(), 0755), 0);
         EXPECT_EQ(::chown(planted.c_str(), 65534, 65534), 0);
       }
       return std::string();
     }},
    {"both files empty", false,
     [](const temp_dir& d, const char*, std::string& input, std::vector<std::string>&) {
       input = "";
       write_file(d / "encode.in", "");
       write_file(d / "encode.out", "");
       return std::string();
     }},
    {"a second run over its own earlier text", false,
     [](const temp_dir& d, const char* program, std::string& input, std::vector<std::string>&) {
       input = test::random_bytes(30000, 193);
       write_file(d / "encode.in", input);
       expect_success(test::run_program_in(d.path(), program));
       EXPECT_TRUE(read_file(d / "encode.out") == expected_for(program, input));
       return std::string();
     }},
};

TEST(LegitimateRun, RunsAndWritesTheTextOfWhatWasRead) {
  test::run_table_rows(
      legit_cases, {"sixbit01", "sixbit09", "sixbit13"},
      [](const legit_case& c) { return test::unless_root(c.needs_root); },
      [](const legit_case& c, const char* program, const temp_dir& d) {
        std::string input;
        std::vector<std::string> wrapper;
        const std::string why = c.make(d, program, input, wrapper);
        if (!why.empty()) return test::row_not_here(why);
        const test::process_result r = test::run_program_in(d.path(), program, wrapper);
        if (r.exit_code == cannot_set_up)
          return test::row_not_here("the wrapper could not set it up: " + r.err);
        expect_success(r);
        EXPECT_TRUE(read_file(d / "encode.out") == expected_for(program, input))
            << "not the text of what encode.in yielded";
        EXPECT_TRUE(read_file(d / "encode.in") == input) << "the input was changed";
        return test::row_ran();
      });
}

// encode.in a link to /dev/stdin, standard input a regular file: the
// input's name leads through /proc, where no probe can find its directory;
// two inodes on ordinary file systems are still two files, so the run goes
// on beside an existing encode.out.
TEST(LegitimateRun, AnInputThroughDevStdinBesideAnOutput) {
  for (const char* program : {"sixbit01", "sixbit13"}) {
    SCOPED_TRACE(program);
    temp_dir d;
    const std::string input = test::random_bytes(20000, 195);
    write_file(d / "data", input);
    ASSERT_EQ(::symlink("/dev/stdin", (d / "encode.in").c_str()), 0);
    write_file(d / "encode.out", test::old_output);
    expect_success(
        test::run_program_in(d.path(), program, {"sh", "-c", "exec \"$0\" \"$@\" <data"}));
    EXPECT_TRUE(read_file(d / "encode.out") == expected_for(program, input));
    EXPECT_TRUE(read_file(d / "data") == input) << "the input was changed";
  }
}

}  // namespace
}  // namespace sixbit
