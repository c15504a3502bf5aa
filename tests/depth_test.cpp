// The input's bytes under layers: a file system on a loop device over an
// image, btrfs over several, an overlay's lower layer, a FUSE view, a loop
// over a file on another loop's file system, part of a disk, a partition.
// An encode.out that reaches those bytes at any depth (a loop device over
// the image, the image itself through a symbolic or a hard link) must be
// refused before anything is written, with every image as it was; one
// that a view hides must be refused as not known. Runs beside such stacks
// that reach nothing under the input must still succeed.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/held_runs.hpp"
#include "tests/mounts.hpp"
#include "tests/oracle.hpp"
#include "tests/program_runner.hpp"
#include "tests/run_checks.hpp"

namespace sixbit {
namespace {

using test::holdings;
using test::link_to;
using test::make_dirs;
using test::process_result;
using test::read_file;
using test::temp_dir;
using test::write_file;

// The words after "sixbitNN: encode.out: " of each refusal.
constexpr const char* holds_device = "is a device that holds encode.in";
constexpr const char* holds_image = "is the image of a file system that holds encode.in";
constexpr const char* not_known = "cannot tell whether it holds encode.in";
constexpr const char* in_use = "is in use: a file system or loop device reads it";

// btrfs takes no smaller devices, alone and as a RAID1 pair.
constexpr int btrfs_megabytes = 110;
constexpr int btrfs_raid1_megabytes = 128;

// A file system stacked over images for one row, and what encode.out may
// name in it. Everything mounted and attached is held in the row's holdings.
struct stack {
  std::string skip;                 // why it cannot be made here
  std::string input;                // the file ".../data/encode.in" on the top file system
  std::string image;                // the image under it, by the name encode.out is to use
  std::string device;               // a loop device under it
  std::vector<std::string> images;  // every image file under the input, to be kept byte for byte
};

stack cannot_build(const std::string& why) { return stack{why, "", "", "", {}}; }

// Makes `path` a sparse file of `megabytes`; false if it cannot.
bool make_sparse(const std::string& path, int megabytes) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const bool sized = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(megabytes) << 20) == 0;
  if (fd >= 0) ::close(fd);
  return sized;
}

// A tree holding data/encode.in with `input`, to be copied into a new
// file system by mkfs.ext4 -d: the file system is never mounted writable.
void tree_with_input(const temp_dir& tree, const std::string& input) {
  make_dirs(tree, {"data"});
  write_file(tree / "data/encode.in", input);
}

// An ext4 file system with a copy of `tree` on `target`: an image of
// `megabytes` made here, or an existing device when `megabytes` is 0.
// "" or why it could not be made.
std::string make_ext4(const std::string& target, int megabytes, const std::string& tree) {
  const std::vector<std::string> mkfs = {"mkfs.ext4", "-q", "-F", "-d", tree};
  if (megabytes > 0) return test::make_image(target, megabytes, mkfs);
  std::vector<std::string> argv = mkfs;
  argv.push_back(target);
  const process_result r = test::run_in(".", argv);
  return r.exit_code == 0 ? "" : "mkfs.ext4 failed: " + r.err;
}

// A loop device over `image`, held by `h`; "" if none could be made.
std::string attach(holdings& h, const std::string& image,
                   const std::vector<std::string>& options = {}) {
  return h.make<test::scoped_loop>(image, options).device();
}

// `device`'s ext4 mounted read-only at `where`: nothing written to the image
// from here on but what a run writes.
bool mount_read_only(holdings& h, const std::string& device, const std::string& where) {
  return h.make<test::scoped_read_only_mount>("ext4", where, "", device).mounted();
}

// An ext4 image `image` of `megabytes` with a copy of `tree`, on a loop
// device, mounted read-only at `where`: the stack's input is
// where/data/encode.in.
stack ext4_stack(holdings& h, const std::string& tree, const std::string& image, int megabytes,
                 const std::string& where) {
  if (const std::string why = make_ext4(image, megabytes, tree); !why.empty())
    return cannot_build(why);
  const std::string device = attach(h, image);
  if (device.empty()) return cannot_build("no loop device: losetup refused");
  if (::mkdir(where.c_str(), 0700) != 0 || !mount_read_only(h, device, where))
    return cannot_build("mount of an ext4 file system is refused");
  return stack{"", where + "/data/encode.in", image, device, {image}};
}

// The same, holding the input.
stack ext4_with_input(holdings& h, const std::string& input, const std::string& image,
                      int megabytes, const std::string& where) {
  temp_dir tree;
  tree_with_input(tree, input);
  return ext4_stack(h, tree.path(), image, megabytes, where);
}

// ext4 on a loop device over d/img whose name is then removed: the image
// lives on as d/img2, a second name sysfs does not give. The stack's
// device is "": a row's private /dev holds no node for it.
stack ext4_on_renamed_image(const temp_dir& d, holdings& h, const std::string& input, bool) {
  stack s = ext4_with_input(h, input, d / "img", 16, d / "mnt");
  if (!s.skip.empty()) return s;
  if (::link((d / "img").c_str(), (d / "img2").c_str()) != 0 || ::unlink((d / "img").c_str()) != 0)
    return cannot_build("the image cannot be given another name");
  return stack{"", s.input, d / "img2", "", {d / "img2"}};
}

// ext4 on a loop device over d/img: the plain case the others build on.
stack ext4_on_loop(const temp_dir& d, holdings& h, const std::string& input, bool) {
  return ext4_with_input(h, input, d / "img", 16, d / "mnt");
}

// btrfs on loop devices over `images` (RAID1 over two), mounted at d/mnt
// through the first; the input written, then the file system made
// read-only unless `writable`. The stack's device and image are the last.
stack btrfs_on_loops(const temp_dir& d, holdings& h, const std::string& input, bool writable,
                     const std::vector<std::string>& images) {
  std::vector<std::string> mkfs = {"mkfs.btrfs", "-q", "-f"};
  if (images.size() > 1) mkfs.insert(mkfs.end(), {"-d", "raid1", "-m", "raid1"});
  for (const std::string& image : images) {
    const int megabytes = images.size() > 1 ? btrfs_raid1_megabytes : btrfs_megabytes;
    if (!make_sparse(image, megabytes)) return cannot_build("no room for a btrfs image");
    mkfs.push_back(image);
  }
  if (!test::have_tool("mkfs.btrfs")) return cannot_build("mkfs.btrfs is not installed");
  if (const process_result r = test::run_in(".", mkfs); r.exit_code != 0)
    return cannot_build("mkfs.btrfs failed: " + r.err);
  std::vector<std::string> devices;
  std::string options;
  for (const std::string& image : images) {
    devices.push_back(attach(h, image));
    if (devices.back().empty()) return cannot_build("no loop device: losetup refused");
    options += (options.empty() ? "device=" : ",device=") + devices.back();
  }
  make_dirs(d, {"mnt"});
  auto& fs = h.make<test::scoped_mount>("btrfs", d / "mnt", options, devices.front());
  if (!fs.mounted()) return cannot_build("mount of a btrfs file system is refused");
  make_dirs(d, {"mnt/data"});
  write_file(d / "mnt/data/encode.in", input);
  if (!writable && !fs.make_read_only()) return cannot_build("btrfs cannot be made read-only");
  return stack{"", d / "mnt/data/encode.in", images.back(), devices.back(), images};
}

stack btrfs_on_loop(const temp_dir& d, holdings& h, const std::string& input, bool writable) {
  return btrfs_on_loops(d, h, input, writable, {d / "img"});
}

// ext4 in a file "inner" on btrfs (on a loop device over d/img, made
// read-only), on a read-only loop device over inner: the input is on the
// ext4. The stack's device is btrfs's, its image inner.
stack ext4_in_btrfs(const temp_dir& d, holdings& h, const std::string& input, bool) {
  stack below = btrfs_on_loops(d, h, "", true, {d / "img"});
  if (!below.skip.empty()) return below;
  temp_dir tree;
  tree_with_input(tree, input);
  if (const std::string why = make_ext4(d / "mnt/inner", 16, tree.path()); !why.empty())
    return cannot_build(why);
  ::sync();
  if (test::run_in(".", {"mount", "-o", "remount,ro", d / "mnt"}).exit_code != 0)
    return cannot_build("btrfs cannot be made read-only");
  const std::string inner = attach(h, d / "mnt/inner", {"-r"});
  make_dirs(d, {"inner_mnt"});
  if (inner.empty() || !mount_read_only(h, inner, d / "inner_mnt"))
    return cannot_build("no read-only ext4 on a loop over a btrfs file");
  return stack{"", d / "inner_mnt/data/encode.in", d / "mnt/inner", below.device, {d / "img"}};
}

stack btrfs_raid1(const temp_dir& d, holdings& h, const std::string& input, bool writable) {
  return btrfs_on_loops(d, h, input, writable, {d / "imgA", d / "imgB"});
}

// An overlay whose lower layer is ext4 on a loop device; upper and work
// directories plain ones beside it. The input is the merged name of a
// lower file.
stack ext4_under_overlay(const temp_dir& d, holdings& h, const std::string& input, bool) {
  stack s = ext4_with_input(h, input, d / "img", 16, d / "lower");
  if (!s.skip.empty()) return s;
  make_dirs(d, {"upper", "ovl-work", "merged"});
  if (!h.make<test::scoped_mount>("overlay", d / "merged",
                                  test::overlay_options(d / "lower", d / "upper", d / "ovl-work"))
           .mounted())
    return cannot_build("mount of an overlay is refused");
  s.input = d / "merged/data/encode.in";
  return s;
}

// A bindfs mirror of the ext4's directory; the input read through it.
stack ext4_under_mirror(const temp_dir& d, holdings& h, const std::string& input, bool) {
  stack s = ext4_on_loop(d, h, input, false);
  if (!s.skip.empty()) return s;
  make_dirs(d, {"view"});
  if (!h.make<test::scoped_mirror>(d / "mnt/data", d / "view").mounted())
    return cannot_build("no FUSE mirror: bindfs missing or its mount refused");
  s.input = d / "view/encode.in";
  return s;
}

// An image "inner" in the ext4 of an image "outer": loop O over outer,
// mounted at d/om; loop I over d/om/inner, mounted at d/im, holds the
// input. The stack's image is outer.
stack ext4_in_ext4(const temp_dir& d, holdings& h, const std::string& input, bool) {
  temp_dir outer_tree;
  {
    temp_dir inner_tree;
    tree_with_input(inner_tree, input);
    if (const std::string why = make_ext4(outer_tree / "inner", 8, inner_tree.path()); !why.empty())
      return cannot_build(why);
  }
  stack outer = ext4_stack(h, outer_tree.path(), d / "outer", 24, d / "om");
  if (!outer.skip.empty()) return outer;
  // The inner image lies on a read-only file system: a read-only loop.
  const std::string inner = attach(h, d / "om/inner", {"--read-only"});
  if (inner.empty()) return cannot_build("no loop device over the inner image: losetup refused");
  make_dirs(d, {"im"});
  if (!mount_read_only(h, inner, d / "im"))
    return cannot_build("mount of the inner ext4 is refused");
  return stack{"", d / "im/data/encode.in", d / "outer", outer.device, {d / "outer"}};
}

// ext4 on a loop over d/imgdir/img; the stack's image is that file seen
// through a bindfs mirror of d/imgdir.
stack image_behind_mirror(const temp_dir& d, holdings& h, const std::string& input, bool) {
  make_dirs(d, {"imgdir", "imgview"});
  stack s = ext4_with_input(h, input, d / "imgdir/img", 16, d / "mnt");
  if (!s.skip.empty()) return s;
  if (!h.make<test::scoped_mirror>(d / "imgdir", d / "imgview").mounted())
    return cannot_build("no FUSE mirror: bindfs missing or its mount refused");
  s.image = d / "imgview/img";
  return s;
}

// A 64 MiB file d/disk; ext4 on a loop over its first 32 MiB.
stack ext4_on_first_half(const temp_dir& d, holdings& h, const std::string& input, bool) {
  if (!make_sparse(d / "disk", 64)) return cannot_build("no room for a disk image");
  const std::string device = attach(h, d / "disk", {"--offset", "0", "--sizelimit", "33554432"});
  if (device.empty()) return cannot_build("no loop device: losetup refused");
  temp_dir tree;
  tree_with_input(tree, input);
  if (const std::string why = make_ext4(device, 0, tree.path()); !why.empty())
    return cannot_build(why);
  make_dirs(d, {"mnt"});
  if (!mount_read_only(h, device, d / "mnt"))
    return cannot_build("mount of an ext4 file system is refused");
  return stack{"", d / "mnt/data/encode.in", d / "disk", device, {d / "disk"}};
}

// A disk image d/disk with the partitions of sfdisk's `table`, on a loop
// device that shows them (-P), whose device is returned; "" with `why`.
std::string partitioned_disk(const temp_dir& d, holdings& h, const std::string& table, int parts,
                             std::string& why) {
  if (!test::have_tool("sfdisk")) return why = "sfdisk is not installed (fdisk)", "";
  if (!make_sparse(d / "disk", 24)) return why = "no room for a disk image", "";
  const process_result made =
      test::run_in(d.path(), {"sh", "-c", "printf '" + table + "' | sfdisk -q disk"});
  if (made.exit_code != 0) return why = "sfdisk failed: " + made.err, "";
  const std::string disk = attach(h, d / "disk", {"--partscan"});
  if (disk.empty()) return why = "no loop device: losetup refused", "";
  const std::string last = disk + "p" + std::to_string(parts);
  // The kernel adds the partitions as it reads the table; one built without
  // a parser for it takes them from partx instead (BLKPG).
  struct stat st {};
  const auto wait_for_node = [&](int tries) {
    for (int i = 0; i < tries && ::stat(last.c_str(), &st) != 0; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return S_ISBLK(st.st_mode);
  };
  if (!wait_for_node(50) && test::run_in(".", {"partx", "--add", disk}).exit_code != 0)
    return why = "the kernel shows no partition of the loop device, nor adds it by partx", "";
  if (!wait_for_node(200)) return why = "no node for the loop device's partition", "";
  return disk;
}

// A disk image with one partition, on a loop device that shows it (-P);
// ext4 on the partition's node. The stack's device is the whole disk's.
stack ext4_on_partition(const temp_dir& d, holdings& h, const std::string& input, bool) {
  std::string why;
  const std::string disk = partitioned_disk(d, h, "start=2048, type=83\\n", 1, why);
  if (disk.empty()) return cannot_build(why);
  temp_dir tree;
  tree_with_input(tree, input);
  if (const std::string e = make_ext4(disk + "p1", 0, tree.path()); !e.empty())
    return cannot_build(e);
  make_dirs(d, {"mnt"});
  if (!mount_read_only(h, disk + "p1", d / "mnt"))
    return cannot_build("mount of an ext4 file system is refused");
  return stack{"", d / "mnt/data/encode.in", d / "disk", disk, {d / "disk"}};
}

// Two partitions of one disk image on a loop device, each with ext4 made from
// one tree: their files have the same inode numbers. The input is on the
// first, read-only; the second is mounted writable at d/mnt2.
stack ext4_on_two_partitions(const temp_dir& d, holdings& h, const std::string& input, bool) {
  std::string why;
  const std::string disk =
      partitioned_disk(d, h, "start=2048, size=20480, type=83\\nstart=22528, type=83\\n", 2, why);
  if (disk.empty()) return cannot_build(why);
  temp_dir tree;
  tree_with_input(tree, input);
  for (const char* part : {"p1", "p2"}) {
    if (const std::string e = make_ext4(disk + part, 0, tree.path()); !e.empty())
      return cannot_build(e);
  }
  make_dirs(d, {"mnt", "mnt2"});
  if (!mount_read_only(h, disk + "p1", d / "mnt") ||
      !h.make<test::scoped_mount>("ext4", d / "mnt2", "", disk + "p2").mounted())
    return cannot_build("mount of an ext4 file system is refused");
  return stack{"", d / "mnt/data/encode.in", d / "disk", disk, {}};
}

// What encode.out is made to be.
enum class aim {
  image_link,       // a symbolic link to the stack's image: the replace path
  image_hard_link,  // a second hard link to the image: written in place
  device_link,      // a symbolic link to the stack's loop device
  new_loop_link,    // a symbolic link to a new loop device over the image (the row's options)
  unrelated_loop,   // a symbolic link to a loop device over an unrelated, unmounted image
  beside_input,     // a file beside the input, in its directory, where the run runs
  on_tmpfs,         // a symbolic link to a file on a tmpfs of its own
  // Another file system's, not the input's: ext4 in an image "other" on a
  // loop device, mounted (read-only) or only attached.
  other_mounted_image,   // a symbolic link to that image
  other_mounted_device,  // a symbolic link to that loop device
  other_attached_image,  // a symbolic link to the image of a loop device not mounted
  other_btrfs_member,    // a symbolic link to the loop device of another, mounted btrfs
  other_disk,            // a symbolic link to a loop disk whose partition is mounted
  // A symbolic link to d/mnt2/data/encode.in: a file of the input's inode
  // number on another partition of the input's disk.
  second_partition,
  // A symbolic link to the last of nine loop devices, each over the one
  // before, the first over the stack's: deeper than the run follows.
  deep_loop_chain,
};

struct depth_case {
  const char* what;
  stack (*build)(const temp_dir& d, holdings& h, const std::string& input, bool writable);
  aim out;
  const char* words;  // the refusal's words; nullptr for a run that must succeed
  const char* program = "sixbit01";
  std::vector<std::string> loop_options = {};  // for new_loop_link
  bool private_dev = false;  // the run sees a /dev of its own holding encode.out's node alone
  bool writable = false;     // the stack's top file system stays writable
};

// A digest of the whole of `path`'s bytes, and their count.
std::string digest_of(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return "unreadable";
  std::string chunk(1 << 20, '\0');
  uint64_t digest = 0;
  uint64_t length = 0;
  for (ssize_t n; (n = ::read(fd, chunk.data(), chunk.size())) > 0;) {
    digest = digest * 1099511628211u ^
             std::hash<std::string_view>{}(std::string_view(chunk.data(), static_cast<size_t>(n)));
    length += static_cast<uint64_t>(n);
  }
  ::close(fd);
  return std::to_string(length) + " bytes, " + std::to_string(digest);
}

using test::outcome;

// What a refused run must leave: each image's bytes, the names in its
// directory and the run's, and the input as read through its stack.
struct kept_state {
  std::vector<std::string> digests;
  std::vector<std::vector<std::string>> listings;
  std::vector<std::string> dirs;
};

kept_state take_kept_state(const stack& s, const std::string& run_dir) {
  kept_state k;
  for (const std::string& image : s.images) {
    k.digests.push_back(digest_of(image));
    k.dirs.push_back(std::filesystem::path(image).parent_path().string());
  }
  k.dirs.push_back(run_dir);
  for (const std::string& dir : k.dirs) k.listings.push_back(test::list_dir(dir));
  return k;
}

// Exit status 1, "encode.out: `words`" then "encode.out left as it was",
// and everything in `before` as it was. Says whether the images were kept.
bool expect_refused_and_kept(const process_result& r, const std::string& program, const char* words,
                             const stack& s, const kept_state& before, const std::string& input) {
  // Under qemu-user some of the kernel's answers do not come through (btrfs's
  // file-system ioctl, a file's mount id): a level is then not seen, and the
  // run cannot tell, and refuses all the same.
  const bool unseen = test::under_emulator() && r.err.find(not_known) != std::string::npos;
  test::expect_failure(r, program + ": encode.out: " + (unseen ? not_known : words));
  bool images_kept = true;
  for (size_t i = 0; i < s.images.size(); ++i) {
    const std::string now = digest_of(s.images[i]);
    EXPECT_EQ(now, before.digests[i]) << s.images[i] << " was changed";
    images_kept = images_kept && now == before.digests[i];
  }
  for (size_t i = 0; i < before.dirs.size(); ++i)
    EXPECT_EQ(test::list_dir(before.dirs[i]), before.listings[i])
        << "a name was left or taken in " << before.dirs[i];
  EXPECT_TRUE(test::file_exists(s.input) && read_file(s.input) == input)
      << "encode.in does not read as it was";
  return images_kept;
}

// Makes the row's encode.out in `run_dir` (or, for beside_input, the
// directory of the input); returns where its text will be read from, or
// "" with why in `skip`.
std::string make_output(const depth_case& c, const temp_dir& d, holdings& h, const stack& s,
                        const std::string& run_dir, std::string& skip) {
  const std::string out = run_dir + "/encode.out";
  switch (c.out) {
    case aim::image_link:
      link_to(s.image, out);
      return out;
    case aim::image_hard_link:
      if (::link(s.image.c_str(), out.c_str()) == 0) return out;
      skip = "a second hard link to the image is refused";
      return "";
    case aim::device_link:
      link_to(s.device, out);
      return out;
    case aim::new_loop_link: {
      const std::string device = attach(h, s.image, c.loop_options);
      if (device.empty()) {
        skip = "no second loop device over the image: losetup refused";
        return "";
      }
      link_to(device, out);
      return out;
    }
    case aim::unrelated_loop: {
      const std::string device = make_sparse(d / "other", 8) ? attach(h, d / "other") : "";
      if (device.empty()) {
        skip = "no loop device over an unrelated image: losetup refused";
        return "";
      }
      link_to(device, out);
      return out;
    }
    case aim::other_mounted_image:
    case aim::other_mounted_device:
    case aim::other_attached_image: {
      const bool mounted = c.out != aim::other_attached_image;
      make_dirs(d, {"other_tree", "other_mnt"});
      const std::string device =
          make_ext4(d / "other", 16, d / "other_tree") == "" ? attach(h, d / "other") : "";
      if (device.empty() || (mounted && !mount_read_only(h, device, d / "other_mnt"))) {
        skip = "no other ext4 on a loop device: mkfs.ext4, losetup or mount refused";
        return "";
      }
      link_to(c.out == aim::other_mounted_device ? device : d / "other", out);
      return out;
    }
    case aim::deep_loop_chain: {
      std::string below = s.device;
      for (int i = 0; i < 9 && !below.empty(); ++i) below = attach(h, below);
      if (below.empty()) {
        skip = "no chain of nine loop devices: losetup refused";
        return "";
      }
      link_to(below, out);
      return out;
    }
    case aim::other_btrfs_member: {
      make_dirs(d, {"other_mnt"});
      const std::string device =
          make_sparse(d / "other", btrfs_megabytes) &&
                  test::run_in(".", {"mkfs.btrfs", "-q", "-f", d / "other"}).exit_code == 0
              ? attach(h, d / "other")
              : "";
      if (device.empty() ||
          !h.make<test::scoped_mount>("btrfs", d / "other_mnt", "", device).mounted()) {
        skip = "no other btrfs on a loop device: mkfs.btrfs, losetup or mount refused";
        return "";
      }
      link_to(device, out);
      return out;
    }
    case aim::other_disk: {
      std::string why;
      const std::string disk = partitioned_disk(d, h, "start=2048, type=83\\n", 1, why);
      make_dirs(d, {"other_tree", "other_mnt"});
      if (disk.empty() || make_ext4(disk + "p1", 0, d / "other_tree") != "" ||
          !mount_read_only(h, disk + "p1", d / "other_mnt")) {
        skip = "no other partitioned loop disk with a mounted partition: " + why;
        return "";
      }
      link_to(disk, out);
      return out;
    }
    case aim::second_partition:
      link_to(d / "mnt2/data/encode.in", out);
      return d / "mnt2/data/encode.in";
    case aim::beside_input:
      write_file(out, test::old_output);
      return out;
    case aim::on_tmpfs:
      make_dirs(d, {"t"});
      if (!h.make<test::scoped_mount>("tmpfs", d / "t", "size=16m").mounted()) {
        skip = "mount of a tmpfs is refused";
        return "";
      }
      write_file(d / "t/encode.out", test::old_output);
      link_to(d / "t/encode.out", out);
      return d / "t/encode.out";
  }
  return out;
}

// A private mount namespace whose /dev is a tmpfs holding only the node of
// `device`, at its usual name.
// An empty `device`: a /dev with no node at all.
std::vector<std::string> with_private_dev(const std::string& device) {
  std::string make_node;
  if (!device.empty()) {
    struct stat st {};
    EXPECT_EQ(::stat(device.c_str(), &st), 0) << device;
    make_node = " && mknod " + device + " b " + std::to_string(major(st.st_rdev)) + " " +
                std::to_string(minor(st.st_rdev));
  }
  const std::string script =
      "mount -t tmpfs -o mode=0755 sixbit-dev /dev" + make_node + " && exec \"$0\" \"$@\"";
  return {"unshare", "--mount", "--propagation", "private", "sh", "-c", script};
}

// One row: its stack, its encode.out, the run, and what must come of it.
// `skip` gets why the row cannot run here.
void run_row(const depth_case& c, const std::string& input, std::string& skip) {
  if (c.private_dev && (!test::have_tool("unshare") || !test::have_tool("mknod") ||
                        test::run_in(".", {"unshare", "--mount", "true"}).exit_code != 0)) {
    skip = "a private mount namespace is refused (unshare --mount) or mknod is missing";
    return;
  }
  temp_dir d;
  holdings h;
  const stack s = c.build(d, h, input, c.writable);
  if (!s.skip.empty()) {
    skip = s.skip;
    return;
  }
  make_dirs(d, {"work"});
  const std::string run_dir = c.out == aim::beside_input
                                  ? std::filesystem::path(s.input).parent_path().string()
                                  : d / "work";
  if (c.out != aim::beside_input) link_to(s.input, run_dir + "/encode.in");
  const std::string text_at = make_output(c, d, h, s, run_dir, skip);
  if (text_at.empty()) return;
  ::sync();
  const kept_state before = take_kept_state(s, run_dir);

  const process_result r =
      c.private_dev ? test::run_program_in(run_dir, c.program, with_private_dev(s.device))
                    : test::run_program_in(run_dir, c.program);
  // What a run wrote through a loop device reaches the image file once
  // the device's cache is written back.
  ::sync();

  const std::string program = c.program;
  if (c.words != nullptr) {
    const bool kept = expect_refused_and_kept(r, program, c.words, s, before, input);
    std::printf("  %s, %s: %s; image%s %s\n", c.what, c.program, outcome(r).c_str(),
                s.images.size() > 1 ? "s" : "", kept ? "kept" : "changed");
    return;
  }
  std::printf("  %s, %s: %s\n", c.what, c.program, outcome(r).c_str());
  test::expect_success(r);
  const std::string text = test::expected_for(program, input);
  const std::string written = read_file(text_at);
  if (c.out == aim::unrelated_loop) {
    EXPECT_TRUE(written.compare(0, text.size(), text) == 0)
        << "the device does not begin with the text";
  } else {
    EXPECT_EQ(written.size(), text.size());
    EXPECT_TRUE(written == text) << "encode.out is not the text";
  }
  EXPECT_TRUE(read_file(s.input) == input) << "encode.in was changed";
}

template <size_t n>
void run_rows(const depth_case (&cases)[n]) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to attach loop devices and mount";
  for (const char* tool : {"losetup", "mkfs.ext4"}) {
    if (!test::have_tool(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  // A few MiB: several of each program's chunks, and on btrfs more than
  // its smallest extents.
  const std::string input = test::random_bytes((2 << 20) + 17, 470);
  std::string skips;
  for (const depth_case& c : cases) {
    SCOPED_TRACE(std::string(c.what) + ", " + c.program);
    std::string skip;
    run_row(c, input, skip);
    if (!skip.empty()) skips += std::string("\n  ") + c.what + ": " + skip;
  }
  if (!skips.empty()) GTEST_SKIP() << "rows not run:" << skips;
}

// A loop device that a file system is mounted from is written to by no
// run either: some kernels refuse such writes themselves (EBUSY), others
// let them through. Each table has a row with a second loop device over
// the same image, which no kernel guards.
TEST(Depth, BtrfsOverLoopDevices) {
  const depth_case cases[] = {
      {"btrfs on loop A over img, encode.out a second loop device over img", btrfs_on_loop,
       aim::new_loop_link, holds_device},
      {"btrfs on loop A over img, encode.out a symbolic link to img", btrfs_on_loop,
       aim::image_link, holds_image},
      {"btrfs on loop A over img, encode.out a second hard link to img", btrfs_on_loop,
       aim::image_hard_link, holds_image},
      {"btrfs RAID1 over loops on imgA and imgB, encode.out the second member's loop device",
       btrfs_raid1, aim::device_link, holds_device},
      {"btrfs RAID1 over loops on imgA and imgB, encode.out a second loop device over imgB",
       btrfs_raid1, aim::new_loop_link, holds_device},
  };
  run_rows(cases);
}

TEST(Depth, OverlayWithTheLowerLayerOnAnImage) {
  const depth_case cases[] = {
      {"overlay, lower on ext4 on a loop over img, encode.out a symbolic link to img",
       ext4_under_overlay, aim::image_link, holds_image},
      {"overlay, lower on ext4 on a loop over img, encode.out the loop device", ext4_under_overlay,
       aim::device_link, holds_device},
      {"overlay, lower on ext4 on a loop over img, encode.out a second loop device over img",
       ext4_under_overlay, aim::new_loop_link, holds_device},
  };
  run_rows(cases);
}

// FUSE hides what lies under the input: whatever backs a loop device may
// be it.
TEST(Depth, InputThroughAMirrorOfAnImagesFileSystem) {
  const depth_case cases[] = {
      {"input through bindfs over ext4 on a loop over img, encode.out a symbolic link to img",
       ext4_under_mirror, aim::image_link, not_known},
      {"input through bindfs over ext4 on a loop over img, encode.out the loop device",
       ext4_under_mirror, aim::device_link, not_known},
      {"input through bindfs over ext4 on a loop over img, encode.out a second loop device over "
       "img",
       ext4_under_mirror, aim::new_loop_link, not_known},
  };
  run_rows(cases);
}

TEST(Depth, LoopOverAFileOnAnotherLoopsFileSystem) {
  const depth_case cases[] = {
      // btrfs has no device number of its own: its members are found from it.
      {"ext4 in inner on btrfs on loop M, encode.out the loop device M", ext4_in_btrfs,
       aim::device_link, holds_device},
      {"ext4 in om/inner on ext4 in outer, encode.out a symbolic link to outer", ext4_in_ext4,
       aim::image_link, holds_image},
      {"ext4 in om/inner on ext4 in outer, encode.out a second hard link to outer", ext4_in_ext4,
       aim::image_hard_link, holds_image, "sixbit09"},
      {"ext4 in om/inner on ext4 in outer, encode.out a second loop device over outer",
       ext4_in_ext4, aim::new_loop_link, holds_device},
  };
  run_rows(cases);
}

TEST(Depth, ImageSeenThroughAMirror) {
  const depth_case cases[] = {
      {"ext4 on a loop over imgdir/img, encode.out img through a bindfs mirror of imgdir",
       image_behind_mirror, aim::image_link, not_known},
  };
  run_rows(cases);
}

// A loop device this /dev has no node for, whose image sysfs names by a
// name that is gone: what lies under the input cannot be seen, and its
// image, found under another name, cannot be told apart.
TEST(Depth, AnImageUnderANodelessLoopByANameThatIsGone) {
  const depth_case cases[] = {
      {.what = "ext4 on a loop over img, img renamed img2, no loop node in /dev, encode.out a "
               "second hard link to img2",
       .build = ext4_on_renamed_image,
       .out = aim::image_hard_link,
       .words = not_known,
       .private_dev = true},
  };
  run_rows(cases);
}

// A device stacked deeper than the run follows may hold anything.
TEST(Depth, ADeviceDeeperThanTheRunFollows) {
  const depth_case cases[] = {
      {"input on ext4 on loop A, encode.out nine loop devices over A", ext4_on_loop,
       aim::deep_loop_chain, not_known},
  };
  run_rows(cases);
}

// Two loop devices over ranges of one file: one that does not meet the
// input's range cannot be told apart from one that does, by what the run
// can see; one that overlaps it holds the input.
TEST(Depth, LoopDevicesOverRangesOfOneDisk) {
  const depth_case cases[] = {
      {.what = "ext4 on disk's first 32 MiB, encode.out a loop over disk from 40 MiB",
       .build = ext4_on_first_half,
       .out = aim::new_loop_link,
       .words = not_known,
       .loop_options = {"--offset", "41943040"}},
      {.what = "ext4 on disk's first 32 MiB, encode.out a loop over disk from 16 MiB",
       .build = ext4_on_first_half,
       .out = aim::new_loop_link,
       .words = holds_device,
       .loop_options = {"--offset", "16777216"}},
  };
  run_rows(cases);
}

// sysfs names a partition's disk even where /dev holds no node for the
// partition.
TEST(Depth, DiskOfTheInputsPartition) {
  const depth_case cases[] = {
      {"ext4 on loopNp1, encode.out the whole loop device", ext4_on_partition, aim::device_link,
       holds_device},
      {.what = "ext4 on loopNp1, encode.out the whole loop device, /dev holding its node alone",
       .build = ext4_on_partition,
       .out = aim::device_link,
       .words = holds_device,
       .private_dev = true},
  };
  run_rows(cases);
}

// Another file system's device or image is no more written than the
// input's: a mounted one, or an image that a loop device reads.
TEST(Depth, AnotherFileSystemInUseIsNotWritten) {
  const depth_case cases[] = {
      {"input on ext4 on a loop, encode.out the image of another mounted ext4", ext4_on_loop,
       aim::other_mounted_image, in_use},
      {"input on ext4 on a loop, encode.out the loop device of another mounted ext4", ext4_on_loop,
       aim::other_mounted_device, in_use, "sixbit09"},
      {"input on ext4 on a loop, encode.out the image of an attached loop device", ext4_on_loop,
       aim::other_attached_image, in_use},
      {"input on ext4 on a loop, encode.out a member of another mounted btrfs", ext4_on_loop,
       aim::other_btrfs_member, in_use},
      {"input on ext4 on a loop, encode.out a loop disk whose partition is mounted", ext4_on_loop,
       aim::other_disk, in_use},
  };
  run_rows(cases);
}

// Stacks like the ones above where encode.out reaches nothing under the
// input: each run writes its text as usual.
TEST(Depth, RunsBesideStackedFileSystemsSucceed) {
  const depth_case cases[] = {
      {"input on ext4 on a loop, encode.out a loop device over an unrelated unmounted image",
       ext4_on_loop, aim::unrelated_loop, nullptr},
      {.what = "both files in a directory on btrfs on a loop",
       .build = btrfs_on_loop,
       .out = aim::beside_input,
       .words = nullptr,
       .writable = true},
      {"input on btrfs on a loop, encode.out on a tmpfs", btrfs_on_loop, aim::on_tmpfs, nullptr},
      {"both files in an overlay whose lower layer is ext4 on a loop", ext4_under_overlay,
       aim::beside_input, nullptr},
      // Two file systems of one disk, not one seen twice.
      {"input on ext4 on loopNp1, encode.out a file of its inode number on loopNp2",
       ext4_on_two_partitions, aim::second_partition, nullptr},
  };
  run_rows(cases);
}

}  // namespace
}  // namespace sixbit
