// Every built program, end to end, against the oracle.
#include <elf.h>

#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run/encoder_profile.hpp"
#include "tests/oracle.hpp"
#include "tests/program_runner.hpp"

namespace sixbit {

// Names the profile in test output instead of dumping its bytes.
void PrintTo(const encoder_profile& p, std::ostream* os) { *os << p.name; }

namespace {

using test::expected_output;
using test::process_result;
using test::temp_dir;

class EveryProgram : public ::testing::TestWithParam<encoder_profile> {};

std::string profile_test_name(const ::testing::TestParamInfo<encoder_profile>& info) {
  return info.param.name;
}

INSTANTIATE_TEST_SUITE_P(Programs, EveryProgram, ::testing::ValuesIn(encoder_profiles),
                         profile_test_name);

// Sizes around the line width and the block size, where slicing, padding and
// block boundaries meet.
std::vector<size_t> sizes_for(const encoder_profile& p) {
  const size_t line = static_cast<size_t>(p.line_width) / 4 * 3;
  const size_t block = static_cast<size_t>(p.block_size);
  return {
      0,         1,         2,     3,         line - 1,     line,      line + 1,     2 * line + 2,
      block - 2, block - 1, block, block + 1, block + line, 2 * block, 2 * block + 2};
}

TEST_P(EveryProgram, MatchesOracleAroundBlockAndLineSizes) {
  const encoder_profile& p = GetParam();
  temp_dir dir;
  // A longer earlier output must be replaced entirely.
  test::write_file(dir / "encode.out",
                   std::string(3 * static_cast<size_t>(p.block_size) + 100000, 'x'));
  unsigned seed = 11;
  for (const size_t size : sizes_for(p)) {
    const std::string input = test::random_bytes(size, seed++);
    test::write_file(dir / "encode.in", input);
    const process_result r = test::run_program_in(dir.path(), p.name);
    ASSERT_EQ(r.exit_code, 0) << "size " << size << ": " << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "");
    const std::string want = expected_output(input, static_cast<size_t>(p.block_size),
                                             static_cast<size_t>(p.line_width), p.line_layout);
    ASSERT_EQ(test::read_file(dir / "encode.out"), want) << "size " << size;
  }
}

// No program interpreter and no shared library needed: nothing is loaded at
// run time. A static PIE program has a dynamic section, which it reads to
// relocate itself at start, but it names no library. Ehdr, Phdr and Dyn are
// the ELF class's types (32- or 64-bit).
template <class Ehdr, class Phdr, class Dyn>
void expect_nothing_loaded(const std::string& image) {
  ASSERT_GE(image.size(), sizeof(Ehdr));
  Ehdr header;
  std::memcpy(&header, image.data(), sizeof header);
  for (size_t i = 0; i < header.e_phnum; ++i) {
    Phdr ph;
    ASSERT_LE(header.e_phoff + (i + 1) * header.e_phentsize, image.size());
    std::memcpy(&ph, image.data() + header.e_phoff + i * header.e_phentsize, sizeof ph);
    EXPECT_NE(ph.p_type, static_cast<uint32_t>(PT_INTERP));
    if (ph.p_type != PT_DYNAMIC) continue;
    ASSERT_LE(ph.p_offset + ph.p_filesz, image.size());
    for (size_t at = 0; at + sizeof(Dyn) <= ph.p_filesz; at += sizeof(Dyn)) {
      Dyn entry;
      std::memcpy(&entry, image.data() + ph.p_offset + at, sizeof entry);
      if (entry.d_tag == DT_NULL) break;
      EXPECT_NE(entry.d_tag, DT_NEEDED) << "the program needs a shared library";
    }
  }
}

TEST_P(EveryProgram, IsStaticallyLinked) {
  const std::string image = test::read_file(test::program_path(GetParam().name));
  ASSERT_GE(image.size(), size_t{EI_NIDENT});
  ASSERT_EQ(image.compare(0, 4, "\177ELF"), 0);
  if (image[EI_CLASS] == ELFCLASS32) {
    expect_nothing_loaded<Elf32_Ehdr, Elf32_Phdr, Elf32_Dyn>(image);
  } else {
    expect_nothing_loaded<Elf64_Ehdr, Elf64_Phdr, Elf64_Dyn>(image);
  }
}

// Output sizes the programs must give, from their published settings.
struct size_case {
  const char* program;
  size_t input;
  size_t output;
};

const size_case output_sizes[] = {
    {"sixbit01", 864, 1184},
    {"sixbit05", 442368, 606208},
    {"sixbit06", 448512, 614628},
    {"sixbit07", 884736, 1212416},
    {"sixbit08", 1536, 2080},
    {"sixbit09", 1769472, 2424834},
    {"sixbit10", 864, 1186},
    {"sixbit11", 864, 1182},
    {"sixbit12", 864, 1182},
    {"sixbit13", 864, 1154},
    {"sixbit13", 0, 2},
    {"sixbit12", 0, 0},
    {"sixbit10", 54, 76},
    {"sixbit11", 55, 78},
    {"sixbit08", 865, 1176},
    {"sixbit10", 865, 1192},
    {"sixbit13", 865, 1158},
    {"sixbit06", 448513, 614634},
    {"sixbit01", 448513, 614632},
    {"sixbit09", 1769477, 2424844},
    {"sixbit09", 3538944, 4849668},
    {"sixbit05", 443233, 607398},
    {"sixbit07", 884739, 1212422},
    {"sixbit08", 4708, 6380},
};

TEST(ProgramOutputs, PublishedSizes) {
  temp_dir dir;
  for (const size_case& c : output_sizes) {
    test::write_file(dir / "encode.in", test::random_bytes(c.input, 5));
    const process_result r = test::run_program_in(dir.path(), c.program);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(test::read_file(dir / "encode.out").size(), c.output)
        << c.program << " on " << c.input << " bytes";
  }
}

TEST(ProgramOutputs, Sixbit01AgreesWithSystemBase64) {
  // A second oracle with no code of ours: base64 -w 72 with CRs added.
  if (!test::have_tool("base64") || !test::have_tool("sed"))
    GTEST_SKIP() << "base64 or sed not installed";
  temp_dir dir;
  for (const size_t size : {1u, 53u, 54u, 863u, 864u, 865u, 100000u}) {
    test::write_file(dir / "encode.in", test::random_bytes(size, 9));
    ASSERT_EQ(test::run_program_in(dir.path(), "sixbit01").exit_code, 0);
    const process_result ref =
        test::run_in(dir.path(), {"sh", "-c", "base64 -w 72 encode.in | sed 's/$/\\r/'"});
    ASSERT_EQ(ref.exit_code, 0);
    EXPECT_EQ(test::read_file(dir / "encode.out"), ref.out) << "size " << size;
  }
}

}  // namespace
}  // namespace sixbit
