// One file through two names where the second view's own server is the
// stale part: a FUSE server that answers lookups from the listing it took
// when mounted (tests/listing_fuse.py), as remote-storage mounts do, so a
// name made since is "not found" through it; the same server reporting a
// size of 0 for every file; an overlay whose upper file is a metadata-only
// copy, which opening the merged name for writing fills. Each run must be
// refused with the file as it was. Then runs that must go on as they do:
// a file capability on a user's own encode.out, a directory as the input
// beside an encode.out written in place, an empty encode.out written in
// place and lost to a full disk.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/held_runs.hpp"
#include "tests/mounts.hpp"
#include "tests/oracle.hpp"
#include "tests/program_runner.hpp"
#include "tests/run_checks.hpp"
#include "tests/table_rows.hpp"

#ifndef SIXBIT_LISTING_FUSE
#error "SIXBIT_LISTING_FUSE must name tests/listing_fuse.py"
#endif

namespace sixbit {
namespace {

using test::expect_failure;
using test::expect_success;
using test::expected_for;
using test::holdings;
using test::link_to;
using test::make_dirs;
using test::process_result;
using test::read_file;
using test::temp_dir;
using test::write_file;

using test::outcome;

// A Python 3 that can load the FUSE bindings listing_fuse.py needs (Debian's
// python3-fusepy, or the fusepy package), or "" if none can.
const std::string& fuse_python() {
  static const std::string found = [] {
    for (const char* python : {"/usr/bin/python3", "python3"}) {
      if (test::run_in(".", {python, SIXBIT_LISTING_FUSE, "--check"}).exit_code == 0)
        return std::string(python);
    }
    return std::string();
  }();
  return found;
}

// Whether `where` is a mount point in this process's mount table.
bool in_mount_table(const std::string& where) {
  std::istringstream lines(read_file("/proc/self/mountinfo"));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string field;
    for (int i = 0; i < 5 && fields >> field; ++i) {
    }
    if (field == where) return true;
  }
  return false;
}

// listing_fuse.py mirroring `real` at `view`, run in the foreground as
// this test's child with `options` ("--sizes-zero", "--page-cache"); once
// done, unmounted and waited for. mounted() is false, and why_not() says
// why, if the mirror could not be made.
class scoped_listing_mirror {
 public:
  scoped_listing_mirror(const std::string& real, const std::string& view,
                        const std::vector<std::string>& options)
      : view_(std::filesystem::canonical(view).string()) {
    if (fuse_python().empty()) {
      why_not_ = "no Python with FUSE bindings (python3-fusepy)";
      return;
    }
    std::vector<std::string> argv = {fuse_python(), SIXBIT_LISTING_FUSE};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(real);
    argv.push_back(view_);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::string log = logs_ / "server.log";
    const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (out < 0) {
      why_not_ = "no log file for the server";
      return;
    }
    server_ = ::fork();
    if (server_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // gone with the test, even if the test dies
      const int in = ::open("/dev/null", O_RDONLY);
      if (in < 0 || ::dup2(in, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0) ::_exit(127);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(out);
    if (server_ < 0) {
      why_not_ = "fork failed";
      return;
    }
    // Mounted once the view is in the mount table; at most 30 s.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < give_up) {
      int status = 0;
      if (::waitpid(server_, &status, WNOHANG) == server_) {
        server_ = -1;
        why_not_ = "the FUSE server gave up: " + read_file(log);
        return;
      }
      if (in_mount_table(view_)) {
        mounted_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    why_not_ = "the FUSE server did not mount within 30 s: " + read_file(log);
  }
  // Unmounting ends the server; one that lingers is stopped by signal.
  ~scoped_listing_mirror() {
    if (mounted_ && test::run_in(".", {"fusermount", "-u", view_}).exit_code != 0)
      ::umount2(view_.c_str(), MNT_DETACH);
    if (server_ <= 0) return;
    int status = 0;
    for (const int signal : {0, SIGTERM, SIGKILL}) {
      if (signal != 0) ::kill(server_, signal);
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (std::chrono::steady_clock::now() < give_up) {
        if (::waitpid(server_, &status, WNOHANG) != 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }
  scoped_listing_mirror(const scoped_listing_mirror&) = delete;
  scoped_listing_mirror& operator=(const scoped_listing_mirror&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }

 private:
  std::string view_;
  temp_dir logs_;
  pid_t server_ = -1;
  bool mounted_ = false;
  std::string why_not_;
};

struct listing_case {
  const char* what;
  // The server reports size 0 for every file, and reads go through the
  // page cache, which ends each file there: the input reads empty.
  bool sizes_zero;
  bool in_place;        // R/data has a second hard link: encode.out is written in place
  bool control;         // encode.in is another file of the mirror: the run must succeed
  const char* message;  // what follows "sixbitNN: encode.out: "
};

// R/data holds the file; "mirror" is listing_fuse.py over R, mounted after
// the file was made, so R/data is in its listing. encode.in is mirror/data
// (or, for the control, mirror/other) and encode.out R/data. The name the
// run checks, a hidden one made beside R/data after the mount, is not in
// the listing: "not found" through the mirror, though the directory is one.
TEST(ServerViews, AServerThatAnswersFromAnOldListingIsNoProofOfTwoFiles) {
  const char* const same_bytes = "may be encode.in under another name: same size and bytes";
  const char* const cannot_tell = "cannot tell whether it is encode.in";
  const listing_case cases[] = {
      {"replaced: the new text's name is not in the server's listing", false, false, false,
       same_bytes},
      {"replaced, sizes reported 0: the input reads empty", true, false, false, cannot_tell},
      {"in place (R/data has a second link)", false, true, false, same_bytes},
      {"in place, sizes reported 0: the input reads empty", true, true, false, cannot_tell},
      {"control: encode.in another file of the mirror", false, false, true, nullptr},
  };
  const std::string data = test::random_bytes(300000, 300);
  const std::string other = test::random_bytes(200000, 301);
  test::run_table_rows(
      cases, {"sixbit01", "sixbit09"}, [](const listing_case&) { return test::unless_root(true); },
      [&](const listing_case& c, const char* program, const temp_dir& d) {
        make_dirs(d, {"R", "mirror", "work"});
        write_file(d / "R/data", data);
        write_file(d / "R/other", other);
        if (c.in_place) {
          EXPECT_EQ(::link((d / "R/data").c_str(), (d / "R/second").c_str()), 0);
        }
        std::vector<std::string> options;
        if (c.sizes_zero) options = {"--sizes-zero", "--page-cache"};
        holdings h;
        const auto& mirror = h.make<scoped_listing_mirror>(d / "R", d / "mirror", options);
        if (!mirror.mounted()) return test::row_not_here(mirror.why_not());
        link_to(d / (c.control ? "mirror/other" : "mirror/data"), d / "work/encode.in");
        link_to(d / "R/data", d / "work/encode.out");
        const std::vector<std::string> names_before = test::list_dir(d / "R");

        const process_result r = test::run_program_in(d / "work", program);
        const std::string now = read_file(d / "R/data");
        std::printf(
            "  %s, %s: %s; R/data %s\n", c.what, program, outcome(r).c_str(),
            now == data ? "kept" : ("changed, " + std::to_string(now.size()) + " bytes").c_str());
        EXPECT_EQ(test::list_dir(d / "R"), names_before) << "the run left or took a name";
        EXPECT_TRUE(read_file(d / "R/other") == other) << "the other file changed";
        if (c.control) {
          expect_success(r);
          EXPECT_TRUE(now == expected_for(program, other)) << "not the complete text";
          return test::row_ran();
        }
        expect_failure(r, std::string(program) + ": encode.out: " + c.message);
        EXPECT_TRUE(now == data) << "the input was changed: " << now.size() << " bytes now";
        return test::row_ran();
      });
}

std::optional<std::string> xattr_of(const std::string& path, const char* name) {
  char value[4096];
  const ssize_t n = ::getxattr(path.c_str(), name, value, sizeof value);
  if (n < 0) return std::nullopt;
  return std::string(value, static_cast<size_t>(n));
}

// Whether `path` holds no data, only a hole (SEEK_DATA finds none).
bool holds_no_data(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool none = ::lseek(fd, 0, SEEK_DATA) < 0 && errno == ENXIO;
  ::close(fd);
  return none;
}

// An overlay with metacopy=on: `chmod` through the merged name copies up
// only the metadata of the lower file, so upper/data is a file of holes
// marked trusted.overlay.metacopy. encode.in is upper/data, encode.out the
// merged name: opening that for writing copies the lower file's data up,
// into the input. The run must refuse before it opens encode.out for
// writing, and upper/data stay a metadata-only copy, its bytes as they were.
TEST(ServerViews, AnOverlaysMetadataOnlyCopyIsNotFilledByTheRun) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount an overlay";
  const std::string lower_bytes = test::random_bytes(20000, 302);
  for (const char* program : {"sixbit01", "sixbit09"}) {
    SCOPED_TRACE(program);
    temp_dir d;
    make_dirs(d, {"lower", "upper", "ovl-work", "merged", "work"});
    write_file(d / "lower/data", lower_bytes);
    test::scoped_mount overlay("overlay", d / "merged",
                               test::overlay_options(d / "lower", d / "upper", d / "ovl-work") +
                                   ",metacopy=on,redirect_dir=on");
    if (!overlay.mounted())
      GTEST_SKIP() << "an overlay with metacopy=on is refused here: " << std::strerror(errno);
    ASSERT_EQ(::chmod((d / "merged/data").c_str(), 0600), 0);
    const std::string upper = d / "upper/data";
    if (!xattr_of(upper, "trusted.overlay.metacopy") || !holds_no_data(upper))
      GTEST_SKIP() << "chmod through the overlay made a full copy, not a metadata-only one";
    const std::string upper_before = read_file(upper);
    link_to(upper, d / "work/encode.in");
    link_to(d / "merged/data", d / "work/encode.out");
    const std::vector<std::string> names_before = test::list_dir(d / "upper");

    const process_result r = test::run_program_in(d / "work", program);
    const bool still_metacopy = xattr_of(upper, "trusted.overlay.metacopy").has_value();
    const std::string upper_now = read_file(upper);
    std::printf("  overlay metacopy, encode.in the upper file, %s: %s; upper/data %s, %s\n",
                program, outcome(r).c_str(),
                still_metacopy ? "still a metadata-only copy" : "copied up whole",
                upper_now == upper_before ? "bytes kept" : "bytes changed");
    test::expect_failure_kept(r, std::string(program) + ": encode.out: ");
    EXPECT_TRUE(still_metacopy) << "the run copied the data up into its input";
    EXPECT_TRUE(upper_now == upper_before) << "the input's bytes changed";
    EXPECT_TRUE(read_file(d / "lower/data") == lower_bytes) << "the lower file changed";
    EXPECT_EQ(test::list_dir(d / "upper"), names_before) << "the run left or took a name";
  }
}

// A user's own encode.out that carries a file capability (set by root):
// only root may give a new file one, so the run writes in place, and
// succeeds. Run as nobody in its own directory on a tmpfs made for it.
TEST(ServerViews, AUsersOwnFileWithACapabilityIsWrittenInPlace) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to set a file capability and mount a tmpfs";
  if (!test::have_tool("setcap")) GTEST_SKIP() << "setcap is not installed (libcap2-bin)";
  const std::string input = test::random_bytes(5000, 303);
  for (const char* program : {"sixbit01", "sixbit13"}) {
    SCOPED_TRACE(program);
    temp_dir d;
    ASSERT_EQ(::chmod(d.path().c_str(), 0755), 0);
    make_dirs(d, {"fs"});
    test::scoped_mount fs("tmpfs", d / "fs", "mode=0755");
    if (!fs.mounted()) GTEST_SKIP() << "mount of a tmpfs is refused";
    const std::string dir = d / "fs/w";
    ASSERT_EQ(::mkdir(dir.c_str(), 0755), 0);
    write_file(dir + "/encode.in", input);
    write_file(dir + "/encode.out", test::old_output);
    for (const char* name : {"", "/encode.in", "/encode.out"})
      ASSERT_EQ(::chown((dir + name).c_str(), 65534, 65534), 0) << name;
    ASSERT_EQ(::chmod((dir + "/encode.in").c_str(), 0644), 0);
    const process_result set =
        test::run_in(dir, {"setcap", "cap_net_bind_service+ep", dir + "/encode.out"});
    if (set.exit_code != 0 || !xattr_of(dir + "/encode.out", "security.capability"))
      GTEST_SKIP() << "a file capability cannot be set on a tmpfs here: " << set.err;
    struct stat before {};
    ASSERT_EQ(::stat((dir + "/encode.out").c_str(), &before), 0);

    const process_result r = test::run_program_in(
        dir, program, {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups", "--"});
    std::printf("  a capability on nobody's own encode.out, %s: %s\n", program, outcome(r).c_str());
    expect_success(r);
    EXPECT_TRUE(read_file(dir + "/encode.out") == expected_for(program, input))
        << "not the complete text";
    struct stat after {};
    ASSERT_EQ(::stat((dir + "/encode.out").c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino) << "replaced, not written in place";
    EXPECT_EQ(after.st_uid, 65534u);
    EXPECT_EQ(test::list_dir(dir), (std::vector<std::string>{"encode.in", "encode.out"}));
  }
}

// encode.in a directory, encode.out a file with a second hard link (so
// written in place): the input is refused before encode.out is emptied.
TEST(ServerViews, ADirectoryInputLeavesAnOutputWrittenInPlaceAsItWas) {
  for (const char* program : {"sixbit01", "sixbit09"}) {
    SCOPED_TRACE(program);
    temp_dir d;
    make_dirs(d, {"encode.in"});
    write_file(d / "encode.out", test::old_output);
    ASSERT_EQ(::link((d / "encode.out").c_str(), (d / "second.out").c_str()), 0);
    const process_result r = test::run_program_in(d.path(), program);
    expect_failure(r, std::string(program) + ": encode.in: Is a directory");
    test::expect_output(d / "encode.out", "", test::left::untouched);
    EXPECT_EQ(read_file(d / "second.out"), test::old_output);
  }
}

// An empty encode.out with a second hard link, written in place, and the
// disk full at its first write: the failure says it was written in place
// and why, but no old text was lost, for there was none.
TEST(ServerViews, AnEmptyOutputWrittenInPlaceLosesNoOldText) {
  if (!test::have_tool("strace")) GTEST_SKIP() << "strace is not installed: no faults injected";
  if (test::under_emulator()) GTEST_SKIP() << "under an emulator strace would trace the emulator";
  const std::string input = test::random_bytes(100000, 304);
  for (const char* program : {"sixbit01", "sixbit13"}) {
    SCOPED_TRACE(program);
    temp_dir d;
    write_file(d / "encode.in", input);
    write_file(d / "encode.out", "");
    ASSERT_EQ(::link((d / "encode.out").c_str(), (d / "second.out").c_str()), 0);
    const process_result r =
        test::run_under_strace(d.path(), program, {"write:error=ENOSPC:when=1"}, "encode.out");
    expect_failure(r, std::string(program) + ": encode.out: No space left on device",
                   "encode.out written in place\nin place because it has hard links");
    test::expect_output(d / "encode.out", "", test::left::empty);
    EXPECT_TRUE(read_file(d / "encode.in") == input) << "the input was changed";
  }
}

}  // namespace
}  // namespace sixbit
