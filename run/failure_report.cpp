/*
 * Turns the error that ended a run, together with the state of the output file, into a run_status,
 * and turns that status into fixed phrases. report_of does all the deciding and is the only step
 * that needs the output_file. The word functions read just the status or hint they are given, and
 * return string literals that the caller must not free.
 */
#include "run/failure_report.hpp"

#include <cerrno>

#include "run/error_classes.hpp"

namespace sixbit {
namespace {

failure_hint hint_for(const run_error& error, bool preparing, const output_file& out) {
  const bool system = error.kind == failure_kind::system;
  const int e = error.system_error;
  if (system && e == ENOENT && error.file == concerned_file::input)
    return failure_hint::input_missing;
  if (!system || error.file != concerned_file::output) return failure_hint::none;
  // With ENOSPC while preparing, an old file gives room_for_both and no old file gives none; after
  // preparing, the planned mode decides instead.
  const bool old_file = out.old.found != found_output::nothing;
  // No file to write in place, and the directory takes no new one.
  if (preparing && !old_file && (e == EACCES || e == EPERM)) return failure_hint::directory_refused;
  // No room for a new file beside the old one.
  if (short_of_room(e) &&
      ((preparing && old_file) || (!preparing && out.plan.mode == write_mode::replace)))
    return failure_hint::room_for_both;
  return failure_hint::none;
}

}  // namespace

run_status report_of(const run_error& error, bool preparing, const output_file& out) {
  run_status s{error};
  s.hint = hint_for(error, preparing, out);
  // Tested first because the order ranks the fates: once the old file is emptied, its text is gone
  // whatever error came later, so an output_replaced error must not turn this into other_run. An
  // old size of 0 means no text was lost.
  if (out.old.emptied) {
    s.fate = output_fate::in_place;
    s.in_place = out.plan.reason;
    s.old_text_lost = out.old.st.st_size > 0;
  } else if (error.kind == failure_kind::output_replaced ||
             error.kind == failure_kind::output_appeared) {
    s.fate = output_fate::other_run;
  } else if (error.kind == failure_kind::name_taken) {
    s.fate = output_fate::taken;
    s.old_text_lost = out.plan.mode == write_mode::replace;
  } else if (out.text.named) {
    s.fate = output_fate::unflushed;
  }
  return s;
}

const char* run_failure_reason(const run_status& status) { return failure_words(status.error); }

const char* run_fate_words(const run_status& status) {
  switch (status.fate) {
    case output_fate::kept:
      return "encode.out left as it was";
    case output_fate::in_place:
      return status.old_text_lost ? "encode.out written in place; its old text is lost"
                                  : "encode.out written in place";
    case output_fate::other_run:
      return "encode.out left to the other run";
    case output_fate::taken:
      return status.old_text_lost ? "encode.out holds that file; its old text is lost"
                                  : "encode.out holds that file";
    case output_fate::unflushed:
      return "encode.out holds the new text; after a power loss it may hold the old";
  }
  // Reached only by a value outside the listed cases; without a default label, compilers can warn
  // when a new fate is not handled.
  return "";
}

const char* run_hint_words(failure_hint hint) {
  switch (hint) {
    case failure_hint::none:
    case failure_hint::directory_refused:  // with the directory's name, by the caller
      return "";
    case failure_hint::room_for_both:
      return "both the old and the new text need room until the new one is whole";
    case failure_hint::input_missing:
      return "it reads only encode.in, in the current directory";
  }
  return "";
}

}  // namespace sixbit
