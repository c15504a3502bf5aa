// What an error number means to a run: one table, used wherever a failed
// call must be told apart as a shortage (the run fails, nothing written), a
// file system without the feature, or a refusal of this caller.
#pragma once

namespace sixbit {

enum class error_class {
  shortage,     // short of room, quota, memory or descriptors, or failing: never a reason
  unsupported,  // the file system or kernel has no such call or feature
  refused,      // this caller or this file may not: a reason to write in place
  other,        // anything not known to be one of those: treated as a failure
};

error_class class_of(int error);

// True for the shortages of room (ENOSPC, EDQUOT): the new text is written
// beside the old one, so both need room until it is whole.
bool short_of_room(int error);

}  // namespace sixbit
