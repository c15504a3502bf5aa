/*
 * Settles how the output will be written and prepares the file that receives it. What is known of
 * the old file becomes facts for plan_output; a new file is made unless the plan is in place, and
 * a refusal along the way goes through in_place_after, which changes the plan or fails the run.
 * out.old must be filled in first, since its found state and descriptor are read here.
 */
#include "run/output_file.hpp"

#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace sixbit {
namespace {

// The plan after `step` failed with `error`: in place, the new file gone,
// or the run fails.
run_error in_place_after(output_file& out, preparation_step step, int error) {
  const std::optional<output_plan> plan = after_refusal(out.plan, step, error);
  if (!plan) return output_failure(error);
  drop_new_file(out.location, out.text);
  out.plan = *plan;
  return no_error;
}

}  // namespace

output_file::~output_file() {
  drop_new_file(location, text);  // nothing left to drop once the text has its name
  if (old.fd >= 0) ::close(old.fd);
  if (old.look_fd >= 0) ::close(old.look_fd);
  // Comes after drop_new_file, which still needs the location.
  release_location(location);
}

run_error prepare_output(output_file& out) {
  output_facts facts;
  facts.found = out.old.found;
  if (out.old.found == found_output::nothing) {
    out.location.dir_fd = AT_FDCWD;
    std::memcpy(out.location.name, output_name, std::strlen(output_name) + 1);
  } else {
    const int e = locate_open_file(output_name, out.old.fd, out.old.st, out.location);
    // An unknown location is no failure here: it reaches the plan as a fact and leads to in place.
    if (e != 0 && e != location_unknown) return output_failure(e);
  }
  if (out.old.found == found_output::existing) {
    // Stays unknown for a device or FIFO, which does no harm: reason_to_stay tests for a regular
    // file before it looks at the mount.
    mount_status mount = mount_status::unknown;
    if (S_ISREG(out.old.st.st_mode)) {
      const file_location* at = out.location.known() ? &out.location : nullptr;
      if (const int e = find_mount_status(out.old.fd, out.old.st, at, mount); e != 0)
        return output_failure(e);
      if (const run_error e = read_what_it_carries(out.old); e.failed()) return e;
    }
    facts = facts_about(out.old, out.location.known(), mount);
  }
  out.plan = plan_output(facts);
  if (out.plan.mode == write_mode::in_place) return no_error;
  if (const int e = make_new_text_file(out.location, out.text); e != 0)
    return in_place_after(out, preparation_step::make_file, e);
  if (out.plan.mode == write_mode::create) return no_error;  // no old file to carry
  if (const carry_failure f = carry_old_file(out.old, out.location, out.text); f.error != 0)
    return in_place_after(out, f.step, f.error);
  return no_error;
}

}  // namespace sixbit
