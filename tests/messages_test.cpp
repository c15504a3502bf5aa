// The words of every failure: each line a program prints fits a terminal
// of 80 columns under the longest program name, and every failure says
// what became of "encode.out", in one set of words.
#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "run/encoder_profile.hpp"
#include "run/run_encoder.hpp"

namespace sixbit {
namespace {

constexpr size_t terminal_width = 80;

size_t longest_program_name() {
  size_t n = 0;
  for (const encoder_profile& p : encoder_profiles) n = std::max(n, std::strlen(p.name));
  return n;
}

// A line as the program prints it: "NAME: " and the words.
void expect_fits(const std::string& words) {
  EXPECT_LE(longest_program_name() + 2 + words.size(), terminal_width)
      << "wider than a terminal: " << words;
}

struct failure_case {
  run_error error;
  const char* file;    // the file it is blamed on; nullptr: the reason stands alone
  const char* reason;  // nullptr: the C library's words for the error
};

// Every failure of the run's own, with the file it concerns, and errors a
// user meets often.
const failure_case failures[] = {
    {failure(failure_kind::same_file), output_name, "is the same file as encode.in"},
    {failure(failure_kind::same_bytes), output_name,
     "may be encode.in under another name: same size and bytes"},
    {failure(failure_kind::output_unread), output_name,
     "has encode.in's size but cannot be read to compare"},
    {failure(failure_kind::output_locked), output_name, "locked by another process"},
    {failure(failure_kind::input_shrank), input_name, "shrank while encode.out was emptied"},
    {failure(failure_kind::holds_input), output_name, "is a device that holds encode.in"},
    {failure(failure_kind::input_changed), input_name, "changed while it was read"},
    {failure(failure_kind::input_changed_in_place), input_name,
     "changed while read; encode.out matches neither version"},
    {failure(failure_kind::output_replaced), nullptr, "encode.out was replaced by another run"},
    {failure(failure_kind::output_appeared), nullptr, "encode.out was created by another run"},
    {failure(failure_kind::cannot_tell), output_name, "cannot tell whether it is encode.in"},
    {failure(failure_kind::hidden_replaced), output_name,
     "the hidden file of its new text was replaced meanwhile"},
    {failure(failure_kind::image_holds_input), output_name,
     "is the image of a file system that holds encode.in"},
    {failure(failure_kind::on_input_device), output_name, "its blocks lie on encode.in"},
    {failure(failure_kind::cannot_tell_holds), output_name,
     "cannot tell whether it holds encode.in"},
    {failure(failure_kind::in_use), output_name,
     "is in use: a file system or loop device reads it"},
    {failure(failure_kind::same_start), output_name,
     "may be encode.in under another name: the same first bytes"},
    {failure(failure_kind::name_taken), output_name, "another file took its name at the rename"},
    {system_failure(ENOENT, concerned_file::input), input_name, nullptr},
    {system_failure(ENOSPC, concerned_file::output), output_name, nullptr},
    {system_failure(EFBIG, concerned_file::output), output_name, nullptr},
    {system_failure(ENOMEM, concerned_file::none), nullptr, nullptr},
};

TEST(Messages, EachReasonFitsATerminalLine) {
  // Every kind of the run's own is in the table above.
  int own_kinds = 0;
  for (const failure_case& c : failures) own_kinds += c.error.kind != failure_kind::system;
  EXPECT_EQ(own_kinds, static_cast<int>(failure_kind::name_taken) - 1);
  for (const failure_case& c : failures) {
    SCOPED_TRACE(failure_words(c.error));
    const run_status s{c.error};
    const std::string reason = run_failure_reason(s);
    EXPECT_STREQ(file_name(c.error.file), c.file);
    if (c.reason != nullptr) {
      EXPECT_EQ(reason, c.reason);
    } else {
      EXPECT_EQ(reason, std::strerror(c.error.system_error));
    }
    expect_fits((c.file != nullptr ? std::string(c.file) + ": " : "") + reason);
  }
}

TEST(Messages, EveryFateIsSaidInItsOwnWords) {
  struct fate_case {
    output_fate fate;
    bool old_text_lost;
    const char* words;
  };
  const fate_case cases[] = {
      {output_fate::kept, false, "encode.out left as it was"},
      {output_fate::in_place, true, "encode.out written in place; its old text is lost"},
      {output_fate::in_place, false, "encode.out written in place"},
      {output_fate::other_run, false, "encode.out left to the other run"},
      {output_fate::taken, true, "encode.out holds that file; its old text is lost"},
      {output_fate::taken, false, "encode.out holds that file"},
      {output_fate::unflushed, false,
       "encode.out holds the new text; after a power loss it may hold the old"},
  };
  for (const fate_case& c : cases) {
    run_status s{system_failure(EIO, concerned_file::output)};
    s.fate = c.fate;
    s.old_text_lost = c.old_text_lost;
    EXPECT_STREQ(run_fate_words(s), c.words);
    expect_fits(run_fate_words(s));
  }
}

TEST(Messages, HintsAndInPlaceReasonsFitATerminalLine) {
  for (const failure_hint h : {failure_hint::room_for_both, failure_hint::input_missing}) {
    EXPECT_STRNE(run_hint_words(h), "");
    expect_fits(run_hint_words(h));
  }
  EXPECT_STREQ(run_hint_words(failure_hint::none), "");
  // Every reason, up to the first number past the enum's end, which has no
  // words: a reason added at the end is walked too.
  int reasons = 0;
  for (int r = static_cast<int>(in_place_reason::none) + 1;; ++r) {
    const std::string words = in_place_words(static_cast<in_place_reason>(r));
    if (words.empty()) break;
    SCOPED_TRACE(words);
    expect_fits("in place because " + words);
    ++reasons;
  }
  EXPECT_GE(reasons, static_cast<int>(in_place_reason::directory_takes_no_file));
}

}  // namespace
}  // namespace sixbit
