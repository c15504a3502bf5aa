#include "run/output_decision.hpp"

#include "run/error_classes.hpp"

namespace sixbit {

in_place_reason decide_output_path(const old_output_facts& facts) {
  if (!facts.regular) return in_place_reason::not_regular;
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

preparation_outcome classify_preparation_error(int error) {
  // Only a refusal of this caller or this file system leaves the old file
  // to be written where it is. A shortage, a failure, or anything not known
  // to be a refusal fails the run: emptying the old file now could cost its
  // text.
  const error_class c = class_of(error);
  return c == error_class::refused || c == error_class::unsupported ? preparation_outcome::in_place
                                                                    : preparation_outcome::fail;
}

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
