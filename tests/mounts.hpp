// File systems mounted for one test and removed on the way out: a kernel
// mount (tmpfs, overlay), a FUSE mirror (bindfs) or a loop device. Each
// needs root; a test skips, saying why, where one is refused.
#pragma once

#include <sys/mount.h>

#include <string>
#include <vector>

#include "tests/program_runner.hpp"

namespace sixbit::test {

class scoped_mount {
 public:
  scoped_mount(const char* type, const std::string& where, const std::string& options)
      : where_(where) {
    mounted_ = ::mount(type, where.c_str(), type, MS_NOSUID | MS_NODEV, options.c_str()) == 0;
  }
  ~scoped_mount() {
    if (mounted_) ::umount2(where_.c_str(), MNT_DETACH);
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

// bindfs --ctime-from-mtime: `view` mirrors `real` with inode numbers of its
// own and change times taken from modification times.
class scoped_mirror {
 public:
  scoped_mirror(const std::string& real, const std::string& view) : view_(view) {
    mounted_ = have_tool("bindfs") &&
               run_in(".", {"bindfs", "--ctime-from-mtime", real, view}).exit_code == 0;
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

// A loop device over `image`; device() is its path, empty if none was made.
class scoped_loop {
 public:
  explicit scoped_loop(const std::string& image) {
    if (!have_tool("losetup")) return;
    const process_result r = run_in(".", {"losetup", "--find", "--show", image});
    if (r.exit_code == 0 && !r.out.empty()) device_ = r.out.substr(0, r.out.find('\n'));
  }
  ~scoped_loop() {
    if (!device_.empty()) run_in(".", {"losetup", "--detach", device_});
  }
  scoped_loop(const scoped_loop&) = delete;
  scoped_loop& operator=(const scoped_loop&) = delete;
  const std::string& device() const { return device_; }

 private:
  std::string device_;
};

}  // namespace sixbit::test
