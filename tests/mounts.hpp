// File systems mounted for one test and removed on the way out: a kernel
// mount (tmpfs, overlay, ext4 on a loop device), a FUSE mirror (bindfs), a
// loop device, an sshd of the test's own and an sshfs mount through it.
// Each needs root; a test skips, saying why, where one is refused.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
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

// An sshd of the test's own on a free loopback port: a throwaway host key
// and user key in a temporary directory, every setting on its command line
// (no system configuration read), public-key login only; stopped by its
// process id. running() is false, and why_not() says why, if it could not
// be started.
class scoped_sshd {
 public:
  scoped_sshd() {
    const process_result where = run_in(".", {"sh", "-c", "command -v sshd"});
    const std::string sshd = where.out.substr(0, where.out.find('\n'));
    if (where.exit_code != 0 || sshd.empty() || !have_tool("ssh-keygen")) {
      why_not_ = "sshd or ssh-keygen missing (openssh-server)";
      return;
    }
    for (const char* key : {"host", "user"}) {
      if (run_in(keys_.path(), {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", key})
              .exit_code != 0) {
        why_not_ = "ssh-keygen failed";
        return;
      }
    }
    // sshd insists on its privilege-separation directory, which a system
    // that never started it may lack.
    struct stat st {};
    if (::stat("/run/sshd", &st) != 0 && ::mkdir("/run/sshd", 0755) == 0) made_run_dir_ = true;
    for (int attempt = 0; attempt < 3 && pid_ < 0; ++attempt) start(sshd);
    if (pid_ < 0) why_not_ = "sshd did not start: " + read_log();
  }
  ~scoped_sshd() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status = 0;
      const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > give_up) {
          ::kill(pid_, SIGKILL);
          ::waitpid(pid_, &status, 0);
          break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
    if (made_run_dir_) ::rmdir("/run/sshd");
  }
  scoped_sshd(const scoped_sshd&) = delete;
  scoped_sshd& operator=(const scoped_sshd&) = delete;
  bool running() const { return pid_ > 0; }
  const std::string& why_not() const { return why_not_; }
  int port() const { return port_; }
  std::string user_key() const { return keys_ / "user"; }

 private:
  // A port the kernel just handed out, free unless taken meanwhile (then
  // sshd exits and the next attempt takes another).
  static int free_port() {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = -1;
    if (s >= 0 && ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    if (s >= 0) ::close(s);
    return port;
  }

  static bool accepts(int port) {
    const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    const bool ok = s >= 0 && ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    if (s >= 0) ::close(s);
    return ok;
  }

  // Starts sshd in the foreground (-D) and waits, at most 10 s, until it
  // accepts connections; sshd must be named by its absolute path.
  void start(const std::string& sshd) {
    const int port = free_port();
    if (port < 0) return;
    std::vector<std::string> argv = {
        sshd, "-D", "-e", "-f", "/dev/null", "-p", std::to_string(port), "-h", keys_ / "host"};
    for (const std::string& setting :
         {std::string("ListenAddress=127.0.0.1"), "AuthorizedKeysFile=" + (keys_ / "user.pub"),
          std::string("PasswordAuthentication=no"), std::string("KbdInteractiveAuthentication=no"),
          std::string("PermitRootLogin=prohibit-password"), std::string("StrictModes=no"),
          std::string("UsePAM=no"), std::string("PidFile=none"),
          std::string("Subsystem=sftp internal-sftp")}) {
      argv.push_back("-o");
      argv.push_back(setting);
    }
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    const std::string log = keys_ / "sshd.log";
    const pid_t pid = ::fork();
    if (pid < 0) return;
    if (pid == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // gone with the test, even if the test dies
      const int null = ::open("/dev/null", O_RDONLY);
      const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
      if (null < 0 || out < 0 || ::dup2(null, 0) < 0 || ::dup2(out, 1) < 0 || ::dup2(out, 2) < 0)
        ::_exit(127);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    int status = 0;
    while (std::chrono::steady_clock::now() < give_up) {
      if (::waitpid(pid, &status, WNOHANG) == pid) return;  // it gave up (port taken?)
      if (accepts(port)) {
        pid_ = pid;
        port_ = port;
        return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
  }

  std::string read_log() const {
    std::string log = file_exists(keys_ / "sshd.log") ? read_file(keys_ / "sshd.log") : "";
    for (char& c : log) {
      if (c == '\n' || c == '\r') c = ' ';
    }
    return log;
  }

  temp_dir keys_;
  pid_t pid_ = -1;
  int port_ = -1;
  bool made_run_dir_ = false;
  std::string why_not_;
};

// sshfs: `view` shows `real` on this machine through `server`, as the user
// the test runs as, with sshfs's default caches; no ssh configuration read,
// no host key remembered, no prompt (BatchMode), at most 30 s to connect.
class scoped_sshfs {
 public:
  scoped_sshfs(const scoped_sshd& server, const std::string& real, const std::string& view)
      : view_(view) {
    // The user's name from id(1): a static test binary has no NSS of its own.
    const process_result id = run_in(".", {"id", "-un"});
    const std::string me = id.out.substr(0, id.out.find('\n'));
    if (!server.running() || !have_tool("sshfs") || id.exit_code != 0 || me.empty()) return;
    std::vector<std::string> argv = {
        "timeout", "30", "sshfs", "-F", "/dev/null", "-p", std::to_string(server.port())};
    for (const std::string& option :
         {"IdentityFile=" + server.user_key(), std::string("IdentitiesOnly=yes"),
          std::string("StrictHostKeyChecking=no"), std::string("UserKnownHostsFile=/dev/null"),
          std::string("BatchMode=yes"), std::string("ConnectTimeout=20")}) {
      argv.push_back("-o");
      argv.push_back(option);
    }
    argv.push_back(me + "@127.0.0.1:" + real);
    argv.push_back(view);
    mounted_ = run_in(".", argv).exit_code == 0;
  }
  ~scoped_sshfs() {
    if (mounted_) ::umount2(view_.c_str(), MNT_DETACH);
  }
  scoped_sshfs(const scoped_sshfs&) = delete;
  scoped_sshfs& operator=(const scoped_sshfs&) = delete;
  bool mounted() const { return mounted_; }

 private:
  std::string view_;
  bool mounted_ = false;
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
