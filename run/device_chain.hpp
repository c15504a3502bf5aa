// What a block device is made of, by what the kernel holds: a loop device's
// backing file (and, for a loop over a loop, that device in turn), a
// partition's disk, a mapped device's parts.
#pragma once

#include <sys/stat.h>

namespace sixbit {

struct chain_link {
  bool device;  // a block device (`dev` is its number) or a file (`dev`, `ino`)
  dev_t dev;
  ino_t ino;
};

struct device_chain {
  static constexpr int capacity = 32;
  chain_link links[capacity];
  int count = 0;
  bool complete = true;  // false when a part could not be followed
};

// Adds the file `st` itself.
void add_file(device_chain& chain, const struct stat& st);

// Adds the block device `rdev` and everything below it. `fd`, when not -1,
// is that device already open (asked first, so that no descriptor more is
// needed for it).
void add_device(device_chain& chain, dev_t rdev, int fd);

// True when the two chains share a file or a device.
bool chains_meet(const device_chain& a, const device_chain& b);

// True when the two chains share a file: an image behind both.
bool shares_image(const device_chain& a, const device_chain& b);

// True when the chain holds the block device `rdev`.
bool chain_has_device(const device_chain& chain, dev_t rdev);

}  // namespace sixbit
