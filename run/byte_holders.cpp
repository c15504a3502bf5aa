#include "run/byte_holders.hpp"

#include <linux/btrfs.h>
#include <linux/loop.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "run/file_system_kinds.hpp"
#include "run/kernel_calls.hpp"

namespace sixbit {
namespace {

// Stacks deeper than this (a loop over a file on a loop over ...) are not
// followed: the account is then not whole.
constexpr int max_depth = 8;

bool same_level(const holder& a, const holder& b) {
  return a.device == b.device && a.dev == b.dev && (a.device || a.ino == b.ino);
}

// Whether two ranges of one file overlap; a length of 0 runs to the end.
bool ranges_overlap(const holder& a, const holder& b) {
  const bool a_before_b = a.length != 0 && a.offset + a.length <= b.offset;
  const bool b_before_a = b.length != 0 && b.offset + b.length <= a.offset;
  return !a_before_b && !b_before_a;
}

void add(byte_holders& found, const holder& level) {
  for (int i = 0; i < found.count; ++i) {
    holder& known = found.levels[i];
    if (!same_level(known, level)) continue;
    // One image read by two loops: the range that covers both.
    if (!known.device && (known.offset != level.offset || known.length != level.length)) {
      known.offset = 0;
      known.length = 0;
    }
    return;
  }
  if (found.count == byte_holders::capacity) {
    found.whole = false;
    return;
  }
  found.levels[found.count++] = level;
}

holder device_level(dev_t rdev) { return holder{true, rdev, 0, 0, 0}; }

holder file_level(const struct stat& st) { return holder{false, st.st_dev, st.st_ino, 0, 0}; }

// Reads a small file (sysfs) into `text`; false if it cannot be read.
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

// Reads a decimal number of up to 64 bits (a sysfs value and its newline).
bool read_u64(const char* text, uint64_t& value) {
  if (*text < '0' || *text > '9') return false;
  value = 0;
  for (; *text >= '0' && *text <= '9'; ++text) {
    if (value > (UINT64_MAX - 9) / 10) return false;
    value = value * 10 + static_cast<uint64_t>(*text - '0');
  }
  return true;
}

// Reads "MAJOR:MINOR" at `at`, moving past it.
bool read_major_minor(const char*& at, dev_t& rdev) {
  unsigned int major_number = 0;
  unsigned int minor_number = 0;
  if (!read_number(at, major_number) || *at++ != ':' || !read_number(at, minor_number))
    return false;
  rdev = makedev(major_number, minor_number);
  return true;
}

// Reads "MAJOR:MINOR" from a sysfs "dev" file.
bool read_device_number(const char* path, dev_t& rdev) {
  char text[32];
  const char* at = text;
  return read_text(path, text, sizeof text) && read_major_minor(at, rdev);
}

// Where getdents64 puts a record's length and name: after its inode and
// offset (8 bytes each), the length (2 bytes), then the type (1 byte).
constexpr long record_length_at = 16;
constexpr long record_name_at = 19;

// Calls `visit` with each name in `folder` but "." and "..", until it
// returns true. Returns 1 when it did, 0 when the names ran out, -1 when the
// folder cannot be read. (Read by getdents64 into a buffer on the stack:
// opendir would allocate one for each folder.)
template <class Visit>
int each_entry(const char* folder, Visit visit) {
  const int fd = ::openat(AT_FDCWD, folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return -1;
  alignas(8) char buffer[2048];
  int result = 0;
  for (long got = 0;
       result == 0 && (got = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer)) != 0;) {
    if (got < 0) {
      result = -1;
      break;
    }
    for (long at = 0; at < got && result == 0;) {
      unsigned short length = 0;
      std::memcpy(&length, buffer + at + record_length_at, sizeof length);
      const char* const name = buffer + at + record_name_at;
      at += length;
      if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
      if (visit(name)) result = 1;
    }
  }
  ::close(fd);
  return result;
}

// Calls `visit` with the device number of each entry `folder`/NAME/dev,
// until it returns true; as each_entry. `unread` is called for an entry
// without a device number.
template <class Visit, class Unread>
int each_device_in(const char* folder, Visit visit, Unread unread) {
  return each_entry(folder, [&](const char* name) {
    char dev_file[PATH_MAX];
    const int length = std::snprintf(dev_file, sizeof dev_file, "%s/%s/dev", folder, name);
    dev_t dev = 0;
    if (length < static_cast<int>(sizeof dev_file) && read_device_number(dev_file, dev))
      return visit(dev);
    unread();
    return false;
  });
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

// False only when sysfs shows the device and that it is not a loop device.
bool may_be_loop(dev_t rdev) {
  char path[96];
  std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u", major(rdev), minor(rdev));
  struct stat st {};
  if (::stat(path, &st) != 0) return true;
  std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/loop", major(rdev), minor(rdev));
  return ::stat(path, &st) == 0;
}

// How far below a level to look: loop devices only, to the first image (a
// file system's own device: sibling partitions share a disk, not a file
// system); to the first image (what a write to a device reaches); or to the
// bottom (what holds a file's bytes).
enum class depth_of_look { loops_to_first_image, to_first_image, to_bottom };

void follow_device(byte_holders& found, dev_t rdev, int fd, int depth, depth_of_look look);
void follow_file_system(byte_holders& found, int fd, const struct stat& st, int depth);

// Opens the file that the loop device `rdev`'s sysfs folder names as its
// backing file: read-only (a btrfs file system is asked for its members
// through it), or as a path where it may not be read. -1 if it cannot be had.
int open_backing_name(dev_t rdev) {
  char path[96];
  char name[PATH_MAX + 1];
  std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/loop/backing_file", major(rdev),
                minor(rdev));
  if (!read_text(path, name, sizeof name)) return -1;
  name[std::strcspn(name, "\n")] = '\0';
  const int fd = ::openat(AT_FDCWD, name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  return fd >= 0 ? fd : ::openat(AT_FDCWD, name, O_PATH | O_CLOEXEC);
}

// The file system that holds a loop's backing file (`dev`, `ino`), and all
// below it: through the name sysfs gives it, if that still is the file.
void follow_backing_file(byte_holders& found, dev_t rdev, dev_t dev, ino_t ino, int depth) {
  const int fd = open_backing_name(rdev);
  struct stat st {};
  const bool named = fd >= 0 && ::fstat(fd, &st) == 0 && st.st_dev == dev && st.st_ino == ino;
  if (named) follow_file_system(found, fd, st, depth + 1);
  if (fd >= 0) ::close(fd);
  if (named) return;
  // Its name is gone (or not this file any more): a block device still
  // shows where the file lies; an unnamed device does not.
  if (major(dev) != 0) {
    follow_device(found, dev, -1, depth + 1, depth_of_look::to_bottom);
  } else {
    found.whole = false;
  }
}

// A loop device whose node this /dev lacks (a container's): its backing
// file by the name, offset and size limit its sysfs folder shows. A name
// that leads nowhere here (another mount namespace's, a deleted file)
// leaves the account not whole.
void follow_loop_by_sysfs(byte_holders& found, dev_t rdev, int depth, depth_of_look look) {
  char path[128];
  const int folder =
      std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u/loop/", major(rdev), minor(rdev));
  uint64_t range[2] = {0, 0};
  const char* const range_files[2] = {"offset", "sizelimit"};
  bool read = true;
  for (int i = 0; i < 2; ++i) {
    char number[32];
    std::snprintf(path + folder, sizeof path - static_cast<size_t>(folder), "%s", range_files[i]);
    read = read && read_text(path, number, sizeof number) && read_u64(number, range[i]);
  }
  const int fd = read ? open_backing_name(rdev) : -1;
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    found.whole = false;
  } else if (S_ISBLK(st.st_mode)) {
    follow_device(found, st.st_rdev, -1, depth + 1, look);
  } else {
    add(found, holder{false, st.st_dev, st.st_ino, range[0], range[1]});
    found.on_image = true;
    if (look == depth_of_look::to_bottom) follow_file_system(found, fd, st, depth + 1);
  }
  if (fd >= 0) ::close(fd);
}

// A loop device: its backing file by device and inode as the kernel holds
// it (works without /sys, for a deleted image and for an offset or size
// limit), with the range it reads; a backing block device in turn.
void follow_loop(byte_holders& found, dev_t rdev, int fd, int depth, depth_of_look look) {
  // A partition of a loop device answers the loop's ioctls for the whole
  // disk: only a device that sysfs shows as a loop (or cannot show) is one.
  if (!may_be_loop(rdev)) return;
  const int own = fd >= 0 ? -1 : open_device(rdev);
  const int device = fd >= 0 ? fd : own;
  if (device < 0) {
    // A loop device that cannot be opened here (no node in this /dev).
    follow_loop_by_sysfs(found, rdev, depth, look);
    return;
  }
  loop_info64 info{};
  const bool loop = ioctl_request(device, LOOP_GET_STATUS64, &info) == 0;
  if (own >= 0) ::close(own);
  if (!loop) return;  // not a loop device, or one with nothing attached
  if (info.lo_rdevice != 0) {
    // Over a block device: that device's blocks are the loop's.
    follow_device(found, static_cast<dev_t>(info.lo_rdevice), -1, depth + 1, look);
    return;
  }
  const dev_t dev = static_cast<dev_t>(info.lo_device);
  const ino_t ino = static_cast<ino_t>(info.lo_inode);
  add(found, holder{false, dev, ino, info.lo_offset, info.lo_sizelimit});
  found.on_image = true;
  if (look == depth_of_look::to_bottom) follow_backing_file(found, rdev, dev, ino, depth);
}

// A partition's disk and a mapped device's parts, as sysfs lists them.
void follow_sysfs(byte_holders& found, dev_t rdev, int depth, depth_of_look look) {
  char path[128];
  std::snprintf(path, sizeof path, "/sys/dev/block/%u:%u", major(rdev), minor(rdev));
  struct stat st {};
  if (::stat(path, &st) != 0) {
    found.whole = false;  // no sysfs: what lies below is unknown
    return;
  }
  char partition[160];
  std::snprintf(partition, sizeof partition, "%s/partition", path);
  if (::access(partition, F_OK) == 0) {
    char parent[160];
    std::snprintf(parent, sizeof parent, "%s/../dev", path);
    dev_t disk = 0;
    if (read_device_number(parent, disk)) {
      follow_device(found, disk, -1, depth + 1, look);
    } else {
      found.whole = false;
    }
  }
  char slaves[160];
  std::snprintf(slaves, sizeof slaves, "%s/slaves", path);
  each_device_in(  // no such folder: no parts
      slaves,
      [&](dev_t part) {
        follow_device(found, part, -1, depth + 1, look);
        return false;
      },
      [&] { found.whole = false; });
}

void follow_device(byte_holders& found, dev_t rdev, int fd, int depth, depth_of_look look) {
  if (depth > max_depth) {
    found.whole = false;
    return;
  }
  add(found, device_level(rdev));
  follow_loop(found, rdev, fd, depth, look);
  if (look != depth_of_look::loops_to_first_image) follow_sysfs(found, rdev, depth, look);
}

// Every device of the btrfs file system that holds `fd`, as its sysfs
// folder lists them; the account is not whole unless all were found.
void follow_btrfs(byte_holders& found, int fd, int depth) {
  btrfs_ioctl_fs_info_args info{};
  if (ioctl_request(fd, BTRFS_IOC_FS_INFO, &info) != 0) {
    found.whole = false;
    return;
  }
  char folder[96];
  int at = std::snprintf(folder, sizeof folder, "/sys/fs/btrfs/");
  for (int i = 0; i < BTRFS_FSID_SIZE; ++i) {
    at += std::snprintf(folder + at, sizeof folder - static_cast<size_t>(at), "%02x%s",
                        info.fsid[i], i == 3 || i == 5 || i == 7 || i == 9 ? "-" : "");
  }
  std::snprintf(folder + at, sizeof folder - static_cast<size_t>(at), "/devices");
  uint64_t members = 0;
  const int listed = each_device_in(
      folder,
      [&](dev_t member) {
        ++members;
        follow_device(found, member, -1, depth + 1, depth_of_look::to_bottom);
        return false;
      },
      [&] { found.whole = false; });
  if (listed < 0 || members != info.num_devices) found.whole = false;
}

// Each line of /proc/self/mountinfo, "ID PARENT MAJOR:MINOR ROOT POINT
// OPTIONS [FIELDS] - TYPE SOURCE SUPER", given to `visit` until it returns
// true. False when the file cannot be read whole (a line longer than the
// piece read at once).
char mountinfo_piece[65536];

template <class Visit>
bool each_mount(Visit visit) {
  const int fd = ::openat(AT_FDCWD, "/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool read_whole = true;
  bool stopped = false;
  size_t kept = 0;
  while (!stopped) {
    const ssize_t got = ::read(fd, mountinfo_piece + kept, sizeof mountinfo_piece - 1 - kept);
    if (got < 0) read_whole = false;
    if (got <= 0) break;
    const size_t end = kept + static_cast<size_t>(got);
    mountinfo_piece[end] = '\0';
    char* line = mountinfo_piece;
    for (char* newline = nullptr; !stopped && (newline = std::strchr(line, '\n')) != nullptr;
         line = newline + 1) {
      *newline = '\0';
      stopped = visit(line);
    }
    kept = end - static_cast<size_t>(line - mountinfo_piece);
    if (kept == sizeof mountinfo_piece - 1) {
      read_whole = false;
      break;
    }
    std::memmove(mountinfo_piece, line, kept);
  }
  ::close(fd);
  return read_whole || stopped;
}

// The super options of the mount `mount_id`, copied to `options`; false
// when there is no such mount, or they are too long.
bool super_options_of(int mount_id, char* options, size_t size) {
  bool found = false;
  each_mount([&](const char* line) {
    const char* at = line;
    unsigned int line_id = 0;
    if (!read_number(at, line_id) || *at != ' ' || static_cast<int>(line_id) != mount_id)
      return false;
    const char* dash = std::strstr(at, " - ");
    const char* super = dash != nullptr ? std::strrchr(dash, ' ') : nullptr;
    if (super != nullptr && std::strlen(super + 1) < size) {
      std::memcpy(options, super + 1, std::strlen(super + 1) + 1);
      found = true;
    }
    return true;
  });
  return found;
}

// Undoes mountinfo's octal escapes (\040 for a space) in place.
void unescape(char* text) {
  char* to = text;
  for (const char* from = text; *from != '\0';) {
    if (from[0] == '\\' && from[1] >= '0' && from[1] <= '7' && from[2] >= '0' && from[2] <= '7' &&
        from[3] >= '0' && from[3] <= '7') {
      *to++ = static_cast<char>((from[1] - '0') * 64 + (from[2] - '0') * 8 + (from[3] - '0'));
      from += 4;
    } else {
      *to++ = *from++;
    }
  }
  *to = '\0';
}

// One layer's directory `path`: its file system and all below.
void follow_layer(byte_holders& found, char* path, int depth) {
  unescape(path);
  if (path[0] != '/') {
    found.whole = false;
    return;
  }
  const int fd = ::openat(AT_FDCWD, path, O_RDONLY | O_DIRECTORY | O_NONBLOCK | O_CLOEXEC);
  struct stat st {};
  if (fd < 0 || ::fstat(fd, &st) != 0) {
    found.whole = false;
  } else {
    follow_file_system(found, fd, st, depth + 1);
  }
  if (fd >= 0) ::close(fd);
}

// Every layer of the overlay that holds `fd` (lower, upper, data-only), by
// its mount's options: each lies on a file system of its own. (A file of a
// lower layer shows a device number of its own, not the overlay's: the
// mount is found by its id.)
char overlay_options[8192];

void follow_overlay(byte_holders& found, int fd, int depth) {
  int mount_id = -1;
  if (mount_id_of_open_file(fd, mount_id) != 0 ||
      !super_options_of(mount_id, overlay_options, sizeof overlay_options)) {
    found.whole = false;
    return;
  }
  int layers = 0;
  for (char* option = overlay_options; option != nullptr;) {
    char* const next = std::strchr(option, ',');
    if (next != nullptr) *next = '\0';
    char* const equals = std::strchr(option, '=');
    if (equals != nullptr) {
      *equals = '\0';
      const bool layer_list =
          std::strcmp(option, "lowerdir") == 0 || std::strcmp(option, "lowerdir+") == 0 ||
          std::strcmp(option, "upperdir") == 0 || std::strcmp(option, "datadir+") == 0;
      for (char* path = equals + 1; layer_list && path != nullptr;) {
        char* const colon = std::strchr(path, ':');
        if (colon != nullptr) *colon = '\0';
        if (path[0] != '\0') {
          follow_layer(found, path, depth);
          ++layers;
        }
        path = colon != nullptr ? colon + 1 : nullptr;
      }
    }
    option = next != nullptr ? next + 1 : nullptr;
  }
  if (layers == 0) found.whole = false;
}

// The devices of the file system that holds `fd` (`st`), and all below.
void follow_file_system(byte_holders& found, int fd, const struct stat& st, int depth) {
  if (depth > max_depth) {
    found.whole = false;
    return;
  }
  if (major(st.st_dev) != 0) {
    follow_device(found, st.st_dev, -1, depth, depth_of_look::to_bottom);
    return;
  }
  struct statfs fs {};
  if (::fstatfs(fd, &fs) != 0) {
    found.whole = false;
    return;
  }
  const uint32_t type = static_cast<uint32_t>(fs.f_type);
  if (type == static_cast<uint32_t>(BTRFS_SUPER_MAGIC)) {
    follow_btrfs(found, fd, depth);
  } else if (type == static_cast<uint32_t>(OVERLAYFS_SUPER_MAGIC)) {
    follow_overlay(found, fd, depth);
  } else if (!keeps_files_in_memory(type)) {
    found.whole = false;  // FUSE, a network file system, or one not known here
  }
}

}  // namespace

void find_holders(int fd, const struct stat& st, byte_holders& found) {
  if (S_ISBLK(st.st_mode)) {
    follow_device(found, st.st_rdev, fd, 0, depth_of_look::to_bottom);
    return;
  }
  add(found, file_level(st));
  follow_file_system(found, fd, st, 0);
}

void find_write_reach(int fd, const struct stat& st, byte_holders& found) {
  if (S_ISBLK(st.st_mode)) {
    follow_device(found, st.st_rdev, fd, 0, depth_of_look::to_first_image);
  } else {
    add(found, file_level(st));
  }
}

void find_device_reach(dev_t dev, byte_holders& found) {
  follow_device(found, dev, -1, 0, depth_of_look::loops_to_first_image);
}

meeting where_they_meet(const byte_holders& a, const byte_holders& b, bool images_only) {
  meeting seen = meeting::none;
  for (int i = 0; i < a.count; ++i) {
    if (images_only && a.levels[i].device) continue;
    for (int j = 0; j < b.count; ++j) {
      if (!same_level(a.levels[i], b.levels[j])) continue;
      if (a.levels[i].device || ranges_overlap(a.levels[i], b.levels[j]))
        return meeting::overlapping;
      seen = meeting::disjoint_ranges;
    }
  }
  return seen;
}

bool has_device(const byte_holders& found, dev_t rdev) {
  for (int i = 0; i < found.count; ++i) {
    if (found.levels[i].device && found.levels[i].dev == rdev) return true;
  }
  return false;
}

namespace {

// Whether the block device `rdev` holds a mounted file system (by the device
// number of a mount).
bool mounted(dev_t rdev) {
  bool found = false;
  each_mount([&](const char* line) {
    const char* at = std::strchr(line, ' ');
    if (at != nullptr) at = std::strchr(at + 1, ' ');
    dev_t dev = 0;
    if (at != nullptr && read_major_minor(++at, dev) && dev == rdev) found = true;
    return found;
  });
  return found;
}

// Whether a btrfs file system lists `rdev` among its devices.
bool btrfs_member(dev_t rdev) {
  const auto is_rdev = [rdev](dev_t dev) { return dev == rdev; };
  return each_entry("/sys/fs/btrfs", [&](const char* name) {
           char devices[PATH_MAX];
           std::snprintf(devices, sizeof devices, "/sys/fs/btrfs/%.200s/devices", name);
           return each_device_in(devices, is_rdev, [] {}) == 1;
         }) == 1;
}

// Whether the block device `rdev` holds a file system in use: mounted, a
// btrfs member, under a mapped device or an array (its holders), read by a
// loop device; or one of its partitions does.
bool device_in_use(dev_t rdev, bool with_partitions) {
  struct stat device {};
  device.st_mode = S_IFBLK;
  device.st_rdev = rdev;
  char folder[96];
  std::snprintf(folder, sizeof folder, "/sys/dev/block/%u:%u/holders", major(rdev), minor(rdev));
  const bool held = each_entry(folder, [](const char*) { return true; }) == 1;
  if (held || mounted(rdev) || btrfs_member(rdev) || backs_a_loop(device) == 1) return true;
  if (!with_partitions) return false;
  std::snprintf(folder, sizeof folder, "/sys/dev/block/%u:%u", major(rdev), minor(rdev));
  const auto part_in_use = [rdev](dev_t part) {
    return part != rdev && device_in_use(part, false);
  };
  return each_device_in(folder, part_in_use, [] {}) == 1;
}

// Whether the loop device `name` (in /sys/block) reads `st`: 1, 0, or -1
// when its backing file cannot be told. The name sysfs gives the backing
// file is the kernel's current one for it: where it leads here to a file,
// that file is the one (another name of `st`'s, or another file); where it
// leads nowhere (deleted, another mount namespace's), the device is asked.
// A name behind a folder this caller may not search (another user's image)
// is taken for another file where the device cannot be asked: counting it
// would refuse every run of an ordinary user through FUSE while root has an
// image attached.
int loop_reads(const char* name, const struct stat& st) {
  char path[320];
  char backing[PATH_MAX + 1];
  std::snprintf(path, sizeof path, "/sys/block/%.200s/loop/backing_file", name);
  if (!read_text(path, backing, sizeof backing)) return 0;  // nothing attached
  backing[std::strcspn(backing, "\n")] = '\0';
  const bool device = S_ISBLK(st.st_mode);
  struct stat named {};
  if (::stat(backing, &named) == 0) {
    return (device ? S_ISBLK(named.st_mode) && named.st_rdev == st.st_rdev
                   : named.st_dev == st.st_dev && named.st_ino == st.st_ino)
               ? 1
               : 0;
  }
  const bool not_searchable = errno == EACCES;
  std::snprintf(path, sizeof path, "/sys/block/%.200s/dev", name);
  dev_t rdev = 0;
  const int fd = read_device_number(path, rdev) ? open_device(rdev) : -1;
  loop_info64 info{};
  int answer = not_searchable ? 0 : -1;
  if (fd >= 0 && ioctl_request(fd, LOOP_GET_STATUS64, &info) == 0) {
    answer = (device ? info.lo_rdevice != 0 && static_cast<dev_t>(info.lo_rdevice) == st.st_rdev
                     : info.lo_rdevice == 0 && static_cast<dev_t>(info.lo_device) == st.st_dev &&
                           static_cast<ino_t>(info.lo_inode) == st.st_ino)
                 ? 1
                 : 0;
  }
  if (fd >= 0) ::close(fd);
  return answer;
}

}  // namespace

bool holds_file_system_in_use(const struct stat& st) {
  if (S_ISREG(st.st_mode)) return backs_a_loop(st) == 1;
  return S_ISBLK(st.st_mode) && device_in_use(st.st_rdev, true);
}

int backs_a_loop(const struct stat& st) {
  int answer = 0;
  const int listed = each_entry("/sys/block", [&](const char* name) {
    if (std::strncmp(name, "loop", 4) != 0) return false;
    const int reads = loop_reads(name, st);
    if (reads != 0) answer = reads;
    return reads == 1;
  });
  return listed < 0 ? -1 : answer;
}

}  // namespace sixbit
