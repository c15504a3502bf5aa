/*
 * Decides between creating, replacing and writing in place, from facts alone and without system
 * calls. plan_output makes the first choice, and after_refusal may later turn a replace into in
 * place, but not the other way round. Both attach a reason, which in_place_words turns into text
 * for the user.
 */
#include "run/output_plan.hpp"

#include "run/error_classes.hpp"

namespace sixbit {
namespace {

// The order of the tests picks the reason reported when several hold: a file with 2 links that is
// also another user's gives hard_links. Facts that rest on others come after them, so mount_root
// is read once mount_root_known is true.
in_place_reason reason_to_stay(const output_facts& facts) {
  if (!facts.regular) return in_place_reason::not_regular;
  // A rename moves one name to the new file; the other names would keep the old text.
  if (facts.links != 1) return in_place_reason::hard_links;
  if (!facts.mount_root_known) return in_place_reason::mount_status_unknown;
  if (facts.mount_root) return in_place_reason::mount_point;
  if (!facts.located) return in_place_reason::not_located;
  // Only root may give a new file to another user.
  if (!facts.owner_is_caller && !facts.caller_is_root) return in_place_reason::foreign_owner;
  if (!facts.attributes_listed || !facts.attributes_copyable)
    return in_place_reason::attribute_not_copyable;
  if (!facts.flags_known) return in_place_reason::flag_not_carried;
  return in_place_reason::none;
}

in_place_reason reason_of(preparation_step step) {
  switch (step) {
    case preparation_step::make_file:
      return in_place_reason::directory_takes_no_file;
    case preparation_step::carry_owner:
      return in_place_reason::owner_not_carried;
    case preparation_step::carry_attributes:
      return in_place_reason::attribute_not_copyable;
    case preparation_step::carry_flags:
      return in_place_reason::flag_not_carried;
  }
  // Reached just for a value outside the enum, so that every path returns a reason.
  return in_place_reason::directory_takes_no_file;
}

}  // namespace

output_plan plan_output(const output_facts& facts) {
  switch (facts.found) {
    case found_output::nothing:
      return {write_mode::create, in_place_reason::none};
    case found_output::made_through_link:
      return {write_mode::in_place, in_place_reason::created_through_link};
    case found_output::existing:
      break;
  }
  const in_place_reason reason = reason_to_stay(facts);
  // Replacing needs every test passed: a regular file with 1 link and all else in order gives
  // replace with none, while the same file with 2 links gives in_place with hard_links.
  return {reason == in_place_reason::none ? write_mode::replace : write_mode::in_place, reason};
}

std::optional<output_plan> after_refusal(const output_plan& plan, preparation_step step,
                                         int error) {
  // Only an existing file may be written in place; only a refusal of this
  // caller or this file system leaves it to be.
  const error_class c = class_of(error);
  // A create plan fails the run even on a refusal, as there is no old file to fall back on. Under
  // replace, a refused carry_owner gives in_place with owner_not_carried, while an error of any
  // other class gives nullopt.
  if (plan.mode != write_mode::replace ||
      (c != error_class::refused && c != error_class::unsupported))
    return std::nullopt;
  return output_plan{write_mode::in_place, reason_of(step)};
}

// The words complete a sentence about the output file and are string literals, so the caller must
// not free them.
const char* in_place_words(in_place_reason reason) {
  switch (reason) {
    case in_place_reason::none:
      return "";
    case in_place_reason::not_regular:
      return "it is not a regular file";
    case in_place_reason::created_through_link:
      return "it is a link to a file that did not exist";
    case in_place_reason::hard_links:
      return "it has hard links";
    case in_place_reason::mount_point:
      return "it is a mount point";
    case in_place_reason::mount_status_unknown:
      return "its mount status cannot be told";
    case in_place_reason::not_located:
      return "its directory cannot be found";
    case in_place_reason::foreign_owner:
      return "it belongs to another user";
    case in_place_reason::owner_not_carried:
      return "its owner or group cannot be given to a new file";
    case in_place_reason::attribute_not_copyable:
      return "an extended attribute cannot be copied to a new file";
    case in_place_reason::flag_not_carried:
      return "an inode flag cannot be set on a new file";
    case in_place_reason::directory_takes_no_file:
      return "its directory takes no new file";
  }
  return "";
}

}  // namespace sixbit
