// The run's decisions as pure functions and single checks, by table: when
// "encode.out" is written in place and why; which errors while the new file
// is made fail the run; and the alias checks' answers at their edges.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run/alias_checks.hpp"
#include "run/byte_holders.hpp"
#include "run/error_classes.hpp"
#include "run/file_system_kinds.hpp"
#include "run/input_digest.hpp"
#include "run/output_plan.hpp"
#include "tests/program_runner.hpp"

namespace sixbit {
namespace {

// The facts that each lead to writing in place, and root's run, which
// lets a new file be given to another user. A row of the table below sets a
// few of them on an ordinary file of the caller's.
enum fact : unsigned {
  device = 1u << 0,                 // not a regular file
  two_links = 1u << 1,              // another name shares it
  mount_unknown = 1u << 2,          // whether it is a mount root cannot be told
  mount_root = 1u << 3,             // it is one
  not_located = 1u << 4,            // its directory and name are not known
  foreign = 1u << 5,                // another user's file
  root_caller = 1u << 6,            // the caller is root
  attributes_unlisted = 1u << 7,    // its attribute names cannot be listed
  attribute_not_carried = 1u << 8,  // one of them is of a kind not carried
  flags_unknown = 1u << 9,          // its inode flags cannot be read
};

output_facts facts_with(unsigned set) {
  output_facts f;
  f.found = found_output::existing;
  f.regular = !(set & device);
  f.links = set & two_links ? 2 : 1;
  f.mount_root_known = !(set & mount_unknown);
  f.mount_root = set & mount_root;
  f.located = !(set & not_located);
  f.owner_is_caller = !(set & foreign);
  f.caller_is_root = set & root_caller;
  f.attributes_listed = !(set & attributes_unlisted);
  f.attributes_copyable = !(set & attribute_not_carried);
  f.flags_known = !(set & flags_unknown);
  return f;
}

// Every reason the facts alone decide, and which one is named when several
// hold: the rows with every fact from one on pin the order, and the pairs
// name the neighbours in it. The other reasons come later in the run (a
// link to no file on opening; the owner, an attribute or a flag refused
// while the new file is made; the directory refusing it).
TEST(OutputPlan, InPlaceOnlyForANamedReasonTheFirstThatHolds) {
  struct decision_case {
    const char* what;
    unsigned facts;
    in_place_reason expected;
  };
  constexpr unsigned every_fact = device | two_links | mount_unknown | mount_root | not_located |
                                  foreign | attributes_unlisted | attribute_not_carried |
                                  flags_unknown;
  const decision_case cases[] = {
      {"an ordinary file", 0, in_place_reason::none},
      {"root's run on its own file", root_caller, in_place_reason::none},
      {"root's run on another user's file", foreign | root_caller, in_place_reason::none},
      // One fact each.
      {"a device or FIFO", device, in_place_reason::not_regular},
      {"two links", two_links, in_place_reason::hard_links},
      {"no word on mount points", mount_unknown, in_place_reason::mount_status_unknown},
      {"a mount point", mount_root, in_place_reason::mount_point},
      {"not located", not_located, in_place_reason::not_located},
      {"another user's file, the caller not root", foreign, in_place_reason::foreign_owner},
      {"attributes that cannot be listed", attributes_unlisted,
       in_place_reason::attribute_not_copyable},
      {"an attribute not carried", attribute_not_carried, in_place_reason::attribute_not_copyable},
      {"flags that cannot be read", flags_unknown, in_place_reason::flag_not_carried},
      // Every fact from one on: that one is named.
      {"every fact", every_fact, in_place_reason::not_regular},
      {"every fact but a device", every_fact & ~device, in_place_reason::hard_links},
      {"every fact from no word on mount points", every_fact & ~(device | two_links),
       in_place_reason::mount_status_unknown},
      {"every fact from a mount point", every_fact & ~(device | two_links | mount_unknown),
       in_place_reason::mount_point},
      {"every fact from not located",
       not_located | foreign | attributes_unlisted | attribute_not_carried | flags_unknown,
       in_place_reason::not_located},
      {"every fact from another user's file",
       foreign | attributes_unlisted | attribute_not_carried | flags_unknown,
       in_place_reason::foreign_owner},
      {"every fact from attributes", attributes_unlisted | attribute_not_carried | flags_unknown,
       in_place_reason::attribute_not_copyable},
      {"every fact, as root's run", every_fact | root_caller, in_place_reason::not_regular},
      // Neighbours in the order, two at a time.
      {"a device with two links", device | two_links, in_place_reason::not_regular},
      {"two links, no word on mount points", two_links | mount_unknown,
       in_place_reason::hard_links},
      {"two links on a mount point", two_links | mount_root, in_place_reason::hard_links},
      {"no word on mount points, a mount root all the same", mount_unknown | mount_root,
       in_place_reason::mount_status_unknown},
      {"no word on mount points, not located", mount_unknown | not_located,
       in_place_reason::mount_status_unknown},
      {"no word on mount points, another user's file", mount_unknown | foreign,
       in_place_reason::mount_status_unknown},
      {"a mount point not located", mount_root | not_located, in_place_reason::mount_point},
      {"not located, another user's file", not_located | foreign, in_place_reason::not_located},
      {"another user's file with an attribute not carried", foreign | attribute_not_carried,
       in_place_reason::foreign_owner},
      {"root's run on another user's file with an attribute not carried",
       foreign | root_caller | attribute_not_carried, in_place_reason::attribute_not_copyable},
      {"root's run on another user's file, flags unknown", foreign | root_caller | flags_unknown,
       in_place_reason::flag_not_carried},
      {"attributes that cannot be listed, flags unknown", attributes_unlisted | flags_unknown,
       in_place_reason::attribute_not_copyable},
      {"an attribute not carried, flags unknown", attribute_not_carried | flags_unknown,
       in_place_reason::attribute_not_copyable},
  };
  for (const decision_case& c : cases) {
    SCOPED_TRACE(c.what);
    const output_plan plan = plan_output(facts_with(c.facts));
    EXPECT_EQ(plan.reason, c.expected);
    EXPECT_EQ(plan.mode,
              c.expected == in_place_reason::none ? write_mode::replace : write_mode::in_place);
  }
  // What the opening found outranks every fact: no file is created; a
  // dangling link's file, made on opening, is written where it is.
  for (const unsigned set : {0u, every_fact, every_fact | root_caller}) {
    output_facts f = facts_with(set);
    f.found = found_output::nothing;
    EXPECT_EQ(plan_output(f).mode, write_mode::create);
    EXPECT_EQ(plan_output(f).reason, in_place_reason::none);
    f.found = found_output::made_through_link;
    EXPECT_EQ(plan_output(f).mode, write_mode::in_place);
    EXPECT_EQ(plan_output(f).reason, in_place_reason::created_through_link);
  }
}

// A refusal met while the new file is prepared sends a replace in place,
// for the reason of the step that met it; nothing sends a create in place,
// since there is no old file to write.
TEST(OutputPlan, ARefusalWhilePreparingNamesItsStep) {
  struct step_case {
    preparation_step step;
    in_place_reason expected;
  };
  const step_case cases[] = {
      {preparation_step::make_file, in_place_reason::directory_takes_no_file},
      {preparation_step::carry_owner, in_place_reason::owner_not_carried},
      {preparation_step::carry_attributes, in_place_reason::attribute_not_copyable},
      {preparation_step::carry_flags, in_place_reason::flag_not_carried},
  };
  const output_plan replace{write_mode::replace, in_place_reason::none};
  const output_plan create{write_mode::create, in_place_reason::none};
  for (const step_case& c : cases) {
    SCOPED_TRACE(in_place_words(c.expected));
    for (const int refusal : {EACCES, ENOTSUP}) {
      const std::optional<output_plan> plan = after_refusal(replace, c.step, refusal);
      ASSERT_TRUE(plan.has_value());
      EXPECT_EQ(plan->mode, write_mode::in_place);
      EXPECT_EQ(plan->reason, c.expected);
      EXPECT_FALSE(after_refusal(create, c.step, refusal).has_value());
    }
    EXPECT_FALSE(after_refusal(replace, c.step, ENOSPC).has_value());
  }
}

int open_or_fail(const std::string& path, int flags = O_RDONLY) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  EXPECT_GE(fd, 0) << path;
  return fd;
}

// An input that yields fewer bytes than its size (as /sys files do): the
// same bytes are one file only if the output ends where the input does.
TEST(AliasChecks, BytesCompareUpToWhereTheInputEnds) {
  struct bytes_case {
    const char* what;
    std::string output;
    alias_verdict expected;
  };
  const std::string yielded = "0-1\n";
  const bytes_case cases[] = {
      {"the output ends there too", yielded, alias_verdict::same_bytes},
      {"the output goes on", yielded + "more", alias_verdict::distinct},
      {"one byte differs", "0-2\n", alias_verdict::distinct},
  };
  test::temp_dir d;
  test::write_file(d / "in", yielded);
  for (const bytes_case& c : cases) {
    SCOPED_TRACE(c.what);
    test::write_file(d / "out", c.output);
    const int in = open_or_fail(d / "in");
    const int out = open_or_fail(d / "out");
    std::vector<unsigned char> scratch(64);
    int read_error = 0;
    // The input reports more than it holds.
    EXPECT_EQ(by_bytes(in, out, 4096, true, false, scratch, read_error), c.expected);
    ::close(in);
    ::close(out);
  }
}

// Levels meet only with one device and one inode number; an image read by
// two loops meets only where the ranges overlap (a length of 0 runs to the
// end); with images_only, a shared device is no meeting.
TEST(AliasChecks, LevelsMeetByIdentityAndRange) {
  const holder file_a{false, 0x801, 12, 0, 0};
  const holder file_b{false, 0x802, 12, 0, 0};
  const holder device{true, 0x700, 0, 0, 0};
  struct meet_case {
    const char* what;
    holder a;
    holder b;
    bool images_only;
    meeting want;
  };
  const meet_case cases[] = {
      {"inode 12 on two file systems", file_a, file_b, false, meeting::none},
      {"one file", file_a, file_a, false, meeting::overlapping},
      {"one device", device, device, false, meeting::overlapping},
      {"one device, images only", device, device, true, meeting::none},
      {"a device and a file of its number", device, holder{false, 0x700, 0, 0, 0}, false,
       meeting::none},
      {"ranges apart",
       {false, 0x801, 12, 0, 4096},
       {false, 0x801, 12, 4096, 4096},
       false,
       meeting::disjoint_ranges},
      {"ranges overlapping by a byte",
       {false, 0x801, 12, 0, 4097},
       {false, 0x801, 12, 4096, 0},
       false,
       meeting::overlapping},
      {"a whole file over a range",
       file_a,
       {false, 0x801, 12, 1 << 20, 4096},
       false,
       meeting::overlapping},
      {"a range to the end after one that stops",
       {false, 0x801, 12, 8192, 0},
       {false, 0x801, 12, 0, 8192},
       false,
       meeting::disjoint_ranges},
  };
  for (const meet_case& c : cases) {
    SCOPED_TRACE(c.what);
    byte_holders one;
    byte_holders other;
    one.levels[one.count++] = c.a;
    other.levels[other.count++] = c.b;
    EXPECT_EQ(where_they_meet(one, other, c.images_only), c.want);
    EXPECT_EQ(where_they_meet(other, one, c.images_only), c.want);
  }
}

// A probe that cannot look says so: neither "distinct" nor "same".
TEST(AliasChecks, AProbeThatCannotLookCannotTell) {
  test::temp_dir d;
  test::write_file(d / "file", "x");
  const int dir = open_or_fail(d.path(), O_PATH | O_DIRECTORY);
  const int not_a_dir = open_or_fail(d / "file", O_PATH);
  file_location out{dir, "encode.out"};
  file_location in_found{dir, "encode.in"};
  file_location in_broken{not_a_dir, "encode.in"};
  test::write_file(d / "probe", "");
  EXPECT_EQ(by_directory_probe(nullptr, out, "probe"), alias_verdict::cannot_tell);
  EXPECT_EQ(by_directory_probe(&in_broken, out, "probe"), alias_verdict::cannot_tell);
  EXPECT_EQ(by_directory_probe(&in_found, out, "probe"), alias_verdict::distinct);
  EXPECT_EQ(by_directory_probe(&in_found, out, "no such probe"), alias_verdict::distinct);
  file_location same{dir, "encode.out"};
  EXPECT_EQ(by_directory_probe(&same, out, "probe"), alias_verdict::same_file);
  ::close(dir);
  ::close(not_a_dir);
}

// Where sizes may come from a cache, equal bytes up to where either file
// ends may be one file; an output that differs is another, and an input
// that reads empty loses nothing, unless a server's view may show a file
// empty whose size it does not tell.
TEST(AliasChecks, BytesWithoutKnownLengthsAreComparedToEitherEnd) {
  struct prefix_case {
    const char* what;
    std::string input;
    std::string output;
    bool server;
    alias_verdict expected;
  };
  const prefix_case cases[] = {
      {"the output reads shorter, same bytes", "abcdef", "abc", false, alias_verdict::same_bytes},
      {"the output reads longer, same bytes", "abc", "abcdef", false, alias_verdict::same_bytes},
      {"the same bytes", "abcdef", "abcdef", false, alias_verdict::same_bytes},
      {"a byte differs within the shorter", "abcdef", "abX", false, alias_verdict::distinct},
      {"an empty input", "", "abc", false, alias_verdict::distinct},
      {"an empty output", "abc", "", false, alias_verdict::same_bytes},
      {"an empty input, through a server", "", "abc", true, alias_verdict::cannot_tell},
      {"a byte differs, through a server", "abcdef", "abX", true, alias_verdict::distinct},
  };
  test::temp_dir d;
  for (const prefix_case& c : cases) {
    SCOPED_TRACE(c.what);
    test::write_file(d / "in", c.input);
    test::write_file(d / "out", c.output);
    const int in = open_or_fail(d / "in");
    const int out = open_or_fail(d / "out");
    std::vector<unsigned char> scratch(8);  // pieces of 4 bytes: the ends fall inside and between
    int read_error = 0;
    EXPECT_EQ(
        by_bytes(in, out, std::numeric_limits<off_t>::max(), false, c.server, scratch, read_error),
        c.expected);
    ::close(in);
    ::close(out);
  }
}

// Every error number the class table names, with its class, and a few it
// does not name, which are failures: only refusals and missing features
// send a run in place while the new file is made, and only a shortage of
// room or quota says that both texts need room.
TEST(ErrorClasses, ShortagesRefusalsAndTheRest) {
  struct class_case {
    int error;
    error_class expected;
    bool short_of_room;
    bool in_place_on_preparation;
  };
  constexpr bool fail = false;
  constexpr bool in_place = true;
  const class_case cases[] = {
      {ENOSPC, error_class::shortage, true, fail},
      {EDQUOT, error_class::shortage, true, fail},
      {ENOMEM, error_class::shortage, false, fail},
      {EMFILE, error_class::shortage, false, fail},
      {ENFILE, error_class::shortage, false, fail},
      {ENOBUFS, error_class::shortage, false, fail},
      {EIO, error_class::shortage, false, fail},
      {EAGAIN, error_class::shortage, false, fail},
      {ENOTSUP, error_class::unsupported, false, in_place},
      {EOPNOTSUPP, error_class::unsupported, false, in_place},
      {ENOTTY, error_class::unsupported, false, in_place},
      {ENOSYS, error_class::unsupported, false, in_place},
      {EINVAL, error_class::unsupported, false, in_place},
      {EACCES, error_class::refused, false, in_place},
      {EPERM, error_class::refused, false, in_place},
      {EROFS, error_class::refused, false, in_place},
      {EXDEV, error_class::refused, false, in_place},
      {EMLINK, error_class::refused, false, in_place},
      // Not in the table.
      {ESTALE, error_class::other, false, fail},
      {ENOENT, error_class::other, false, fail},
      {EBADF, error_class::other, false, fail},
      {EEXIST, error_class::other, false, fail},
      {EINTR, error_class::other, false, fail},
      {EFBIG, error_class::other, false, fail},
      {0, error_class::other, false, fail},
  };
  for (const class_case& c : cases) {
    SCOPED_TRACE(std::to_string(c.error) + " " + std::strerror(c.error));
    EXPECT_EQ(class_of(c.error), c.expected);
    EXPECT_EQ(short_of_room(c.error), c.short_of_room);
    const output_plan replace{write_mode::replace, in_place_reason::none};
    EXPECT_EQ(after_refusal(replace, preparation_step::make_file, c.error).has_value(),
              c.in_place_on_preparation);
  }
}

// The file systems whose answers may come from a server, a mirror or a
// layer, by the type statfs gives, and two that are not such.
TEST(FileSystemKinds, ViewsByTheirTypes) {
  struct kind_case {
    const char* name;
    uint32_t type;
    bool views;   // may show one file under two identities
    bool server;  // a server answers lookups: "not found" is no evidence
    bool memory;  // files in memory: nothing lies below
  };
  const kind_case cases[] = {
      {"FUSE", 0x65735546, true, true, false},
      {"NFS", 0x6969, true, true, false},
      {"SMB2", 0xfe534d42, true, true, false},
      {"CIFS", 0xff534d42, true, true, false},
      {"9P", 0x01021997, true, true, false},
      {"overlay", 0x794c7630, true, false, false},
      {"Ceph", 0x00c36400, true, true, false},
      {"AUFS", 0x61756673, true, false, false},
      {"eCryptfs", 0xf15f, true, false, false},
      {"Lustre", 0x0bd00bd0, true, true, false},
      {"ext4", 0xef53, false, false, false},
      {"XFS", 0x58465342, false, false, false},
      {"btrfs", 0x9123683e, false, false, false},
      {"tmpfs", 0x01021994, false, false, true},
      {"ramfs", 0x858458f6, false, false, true},
      {"proc", 0x9fa0, false, false, true},
      {"sysfs", 0x62656572, false, false, true},
      {"AppArmor's file system", 0x5a3c69f0, false, false, false},
  };
  for (const kind_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(may_show_two_identities(c.type), c.views);
    EXPECT_EQ(answers_from_server(c.type), c.server);
    EXPECT_EQ(keeps_files_in_memory(c.type), c.memory);
  }
}

// The digest of a coarse-clock input: SipHash-2-4 (its published test
// vector), the same however the bytes come in pieces, and another for
// another key.
TEST(InputDigest, KeyedAndIndependentOfPieces) {
  const digest_key key{0x0706050403020100u, 0x0f0e0d0c0b0a0908u};
  unsigned char message[64];
  for (unsigned i = 0; i < sizeof message; ++i) message[i] = static_cast<unsigned char>(i);
  input_digest whole = start_digest(key);
  add_to_digest(whole, message, 15);
  EXPECT_EQ(finish_digest(whole), 0xa129ca6149be45e5u);
  for (const size_t piece : {1u, 3u, 7u, 8u, 13u}) {
    SCOPED_TRACE(piece);
    input_digest in_pieces = start_digest(key);
    input_digest at_once = start_digest(key);
    for (size_t at = 0; at < sizeof message; at += piece)
      add_to_digest(in_pieces, message + at, std::min(piece, sizeof message - at));
    add_to_digest(at_once, message, sizeof message);
    EXPECT_EQ(finish_digest(in_pieces), finish_digest(at_once));
  }
  input_digest other = start_digest(digest_key{key.k0 ^ 1, key.k1});
  add_to_digest(other, message, 15);
  EXPECT_NE(finish_digest(other), 0xa129ca6149be45e5u);
}

}  // namespace
}  // namespace sixbit
