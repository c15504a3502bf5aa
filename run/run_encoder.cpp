// Why no run destroys its input or, on the replace path, the old text.
//
// A. The input is never destroyed. These are all the calls of a run that
//    create, link, rename, remove or empty a name (scripts/check_names.py
//    fails on such a call anywhere else in run/):
//      call                          function          file
//      openat O_CREAT|O_EXCL         make_hidden_file  hidden_names.cpp
//      linkat                        link_hidden_name  hidden_names.cpp
//      linkat to "." (EEXIST)       links_by_descriptor new_text_file.cpp
//      unlinkat                      remove_own_name   hidden_names.cpp
//      openat O_CREAT                open_old_output   old_output.cpp
//      openat O_CREAT                open_in_place     in_place.cpp
//      renameat, renameat2, linkat   commit_new_text   output_changes.cpp
//      ftruncate                     empty_in_place    output_changes.cpp
//      renameat2 (the call itself)   rename_no_replace kernel_calls.cpp
//    (make_new_text_file, new_text_file.cpp, makes an unnamed file.)
//    - The run's own files take hidden names drawn at random (O_EXCL: never
//      an existing name), and a hidden name is removed only while it still
//      holds the file the run made (remove_own_name).
//    - The look at an existing "encode.out" is read-only; its O_CREAT, and
//      that of the write open in place, only bring in the kernel's rules
//      for planted files: in a race with another process, each may create
//      an empty "encode.out" where the name was freed meanwhile, never
//      change a file. Through a dangling "encode.out" link the look
//      creates the file the link names, a name that held no file.
//    - Before the whole text takes "encode.out" (commit_new_text) or the old
//      file is opened for writing and emptied (open_in_place,
//      empty_in_place), refuse_aliases has refused: one inode; an output
//      whose write reaches any level of what holds the input's bytes
//      (byte_holders.hpp: devices, every btrfs member, an overlay's layers,
//      loop devices to their images and on to what holds those, partitions
//      to their disks, at any depth), one file system seen through two
//      devices, and, where a level cannot be seen (FUSE, network file
//      systems, a device not followed), a device or an image that may hold
//      it. Then the directory probe through the input's own descriptor,
//      with a fresh random name: for replace just before the rename
//      (refuse_input_at_name), in place with a file of its own. Where the
//      probe cannot look, two inode numbers count as two files only off
//      FUSE, network and overlay file systems. Where a server answers
//      lookups, "not found" is no evidence: equal bytes as far as both
//      files go refuse, for replace as for in place, and so does an input
//      that reads empty there. In place, equal bytes at equal sizes (or, where
//      sizes may come from a cache, to the input's end) refuse too; after
//      emptying, an input that shrank fails the run (refuse_shrunk_input).
//    It never removes, renames over or locks a file found under a hidden
//    name, nor a file found at "encode.out" but the one it replaces.
// B. The old text survives every failure on the replace path (this file,
//    new_text_file.cpp, output_changes.cpp and output_plan.cpp): it is not
//    touched until the rename, which happens only for a whole text, read
//    from an input that did not change meanwhile (refuse_changed_input),
//    and flushed to the disk before it takes the name "encode.out"
//    (name_new_text), so that a power loss leaves the whole old text or the
//    whole new one. After the rename the name must hold the run's own file
//    (name_taken otherwise: another file was given the hidden name in
//    between), and the directory is flushed: exit 0 means the new text is
//    on the disk. A shortage anywhere fails the run, never sends it in
//    place: only a refusal does (after_refusal, by error_classes.hpp), or a
//    list of attributes too long to be read (read_what_it_carries), which
//    no new file could be given. In place is the last resort, planned for a
//    named reason (plan_output); once the old file has been emptied, a
//    failure costs its text, and the message says so, with the reason
//    (report_of).
#include "run/run_encoder.hpp"

#include "run/alias_refusals.hpp"
#include "run/failure_report.hpp"
#include "run/in_place.hpp"
#include "run/input_file.hpp"
#include "run/new_text_file.hpp"
#include "run/output_changes.hpp"
#include "run/output_file.hpp"
#include "run/text_stream.hpp"

namespace sixbit {
namespace {

// Replace and create: the whole text gets its mode and a hidden name; the
// probe then asks, through the input's descriptor, whether the name it is
// about to take is the input's (the rename is the one step that could lose
// the input); the input is closed, and the text takes the name.
run_error commit_output(input_file& in, output_file& out, std::span<unsigned char> scratch) {
  if (int e = name_new_text(out.old, out.plan.mode, out.location, out.text); e != 0)
    return output_failure(e);
  if (out.plan.mode == write_mode::replace) {
    if (run_error e = refuse_input_at_name(in, out, scratch); e.failed()) return e;
  }
  if (run_error e = close_input(in); e.failed()) return e;
  return commit_new_text(out);
}

// In place: the text is written; the input, then the output, closed.
run_error finish_in_place(input_file& in, output_file& out) {
  if (run_error e = close_input(in); e.failed()) return e;
  return close_in_place(out.old);
}

// The run, in this order; the first step that fails ends it. Until step 5
// "encode.out" is as it was and the input untouched:
//  1. open the input and read its first chunk (a regular file or block
//     device): an input that cannot be read costs nothing;
//  2. look at the existing "encode.out", read-only (but under the kernel's
//     rules for planted files);
//  3. plan and prepare (prepare_output): replace it by a new file written
//     beside it, which takes the old one's owner, attributes and flags (the
//     usual case; the old text stays until the new one is whole), create a
//     new file where there is none, or write in place for a named reason;
//  4. refuse what may be the input (alias_refusals.hpp says which check
//     runs for which plan);
//  5. in place only: open the old file for writing and lock it, empty it,
//     now known not to be the input, then look at the input once more;
//  6. stream the text (a FIFO input is first read here);
//  7. refuse an input that changed while it was read;
//  8. replace and create: name the text, probe, rename it over the old
//     name, check the name holds it, flush the directory (commit_output);
//     in place: close both.
run_error encode_file(const encoder_profile& profile, input_file& in, output_file& out,
                      text_buffers& buffers, bool& preparing) {
  if (run_error e = open_input(in); e.failed()) return e;
  if (run_error e = obtain_text_buffers(profile, buffers); e.failed()) return e;
  size_t got = 0;
  const bool input_first = read_before_output(in);
  if (input_first) {
    if (run_error e = read_chunk(in, buffers.input, got); e.failed()) return e;
  }
  if (run_error e = open_old_output(out.old); e.failed()) return e;
  preparing = true;
  if (run_error e = prepare_output(out); e.failed()) return e;
  preparing = false;
  const bool in_place = out.plan.mode == write_mode::in_place;
  if (run_error e = refuse_aliases(in, out, buffers.scratch()); e.failed()) return e;
  if (in_place) {
    if (run_error e = open_in_place(out.old, out.location); e.failed()) return e;
    if (run_error e = empty_in_place(out.old); e.failed()) return e;
    if (run_error e = refuse_shrunk_input(in); e.failed()) return e;
  }
  if (!input_first) {
    if (run_error e = read_chunk(in, buffers.input, got); e.failed()) return e;
  }
  if (run_error e = stream_text(profile, in, buffers, got, out.text_fd(), !in_place); e.failed())
    return e;
  if (run_error e = refuse_changed_input(in, out.plan.mode, buffers.input); e.failed()) return e;
  return in_place ? finish_in_place(in, out) : commit_output(in, out, buffers.scratch());
}

}  // namespace

run_status run_encoder(const encoder_profile& profile) {
  input_file in;
  output_file out;
  text_buffers buffers;
  bool preparing = false;
  const run_error e = encode_file(profile, in, out, buffers, preparing);
  return e.failed() ? report_of(e, preparing, out) : run_status{};
}

}  // namespace sixbit
