// File systems mounted for one test and removed on the way out: a kernel
// mount (tmpfs, overlay, ext4 on a loop device), a FUSE mirror (bindfs), a
// loop device, an sshfs mount served by an sftp-server of its own.
// Each needs root; a test skips, saying why, where one is refused.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/program_runner.hpp"

namespace sixbit::test {

// What a row mounts, released in the reverse order once its runs are done.
class holdings {
 public:
  holdings() = default;
  holdings(const holdings&) = delete;
  holdings& operator=(const holdings&) = delete;
  ~holdings() {
    while (!held_.empty()) held_.pop_back();
  }
  template <class T, class... Args>
  T& make(Args&&... args) {
    auto p = std::make_shared<T>(std::forward<Args>(args)...);
    held_.push_back(p);
    return *p;
  }
  void hold(std::shared_ptr<void> p) { held_.push_back(std::move(p)); }

 private:
  std::vector<std::shared_ptr<void>> held_;
};

// Where a row runs: `run_dir` holds "encode.in" and "encode.out"; `file` is
// the input's file of record, checked afterwards. `skip` says why the place
// could not be made here, if it could not.
struct place {
  std::string run_dir;
  std::string file;
  std::string skip;
};

inline place skipped(const std::string& why) { return place{"", "", why}; }

// `source` is the device of a disk file system; a virtual one names its type.
class scoped_mount {
 public:
  scoped_mount(const char* type, const std::string& where, const std::string& options,
               const std::string& source = "")
      : where_(where) {
    mounted_ = ::mount(source.empty() ? type : source.c_str(), where.c_str(), type,
                       MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  ~scoped_mount() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  // Unmounts now and waits for it, so that a disk file system is written
  // out before its image is checked.
  bool unmount() {
    if (mounted_ && ::umount2(where_.c_str(), 0) == 0) mounted_ = false;
    return !mounted_;
  }
  scoped_mount(const scoped_mount&) = delete;
  scoped_mount& operator=(const scoped_mount&) = delete;
  bool mounted() const { return mounted_; }
  bool make_read_only() {
    return ::mount(nullptr, where_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
                   nullptr) == 0;
  }

 private:
  std::string where_;
  bool mounted_ = false;
};

// The "lowerdir=...,upperdir=...,workdir=..." options of an overlay mount.
inline std::string overlay_options(const std::string& lower, const std::string& upper,
                                   const std::string& work) {
  return "lowerdir=" + lower + ",upperdir=" + upper + ",workdir=" + work;
}

// bindfs: `view` mirrors `real` with inode numbers of its own. By default
// with --ctime-from-mtime (change times taken from modification times);
// `options` empty leaves bindfs at its defaults, attribute cache included.
class scoped_mirror {
 public:
  scoped_mirror(const std::string& real, const std::string& view,
                const std::vector<std::string>& options = {"--ctime-from-mtime"})
      : view_(view) {
    std::vector<std::string> argv = {"bindfs"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(real);
    argv.push_back(view);
    mounted_ = have_tool("bindfs") && run_in(".", argv).exit_code == 0;
  }
  ~scoped_mirror() {
    if (mounted_) ::umount2(view_.c_str(), MNT_DETACH);
  }
  scoped_mirror(const scoped_mirror&) = delete;
  scoped_mirror& operator=(const scoped_mirror&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string view_;
  bool mounted_ = false;
};

// A loop device over `image` (a file or another loop device), with
// losetup's `options` (e.g. "--sizelimit", "65536" or "--offset", "4096");
// device() is its path, empty if none was made.
class scoped_loop {
 public:
  explicit scoped_loop(const std::string& image, const std::vector<std::string>& options = {}) {
    if (!have_tool("losetup")) return;
    std::vector<std::string> argv = {"losetup", "--find", "--show"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(image);
    const process_result r = run_in(".", argv);
    if (r.exit_code == 0 && !r.out.empty()) device_ = r.out.substr(0, r.out.find('\n'));
  }
  ~scoped_loop() { detach(); }
  void detach() {
    if (!device_.empty()) run_in(".", {"losetup", "--detach", device_});
    device_.clear();
  }
  scoped_loop(const scoped_loop&) = delete;
  scoped_loop& operator=(const scoped_loop&) = delete;
  const std::string& device() const { return device_; }

 private:
  std::string device_;
};

// An ext4 file system of `megabytes` in an image file `image`, made with
// mkfs.ext4's `options` and mounted at `where` through a loop device.
// why_not() says why it could not be made, if it could not.
class scoped_ext4 {
 public:
  scoped_ext4(const std::string& image, const std::string& where, int megabytes,
              const std::vector<std::string>& options = {}) {
    for (const char* tool : {"mkfs.ext4", "losetup"}) {
      if (!have_tool(tool)) {
        why_not_ = std::string(tool) + " is not installed";
        return;
      }
    }
    const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    const bool sized = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(megabytes) << 20) == 0;
    if (fd >= 0) ::close(fd);
    std::vector<std::string> argv = {"mkfs.ext4", "-q", "-F"};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(image);
    if (!sized || run_in(".", argv).exit_code != 0) {
      why_not_ = "mkfs.ext4 failed";
      return;
    }
    loop_ = std::make_unique<scoped_loop>(image);
    if (loop_->device().empty()) {
      why_not_ = "no loop device: losetup refused";
      return;
    }
    mount_ = std::make_unique<scoped_mount>("ext4", where, "", loop_->device());
    if (!mount_->mounted()) why_not_ = "mount of an ext4 file system is refused";
  }
  ~scoped_ext4() {
    mount_.reset();
    loop_.reset();
  }
  scoped_ext4(const scoped_ext4&) = delete;
  scoped_ext4& operator=(const scoped_ext4&) = delete;
  const std::string& why_not() const { return why_not_; }

 private:
  std::unique_ptr<scoped_loop> loop_;
  std::unique_ptr<scoped_mount> mount_;
  std::string why_not_;
};

// Fills the file system that holds `dir` with a file `dir`/fill, until
// there is no room left; false if it stopped for another reason.
inline bool fill_up(const std::string& dir) {
  const int fd = ::open((dir + "/fill").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  static const std::string zeros(1024, '\0');
  int error = 0;
  for (;;) {
    if (::write(fd, zeros.data(), zeros.size()) < 0) {
      error = errno;
      break;
    }
  }
  ::close(fd);
  return error == ENOSPC;
}

// sshfs: `view` shows `real` on this machine, with sshfs's default caches,
// through an SFTP server of its own: sshfs -o passive and sftp-server talk
// over a socket pair, so no daemon runs and nothing listens on a port. The
// server serves as the user the test runs as. mounted() is false, and
// why_not() says why, if the view could not be made.
class scoped_sshfs {
 public:
  scoped_sshfs(const std::string& real, const std::string& view) : view_(view) {
    const std::string server = sftp_server();
    if (server.empty() || !have_tool("sshfs")) {
      why_not_ = "sftp-server or sshfs missing (openssh-sftp-server, sshfs)";
      return;
    }
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
      why_not_ = "no socket pair";
      return;
    }
    server_ = start({server}, pair[0], logs_ / "sftp-server.log");
    // -f: sshfs stays this test's child, to be waited for once unmounted.
    client_ =
        start({"sshfs", "-f", "-o", "passive", ":" + real, view}, pair[1], logs_ / "sshfs.log");
    ::close(pair[0]);
    ::close(pair[1]);
    if (server_ < 0 || client_ < 0) {
      why_not_ = "could not start sftp-server and sshfs";
      return;
    }
    // Mounted once `view` is on another device than its parent; at most 30 s.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < give_up) {
      int status = 0;
      if (::waitpid(client_, &status, WNOHANG) == client_) {
        client_ = -1;
        why_not_ = "sshfs gave up: " + read_log(logs_ / "sshfs.log");
        return;
      }
      struct stat here {
      }, parent{};
      if (::stat(view.c_str(), &here) == 0 && ::stat((view + "/..").c_str(), &parent) == 0 &&
          here.st_dev != parent.st_dev) {
        mounted_ = true;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    why_not_ = "sshfs did not mount within 30 s: " + read_log(logs_ / "sshfs.log");
  }
  // Unmounting ends sshfs, whose end of the pair closing ends sftp-server;
  // either is stopped by signal if it lingers.
  ~scoped_sshfs() {
    if (mounted_) ::umount2(view_.c_str(), MNT_DETACH);
    stop(client_);
    stop(server_);
  }
  scoped_sshfs(const scoped_sshfs&) = delete;
  scoped_sshfs& operator=(const scoped_sshfs&) = delete;
  bool mounted() const { return mounted_; }
  const std::string& why_not() const { return why_not_; }

 private:
  // sftp-server is no command on PATH; where Debian, Fedora and Arch put it.
  static std::string sftp_server() {
    for (const char* path : {"/usr/lib/openssh/sftp-server", "/usr/libexec/openssh/sftp-server",
                             "/usr/lib/ssh/sftp-server"}) {
      if (::access(path, X_OK) == 0) return path;
    }
    return "";
  }

  // Starts `argv` with `fd` as its standard input and output and `log` as
  // its standard error; its process id, or -1.
  static pid_t start(const std::vector<std::string>& argv, int fd, const std::string& log) {
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (err < 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // gone with the test, even if the test dies
      if (::dup2(fd, 0) < 0 || ::dup2(fd, 1) < 0 || ::dup2(err, 2) < 0) ::_exit(127);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::close(err);
    return pid;
  }

  // Waits up to 5 s for `pid` to end, then ends it: SIGTERM, then SIGKILL.
  static void stop(pid_t pid) {
    if (pid <= 0) return;
    int status = 0;
    for (const int signal : {0, SIGTERM, SIGKILL}) {
      if (signal != 0) ::kill(pid, signal);
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (std::chrono::steady_clock::now() < give_up) {
        if (::waitpid(pid, &status, WNOHANG) != 0) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  }

  static std::string read_log(const std::string& path) {
    std::string log = file_exists(path) ? read_file(path) : "";
    for (char& c : log) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    return log;
  }

  std::string view_;
  temp_dir logs_;
  pid_t server_ = -1;
  pid_t client_ = -1;
  bool mounted_ = false;
  std::string why_not_;
};

}  // namespace sixbit::test

namespace sixbit::test {

// Makes `image` a sparse file of `megabytes` and a file system in it with
// `mkfs` (a command and its options; the image's path goes last). Returns
// "" or why it could not be made.
inline std::string make_image(const std::string& image, int megabytes,
                              std::vector<std::string> mkfs) {
  if (!have_tool(mkfs.front())) return mkfs.front() + " is not installed";
  const int fd = ::open(image.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  const bool sized = fd >= 0 && ::ftruncate(fd, static_cast<off_t>(megabytes) << 20) == 0;
  if (fd >= 0) ::close(fd);
  if (!sized) return "could not make the image file";
  mkfs.push_back(image);
  const process_result r = run_in(".", mkfs);
  return r.exit_code == 0 ? "" : mkfs.front() + " failed: " + r.err;
}

// A disk file system mounted read-only (MS_RDONLY) from `source`, e.g. a
// read-only loop device; `options` are the file system's own, such as
// "norecovery" for a journal that a read-only device cannot replay.
class scoped_read_only_mount {
 public:
  scoped_read_only_mount(const char* type, const std::string& where, const std::string& options,
                         const std::string& source)
      : where_(where) {
    mounted_ = ::mount(source.c_str(), where.c_str(), type, MS_RDONLY | MS_NOSUID | MS_NODEV,
                       options.c_str()) == 0;
  }
  ~scoped_read_only_mount() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
  }
  scoped_read_only_mount(const scoped_read_only_mount&) = delete;
  scoped_read_only_mount& operator=(const scoped_read_only_mount&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string where_;
  bool mounted_ = false;
};

}  // namespace sixbit::test
