// The programs' arguments, read as coreutils reads them: none runs the
// encoder; the first of "--help" and "--version" (or an unambiguous prefix)
// prints its text; any other option or an operand is refused before a file
// is opened.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "programs/program_words.hpp"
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

// The text with every run of spaces and line breaks made one space.
std::string one_line(const std::string& text) {
  std::string flat;
  for (const char c : text) {
    const bool blank = c == ' ' || c == '\n';
    if (!blank) {
      flat += c;
    } else if (!flat.empty() && flat.back() != ' ') {
      flat += ' ';
    }
  }
  return flat;
}

std::string help_of(const char* program) {
  return "Usage: " + std::string(program) + " [OPTION]\n";
}

std::string version_of(const char* program) {
  return std::string(program) + " (sixbit) " SIXBIT_VERSION "\n" SIXBIT_COPYRIGHT
                                "\nLicense MIT.\n"
                                "There is NO WARRANTY, to the extent permitted by law.\n";
}

TEST(Arguments, HelpDescribesTheProgramAndItsLayout) {
  for (size_t i = 0; i < encoder_profiles.size(); ++i) {
    const encoder_profile& p = encoder_profiles[i];
    SCOPED_TRACE(p.name);
    untouched_dir d;
    const process_result r = test::run_program_in(d.dir.path(), p.name, {}, {"--help"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out.rfind(help_of(p.name), 0), 0u) << r.out;
    for (const std::string& part : {std::string("encode.in"), std::string("encode.out"),
                                    "blocks of " + std::to_string(p.block_size) + " bytes",
                                    std::string(program_words_table[i].layout),
                                    std::string("base64 -di encode.out"), std::string("--version")})
      EXPECT_NE(one_line(r.out).find(part), std::string::npos)
          << "no \"" << part << "\" in " << r.out;
    for (size_t at = 0, end = 0; at < r.out.size(); at = end + 1) {
      end = r.out.find('\n', at);
      EXPECT_LE(end - at, 80u) << "a line wider than a terminal: " << r.out.substr(at, end - at);
    }
    d.expect_untouched();
  }
}

TEST(Arguments, VersionNamesTheBuildsVersionAndTheLicense) {
  for (const encoder_profile& p : encoder_profiles) {
    SCOPED_TRACE(p.name);
    untouched_dir d;
    const process_result r = test::run_program_in(d.dir.path(), p.name, {}, {"--version"});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, version_of(p.name));
    d.expect_untouched();
  }
}

// As with getopt_long in coreutils: a prefix that names one option is that
// option, and the first option given acts, whatever follows it.
TEST(Arguments, PrefixesAndTheFirstOptionAct) {
  struct option_case {
    std::vector<std::string> args;
    bool help;  // else the version
  };
  const option_case cases[] = {
      {{"--he"}, true},
      {{"--h"}, true},
      {{"--vers"}, false},
      {{"--v"}, false},
      {{"--help", "--version"}, true},
      {{"--vers", "--help"}, false},
      {{"--help", "--help"}, true},
      {{"--help", "file.bin"}, true},
      {{"file.bin", "--help"}, true},
      {{"--version", "--"}, false},
      {{"--help", "--verbose"}, true},
  };
  for (const option_case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    untouched_dir d;
    const process_result r = test::run_program_in(d.dir.path(), "sixbit06", {}, c.args);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.err, "");
    if (c.help) {
      EXPECT_EQ(r.out.rfind(help_of("sixbit06"), 0), 0u) << r.out;
    } else {
      EXPECT_EQ(r.out, version_of("sixbit06"));
    }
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
      {{"-h"}, "invalid option -- 'h'"},
      {{"-xh"}, "invalid option -- 'x'"},
      {{"-help"}, "invalid option -- 'h'"},
      {{"--help=x"}, "option '--help' doesn't allow an argument"},
      {{"--vers=1"}, "option '--version' doesn't allow an argument"},
      {{"--verbose"}, "unrecognized option '--verbose'"},
      {{"--helpme"}, "unrecognized option '--helpme'"},
      {{"--x"}, "unrecognized option '--x'"},
      // The first wrong option is named, before any operand.
      {{"file.bin", "--verbose"}, "unrecognized option '--verbose'"},
      {{"--verbose", "--help"}, "unrecognized option '--verbose'"},
      {{"a", "b"}, "extra operand 'a'"},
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
      {{"del\x7f"}, "extra operand $'del\\177'"},
      {{"--del\x7f"}, "unrecognized option $'--del\\177'"},
      {{"-\x1b"}, "invalid option -- $'\\033'"},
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

// "--" alone ends the options and leaves none: the program encodes.
TEST(Arguments, DoubleDashAloneEncodes) {
  temp_dir dir;
  const std::string input = test::random_bytes(3000, 4);
  write_file(dir / "encode.in", input);
  for (const char* program : {"sixbit01", "sixbit13"}) {
    SCOPED_TRACE(program);
    test::expect_success(test::run_program_in(dir.path(), program, {}, {"--"}));
    test::expect_output(dir / "encode.out", test::expected_for(program, input), left::whole);
  }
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
