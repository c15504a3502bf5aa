// The run's decisions as pure functions and single checks, by table: when
// "encode.out" is written in place and why; which errors while the new file
// is made fail the run; and the alias checks' answers at their edges.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run/alias_checks.hpp"
#include "run/device_chain.hpp"
#include "run/error_classes.hpp"
#include "run/file_system_kinds.hpp"
#include "run/input_digest.hpp"
#include "run/output_decision.hpp"
#include "tests/program_runner.hpp"

namespace sixbit {
namespace {

// An ordinary file of the caller's that can be replaced.
old_output_facts replaceable() {
  old_output_facts f;
  f.regular = true;
  f.links = 1;
  f.mount_root_known = true;
  f.mount_root = false;
  f.located = true;
  f.owner_is_caller = true;
  f.caller_is_root = false;
  f.attributes_listed = true;
  f.attributes_copyable = true;
  f.flags_known = true;
  return f;
}

TEST(OutputDecision, InPlaceOnlyForANamedReason) {
  struct decision_case {
    const char* what;
    void (*change)(old_output_facts&);
    in_place_reason expected;
  };
  const decision_case cases[] = {
      {"an ordinary file", [](old_output_facts&) {}, in_place_reason::none},
      {"root's run on another user's file",
       [](old_output_facts& f) {
         f.owner_is_caller = false;
         f.caller_is_root = true;
       },
       in_place_reason::none},
      {"a device or FIFO", [](old_output_facts& f) { f.regular = false; },
       in_place_reason::not_regular},
      {"two links", [](old_output_facts& f) { f.links = 2; }, in_place_reason::hard_links},
      {"a mount point", [](old_output_facts& f) { f.mount_root = true; },
       in_place_reason::mount_point},
      {"no word on mount points", [](old_output_facts& f) { f.mount_root_known = false; },
       in_place_reason::mount_status_unknown},
      {"not located", [](old_output_facts& f) { f.located = false; }, in_place_reason::not_located},
      {"another user's file, the caller not root",
       [](old_output_facts& f) { f.owner_is_caller = false; }, in_place_reason::foreign_owner},
      {"attributes that cannot be listed", [](old_output_facts& f) { f.attributes_listed = false; },
       in_place_reason::attribute_not_copyable},
      {"an attribute not carried", [](old_output_facts& f) { f.attributes_copyable = false; },
       in_place_reason::attribute_not_copyable},
      {"flags that cannot be read", [](old_output_facts& f) { f.flags_known = false; },
       in_place_reason::flag_not_carried},
      // Several at once: the first that holds is named.
      {"a device with two links",
       [](old_output_facts& f) {
         f.regular = false;
         f.links = 2;
       },
       in_place_reason::not_regular},
      {"two links on a mount point",
       [](old_output_facts& f) {
         f.links = 2;
         f.mount_root = true;
       },
       in_place_reason::hard_links},
      {"no word on mount points, another user's file",
       [](old_output_facts& f) {
         f.mount_root_known = false;
         f.owner_is_caller = false;
       },
       in_place_reason::mount_status_unknown},
  };
  for (const decision_case& c : cases) {
    SCOPED_TRACE(c.what);
    old_output_facts f = replaceable();
    c.change(f);
    EXPECT_EQ(decide_output_path(f), c.expected);
    EXPECT_EQ(std::string(in_place_words(c.expected)).empty(), c.expected == in_place_reason::none);
  }
}

TEST(OutputDecision, ShortagesFailTheRunRefusalsGoInPlace) {
  struct error_case {
    int error;
    preparation_outcome expected;
  };
  const error_case cases[] = {
      {ENOSPC, preparation_outcome::fail},      {EDQUOT, preparation_outcome::fail},
      {EIO, preparation_outcome::fail},         {ENOMEM, preparation_outcome::fail},
      {EMFILE, preparation_outcome::fail},      {ENFILE, preparation_outcome::fail},
      {ESTALE, preparation_outcome::fail},      {EACCES, preparation_outcome::in_place},
      {EPERM, preparation_outcome::in_place},   {EROFS, preparation_outcome::in_place},
      {ENOTSUP, preparation_outcome::in_place}, {EOPNOTSUPP, preparation_outcome::in_place},
  };
  for (const error_case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(classify_preparation_error(c.error), c.expected);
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
    EXPECT_EQ(by_bytes(in, out, 4096, true, scratch, read_error), c.expected);
    ::close(in);
    ::close(out);
  }
}

// Files in two chains meet only with one device and one inode number.
TEST(AliasChecks, ChainLinksCompareDeviceAndInode) {
  struct stat a {};
  struct stat b {};
  a.st_dev = 0x801;
  a.st_ino = 12;
  b.st_dev = 0x802;
  b.st_ino = 12;
  device_chain one;
  device_chain other;
  add_file(one, a);
  add_file(other, b);
  EXPECT_FALSE(chains_meet(one, other)) << "inode 12 on two file systems taken for one file";
  add_file(other, a);
  EXPECT_TRUE(chains_meet(one, other));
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
// that reads empty loses nothing.
TEST(AliasChecks, BytesWithoutKnownLengthsAreComparedToEitherEnd) {
  struct prefix_case {
    const char* what;
    std::string input;
    std::string output;
    alias_verdict expected;
  };
  const prefix_case cases[] = {
      {"the output reads shorter, same bytes", "abcdef", "abc", alias_verdict::same_bytes},
      {"the output reads longer, same bytes", "abc", "abcdef", alias_verdict::same_bytes},
      {"the same bytes", "abcdef", "abcdef", alias_verdict::same_bytes},
      {"a byte differs within the shorter", "abcdef", "abX", alias_verdict::distinct},
      {"an empty input", "", "abc", alias_verdict::distinct},
      {"an empty output", "abc", "", alias_verdict::same_bytes},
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
    EXPECT_EQ(by_bytes(in, out, std::numeric_limits<off_t>::max(), false, scratch, read_error),
              c.expected);
    ::close(in);
    ::close(out);
  }
}

// Every error number the run meets has one class; only refusals and
// missing features may lead to writing in place.
TEST(ErrorClasses, ShortagesRefusalsAndTheRest) {
  struct class_case {
    int error;
    error_class expected;
  };
  const class_case cases[] = {
      {ENOSPC, error_class::shortage},     {EDQUOT, error_class::shortage},
      {ENOMEM, error_class::shortage},     {EMFILE, error_class::shortage},
      {ENFILE, error_class::shortage},     {EIO, error_class::shortage},
      {ENOTSUP, error_class::unsupported}, {EOPNOTSUPP, error_class::unsupported},
      {ENOTTY, error_class::unsupported},  {ENOSYS, error_class::unsupported},
      {EACCES, error_class::refused},      {EPERM, error_class::refused},
      {EROFS, error_class::refused},       {ESTALE, error_class::other},
      {ENOENT, error_class::other},
  };
  for (const class_case& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EQ(class_of(c.error), c.expected);
    EXPECT_EQ(short_of_room(c.error), c.error == ENOSPC || c.error == EDQUOT);
  }
}

// The file systems whose answers may come from a server, a mirror or a
// layer, by the type statfs gives, and two that are not such.
TEST(FileSystemKinds, ViewsByTheirTypes) {
  struct kind_case {
    const char* name;
    uint32_t type;
    bool views;
  };
  const kind_case cases[] = {
      {"FUSE", 0x65735546, true},
      {"NFS", 0x6969, true},
      {"SMB2", 0xfe534d42, true},
      {"CIFS", 0xff534d42, true},
      {"9P", 0x01021997, true},
      {"overlay", 0x794c7630, true},
      {"Ceph", 0x00c36400, true},
      {"AUFS", 0x61756673, true},
      {"Lustre", 0x0bd00bd0, true},
      {"ext4", 0xef53, false},
      {"XFS", 0x58465342, false},
      {"tmpfs", 0x01021994, false},
      {"AppArmor's file system", 0x5a3c69f0, false},
  };
  for (const kind_case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(may_show_two_identities(c.type), c.views);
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
