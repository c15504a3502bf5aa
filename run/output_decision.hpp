// The one choice between replacing "encode.out" by a new file written
// beside it and writing the old file in place. Replacing keeps the old text
// until the new one is whole, so it is taken unless it would lose something
// about the file; each such case is a named reason, carried to the message a
// user sees when writing in place costs the old text.
#pragma once

namespace sixbit {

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

// What the run knows of the old file and the caller before a new file is made.
struct old_output_facts {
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

// The reason to write in place, or none: replace.
in_place_reason decide_output_path(const old_output_facts& facts);

// What an error while making or preparing the new file means.
enum class preparation_outcome {
  fail,      // the system is short of something or failing: the run fails, nothing written
  in_place,  // the directory or file refuses this caller: write in place, with the reason
};

preparation_outcome classify_preparation_error(int error);

// The reason in words, e.g. "it has hard links".
const char* in_place_words(in_place_reason reason);

}  // namespace sixbit
