// What holds a file's bytes, level by level, as the kernel shows it: the
// file itself; its file system's devices (each btrfs member, each layer of
// an overlay in turn); a block device's parts: a loop device's backing file
// (with the range the loop reads) and what holds that file, a partition's
// disk, a mapped device's parts. A level the kernel does not show (FUSE, a
// network file system, a loop or part that cannot be looked at) leaves the
// account not whole: anything may lie below it.
#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace sixbit {

struct holder {
  bool device;  // a block device (`dev` is its number) or a file (`dev`, `ino`)
  dev_t dev;
  ino_t ino;
  // A file under a loop device: the loop reads `length` bytes from
  // `offset` (0: to the file's end). Any other file: all of it.
  uint64_t offset;
  uint64_t length;
};

struct byte_holders {
  static constexpr int capacity = 48;
  holder levels[capacity];
  int count = 0;
  bool whole = true;      // every level was seen to the bottom
  bool on_image = false;  // some level is a file under a loop device
};

// Every level under the open file `fd` (`st`), itself included: a regular
// file, its file system's devices and all below them; a block device and
// all below it, through every image to the bottom.
void find_holders(int fd, const struct stat& st, byte_holders& found);

// What a write to `fd` (`st`) reaches: a regular file itself only (its file
// system gives it blocks of its own), or a block device and what its
// blocks are made of, down to the first file under it (an image), whose
// range it writes.
void find_write_reach(int fd, const struct stat& st, byte_holders& found);

// The device `dev` of a file system and the loop devices under it, down to
// the first image: two file systems whose reaches meet are one seen twice.
// (Partitions are not followed to their disk: two of one disk are two file
// systems.)
void find_device_reach(dev_t dev, byte_holders& found);

enum class meeting {
  none,             // no level in common
  overlapping,      // a level in common, where the ranges read overlap
  disjoint_ranges,  // only one image in common, read on ranges that do not overlap
};

// Where a level of `a` is a level of `b`; with `images_only`, where an
// image is.
meeting where_they_meet(const byte_holders& a, const byte_holders& b, bool images_only = false);

// True when `found` holds the block device `rdev`.
bool has_device(const byte_holders& found, dev_t rdev);

// Whether an attached loop device reads the file (or block device) `st`: 1,
// 0, or -1 when a loop device's backing file could not be told.
int backs_a_loop(const struct stat& st);

// Whether `st` holds a file system in use, whoever's: a file that a loop
// device reads; a block device that is mounted, a btrfs member, under a
// mapped device or an array, read by a loop device, or has a partition that
// is. Only what is seen counts: a loop device whose backing file cannot be
// told (another namespace's) does not.
bool holds_file_system_in_use(const struct stat& st);

}  // namespace sixbit
