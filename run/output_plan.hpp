// The plan for "encode.out": how its new text is written, and why. One
// function makes it from what the run knows (output_facts); one says what a
// refusal met while carrying it out changes (after_refusal). Replacing keeps
// the old text until the new one is whole, so it is taken unless it would
// lose something about the file; each such case is a named reason, carried
// to the message a user sees when writing in place costs the old text.
#pragma once

#include <optional>

namespace sixbit {

enum class write_mode {
  create,    // no file yet: the text is written unnamed and takes the name when whole
  replace,   // an existing file: the text is written beside it and takes its name when whole
  in_place,  // written where it is: emptied, then written (links, devices, FIFOs, ...)
};

// Why a text is written in place; each has its words (in_place_words), and
// the README, the manual page and docs/writing-encode-out.md list them all.
enum class in_place_reason {
  none,                     // replaced (or created): not in place
  not_regular,              // a device, FIFO or socket: only written where it is
  created_through_link,     // a link that led to no file: the file it names is made here
  hard_links,               // other names share the file
  mount_point,              // the file is mounted over its name
  mount_status_unknown,     // nothing on this kernel can tell whether it is
  not_located,              // its name is not where the kernel says (/dev/stdout, a moved name)
  foreign_owner,            // another user's file, and the caller is not root
  owner_not_carried,        // its owner or group cannot be given to a new file
  attribute_not_copyable,   // an extended attribute cannot be read, listed or set
  flag_not_carried,         // an inode flag cannot be read or set on a new file
  directory_takes_no_file,  // the directory refuses a new file
};

struct output_plan {
  write_mode mode = write_mode::create;
  in_place_reason reason = in_place_reason::none;  // for in_place only
};

// What the opening of "encode.out" found at its name.
enum class found_output {
  nothing,            // no file and no link
  made_through_link,  // a link to no file: the file it names was made here
  existing,           // a file that was there
};

// What the run knows of the old file and the caller before a new file is
// made. Only `found` counts unless it is `existing`.
struct output_facts {
  found_output found = found_output::existing;
  bool regular = false;
  unsigned long links = 1;
  bool mount_root_known = false;  // the kernel could say whether it is a mount root
  bool mount_root = false;
  bool located = false;  // its directory and name are known
  bool owner_is_caller = false;
  bool caller_is_root = false;
  bool attributes_listed = false;    // its extended attribute names could be listed
  bool attributes_copyable = false;  // each is of a kind the run carries over
  bool flags_known = false;          // its inode flags could be read (or the file system has none)
};

// The plan the facts call for: create, replace, or in place for the first
// reason that holds.
output_plan plan_output(const output_facts& facts);

// A step of preparing the new file, each with the reason it gives for
// writing in place when it is refused.
enum class preparation_step {
  make_file,         // the directory takes no new file
  carry_owner,       // the new file cannot be given the old one's owner or group
  carry_attributes,  // nor an extended attribute
  carry_flags,       // nor an inode flag or setting
};

// The plan once `step` failed with the error number `error`: in place, for
// the step's reason, when the error is a refusal of this caller or file
// system; nothing when it must fail the run (a shortage, a failure,
// anything not known to be a refusal), since emptying the old file then
// could cost its text.
std::optional<output_plan> after_refusal(const output_plan& plan, preparation_step step, int error);

// The reason in words, e.g. "it has hard links".
const char* in_place_words(in_place_reason reason);

}  // namespace sixbit
