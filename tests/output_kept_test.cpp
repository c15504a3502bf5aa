// What a run keeps of the "encode.out" it writes: links, owner, mode, set-id
// bits, ACL and user.* attributes, mounts and the descriptors it is reached
// through; and what it refuses as before: a read-only or immutable file, a
// link another user planted in a sticky directory. An ordinary file is
// replaced by a whole new one; a file that others share or that cannot be
// replaced exactly is written in place.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/oracle.hpp"
#include "tests/program_runner.hpp"
#include "tests/run_checks.hpp"
#include "tests/table_rows.hpp"

namespace sixbit {
namespace {

using test::expect_failure;
using test::expect_success;
using test::expected_for;
using test::process_result;
using test::read_file;
using test::temp_dir;
using test::write_file;

constexpr uid_t nobody = 65534;
constexpr uid_t other_uid = 1234;
constexpr gid_t other_gid = 5678;

// Runs the program as `nobody`, with no supplementary groups.
const std::vector<std::string> as_nobody = {"setpriv", "--reuid=65534", "--regid=65534",
                                            "--clear-groups", "--"};

// How the run must write "encode.out".
enum class written_by {
  replacing,  // a new file takes the name: a new inode
  in_place,   // the old file is emptied and written: its inode stays
  either,     // not this row's question
};

// A row's setting, made by its `make`. `target` is the file that gets the
// text or must stay as it was (the file a link leads to, or encode.out).
struct scene {
  std::string run_dir;
  std::string target;
  std::vector<std::string> wrapper;
  bool refused = false;
  std::string reason;  // of a refusal: what follows "sixbitNN: "
  written_by path = written_by::either;
  mode_t umask = 022;
  std::function<void(const std::string& text)> check;  // more checks afterwards
  std::vector<std::function<void()>> undo;             // run when the row is over

  scene() = default;
  scene(const scene&) = delete;
  scene& operator=(const scene&) = delete;
  ~scene() {
    for (auto it = undo.rbegin(); it != undo.rend(); ++it) (*it)();
  }
};

struct stat stat_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st;
}

std::optional<std::string> xattr_of(const std::string& path, const std::string& name) {
  char value[4096];
  const ssize_t n = ::getxattr(path.c_str(), name.c_str(), value, sizeof value);
  if (n < 0) return std::nullopt;
  return std::string(value, static_cast<size_t>(n));
}

// A POSIX ACL as the kernel stores it in "system.posix_acl_access" or
// "system.posix_acl_default": version 2, then (tag, permissions, id) entries
// sorted by tag, all little-endian whatever the processor.
struct acl_entry {
  uint16_t tag;  // 1 owner, 2 named user, 4 owning group, 8 named group, 16 mask, 32 others
  uint16_t perm;
  uint32_t id;  // a named user's or group's id; 0xffffffff for the others
};

std::string acl_bytes(const std::vector<acl_entry>& entries) {
  std::string bytes;
  const auto put = [&bytes](uint32_t v, int n) {
    for (int i = 0; i < n; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  put(2, 4);
  for (const acl_entry& e : entries) {
    put(e.tag, 2);
    put(e.perm, 2);
    put(e.id, 4);
  }
  return bytes;
}

constexpr uint32_t no_id = 0xffffffff;

// "" if set, else why not.
std::string set_xattr(const std::string& path, const std::string& name, const std::string& value) {
  if (::setxattr(path.c_str(), name.c_str(), value.data(), value.size(), 0) == 0) return "";
  return "setting " + name + " is refused here: " + std::strerror(errno);
}

// Sets or clears inode flags (chattr) on `path`; "" if done, else why not.
// The kernel reads and writes an int, whatever the ioctl's name says.
std::string change_flags(const std::string& path, int set, int clear) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  int flags = 0;
  std::string why;
  if (fd < 0 || ::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
    why = std::string("inode flags cannot be read here: ") + std::strerror(errno);
  } else {
    flags = (flags | set) & ~clear;
    if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0)
      why = std::string("inode flags cannot be set here: ") + std::strerror(errno);
  }
  if (fd >= 0) ::close(fd);
  return why;
}

// Writes a sysctl under /proc/sys and puts the old value back when the row
// is over; "" if done, else why not.
std::string set_sysctl(scene& s, const std::string& name, const std::string& value) {
  const std::string path = "/proc/sys/" + name;
  std::string old;
  try {
    old = read_file(path);
    write_file(path, value);
  } catch (const std::exception&) {
    return name + " cannot be set here";
  }
  s.undo.push_back([path, old] { write_file(path, old); });
  return "";
}

// A file capability (version 2, CAP_NET_BIND_SERVICE permitted and
// effective), as the kernel stores it: little-endian words.
std::string file_capability() {
  std::string bytes;
  const auto put = [&bytes](uint32_t v) {
    for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  };
  put(0x02000001);  // revision 2, effective
  put(1u << 10);    // permitted, low word
  put(0);           // inheritable, low word
  put(0);           // permitted, high word
  put(0);           // inheritable, high word
  return bytes;
}

// Every extended attribute but those of the system (ACLs, which are
// compared as such).
std::map<std::string, std::string> all_xattrs(const std::string& path) {
  std::map<std::string, std::string> found;
  char names[4096];
  const ssize_t n = ::listxattr(path.c_str(), names, sizeof names);
  for (ssize_t at = 0; at < n; at += static_cast<ssize_t>(std::string(names + at).size()) + 1) {
    const std::string name(names + at);
    if (name.rfind("system.", 0) != 0) found[name] = xattr_of(path, name).value_or("?");
  }
  return found;
}

void chown_or_fail(const std::string& path, uid_t uid, gid_t gid) {
  ASSERT_EQ(::lchown(path.c_str(), uid, gid), 0) << path;
}

// A directory "w" that `nobody` owns, holding encode.in and an old
// encode.out, where the row runs as `nobody`. Returns encode.out's path.
std::string in_nobodys_directory(const temp_dir& d, scene& s) {
  EXPECT_EQ(::chmod(d.path().c_str(), 0755), 0);
  EXPECT_EQ(::mkdir((d / "w").c_str(), 0755), 0);
  chown_or_fail(d / "w", nobody, nobody);
  EXPECT_EQ(::rename((d / "encode.in").c_str(), (d / "w/encode.in").c_str()), 0);
  write_file(d / "w/encode.out", test::old_output);
  s.run_dir = d / "w";
  s.target = d / "w/encode.out";
  s.wrapper = as_nobody;
  return s.target;
}

// An old encode.out with an inode flag that forbids opening it to write:
// refused. The flag is cleared afterwards, so the file can be removed.
std::string refused_for_flag(const temp_dir& d, scene& s, int flag) {
  const std::string file = d / "encode.out";
  write_file(file, test::old_output);
  s.refused = true;
  s.reason = "encode.out: Operation not permitted";
  std::string why = change_flags(file, flag, 0);
  if (why.empty()) s.undo.push_back([file, flag] { change_flags(file, 0, flag); });
  return why;
}

// encode.out a link to `target` that `nobody` planted in a sticky,
// world-writable directory "sticky" beside encode.in, followed by root with
// fs.protected_symlinks=1: refused.
std::string planted_link(const temp_dir& d, scene& s, const std::string& target) {
  EXPECT_EQ(::mkdir((d / "sticky").c_str(), 0700), 0);
  EXPECT_EQ(::chmod((d / "sticky").c_str(), 01777), 0);
  EXPECT_EQ(::rename((d / "encode.in").c_str(), (d / "sticky/encode.in").c_str()), 0);
  EXPECT_EQ(::symlink(target.c_str(), (d / "sticky/encode.out").c_str()), 0);
  chown_or_fail(d / "sticky/encode.out", nobody, nobody);
  s.run_dir = d / "sticky";
  s.target = target;
  s.refused = true;
  s.reason = "encode.out: Permission denied";
  return set_sysctl(s, "fs/protected_symlinks", "1");
}

// A regular file or FIFO "encode.out" that `nobody` planted in a directory
// "sticky" (mode `dir_mode`, sticky) beside encode.in, before root runs
// there with fs.protected_regular or fs.protected_fifos at `level`. The
// kernel refuses root an O_CREAT open of it where the setting covers the
// directory; the run must be refused the same. A FIFO row must be refused:
// there is no reader.
std::string planted_file(const temp_dir& d, scene& s, bool fifo, mode_t dir_mode, const char* level,
                         bool refused) {
  EXPECT_EQ(::mkdir((d / "sticky").c_str(), 0700), 0);
  EXPECT_EQ(::chmod((d / "sticky").c_str(), dir_mode), 0);
  EXPECT_EQ(::rename((d / "encode.in").c_str(), (d / "sticky/encode.in").c_str()), 0);
  const std::string planted = d / "sticky/encode.out";
  if (fifo) {
    EXPECT_EQ(::mkfifo(planted.c_str(), 0666), 0);
  } else {
    write_file(planted, "");
  }
  EXPECT_EQ(::chmod(planted.c_str(), 0666), 0);
  chown_or_fail(planted, nobody, nobody);
  s.run_dir = d / "sticky";
  // A FIFO cannot be read back: the input stands for the file of record.
  s.target = fifo ? d / "sticky/encode.in" : planted;
  s.refused = refused;
  s.reason = "encode.out: Permission denied";
  s.check = [planted, fifo](const std::string&) {
    struct stat st {};
    EXPECT_EQ(::lstat(planted.c_str(), &st), 0);
    EXPECT_EQ(S_ISFIFO(st.st_mode), fifo) << "the planted file was replaced";
  };
  return set_sysctl(s, fifo ? "fs/protected_fifos" : "fs/protected_regular", level);
}

struct kept_case {
  const char* what;
  bool needs_root;
  // Sets the row's files beside "encode.in" in `d`; returns why the row
  // cannot be run here, or "".
  std::string (*make)(const temp_dir& d, scene& s);
};

const kept_case kept_cases[] = {
    {"an ordinary encode.out", false,
     [](const temp_dir& d, scene& s) {
       write_file(d / "encode.out", test::old_output);
       s.path = written_by::replacing;
       return std::string();
     }},
    {"a hard link: both names get the text", false,
     [](const temp_dir& d, scene& s) {
       write_file(d / "encode.out", test::old_output);
       EXPECT_EQ(::link((d / "encode.out").c_str(), (d / "other").c_str()), 0);
       s.path = written_by::in_place;
       s.check = [&d](const std::string& text) {
         EXPECT_TRUE(read_file(d / "other") == text) << "the other name lost the text";
         EXPECT_EQ(stat_of(d / "other").st_nlink, 2u);
       };
       return std::string();
     }},
    {"a symbolic link: it stays a link, its target gets the text", false,
     [](const temp_dir& d, scene& s) {
       EXPECT_EQ(::mkdir((d / "sub").c_str(), 0700), 0);
       write_file(d / "sub/target", test::old_output);
       EXPECT_EQ(::symlink("sub/target", (d / "encode.out").c_str()), 0);
       s.target = d / "sub/target";
       s.path = written_by::replacing;
       s.check = [&d](const std::string&) {
         EXPECT_EQ(std::filesystem::read_symlink(d / "encode.out"), "sub/target");
         EXPECT_EQ(test::list_dir(d / "sub"), std::vector<std::string>{"target"});
       };
       return std::string();
     }},
    {"another user's file of mode 0640, written by root", true,
     [](const temp_dir& d, scene& s) {
       write_file(d / "encode.out", test::old_output);
       chown_or_fail(d / "encode.out", other_uid, other_gid);
       EXPECT_EQ(::chmod((d / "encode.out").c_str(), 0640), 0);
       s.path = written_by::replacing;
       return std::string();
     }},
    {"another user's file with set-id bits, mode 06755, written by root", true,
     [](const temp_dir& d, scene& s) {
       write_file(d / "encode.out", test::old_output);
       chown_or_fail(d / "encode.out", other_uid, other_gid);
       EXPECT_EQ(::chmod((d / "encode.out").c_str(), 06755), 0);  // after chown, which clears them
       s.path = written_by::replacing;
       return std::string();
     }},
    {"user.* extended attributes", false,
     [](const temp_dir& d, scene& s) {
       write_file(d / "encode.out", test::old_output);
       s.path = written_by::replacing;
       std::string why = set_xattr(d / "encode.out", "user.origin", "camera 7");
       if (why.empty()) why = set_xattr(d / "encode.out", "user.empty", "");
       return why;
     }},
    // Security labels, trusted attributes and a file capability are carried
    // exactly by root; a capability must survive the text's writes.
    {"security labels and a trusted attribute, written by root: replaced, all carried", true,
     [](const temp_dir& d, scene& s) {
       write_file(d / "encode.out", test::old_output);
       s.path = written_by::replacing;
       std::string why =
           set_xattr(d / "encode.out", "security.selinux", "system_u:object_r:user_home_t:s0");
       if (why.empty()) why = set_xattr(d / "encode.out", "security.SMACK64", "_");
       if (why.empty()) why = set_xattr(d / "encode.out", "trusted.origin", "scanner 2");
       return why;
     }},
    {"a file capability, written by root: replaced, the capability carried", true,
     [](const temp_dir& d, scene& s) {
       write_file(d / "encode.out", test::old_output);
       EXPECT_EQ(::chmod((d / "encode.out").c_str(), 0755), 0);
       s.path = written_by::replacing;
       return set_xattr(d / "encode.out", "security.capability", file_capability());
     }},
    // With no security module refusing it, the owner may give a new file
    // the label (where one refuses, the file is written in place).
    {"a security label on the user's own file, not root: the label kept", true,
     [](const temp_dir& d, scene& s) {
       const std::string out = in_nobodys_directory(d, s);
       chown_or_fail(out, nobody, nobody);
       s.path = written_by::either;
       return set_xattr(out, "security.selinux", "system_u:object_r:user_home_t:s0");
     }},
    {"the user's own file in its own directory, not root: replaced", true,
     [](const temp_dir& d, scene& s) {
       chown_or_fail(in_nobodys_directory(d, s), nobody, nobody);
       s.path = written_by::replacing;
       return std::string();
     }},
    // The link's relative target is looked up from the link's directory.
    {"a link to a relative link in a subdirectory: replaced, both links stay", false,
     [](const temp_dir& d, scene& s) {
       EXPECT_EQ(::mkdir((d / "sub").c_str(), 0700), 0);
       write_file(d / "sub/target", test::old_output);
       EXPECT_EQ(::symlink("target", (d / "sub/link").c_str()), 0);
       EXPECT_EQ(::symlink("sub/link", (d / "encode.out").c_str()), 0);
       s.target = d / "sub/target";
       s.path = written_by::replacing;
       s.check = [&d](const std::string&) {
         EXPECT_EQ(std::filesystem::read_symlink(d / "sub/link"), "target");
         EXPECT_EQ(test::list_dir(d / "sub"), (std::vector<std::string>{"link", "target"}));
       };
       return std::string();
     }},
    // A directory with chattr +d gives every new file the flag: the new
    // text has it as the old file did.
    {"a no-dump directory (chattr +d) and encode.out made there: replaced", true,
     [](const temp_dir& d, scene& s) {
       std::string why = change_flags(d.path(), FS_NODUMP_FL, 0);
       write_file(d / "encode.out", test::old_output);
       s.path = written_by::replacing;
       s.check = [&s](const std::string&) {
         const int fd = ::open(s.target.c_str(), O_RDONLY | O_CLOEXEC);
         int flags = 0;
         EXPECT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
         EXPECT_NE(flags & FS_NODUMP_FL, 0) << "the no-dump flag was lost";
         ::close(fd);
       };
       return why;
     }},
    {"a new file under umask 022: mode 0600", false,
     [](const temp_dir&, scene& s) {
       s.umask = 022;
       s.check = [&s](const std::string&) { EXPECT_EQ(stat_of(s.target).st_mode & 07777, 0600u); };
       return std::string();
     }},
    {"a new file under umask 077: mode 0600", false,
     [](const temp_dir&, scene& s) {
       s.umask = 077;
       s.check = [&s](const std::string&) { EXPECT_EQ(stat_of(s.target).st_mode & 07777, 0600u); };
       return std::string();
     }},
    // A new file in the directory would inherit the default ACL: the text
    // gets the old file's ACL instead (none here), so nobody gains access.
    {"a directory with a default ACL, encode.out with no ACL", false,
     [](const temp_dir& d, scene& s) {
       write_file(d / "encode.out", test::old_output);
       EXPECT_EQ(::chmod((d / "encode.out").c_str(), 0640), 0);
       s.path = written_by::replacing;
       return set_xattr(
           d.path(), "system.posix_acl_default",
           acl_bytes(
               {{1, 7, no_id}, {2, 7, other_uid}, {4, 5, no_id}, {16, 7, no_id}, {32, 5, no_id}}));
     }},
    {"a directory with a default ACL, encode.out with an ACL of its own", false,
     [](const temp_dir& d, scene& s) {
       write_file(d / "encode.out", test::old_output);
       s.path = written_by::replacing;
       std::string why = set_xattr(
           d / "encode.out", "system.posix_acl_access",
           acl_bytes({{1, 6, no_id}, {2, 4, 4321}, {4, 0, no_id}, {16, 4, no_id}, {32, 0, no_id}}));
       if (why.empty())
         why = set_xattr(d.path(), "system.posix_acl_default",
                         acl_bytes({{1, 7, no_id},
                                    {2, 7, other_uid},
                                    {4, 5, no_id},
                                    {8, 7, other_gid},
                                    {16, 7, no_id},
                                    {32, 5, no_id}}));
       return why;
     }},
    {"a bind-mounted encode.out: written in place", true,
     [](const temp_dir& d, scene& s) {
       write_file(d / "real.out", test::old_output);
       write_file(d / "encode.out", "");
       if (::mount((d / "real.out").c_str(), (d / "encode.out").c_str(), nullptr, MS_BIND,
                   nullptr) != 0)
         return std::string("a bind mount is refused here: ") + std::strerror(errno);
       const std::string mounted = d / "encode.out";
       s.undo.push_back([mounted] { ::umount2(mounted.c_str(), MNT_DETACH); });
       s.path = written_by::in_place;
       s.check = [&d](const std::string& text) {
         EXPECT_TRUE(read_file(d / "real.out") == text) << "the mounted file lacks the text";
       };
       return std::string();
     }},
    // /dev/stdout leads through /proc/self/fd/1 to whatever file that is.
    {"encode.out a link to /dev/stdout, standard output a named file: written in place", false,
     [](const temp_dir& d, scene& s) {
       write_file(d / "named", test::old_output);
       EXPECT_EQ(::symlink("/dev/stdout", (d / "encode.out").c_str()), 0);
       s.target = d / "named";
       s.wrapper = {"sh", "-c", "exec \"$0\" \"$@\" 1<>named"};
       s.path = written_by::in_place;
       return std::string();
     }},
    // The owner could give itself write permission, but the run does not.
    {"a read-only encode.out as its owner, not root, in a directory it can write: refused", true,
     [](const temp_dir& d, scene& s) {
       const std::string out = in_nobodys_directory(d, s);
       chown_or_fail(out, nobody, nobody);
       EXPECT_EQ(::chmod(out.c_str(), 0444), 0);
       s.refused = true;
       s.reason = "encode.out: Permission denied";
       return std::string();
     }},
    {"an immutable encode.out (chattr +i): refused", true,
     [](const temp_dir& d, scene& s) { return refused_for_flag(d, s, FS_IMMUTABLE_FL); }},
    {"an append-only encode.out (chattr +a): refused", true,
     [](const temp_dir& d, scene& s) { return refused_for_flag(d, s, FS_APPEND_FL); }},
    // Flags that do not stop a write are given to the new file.
    {"a no-dump encode.out (chattr +d): replaced, the flag carried", true,
     [](const temp_dir& d, scene& s) {
       write_file(d / "encode.out", test::old_output);
       s.path = written_by::replacing;
       s.check = [&s](const std::string&) {
         const int fd = ::open(s.target.c_str(), O_RDONLY | O_CLOEXEC);
         int flags = 0;
         EXPECT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
         EXPECT_NE(flags & FS_NODUMP_FL, 0) << "the no-dump flag was lost";
         ::close(fd);
       };
       return change_flags(d / "encode.out", FS_NODUMP_FL, 0);
     }},
    // Not root, the run could not give a new file to the old one's owner.
    {"another user's encode.out the user may write, in a directory it can: written in place", true,
     [](const temp_dir& d, scene& s) {
       EXPECT_EQ(::chmod(in_nobodys_directory(d, s).c_str(), 0666), 0);
       s.path = written_by::in_place;
       return std::string();
     }},
    {"a directory the user cannot write, an encode.out it can: written in place", true,
     [](const temp_dir& d, scene& s) {
       EXPECT_EQ(::chmod(d.path().c_str(), 0755), 0);
       EXPECT_EQ(::chmod((d / "encode.in").c_str(), 0644), 0);
       write_file(d / "encode.out", test::old_output);
       chown_or_fail(d / "encode.out", nobody, nobody);
       s.wrapper = as_nobody;
       s.path = written_by::in_place;
       return std::string();
     }},
    // With fs.protected_symlinks=1 the kernel follows a link in a sticky,
    // world-writable directory only for the link's owner or the
    // directory's: here root must not write through nobody's link.
    {"another user's link in a sticky world-writable directory, to an existing file: refused", true,
     [](const temp_dir& d, scene& s) {
       write_file(d / "victim", test::old_output);
       s.check = [&d](const std::string&) {
         EXPECT_EQ(test::list_dir(d.path()), (std::vector<std::string>{"sticky", "victim"}));
       };
       return planted_link(d, s, d / "victim");
     }},
    {"another user's link in a sticky world-writable directory, to no file: refused", true,
     [](const temp_dir& d, scene& s) {
       s.check = [&d](const std::string&) {
         EXPECT_EQ(test::list_dir(d.path()), std::vector<std::string>{"sticky"});
       };
       return planted_link(d, s, d / "nowhere");
     }},
    // fs.protected_regular and fs.protected_fifos: 1 covers world-writable
    // sticky directories, 2 group-writable ones too; 0 covers none.
    {"another user's empty file planted in a sticky world-writable directory, "
     "protected_regular=0: written",
     true,
     [](const temp_dir& d, scene& s) { return planted_file(d, s, false, 01777, "0", false); }},
    {"another user's empty file planted in a sticky world-writable directory, "
     "protected_regular=1: refused",
     true, [](const temp_dir& d, scene& s) { return planted_file(d, s, false, 01777, "1", true); }},
    {"another user's empty file planted in a sticky world-writable directory, "
     "protected_regular=2: refused",
     true, [](const temp_dir& d, scene& s) { return planted_file(d, s, false, 01777, "2", true); }},
    {"another user's empty file planted in a sticky group-writable directory, "
     "protected_regular=1: written",
     true,
     [](const temp_dir& d, scene& s) { return planted_file(d, s, false, 01770, "1", false); }},
    {"another user's empty file planted in a sticky group-writable directory, "
     "protected_regular=2: refused",
     true, [](const temp_dir& d, scene& s) { return planted_file(d, s, false, 01770, "2", true); }},
    {"another user's FIFO planted in a sticky world-writable directory, protected_fifos=1: "
     "refused",
     true, [](const temp_dir& d, scene& s) { return planted_file(d, s, true, 01777, "1", true); }},
    {"another user's FIFO planted in a sticky group-writable directory, protected_fifos=2: "
     "refused",
     true, [](const temp_dir& d, scene& s) { return planted_file(d, s, true, 01770, "2", true); }},
};

// What the target was before the run, to compare with after.
struct before_run {
  bool existed = false;
  struct stat st {};
  std::string bytes;
  std::optional<std::string> acl;
  std::map<std::string, std::string> xattrs;  // all but the system's
};

before_run look_at(const std::string& target) {
  before_run b;
  b.existed = ::stat(target.c_str(), &b.st) == 0;
  if (!b.existed) return b;
  b.bytes = read_file(target);
  b.acl = xattr_of(target, "system.posix_acl_access");
  b.xattrs = all_xattrs(target);
  return b;
}

// Runs each row with sixbit01 and sixbit13. A row written in place must
// keep its inode; `check_path` runs only the rows to be replaced, and asks
// for a new inode too.
void run_kept_cases(bool check_path) {
  const std::string input = test::random_bytes(5000, 180);
  test::run_table_rows(
      kept_cases, {"sixbit01", "sixbit13"},
      [](const kept_case& c) { return test::unless_root(c.needs_root); },
      [&](const kept_case& c, const char* program, const temp_dir& d) {
        scene s;
        write_file(d / "encode.in", input);
        s.run_dir = d.path();
        s.target = d / "encode.out";
        const std::string why = c.make(d, s);
        if (check_path && s.path != written_by::replacing) return test::row_not_for_this_test();
        if (!why.empty()) return test::row_not_here(why);
        // After a fatal failure (a row half made) nothing more runs.
        if (::testing::Test::HasFatalFailure()) return test::row_not_for_this_test();
        const before_run before = look_at(s.target);
        const std::vector<std::string> names = test::list_dir(s.run_dir);

        const mode_t mask = ::umask(s.umask);
        const process_result r = test::run_program_in(s.run_dir, program, s.wrapper);
        ::umask(mask);

        EXPECT_TRUE(read_file(s.run_dir + "/encode.in") == input) << "the input was changed";
        std::vector<std::string> names_after = names;
        if (!s.refused && !std::binary_search(names.begin(), names.end(), "encode.out")) {
          names_after.push_back("encode.out");
          std::sort(names_after.begin(), names_after.end());
        }
        EXPECT_EQ(test::list_dir(s.run_dir), names_after) << "the run left or removed a file";
        const std::string text = expected_for(program, input);
        if (s.refused) {
          expect_failure(r, std::string(program) + ": " + s.reason);
          if (before.existed) {
            EXPECT_TRUE(read_file(s.target) == before.bytes) << "the refused run changed the file";
          } else {
            EXPECT_FALSE(test::file_exists(s.target)) << "the refused run made a file";
          }
        } else {
          expect_success(r);
          EXPECT_TRUE(read_file(s.target) == text) << "not the complete text";
        }
        if (s.check) s.check(text);
        if (!before.existed) return test::row_ran();
        const struct stat after = stat_of(s.target);
        EXPECT_EQ(after.st_uid, before.st.st_uid);
        EXPECT_EQ(after.st_gid, before.st.st_gid);
        EXPECT_EQ(after.st_mode & 07777, before.st.st_mode & 07777);
        EXPECT_EQ(xattr_of(s.target, "system.posix_acl_access"), before.acl) << "another ACL";
        EXPECT_EQ(all_xattrs(s.target), before.xattrs) << "other extended attributes";
        if (check_path && s.path == written_by::replacing) {
          EXPECT_NE(after.st_ino, before.st.st_ino) << "written in place, not replaced";
        }
        if (s.path == written_by::in_place) {
          EXPECT_EQ(after.st_ino, before.st.st_ino) << "replaced, not written in place";
        }
        return test::row_ran();
      });
}

TEST(OutputKept, LinksOwnerModeAclAttributesAndRefusalsStay) { run_kept_cases(false); }

// A file that only the run's name reaches is replaced by a new one when its
// text is whole, with what it had kept (the rows above that are replaced).
TEST(OutputKept, AnOrdinaryFileIsReplacedByANewOne) { run_kept_cases(true); }

}  // namespace
}  // namespace sixbit
