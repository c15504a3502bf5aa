#include "run/device_chain.hpp"

#include <dirent.h>
#include <linux/loop.h>
#include <sys/sysmacros.h>

#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "run/kernel_calls.hpp"

namespace sixbit {
namespace {

// Stacks deeper than this (a loop over a loop over ...) are not followed.
constexpr int max_depth = 8;

// One device by its number, or one file by device and inode.
bool same_link(const chain_link& a, const chain_link& b) {
  return a.device == b.device && a.dev == b.dev && (a.device || a.ino == b.ino);
}

void add(device_chain& chain, const chain_link& link) {
  for (int i = 0; i < chain.count; ++i) {
    if (same_link(chain.links[i], link)) return;
  }
  if (chain.count == device_chain::capacity) {
    chain.complete = false;
    return;
  }
  chain.links[chain.count++] = link;
}

// Reads a small sysfs file into `text`; false if it cannot be read.
bool read_text(const char* path, char* text, size_t size) {
  const int fd = ::openat(AT_FDCWD, path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const ssize_t got = ::read(fd, text, size - 1);
  ::close(fd);
  if (got <= 0) return false;
  text[got] = '\0';
  return true;
}

// Reads a decimal number at `at`, moving past it; false if there is none.
// (By hand: sscanf would link the C library's whole scanf into each program.)
bool read_number(const char*& at, unsigned int& value) {
  if (*at < '0' || *at > '9') return false;
  value = 0;
  for (; *at >= '0' && *at <= '9'; ++at) {
    if (value > 0xfffffffu) return false;
    value = value * 10 + static_cast<unsigned int>(*at - '0');
  }
  return true;
}

// Reads "MAJOR:MINOR" from a sysfs "dev" file.
bool read_device_number(const char* path, dev_t& rdev) {
  char text[32];
  unsigned int major_number = 0;
  unsigned int minor_number = 0;
  const char* at = text;
  if (!read_text(path, text, sizeof text) || !read_number(at, major_number) || *at++ != ':' ||
      !read_number(at, minor_number))
    return false;
  rdev = makedev(major_number, minor_number);
  return true;
}

// Opens the block device `rdev` read-only through the name sysfs gives it,
// checked to be that device. -1 if it cannot be had.
int open_device(dev_t rdev) {
  char path[64];
  char uevent[512];
  std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/uevent", major(rdev), minor(rdev));
  if (!read_text(path, uevent, sizeof uevent)) return -1;
  const char* name = std::strstr(uevent, "DEVNAME=");
  if (name == nullptr) return -1;
  name += std::strlen("DEVNAME=");
  const size_t length = std::strcspn(name, "\n");
  char node[300];
  std::snprintf(node, sizeof node, "/dev/%.*s", static_cast<int>(length), name);
  const int fd = ::openat(AT_FDCWD, node, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return -1;
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISBLK(st.st_mode) || st.st_rdev != rdev) {
    ::close(fd);
    return -1;
  }
  return fd;
}

void follow(device_chain& chain, dev_t rdev, int fd, int depth);

// False only when sysfs shows the device and that it is not a loop device.
bool may_be_loop(dev_t rdev) {
  char path[96];
  std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u", major(rdev), minor(rdev));
  struct stat st {};
  if (::stat(path, &st) != 0) return true;
  std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/loop", major(rdev), minor(rdev));
  return ::stat(path, &st) == 0;
}

// A loop device: its backing file by device and inode as the kernel holds
// it (works without /sys, for a deleted image and for an offset or size
// limit), and that file's device in turn when it is a block device.
void follow_loop(device_chain& chain, dev_t rdev, int fd, int depth) {
  const int own = fd >= 0 ? -1 : open_device(rdev);
  const int device = fd >= 0 ? fd : own;
  if (device < 0) {
    // A device that cannot be opened here (no node in this /dev) hides its
    // image only if it is a loop device, or if sysfs cannot say.
    if (may_be_loop(rdev)) chain.complete = false;
    return;
  }
  loop_info64 info{};
  const bool loop = ioctl_request(device, LOOP_GET_STATUS64, &info) == 0;
  if (own >= 0) ::close(own);
  if (!loop) return;  // not a loop device, or one with nothing attached
  add(chain,
      chain_link{false, static_cast<dev_t>(info.lo_device), static_cast<ino_t>(info.lo_inode)});
  if (info.lo_rdevice != 0) follow(chain, static_cast<dev_t>(info.lo_rdevice), -1, depth + 1);
}

// A partition's disk and a mapped device's parts, as sysfs lists them.
void follow_sysfs(device_chain& chain, dev_t rdev, int depth) {
  char path[128];
  std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u", major(rdev), minor(rdev));
  struct stat st {};
  if (::stat(path, &st) != 0) {
    chain.complete = false;  // no sysfs: what lies below is unknown
    return;
  }
  char partition[160];
  std::snprintf(partition, sizeof partition, "%s/partition", path);
  if (::access(partition, F_OK) == 0) {
    char parent[160];
    std::snprintf(parent, sizeof parent, "%s/../dev", path);
    dev_t disk = 0;
    if (read_device_number(parent, disk)) {
      follow(chain, disk, -1, depth + 1);
    } else {
      chain.complete = false;
    }
  }
  char slaves[160];
  std::snprintf(slaves, sizeof slaves, "%s/slaves", path);
  DIR* const dir = ::opendir(slaves);
  if (dir == nullptr) return;  // no parts
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    char dev_file[512];
    std::snprintf(dev_file, sizeof dev_file, "%s/%s/dev", slaves, entry->d_name);
    dev_t part = 0;
    if (read_device_number(dev_file, part)) {
      follow(chain, part, -1, depth + 1);
    } else {
      chain.complete = false;
    }
  }
  ::closedir(dir);
}

void follow(device_chain& chain, dev_t rdev, int fd, int depth) {
  if (depth > max_depth) {
    chain.complete = false;
    return;
  }
  add(chain, chain_link{true, rdev, 0});
  follow_loop(chain, rdev, fd, depth);
  follow_sysfs(chain, rdev, depth);
}

}  // namespace

void add_file(device_chain& chain, const struct stat& st) {
  add(chain, chain_link{false, st.st_dev, st.st_ino});
}

void add_device(device_chain& chain, dev_t rdev, int fd) { follow(chain, rdev, fd, 0); }

bool chains_meet(const device_chain& a, const device_chain& b) {
  for (int i = 0; i < a.count; ++i) {
    for (int j = 0; j < b.count; ++j) {
      if (same_link(a.links[i], b.links[j])) return true;
    }
  }
  return false;
}

bool shares_image(const device_chain& a, const device_chain& b) {
  for (int i = 0; i < a.count; ++i) {
    for (int j = 0; j < b.count; ++j) {
      if (!a.links[i].device && same_link(a.links[i], b.links[j])) return true;
    }
  }
  return false;
}

bool chain_has_device(const device_chain& chain, dev_t rdev) {
  for (int i = 0; i < chain.count; ++i) {
    if (chain.links[i].device && chain.links[i].dev == rdev) return true;
  }
  return false;
}

}  // namespace sixbit
