// The words that say what each program writes (programs/program_words.hpp,
// printed by --help) against the profile table's numbers; the README's
// tables and the manual page against the words; the reasons for writing
// encode.out in place in the README, the manual page and
// docs/writing-encode-out.md against the run's words for them; every count
// and name of the programs in the documents against the table; and every
// link in the README and docs/, so that none can drift.
#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "programs/program_words.hpp"
#include "run/encoder_profile.hpp"
#include "run/output_plan.hpp"

namespace sixbit {
namespace {

bool says(const std::string& words, const std::string& part) {
  return words.find(part) != std::string::npos;
}

// Each setting that shapes the text shows in the words, and the block size
// shows only where it shapes the text.
TEST(Docs, WordsMatchTheProfiles) {
  for (size_t i = 0; i < encoder_profiles.size(); ++i) {
    const encoder_profile& p = encoder_profiles[i];
    const std::string words = program_words_table[i].layout;
    SCOPED_TRACE(std::string(p.name) + ": " + words);
    const std::string width = std::to_string(p.line_width);
    const std::string block = std::to_string(p.block_size);
    const int32_t block_text = p.block_size / 3 * 4;
    bool block_shapes_text = false;
    switch (p.line_layout) {
      case line_layout::unbroken:
        EXPECT_TRUE(says(words, "One line, no width"));
        EXPECT_FALSE(says(words, width));
        EXPECT_TRUE(says(words, "An empty encode.in gives a lone CRLF."));
        break;
      case line_layout::each_line:
      case line_layout::each_line_flush_end:
      case line_layout::each_line_full_block_gap:
        EXPECT_TRUE(says(words, "Lines of " + width + " characters, each followed by CRLF"));
        break;
      case line_layout::between_lines:
        EXPECT_TRUE(says(words, "Lines of " + width + " characters with CRLF between them"));
        EXPECT_TRUE(says(words, "none after the last line"));
        break;
      case line_layout::between_lines_short_end:
        EXPECT_TRUE(says(words, "Lines of " + width + " characters with CRLF between them"));
        EXPECT_TRUE(says(words, "after the last line only when it is shorter than " + width));
        break;
    }
    if (p.line_layout != line_layout::unbroken) {
      EXPECT_TRUE(says(words, "An empty encode.in gives an empty encode.out."));
      if (block_text % p.line_width != 0) {
        block_shapes_text = true;
        EXPECT_TRUE(says(words, "restart at each block of " + block + " bytes"));
        EXPECT_TRUE(says(words, "ends with a line of " + std::to_string(block_text % p.line_width) +
                                    " characters"));
      }
    }
    if (p.line_layout == line_layout::each_line_full_block_gap) {
      block_shapes_text = true;
      EXPECT_TRUE(says(words, "an empty line after the text of every full block of " + block +
                                  " bytes (every " + std::to_string(block_text / p.line_width) +
                                  " lines)"));
    }
    if (p.line_layout == line_layout::each_line_flush_end) {
      block_shapes_text = true;
      EXPECT_TRUE(says(
          words, "One more CRLF ends the text when encode.in holds " + block + " bytes or more"));
    }
    if (!block_shapes_text) {
      EXPECT_FALSE(says(words, block)) << "the block size shapes nothing";
    }
  }
}

std::string source_file(const std::string& name) {
  std::ifstream in(std::string(SIXBIT_SOURCE_DIR) + "/" + name);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The cells of a Markdown table's row, trimmed; empty if the line is not a row.
std::vector<std::string> cells_of(const std::string& line) {
  std::vector<std::string> cells;
  if (line.size() < 2 || line.front() != '|' || line.back() != '|') return cells;
  size_t at = 1;
  for (size_t bar; (bar = line.find(" |", at)) != std::string::npos; at = bar + 2) {
    cells.push_back(line.substr(at + 1, bar - at - 1));
  }
  return cells;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The program names a text mentions, in order.
std::vector<std::string> names_in(const std::string& text) {
  static const std::regex name(R"(sixbit\d\d)");
  std::vector<std::string> names;
  for (auto m = std::sregex_iterator(text.begin(), text.end(), name); m != std::sregex_iterator();
       ++m)
    names.push_back(m->str());
  return names;
}

// The README's "which program" table: one row per text, naming exactly the
// programs whose words are that text.
TEST(Docs, ReadmeGroupsTheProgramsByTheirText) {
  const std::vector<std::string> lines = lines_of(source_file("README.md"));
  ASSERT_FALSE(lines.empty());
  for (size_t i = 0; i < encoder_profiles.size(); ++i) {
    const std::string words = program_words_table[i].layout;
    std::vector<std::string> alike;
    for (const program_words& w : program_words_table) {
      if (words == w.layout) alike.push_back(w.name);
    }
    std::vector<std::vector<std::string>> rows;
    for (const std::string& line : lines) {
      const std::vector<std::string> cells = cells_of(line);
      if (cells.size() == 2 && cells[1] == words) rows.push_back(names_in(cells[0]));
    }
    SCOPED_TRACE(encoder_profiles[i].name);
    ASSERT_EQ(rows.size(), 1u) << "README.md needs one row | programs | " << words << " |";
    EXPECT_EQ(rows[0], alike) << "the row must name the programs with these words, in order";
  }
}

// The README's table of block sizes: each program on one row, with its own
// block size.
TEST(Docs, ReadmeGivesEachProgramsBlockSize) {
  std::set<std::string> listed;
  for (const std::string& line : lines_of(source_file("README.md"))) {
    const std::vector<std::string> cells = cells_of(line);
    if (cells.size() < 2 || cells[1].empty() ||
        cells[1].find_first_not_of("0123456789") != std::string::npos)
      continue;
    for (const std::string& name : names_in(cells[0])) {
      SCOPED_TRACE(line);
      EXPECT_TRUE(listed.insert(name).second) << name << " is on two rows";
      const auto p = std::find_if(encoder_profiles.begin(), encoder_profiles.end(),
                                  [&](const encoder_profile& q) { return name == q.name; });
      ASSERT_NE(p, encoder_profiles.end()) << "no program " << name;
      EXPECT_EQ(cells[1], std::to_string(p->block_size)) << name;
    }
  }
  for (const encoder_profile& p : encoder_profiles) {
    EXPECT_TRUE(listed.count(p.name)) << "README.md's block sizes lack " << p.name;
  }
}

// The manual page's PROGRAMS section: an entry per program, its block size
// and its words on one line.
TEST(Docs, ManualPageHasEachProgramsWords) {
  const std::string page = source_file("man/sixbit.1.in");
  ASSERT_FALSE(page.empty());
  for (size_t i = 0; i < encoder_profiles.size(); ++i) {
    const encoder_profile& p = encoder_profiles[i];
    const std::string entry = "\n.TP\n.B " + std::string(p.name) + "\nBlocks of " +
                              std::to_string(p.block_size) + " bytes. " +
                              program_words_table[i].layout + "\n";
    EXPECT_TRUE(says(page, entry)) << "man/sixbit.1.in lacks the entry" << entry;
  }
}

// The reasons for writing in place, walked by number from the first after
// `none` to `last_reason`. The switch names every enumerator, and -Wswitch
// is an error here: a reason added to the enum stops the build until it is
// named below, and one added after `last_reason` then stops the
// static_assert until `last_reason` is moved to it.
constexpr in_place_reason last_reason = in_place_reason::directory_takes_no_file;

#pragma GCC diagnostic push
#pragma GCC diagnostic error "-Wswitch"
constexpr bool names_a_reason(int n) {
  switch (static_cast<in_place_reason>(n)) {
    case in_place_reason::none:
    case in_place_reason::not_regular:
    case in_place_reason::created_through_link:
    case in_place_reason::hard_links:
    case in_place_reason::mount_point:
    case in_place_reason::mount_status_unknown:
    case in_place_reason::not_located:
    case in_place_reason::foreign_owner:
    case in_place_reason::owner_not_carried:
    case in_place_reason::attribute_not_copyable:
    case in_place_reason::flag_not_carried:
    case in_place_reason::directory_takes_no_file:
      return true;
  }
  return false;
}
#pragma GCC diagnostic pop

constexpr bool walk_misses_no_reason() {
  const int first = static_cast<int>(in_place_reason::none);
  const int last = static_cast<int>(last_reason);
  for (int n = first - 64; n < first; ++n) {
    if (names_a_reason(n)) return false;
  }
  for (int n = last + 1; n <= last + 64; ++n) {
    if (names_a_reason(n)) return false;
  }
  return true;
}
static_assert(walk_misses_no_reason(), "a reason lies outside none..last_reason: move last_reason");

std::vector<in_place_reason> every_reason() {
  std::vector<in_place_reason> reasons;
  for (int n = static_cast<int>(in_place_reason::none) + 1; n <= static_cast<int>(last_reason); ++n)
    reasons.push_back(static_cast<in_place_reason>(n));
  return reasons;
}

// The items of a document's list of reasons, and whether an item says a
// reason's words.
struct reason_list {
  std::string where;
  std::vector<std::string> items;
  bool (*says_words)(const std::string& item, const std::string& words);
};

bool is_words(const std::string& item, const std::string& words) { return item == words; }

// A manual page item opens with the words, and more may follow after a
// space or a stop: "it is not a regular file (a FIFO, ...);".
bool opens_with_words(const std::string& item, const std::string& words) {
  return item.rfind(words, 0) == 0 &&
         (item.size() == words.size() ||
          !std::isalnum(static_cast<unsigned char>(item[words.size()])));
}

// The text of one section of a document: from the line `heading` to the next
// line that opens with `next` (outside code blocks), without either.
std::vector<std::string> section_lines(const std::string& text, const std::string& heading,
                                       const std::string& next) {
  std::vector<std::string> section;
  bool inside = false;
  bool code = false;
  for (const std::string& line : lines_of(text)) {
    if (line.rfind("```", 0) == 0) code = !code;
    if (inside && !code && line.rfind(next, 0) == 0) break;
    if (inside) section.push_back(line);
    if (line == heading) inside = true;
  }
  return section;
}

// The README's "- `words`" items under its heading on writing in place.
reason_list readme_reasons(const std::string& readme) {
  reason_list list{"README.md, under \"### When encode.out is written in place\"", {}, is_words};
  for (const std::string& line :
       section_lines(readme, "### When encode.out is written in place", "#")) {
    if (line.rfind("- `", 0) != 0) continue;
    const size_t end = line.find('`', 3);
    list.items.push_back(line.substr(3, end == std::string::npos ? end : end - 3));
  }
  return list;
}

// The first cells, without their code marks, of the table of reasons in
// docs/writing-encode-out.md (the one whose first heading is "reason ...").
reason_list table_reasons(const std::string& document) {
  reason_list list{"docs/writing-encode-out.md, its table of reasons", {}, is_words};
  const std::vector<std::string> lines = lines_of(document);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::vector<std::string> head = cells_of(lines[i]);
    if (head.empty() || head[0].rfind("reason", 0) != 0) continue;
    for (size_t row = i + 2; row < lines.size(); ++row) {  // past the |---| line
      const std::vector<std::string> cells = cells_of(lines[row]);
      if (cells.empty()) break;
      std::string words = cells[0];
      words.erase(std::remove(words.begin(), words.end(), '`'), words.end());
      list.items.push_back(words);
    }
    break;
  }
  return list;
}

// The items of the manual page's list of reasons (after "reasons:" in HOW
// encode.out IS WRITTEN, up to the next paragraph), as a reader sees them:
// roff requests, quotes and font changes gone, \- a hyphen, blanks made
// single spaces.
reason_list manual_reasons(const std::string& page) {
  reason_list list{"man/sixbit.1.in, HOW encode.out IS WRITTEN", {}, opens_with_words};
  const size_t section = page.find("\n.SH \"HOW encode.out IS WRITTEN\"\n");
  if (section == std::string::npos) return list;
  const size_t end = page.find("\n.SH ", section + 1);
  const size_t start = page.find("reasons:\n", section);
  if (start == std::string::npos || start > end) return list;
  const std::string text = page.substr(start, page.find("\n.PP", start) - start);
  static const std::regex request(R"((^|\n)\.[A-Za-z]{1,2}(?=\s|$))");
  static const std::regex marks(R"("|\\f[BIRP])");
  static const std::regex minus(R"(\\-)");
  static const std::regex blanks(R"(\s+)");
  const std::string bullet = "\n.IP \\(bu 2\n";
  for (size_t at = text.find(bullet); at != std::string::npos;) {
    const size_t next = text.find(bullet, at + bullet.size());
    std::string item =
        text.substr(at + bullet.size(),
                    next == std::string::npos ? std::string::npos : next - at - bullet.size());
    item = std::regex_replace(item, request, " ");
    item = std::regex_replace(item, marks, "");
    item = std::regex_replace(item, minus, "-");
    item = std::regex_replace(item, blanks, " ");
    const size_t first = item.find_first_not_of(' ');
    list.items.push_back(first == std::string::npos ? "" : item.substr(first));
    at = next;
  }
  return list;
}

// Each reason's words say one item of the list, and each item is the words
// of one reason: a reason added, reworded or removed shows here until the
// document follows.
void expect_one_item_per_reason(const reason_list& list) {
  SCOPED_TRACE(list.where);
  EXPECT_FALSE(list.items.empty()) << "no list of reasons found";
  std::vector<int> reasons_of_item(list.items.size(), 0);
  for (const in_place_reason reason : every_reason()) {
    const std::string words = in_place_words(reason);
    int items = 0;
    for (size_t i = 0; i < list.items.size(); ++i) {
      if (!list.says_words(list.items[i], words)) continue;
      ++items;
      ++reasons_of_item[i];
    }
    EXPECT_EQ(items, 1) << "the words \"" << words << "\" (reason " << static_cast<int>(reason)
                        << ") must be one item of the list";
  }
  for (size_t i = 0; i < list.items.size(); ++i) {
    EXPECT_EQ(reasons_of_item[i], 1)
        << "the item \"" << list.items[i] << "\" must be the words of one reason";
  }
}

// Every reason for writing in place has words of its own, and the README,
// the manual page and docs/writing-encode-out.md list exactly those words.
TEST(Docs, ReasonsForWritingInPlaceAreListedInEachDocument) {
  std::set<std::string> distinct;
  for (const in_place_reason reason : every_reason()) {
    const std::string words = in_place_words(reason);
    SCOPED_TRACE(static_cast<int>(reason));
    EXPECT_FALSE(words.empty()) << "a reason without words";
    EXPECT_TRUE(distinct.insert(words).second) << "\"" << words << "\" names two reasons";
  }
  EXPECT_TRUE(std::string(in_place_words(in_place_reason::none)).empty());
  expect_one_item_per_reason(readme_reasons(source_file("README.md")));
  expect_one_item_per_reason(manual_reasons(source_file("man/sixbit.1.in")));
  expect_one_item_per_reason(table_reasons(source_file("docs/writing-encode-out.md")));
}

// Every text of the checkout that may count or name the programs: the
// README, the documents, the manual page, the package's description (as
// written here, and as configured into the build below), and the comments
// and messages of the code, tests, benchmarks and scripts. Not the
// changelog, whose entries name the programs of their own release, nor this
// file, which quotes examples.
std::vector<std::string> documents_naming_programs() {
  namespace fs = std::filesystem;
  const fs::path root(SIXBIT_SOURCE_DIR);
  static const std::regex text_file(
      R"(.*\.(md|cpp|hpp|h|sh|py|cmake|in|txt)|.*CMakeLists\.txt|\.ci/.*)");
  std::vector<std::string> names = {"README.md", "CMakeLists.txt"};
  for (const char* folder : {".ci", "bench", "cmake", "codec", "docs", "man", "packaging",
                             "programs", "run", "scripts", "tests"}) {
    if (!fs::is_directory(root / folder)) continue;
    for (const auto& entry : fs::recursive_directory_iterator(root / folder)) {
      const std::string name = fs::relative(entry.path(), root).generic_string();
      if (entry.is_regular_file() && std::regex_match(name, text_file) &&
          name != "tests/docs_test.cpp")
        names.push_back(name);
    }
  }
  std::sort(names.begin(), names.end());
  return names;
}

// The text as a reader sees it: no Markdown code marks or emphasis, no roff
// font requests, no comment marks at the start of a line, one line.
std::string as_read(const std::string& text) {
  static const std::regex roff_font(R"(\n\.(B|I|BR|IR|BI|RB|IB|RI) )");
  static const std::regex comment_marks(R"(\n[ \t]*(//+|#+)[ \t])");
  static const std::regex marks(R"([`*]|\\f[BIRP])");
  static const std::regex blanks(R"(\s+)");
  std::string read = std::regex_replace(text, roff_font, " ");
  read = std::regex_replace(read, comment_marks, "\n");
  read = std::regex_replace(read, marks, "");
  return std::regex_replace(read, blanks, " ");
}

size_t index_of(const std::string& name) {
  for (size_t i = 0; i < encoder_profiles.size(); ++i) {
    if (name == encoder_profiles[i].name) return i;
  }
  return encoder_profiles.size();
}

// Checks one document's counts, names and ranges of programs against the
// table: every name is a program; a count in words ("thirteen small Linux
// programs") is the table's; a range ("sixbit02 to sixbit13") either runs
// to the last program or spans programs that write the same text.
void expect_counts_and_names_match(const std::string& document, const std::string& text) {
  SCOPED_TRACE(document);
  static const char* const number_words[] = {
      "zero",     "one",     "two",     "three",     "four",     "five",     "six",
      "seven",    "eight",   "nine",    "ten",       "eleven",   "twelve",   "thirteen",
      "fourteen", "fifteen", "sixteen", "seventeen", "eighteen", "nineteen", "twenty"};
  const std::string read = as_read(text);
  for (const std::string& name : names_in(read)) {
    EXPECT_LT(index_of(name), encoder_profiles.size()) << "names " << name << ", not a program";
  }
  static const std::regex count(
      R"(\b(\w+) (?:(?:small|linux|static|statically|linked|built|base64) )*(programs|profiles|encoders)\b)",
      std::regex::icase);
  for (auto m = std::sregex_iterator(read.begin(), read.end(), count); m != std::sregex_iterator();
       ++m) {
    std::string word = (*m)[1].str();
    std::transform(word.begin(), word.end(), word.begin(),
                   [](unsigned char c) { return std::tolower(c); });
    size_t n = std::size(number_words);
    for (size_t i = 0; i < std::size(number_words); ++i) {
      if (word == number_words[i]) n = i;
    }
    if (word.find_first_not_of("0123456789") == std::string::npos) n = std::stoul(word);
    if (n == std::size(number_words)) continue;  // not a count
    EXPECT_EQ(n, encoder_profiles.size())
        << "\"" << m->str() << "\": a count of the programs must be the table's; name a few "
        << "programs by their names instead of counting them";
  }
  static const std::regex range(R"((sixbit\d\d) to (sixbit\d\d))");
  for (auto m = std::sregex_iterator(read.begin(), read.end(), range); m != std::sregex_iterator();
       ++m) {
    const size_t first = index_of((*m)[1].str());
    const size_t last = index_of((*m)[2].str());
    if (first >= last || last >= encoder_profiles.size()) {
      ADD_FAILURE() << "\"" << m->str() << "\" is not a range of programs";
      continue;
    }
    bool one_text = true;
    for (size_t i = first; i <= last; ++i) {
      one_text = one_text && std::string_view(program_words_table[i].layout) ==
                                 program_words_table[first].layout;
    }
    EXPECT_TRUE(one_text || last + 1 == encoder_profiles.size())
        << "\"" << m->str() << "\" stops short of the last program, "
        << encoder_profiles.back().name << ", and spans programs that write different texts";
  }
}

// After the add-a-program recipe, no document may keep the old count, the
// old last name or an incomplete list of names.
TEST(Docs, CountsAndNamesOfTheProgramsMatchTheTable) {
  for (const std::string& document : documents_naming_programs()) {
    const std::string text = source_file(document);
    ASSERT_FALSE(text.empty()) << document;
    expect_counts_and_names_match(document, text);
  }
  // The manual page's NAME line lists every program.
  std::string all;
  for (const encoder_profile& p : encoder_profiles)
    all += (all.empty() ? "" : ", ") + std::string(p.name);
  EXPECT_TRUE(says(source_file("man/sixbit.1.in"), "\n.SH NAME\n" + all + " \\-"))
      << "man/sixbit.1.in: the NAME line must list " << all;
  // The package's description as the build configured it.
  std::ifstream in(std::string(SIXBIT_BINARY_DIR) + "/CPackConfig.cmake");
  std::ostringstream cpack;
  cpack << in.rdbuf();
  const std::string configured = cpack.str();
  const size_t at = configured.find("set(CPACK_PACKAGE_DESCRIPTION \"");
  ASSERT_NE(at, std::string::npos) << "no package description in CPackConfig.cmake";
  const std::string description = configured.substr(at, configured.find("\")", at) - at);
  expect_counts_and_names_match("the configured package description", description);
  EXPECT_TRUE(says(description, std::string(encoder_profiles.front().name) + " to " +
                                    encoder_profiles.back().name))
      << description;
}

// The package and tarball names in the README and docs/ carry the version
// being built (project() in CMakeLists.txt, as the build writes it), so that
// a version bump leaves no download name behind.
TEST(Docs, FileNamesCarryTheProjectsVersion) {
  std::ifstream in(std::string(SIXBIT_BINARY_DIR) + "/sixbit_version.txt");
  std::string version;
  std::getline(in, version);
  ASSERT_FALSE(version.empty()) << "no sixbit_version.txt in the build directory";
  std::vector<std::string> documents = {"README.md"};
  for (const auto& entry :
       std::filesystem::directory_iterator(std::string(SIXBIT_SOURCE_DIR) + "/docs")) {
    if (entry.path().extension() == ".md")
      documents.push_back("docs/" + entry.path().filename().string());
  }
  static const std::regex file_name(R"(sixbit[_-](\d+\.\d+\.\d+)[_-])");
  size_t names = 0;
  for (const std::string& document : documents) {
    const std::string text = source_file(document);
    for (auto m = std::sregex_iterator(text.begin(), text.end(), file_name);
         m != std::sregex_iterator(); ++m) {
      ++names;
      EXPECT_EQ((*m)[1].str(), version)
          << document << ": " << m->str() << "...: a file name of another version";
    }
  }
  EXPECT_GT(names, 0u) << "no package or tarball names found: the pattern is wrong";
}

// GitHub's anchor for a heading: lower case, punctuation dropped, spaces
// made hyphens.
std::string anchor_of(const std::string& heading) {
  std::string anchor;
  for (const char ch : heading) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) || c == '-' || c == '_') {
      anchor += static_cast<char>(std::tolower(c));
    } else if (c == ' ') {
      anchor += '-';
    }
  }
  return anchor;
}

std::set<std::string> anchors_in(const std::string& markdown) {
  std::set<std::string> anchors;
  bool code = false;
  for (const std::string& line : lines_of(markdown)) {
    if (line.rfind("```", 0) == 0) code = !code;
    if (code || line.empty() || line[0] != '#') continue;
    const size_t text = line.find_first_not_of('#');
    if (text != std::string::npos && line[text] == ' ')
      anchors.insert(anchor_of(line.substr(text + 1)));
  }
  return anchors;
}

// Every relative link and image in the README and docs/ names a file of the
// checkout, and every anchor a heading of its file. Web addresses are not
// followed here.
TEST(Docs, LinksResolve) {
  namespace fs = std::filesystem;
  const fs::path root(SIXBIT_SOURCE_DIR);
  std::vector<std::string> documents = {"README.md"};
  for (const auto& entry : fs::directory_iterator(root / "docs")) {
    if (entry.path().extension() == ".md")
      documents.push_back("docs/" + entry.path().filename().string());
  }
  // A link's text is short: bounded, so that a "[" with no "]" for pages
  // (an escape sequence in the prose) does not recurse through them.
  static const std::regex link(R"(!?\[[^\]]{0,300}\]\(([^)\s]+)\))");
  size_t links = 0;
  for (const std::string& document : documents) {
    SCOPED_TRACE(document);
    std::string prose;  // the document without its code blocks
    bool code = false;
    for (const std::string& line : lines_of(source_file(document))) {
      if (line.rfind("```", 0) == 0) code = !code;
      if (!code) prose += line + "\n";
    }
    for (auto m = std::sregex_iterator(prose.begin(), prose.end(), link);
         m != std::sregex_iterator(); ++m) {
      const std::string target = (*m)[1].str();
      if (target.rfind("http://", 0) == 0 || target.rfind("https://", 0) == 0) continue;
      ++links;
      const size_t hash = target.find('#');
      const std::string file = target.substr(0, hash);
      const fs::path path = file.empty() ? root / document : (root / document).parent_path() / file;
      EXPECT_TRUE(fs::exists(path)) << target << ": no " << path.lexically_normal();
      if (hash == std::string::npos || !fs::is_regular_file(path)) continue;
      std::ifstream in(path);
      std::ostringstream text;
      text << in.rdbuf();
      EXPECT_TRUE(anchors_in(text.str()).count(target.substr(hash + 1)))
          << target << ": no such heading in " << path.lexically_normal();
    }
  }
  EXPECT_GT(links, 0u) << "no links found: the pattern is wrong";
}

}  // namespace
}  // namespace sixbit
