// What a replaced "encode.out" carries over to its new file, on real file
// systems made for the row: many extended attributes, an access ACL and a
// large attribute where a directory's default ACL would leave no room, XFS's
// project id, extent-size hints and DAX flag, btrfs's no-copy-on-write flag;
// and a FUSE file system without attributes, which must not send the run in
// place. Each run must replace the file (a new inode) carrying exactly what
// the old one carried.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/mounts.hpp"
#include "tests/oracle.hpp"
#include "tests/program_runner.hpp"
#include "tests/run_checks.hpp"

namespace sixbit {
namespace {

using test::expect_success;
using test::expected_for;
using test::process_result;
using test::read_file;
using test::temp_dir;
using test::write_file;

// A disk file system of `type` in a sparse image of `megabytes`, made by
// `mkfs` (its arguments before the image) and mounted at `where` through a
// loop device. why_not() says why it could not be made, if it could not.
class scoped_disk {
 public:
  scoped_disk(const char* type, const std::vector<std::string>& mkfs, const std::string& image,
              const std::string& where, int megabytes) {
    for (const std::string& tool : {mkfs[0], std::string("losetup")}) {
      if (!test::have_tool(tool)) {
        why_not_ = tool + " is not installed";
        return;
      }
    }
    const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const bool sized = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(megabytes) << 20) == 0;
    if (fd >= 0) ::close(fd);
    std::vector<std::string> argv = mkfs;
    argv.push_back(image);
    if (!sized || test::run_in(".", argv).exit_code != 0) {
      why_not_ = mkfs[0] + " failed";
      return;
    }
    loop_ = std::make_unique<test::scoped_loop>(image);
    if (loop_->device().empty()) {
      why_not_ = "no loop device: losetup refused";
      return;
    }
    mount_ = std::make_unique<test::scoped_mount>(type, where, "", loop_->device());
    if (mount_->mounted()) return;
    // The mount loads a file system the kernel has as a module.
    const bool known =
        read_file("/proc/filesystems").find(std::string("\t") + type + "\n") != std::string::npos;
    why_not_ = known ? std::string("mount of ") + type + " is refused"
                     : std::string("the kernel has no ") + type;
  }
  ~scoped_disk() {
    mount_.reset();
    loop_.reset();
  }
  scoped_disk(const scoped_disk&) = delete;
  scoped_disk& operator=(const scoped_disk&) = delete;
  const std::string& why_not() const { return why_not_; }

 private:
  std::unique_ptr<test::scoped_loop> loop_;
  std::unique_ptr<test::scoped_mount> mount_;
  std::string why_not_;
};

// FS_IOC_FSGETXATTR's fields that describe the file's settings (not its
// extent count, nor the flags that say what it holds).
struct settings {
  uint32_t xflags;
  uint32_t extsize;
  uint32_t projid;
  uint32_t cowextsize;
  bool operator==(const settings&) const = default;
};

constexpr uint32_t state_xflags = FS_XFLAG_PREALLOC | FS_XFLAG_HASATTR;

std::optional<settings> settings_of(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct fsxattr fsx {};
  const bool read = fd >= 0 && ::ioctl(fd, FS_IOC_FSGETXATTR, &fsx) == 0;
  if (fd >= 0) ::close(fd);
  if (!read) return std::nullopt;
  return settings{fsx.fsx_xflags & ~state_xflags, fsx.fsx_extsize, fsx.fsx_projid,
                  fsx.fsx_cowextsize};
}

// Adds `xflags` to `path`'s and sets the values that are not zero; "" if
// done and read back, else why not.
std::string set_settings(const std::string& path, uint32_t xflags, uint32_t extsize,
                         uint32_t projid, uint32_t cowextsize) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct fsxattr fsx {};
  std::string why;
  if (fd < 0 || ::ioctl(fd, FS_IOC_FSGETXATTR, &fsx) != 0) {
    why = std::string("FS_IOC_FSGETXATTR fails here: ") + std::strerror(errno);
  } else {
    fsx.fsx_xflags |= xflags;
    if (extsize != 0) fsx.fsx_extsize = extsize;
    if (projid != 0) fsx.fsx_projid = projid;
    if (cowextsize != 0) fsx.fsx_cowextsize = cowextsize;
    if (::ioctl(fd, FS_IOC_FSSETXATTR, &fsx) != 0)
      why = std::string("FS_IOC_FSSETXATTR is refused here: ") + std::strerror(errno);
  }
  if (fd >= 0) ::close(fd);
  if (!why.empty()) return why;
  const std::optional<settings> now = settings_of(path);
  if (!now || (now->xflags & xflags) != xflags) return "the flags did not take";
  if ((extsize != 0 && now->extsize != extsize) || (projid != 0 && now->projid != projid) ||
      (cowextsize != 0 && now->cowextsize != cowextsize))
    return "the values did not take";
  return "";
}

std::optional<int> flags_of(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int flags = 0;
  const bool read = fd >= 0 && ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (fd >= 0) ::close(fd);
  if (!read) return std::nullopt;
  return flags;
}

// Adds inode flags (chattr); "" if done and read back, else why not.
std::string add_flags(const std::string& path, int add) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int flags = 0;
  std::string why;
  if (fd < 0 || ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    why = std::string("inode flags cannot be read here: ") + std::strerror(errno);
  } else {
    flags |= add;
    if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0)
      why = std::string("inode flags cannot be set here: ") + std::strerror(errno);
  }
  if (fd >= 0) ::close(fd);
  if (why.empty() && (flags_of(path).value_or(0) & add) != add) why = "the flags did not take";
  return why;
}

// "" if set, else why not.
std::string set_xattr(const std::string& path, const std::string& name, const std::string& value) {
  if (::setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) == 0) return "";
  return "setting " + name + " is refused here: " + std::strerror(errno);
}

// Every extended attribute, ACLs included, of any number the kernel lists.
std::map<std::string, std::string> xattrs_of(const std::string& path) {
  std::map<std::string, std::string> found;
  std::vector<char> names(XATTR_LIST_MAX);
  std::vector<char> value(XATTR_SIZE_MAX);
  const ssize_t n = ::listxattr(path.c_str(), names.data(), names.size());
  for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(std::strlen(names.data() + at)) + 1) {
    const char* name = names.data() + at;
    const ssize_t size = ::getxattr(path.c_str(), name, value.data(), value.size());
    found[name] = size < 0 ? "(unreadable)" : std::string(value.data(), static_cast<size_t>(size));
  }
  return found;
}

// Everything a row compares of encode.out before and after the run.
struct carried {
  mode_t mode = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  std::map<std::string, std::string> xattrs;
  std::optional<int> flags;
  std::optional<settings> fs_settings;
};

carried carried_by(const std::string& path) {
  carried c;
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  c.mode = st.st_mode & 07777;
  c.uid = st.st_uid;
  c.gid = st.st_gid;
  c.xattrs = xattrs_of(path);
  c.flags = flags_of(path);
  c.fs_settings = settings_of(path);
  return c;
}

// A POSIX ACL as the kernel stores it: version 2, then (tag, permissions,
// id) entries sorted by tag and id, little-endian whatever the processor.
// Tags: 1 owner, 2 named user, 4 owning group, 16 mask, 32 others.
std::string acl_bytes(uint16_t owner, const std::vector<uint32_t>& named_users, uint16_t group,
                      uint16_t others) {
  std::string bytes;
  const auto put = [&bytes](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  const auto entry = [&put](uint32_t tag, uint32_t perm, uint32_t id) {
    put(tag, 2);
    put(perm, 2);
    put(id, 4);
  };
  put(2, 4);
  entry(1, owner, 0xffffffff);
  for (const uint32_t id : named_users) entry(2, 4, id);
  entry(4, group, 0xffffffff);
  entry(16, 7, 0xffffffff);
  entry(32, others, 0xffffffff);
  return bytes;
}

enum class file_system { xfs, ext4_small_inodes, btrfs, fuse_without_attributes };

// How the run must write "encode.out".
enum class written_by {
  replacing,  // a new file takes the name: a new inode
  in_place,   // the old file is emptied and written: its inode stays
};

struct carried_case {
  const char* what;
  file_system fs;
  written_by path;
  // Gives `out` (encode.out, empty) and `dir` (its directory) the row's
  // property; the old text is written afterwards. Returns why the row
  // cannot run here, or "".
  std::string (*make)(const std::string& dir, const std::string& out);
  const char* inject = nullptr;  // a fault strace injects into the run, if any
};

const carried_case carried_cases[] = {
    // 250 names of 25 bytes: more than 4,096 bytes of names.
    {"250 user attributes on XFS", file_system::xfs, written_by::replacing,
     [](const std::string&, const std::string& out) {
       for (int i = 0; i < 250; ++i) {
         char name[32];
         std::snprintf(name, sizeof name, "user.attribute-number-%03d", i);
         if (std::string why = set_xattr(out, name, "value " + std::to_string(i)); !why.empty())
           return why;
       }
       return std::string();
     }},
    // More names than the kernel lists at once (64 KiB; flistxattr fails
    // with E2BIG): they cannot be copied, so the file is written in place,
    // keeping them all.
    {"1,400 user attributes on XFS, 68,600 bytes of names: written in place", file_system::xfs,
     written_by::in_place,
     [](const std::string&, const std::string& out) {
       for (int i = 0; i < 1400; ++i) {
         char name[64];
         std::snprintf(name, sizeof name, "user.a-long-attribute-name-to-fill-the-list-%04d", i);
         if (std::string why = set_xattr(out, name, "v"); !why.empty()) return why;
       }
       std::vector<char> names(XATTR_LIST_MAX);
       if (::listxattr(out.c_str(), names.data(), names.size()) >= 0 || errno != E2BIG)
         return std::string("the kernel lists the names here");
       return std::string();
     }},
    // ext4 with 128-byte inodes keeps every attribute in one 4 KiB block.
    // A new file inherits the directory's default ACL of 74 entries (596
    // bytes): with that and the 3,500-byte attribute the block overflows;
    // with the old file's own short ACL both fit.
    {"ext4: a short access ACL and a 3,500-byte user attribute, the directory's default ACL of 74 "
     "entries",
     file_system::ext4_small_inodes, written_by::replacing,
     [](const std::string& dir, const std::string& out) {
       std::string why = set_xattr(out, "system.posix_acl_access", acl_bytes(6, {4321}, 4, 4));
       if (why.empty()) why = set_xattr(out, "user.big", test::random_bytes(3500, 7));
       std::vector<uint32_t> users;
       for (uint32_t id = 2000; id < 2070; ++id) users.push_back(id);
       if (why.empty()) why = set_xattr(dir, "system.posix_acl_default", acl_bytes(7, users, 5, 5));
       return why;
     }},
    {"XFS project id 42", file_system::xfs, written_by::replacing,
     [](const std::string&, const std::string& out) { return set_settings(out, 0, 0, 42, 0); }},
    // A setting that the file system reports set but does not keep: the
    // file is written in place.
    {"XFS project id 42, set on the new file in name only: written in place", file_system::xfs,
     written_by::in_place,
     [](const std::string&, const std::string& out) { return set_settings(out, 0, 0, 42, 0); },
     "ioctl@FS_IOC_FSSETXATTR:retval=0"},
    // Set while the file is empty, as XFS requires.
    {"XFS extent-size hint of 1 MiB", file_system::xfs, written_by::replacing,
     [](const std::string&, const std::string& out) {
       return set_settings(out, FS_XFLAG_EXTSIZE, 1 << 20, 0, 0);
     }},
    {"XFS copy-on-write extent-size hint of 1 MiB", file_system::xfs, written_by::replacing,
     [](const std::string&, const std::string& out) {
       return set_settings(out, FS_XFLAG_COWEXTSIZE, 0, 0, 1 << 20);
     }},
    {"XFS DAX flag", file_system::xfs, written_by::replacing,
     [](const std::string&, const std::string& out) {
       return set_settings(out, FS_XFLAG_DAX, 0, 0, 0);
     }},
    // What a new file inherits from its directory and the old one lacks is
    // taken away again: the old file's settings, exactly.
    {"XFS: the directory's extent-size hint inherited, the old file without one", file_system::xfs,
     written_by::replacing,
     [](const std::string& dir, const std::string&) {
       return set_settings(dir, FS_XFLAG_EXTSZINHERIT, 1 << 20, 0, 0);
     }},
    // A directory that gives new files its project id takes no name for a
    // file of another project: such an old file is written in place,
    // keeping its own; one of the directory's project is replaced.
    {"XFS: the directory gives new files project id 7, the old file has 42: written in place",
     file_system::xfs, written_by::in_place,
     [](const std::string& dir, const std::string& out) {
       std::string why = set_settings(out, 0, 0, 42, 0);
       if (why.empty()) why = set_settings(dir, FS_XFLAG_PROJINHERIT, 0, 7, 0);
       return why;
     }},
    {"XFS: the directory gives new files project id 7, the old file has 7 too", file_system::xfs,
     written_by::replacing,
     [](const std::string& dir, const std::string& out) {
       std::string why = set_settings(out, 0, 0, 7, 0);
       if (why.empty()) why = set_settings(dir, FS_XFLAG_PROJINHERIT, 0, 7, 0);
       return why;
     }},
    // Set while the file is empty, as btrfs requires.
    {"btrfs no copy-on-write (chattr +C)", file_system::btrfs, written_by::replacing,
     [](const std::string&, const std::string& out) { return add_flags(out, FS_NOCOW_FL); }},
    // No attributes, flags or settings at all (ENOTSUP, ENOTTY): nothing to
    // lose, so the file is replaced as anywhere else.
    {"a FUSE file system without attributes (bindfs --xattr-none)",
     file_system::fuse_without_attributes, written_by::replacing,
     [](const std::string&, const std::string&) { return std::string(); }},
};

// The file system of `fs` at `d`/fs, holding a directory "w" to run in;
// `real` is where "w" is reached without FUSE. "" or why not.
std::string make_file_system(file_system fs, const temp_dir& d, test::holdings& h,
                             std::string& real) {
  EXPECT_EQ(::mkdir((d / "fs").c_str(), 0755), 0);
  real = d / "fs/w";
  switch (fs) {
    case file_system::xfs:
      return h
          .make<scoped_disk>("xfs", std::vector<std::string>{"mkfs.xfs", "-q", "-f"}, d / "image",
                             d / "fs", 300)
          .why_not();
    case file_system::ext4_small_inodes:
      return h
          .make<scoped_disk>(
              "ext4", std::vector<std::string>{"mkfs.ext4", "-q", "-F", "-b", "4096", "-I", "128"},
              d / "image", d / "fs", 64)
          .why_not();
    case file_system::btrfs:
      return h
          .make<scoped_disk>("btrfs", std::vector<std::string>{"mkfs.btrfs", "-q", "-f"},
                             d / "image", d / "fs", 256)
          .why_not();
    case file_system::fuse_without_attributes:
      EXPECT_EQ(::mkdir((d / "real").c_str(), 0755), 0);
      real = d / "real/w";
      if (!h.make<test::scoped_mirror>(d / "real", d / "fs",
                                       std::vector<std::string>{"--xattr-none"})
               .mounted())
        return "no FUSE mirror: bindfs missing or its mount refused";
      return "";
  }
  return "";
}

// Each row: an old encode.out with the property and the old text, a run of
// sixbit01; it must succeed, replace the file by one holding the whole new
// text (or write it in place, where a row says so), carry everything the old
// one had and leave the input alone.
TEST(CarriedAttributes, ReplacedFileCarriesEverything) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to make and mount file systems";
  const std::string input = test::random_bytes(100000, 90);
  const std::string text = expected_for("sixbit01", input);
  std::string skips;
  for (const carried_case& c : carried_cases) {
    SCOPED_TRACE(c.what);
    if (c.inject != nullptr && (!test::have_tool("strace") || test::under_emulator())) {
      skips += std::string("\n  ") + c.what + ": no strace here to inject the fault";
      continue;
    }
    temp_dir d;
    test::holdings h;
    std::string real;
    if (const std::string why = make_file_system(c.fs, d, h, real); !why.empty()) {
      skips += std::string("\n  ") + c.what + ": " + why;
      continue;
    }
    // The old file with its property and its old text, in `dir`; why not,
    // or "".
    const auto prepare = [&c, &input](const std::string& dir) {
      EXPECT_EQ(::mkdir(dir.c_str(), 0755), 0);
      const std::string out = dir + "/encode.out";
      write_file(out, "");
      if (std::string why = c.make(dir, out); !why.empty()) return why;
      write_file(dir + "/encode.in", input);
      // The old text, written into the file that has the property.
      const int fd = ::open(out.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
      EXPECT_GE(fd, 0);
      EXPECT_EQ(::write(fd, test::old_output.data(), test::old_output.size()),
                static_cast<ssize_t>(test::old_output.size()));
      ::close(fd);
      return std::string();
    };
    std::string inject;
    if (c.inject != nullptr) {
      const std::string dry = d / "fs/dry";
      if (const std::string why = prepare(dry); !why.empty()) {
        skips += std::string("\n  ") + c.what + ": " + why;
        continue;
      }
      inject = test::aimed_injection(c.inject, dry, "sixbit01");
      ASSERT_FALSE(inject.empty()) << "the run made no such call";
    }
    const std::string dir = d / "fs/w";
    const std::string out = dir + "/encode.out";
    if (const std::string why = prepare(dir); !why.empty()) {
      skips += std::string("\n  ") + c.what + ": " + why;
      continue;
    }
    const carried before = carried_by(out);
    struct stat old_st {};
    ASSERT_EQ(::stat((real + "/encode.out").c_str(), &old_st), 0);
    const std::vector<std::string> listing = test::list_dir(dir);

    const process_result r = c.inject == nullptr
                                 ? test::run_program_in(dir, "sixbit01")
                                 : test::run_under_strace(dir, "sixbit01", {inject});

    expect_success(r);
    EXPECT_TRUE(read_file(out) == text) << "encode.out does not hold the new text";
    EXPECT_TRUE(read_file(dir + "/encode.in") == input) << "the input was changed";
    EXPECT_EQ(test::list_dir(dir), listing) << "the run left or removed a file";
    struct stat new_st {};
    ASSERT_EQ(::stat((real + "/encode.out").c_str(), &new_st), 0);
    if (c.path == written_by::replacing) {
      EXPECT_NE(new_st.st_ino, old_st.st_ino) << "written in place, not replaced";
    } else {
      EXPECT_EQ(new_st.st_ino, old_st.st_ino) << "replaced, not written in place";
    }
    const carried after = carried_by(out);
    EXPECT_EQ(after.mode, before.mode);
    EXPECT_EQ(after.uid, before.uid);
    EXPECT_EQ(after.gid, before.gid);
    EXPECT_EQ(after.xattrs.size(), before.xattrs.size());
    EXPECT_TRUE(after.xattrs == before.xattrs) << "other extended attributes";
    EXPECT_EQ(after.flags, before.flags) << "other inode flags";
    EXPECT_TRUE(after.fs_settings == before.fs_settings)
        << "other FS_IOC_FSGETXATTR settings: xflags, extent-size hints or project id";
  }
  if (!skips.empty()) GTEST_SKIP() << "rows not run:" << skips;
}

}  // namespace
}  // namespace sixbit
