// The programs' arguments, read as coreutils reads them: none runs the
// encoder; the first of "--help" and "--version" (or an unambiguous prefix)
// prints its text; any other option or an operand is refused before a file
// is opened.
#include <algorithm>
#include <string>
#include <string_view>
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

// The oracle's text of `p` for inputs that tell every layout and block size
// apart: nothing, one byte, each block size exactly, and two of the largest
// blocks and a byte.
std::vector<std::string> telling_texts(const encoder_profile& p) {
  int32_t largest = 0;
  for (const encoder_profile& q : encoder_profiles) largest = std::max(largest, q.block_size);
  std::vector<size_t> sizes = {0, 1, 2 * static_cast<size_t>(largest) + 1};
  for (const encoder_profile& q : encoder_profiles)
    sizes.push_back(static_cast<size_t>(q.block_size));
  const std::string input = test::random_bytes(sizes[2], 11);
  std::vector<std::string> texts;
  for (const size_t n : sizes) {
    texts.push_back(test::expected_output(std::string_view(input).substr(0, n),
                                          static_cast<size_t>(p.block_size),
                                          static_cast<size_t>(p.line_width), p.line_layout));
  }
  return texts;
}

// The names after `lead` on the help's line (wrapped lines joined), or "" if
// no line starts with it.
std::string names_after(const std::string& help, const std::string& lead) {
  const std::string flat = one_line(help);
  const size_t at = flat.find(lead);
  if (at == std::string::npos) return "";
  const size_t end = flat.find('.', at);
  return flat.substr(at + lead.size(), end - at - lead.size());
}

// The help names the programs that differ from this one in nothing but the
// name, and those that write the same text with blocks of another size (by
// the oracle's texts, not by the words), then points to the manual page.
TEST(Arguments, HelpNamesTheProgramsAlikeAndTheManualPage) {
  std::vector<std::vector<std::string>> texts;
  for (const encoder_profile& p : encoder_profiles) texts.push_back(telling_texts(p));
  for (size_t i = 0; i < encoder_profiles.size(); ++i) {
    const encoder_profile& p = encoder_profiles[i];
    SCOPED_TRACE(p.name);
    std::string same, same_text;
    for (size_t j = 0; j < encoder_profiles.size(); ++j) {
      const encoder_profile& q = encoder_profiles[j];
      if (j == i || texts[j] != texts[i]) continue;
      std::string& list = q.block_size == p.block_size ? same : same_text;
      list += (list.empty() ? " " : ", ") + std::string(q.name);
    }
    temp_dir dir;
    const process_result r = test::run_program_in(dir.path(), p.name, {}, {"--help"});
    ASSERT_EQ(r.exit_code, 0);
    EXPECT_EQ(names_after(r.out, "The same in all but the name:"), same) << r.out;
    EXPECT_EQ(names_after(r.out, "The same text, read in blocks of another size:"), same_text)
        << r.out;
    const std::string pointer = "All the programs, " + std::string(encoder_profiles.front().name) +
                                " to " + encoder_profiles.back().name +
                                ", and what sets them apart: the manual page sixbit(1) ('man "
                                "sixbit' once installed). ";
    EXPECT_EQ(one_line(r.out).rfind(pointer), one_line(r.out).size() - pointer.size()) << r.out;
  }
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
    for (const std::string& part :
         {std::string("encode.in"), std::string("encode.out"),
          "blocks of " + std::to_string(p.block_size) + " bytes",
          std::string(program_words_table[i].layout),
          std::string("tr -d '\\r' < encode.out | base64 -d | cmp - encode.in"),
          std::string("--version")})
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
    // Help and version touch no file: nothing to say of encode.out.
    test::expect_failure(r, "sixbit01: write error: No space left on device", "");
    d.expect_untouched();
  }
}

}  // namespace
}  // namespace sixbit
