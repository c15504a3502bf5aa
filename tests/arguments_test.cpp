// The programs' arguments: none runs the encoder; "--help" or "--version"
// alone prints its text; anything else is refused before a file is opened.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run/encoder_profile.hpp"
#include "tests/oracle.hpp"
#include "tests/program_runner.hpp"
#include "tests/run_checks.hpp"

namespace sixbit {
namespace {

using test::left;
using test::process_result;
using test::temp_dir;
using test::write_file;

// A directory with an input and an earlier output that no run with these
// arguments may touch.
struct untouched_dir {
  temp_dir dir;
  std::string input = test::random_bytes(1000, 3);
  untouched_dir() {
    write_file(dir / "encode.in", input);
    write_file(dir / "encode.out", test::old_output);
  }
  void expect_untouched() const {
    test::expect_output(dir / "encode.out", "", left::untouched);
    EXPECT_EQ(test::read_file(dir / "encode.in"), input);
  }
};

TEST(Arguments, HelpDescribesTheProgramAndItsProfile) {
  for (const encoder_profile& p : encoder_profiles) {
    SCOPED_TRACE(p.name);
    untouched_dir d;
    const process_result r = test::run_program_in(d.dir.path(), p.name, {}, {"--help"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind(std::string("Usage: ") + p.name + "\n", 0), 0u) << r.out;
    for (const std::string& part :
         {std::string("encode.in"), std::string("encode.out"),
          "blocks of " + std::to_string(p.block_size) + " bytes",
          "line width " + std::to_string(p.line_width) + " characters", std::string("--version")})
      EXPECT_NE(r.out.find(part), std::string::npos) << "no \"" << part << "\" in " << r.out;
    d.expect_untouched();
  }
}

TEST(Arguments, VersionIsOneLineWithTheBuildsVersion) {
  for (const encoder_profile& p : encoder_profiles) {
    SCOPED_TRACE(p.name);
    untouched_dir d;
    const process_result r = test::run_program_in(d.dir.path(), p.name, {}, {"--version"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, std::string(p.name) + " (sixbit) " SIXBIT_VERSION "\n");
    d.expect_untouched();
  }
}

TEST(Arguments, AnythingElseIsRefusedBeforeAFileIsOpened) {
  struct wrong_case {
    std::vector<std::string> args;
    const char* complaint;
  };
  const wrong_case cases[] = {
      {{"file.bin"}, "extra operand 'file.bin'"},
      {{"encode.in", "encode.out"}, "extra operand 'encode.in'"},
      {{""}, "extra operand ''"},
      {{"-"}, "extra operand '-'"},
      {{"-h"}, "unrecognized option '-h'"},
      {{"--help=x"}, "unrecognized option '--help=x'"},
      {{"--verbose"}, "unrecognized option '--verbose'"},
      {{"--help", "file.bin"}, "extra operand 'file.bin'"},
      {{"--version", "--help"}, "extra operand '--help'"},
      {{"--help", "--help"}, "extra operand '--help'"},
      // After "--" every argument is an operand, even one that looks like an option.
      {{"--", "x"}, "extra operand 'x'"},
      {{"--", "--help"}, "extra operand '--help'"},
      {{"--", "--"}, "extra operand '--'"},
      {{"--", "-h"}, "extra operand '-h'"},
      // Bytes that could break the line or drive the terminal are escaped.
      {{"two\nlines"}, "extra operand $'two\\nlines'"},
      {{"\033[31mred"}, "extra operand $'\\033[31mred'"},
      {{"--\ttab"}, "unrecognized option $'--\\ttab'"},
      {{"it's"}, "extra operand $'it\\'s'"},
      {{"back\\slash\r"}, "extra operand $'back\\\\slash\\015'"},
      {{"caf\xc3\xa9"}, "extra operand $'caf\\303\\251'"},
  };
  for (const wrong_case& c : cases) {
    SCOPED_TRACE(c.complaint);
    for (const char* program : {"sixbit01", "sixbit13"}) {
      untouched_dir d;
      const process_result r = test::run_program_in(d.dir.path(), program, {}, c.args);
      EXPECT_EQ(r.exit_code, 2);
      EXPECT_EQ(r.out, "");
      EXPECT_EQ(r.err, std::string(program) + ": " + c.complaint + "\nTry '" + program +
                           " --help' for more information.\n");
      d.expect_untouched();
    }
  }
}

// "--" alone ends the options and leaves none: the program encodes, and
// may stand before an option too.
TEST(Arguments, DoubleDashAloneEncodes) {
  temp_dir dir;
  const std::string input = test::random_bytes(3000, 4);
  write_file(dir / "encode.in", input);
  for (const char* program : {"sixbit01", "sixbit13"}) {
    SCOPED_TRACE(program);
    test::expect_success(test::run_program_in(dir.path(), program, {}, {"--"}));
    test::expect_output(dir / "encode.out", test::expected_for(program, input), left::whole);
  }
  const process_result r = test::run_program_in(dir.path(), "sixbit01", {}, {"--version", "--"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "sixbit01 (sixbit) " SIXBIT_VERSION "\n");
}

// Help or version text that cannot be written is a failure, not a success.
TEST(Arguments, TextThatCannotBeWrittenIsReported) {
  for (const char* arg : {"--help", "--version"}) {
    SCOPED_TRACE(arg);
    untouched_dir d;
    const process_result r = test::run_program_in(
        d.dir.path(), "sixbit01", {"sh", "-c", "exec \"$0\" \"$@\" >/dev/full"}, {arg});
    test::expect_failure(r, "sixbit01: write error: No space left on device");
    d.expect_untouched();
  }
}

}  // namespace
}  // namespace sixbit
