// Which files a run takes as one, over real mounts. The new text takes the
// name "encode.out" only where that cannot be "encode.in": names that file
// systems show with inode numbers and times of their own (FUSE, overlay,
// with xino too) are caught by a hidden name made beside encode.out and
// looked for beside encode.in, a loop device and its image by what the
// kernel says the device holds. Two distinct files are never refused for
// sharing numbers or bytes. One output is never shared by two runs.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "tests/held_runs.hpp"
#include "tests/mounts.hpp"
#include "tests/oracle.hpp"
#include "tests/program_runner.hpp"
#include "tests/run_checks.hpp"
#include "tests/table_rows.hpp"

namespace sixbit {
namespace {

using test::expect_failure;
using test::expect_success;
using test::expected_for;
using test::holdings;
using test::left;
using test::link_to;
using test::make_dirs;
using test::place;
using test::process_result;
using test::read_file;
using test::skipped;
using test::temp_dir;
using test::write_file;

// An overlay's merged tree, with the input in its upper or lower layer and
// "encode.out" a symlink to the file in that layer.
place overlay_alias(const temp_dir& d, const std::string& input, holdings& h, const char* layer) {
  make_dirs(d, {"lower", "upper", "work", "merged"});
  const std::string file = d / (std::string(layer) + "/encode.in");
  write_file(file, input);
  if (!h.make<test::scoped_mount>(
            "overlay", d / "merged",
            "lowerdir=" + (d / "lower") + ",upperdir=" + (d / "upper") + ",workdir=" + (d / "work"))
           .mounted())
    return skipped("mount of an overlay is refused");
  link_to(file, d / "merged/encode.out");
  return place{d / "merged", file, ""};
}

// The same with the layers on two file systems and xino=on: the merged
// tree reports inode numbers with a high bit set.
place overlay_xino_alias(const temp_dir& d, const std::string& input, holdings& h) {
  make_dirs(d, {"a", "b", "merged"});
  if (!h.make<test::scoped_mount>("tmpfs", d / "a", "mode=0700").mounted() ||
      !h.make<test::scoped_mount>("tmpfs", d / "b", "mode=0700").mounted())
    return skipped("mount of a tmpfs is refused");
  make_dirs(d, {"a/lower", "b/upper", "b/work"});
  const std::string file = d / "a/lower/encode.in";
  write_file(file, input);
  if (!h.make<test::scoped_mount>("overlay", d / "merged",
                                  "lowerdir=" + (d / "a/lower") + ",upperdir=" + (d / "b/upper") +
                                      ",workdir=" + (d / "b/work") + ",xino=on")
           .mounted())
    return skipped("mount of an overlay with xino=on is refused");
  link_to(file, d / "merged/encode.out");
  return place{d / "merged", file, ""};
}

// A FUSE mirror of the directory that holds the file: one name reaches the
// file through the mirror, the other directly.
place mirror_alias(const temp_dir& d, const std::string& input, holdings& h, bool input_mirrored) {
  make_dirs(d, {"real", "view", "work"});
  write_file(d / "real/data.bin", input);
  // An older modification time: the file's change time is now, while the
  // mirror reports its change time as the modification time.
  const timespec long_ago[2] = {{1600000000, 0}, {1600000000, 0}};
  EXPECT_EQ(::utimensat(AT_FDCWD, (d / "real/data.bin").c_str(), long_ago, 0), 0);
  if (!h.make<test::scoped_mirror>(d / "real", d / "view").mounted())
    return skipped("no FUSE mirror: bindfs missing or its mount refused");
  const std::string mirrored = d / "view/data.bin";
  const std::string direct = d / "real/data.bin";
  link_to(input_mirrored ? mirrored : direct, d / "work/encode.in");
  link_to(input_mirrored ? direct : mirrored, d / "work/encode.out");
  return place{d / "work", direct, ""};
}

// A loop device and its image file. An image that is not a whole number of
// sectors is longer than its device.
place loop_alias(const temp_dir& d, const std::string& input, holdings& h, bool input_is_device,
                 bool whole_sectors) {
  make_dirs(d, {"work"});
  const std::string image = d / "image";
  write_file(image, whole_sectors ? input : input + "odd");
  const std::string& device = h.make<test::scoped_loop>(image).device();
  if (device.empty()) return skipped("no loop device: losetup missing or refused");
  link_to(input_is_device ? device : image, d / "work/encode.in");
  link_to(input_is_device ? image : device, d / "work/encode.out");
  return place{d / "work", image, ""};
}

const char* const same_file = "is the same file as encode.in";
// A block device that holds the input: any one-line message on encode.out
// (its wording may still change).
const char* const holds_input = nullptr;

TEST(Alias, AnotherNameIsRefusedBeforeAnythingIsEmptied) {
  struct alias_case {
    const char* what;
    place (*make)(const temp_dir& d, const std::string& input, holdings& h);
    bool needs_root;
    const char* reason;  // what follows "encode.out: ", or null for any one line
  };
  const alias_case cases[] = {
      {"overlay, input in the upper layer",
       [](const temp_dir& d, const std::string& in, holdings& h) {
         return overlay_alias(d, in, h, "upper");
       },
       true, same_file},
      {"overlay, input in the lower layer",
       [](const temp_dir& d, const std::string& in, holdings& h) {
         return overlay_alias(d, in, h, "lower");
       },
       true, same_file},
      {"overlay with xino=on over two file systems", overlay_xino_alias, true, same_file},
      {"FUSE mirror, encode.in through the mirror",
       [](const temp_dir& d, const std::string& in, holdings& h) {
         return mirror_alias(d, in, h, true);
       },
       true, same_file},
      {"FUSE mirror, encode.out through the mirror",
       [](const temp_dir& d, const std::string& in, holdings& h) {
         return mirror_alias(d, in, h, false);
       },
       true, same_file},
      // The kernel names a loop device's image: the sizes need not agree.
      {"encode.in a loop device, encode.out its image",
       [](const temp_dir& d, const std::string& in, holdings& h) {
         return loop_alias(d, in, h, true, true);
       },
       true, same_file},
      {"encode.in an image, encode.out its loop device",
       [](const temp_dir& d, const std::string& in, holdings& h) {
         return loop_alias(d, in, h, false, true);
       },
       true, holds_input},
      {"encode.in a loop device, encode.out its image of part of a sector more",
       [](const temp_dir& d, const std::string& in, holdings& h) {
         return loop_alias(d, in, h, true, false);
       },
       true, same_file},
      {"encode.in an image of part of a sector more, encode.out its loop device",
       [](const temp_dir& d, const std::string& in, holdings& h) {
         return loop_alias(d, in, h, false, false);
       },
       true, holds_input},
  };
  // 1 MiB: a whole number of a loop device's sectors, more than sixbit01
  // reads before opening the output and less than sixbit09 does.
  const std::string input = test::random_bytes(1 << 20, 95);
  test::run_table_rows(
      cases, {"sixbit01", "sixbit09"},
      [](const alias_case& c) { return test::unless_root(c.needs_root); },
      [&](const alias_case& c, const char* program, const temp_dir& dir) {
        holdings h;
        const place p = c.make(dir, input, h);
        if (!p.skip.empty()) return test::row_not_here(p.skip);
        const std::string file_before = read_file(p.file);
        const std::string output_before = read_file(p.run_dir + "/encode.out");
        const process_result r = test::run_program_in(p.run_dir, program);
        const std::string prefix = std::string(program) + ": encode.out: ";
        if (c.reason != nullptr) {
          expect_failure(r, prefix + c.reason);
        } else {
          expect_failure_kept(r, prefix);
        }
        EXPECT_TRUE(read_file(p.file) == file_before) << "the input was changed";
        EXPECT_TRUE(read_file(p.run_dir + "/encode.out") == output_before) << "encode.out changed";
        return test::row_ran();
      });
}

// Two tmpfs mounts give their first files one inode number; files written
// in one clock tick share their times. Sizes equal too: only the bytes tell
// the two apart. Returns the run directory, or "" with `skip` set.
std::string twin_files(const temp_dir& d, const std::string& input, holdings& h,
                       std::string& skip) {
  make_dirs(d, {"x", "y"});
  std::string other = input;
  for (char& c : other) c = static_cast<char>(~c);
  const timespec times[2] = {{1700000000, 5}, {1700000000, 5}};
  // Setting the times sets each change time to the clock's tick: fresh
  // mounts and files until both calls fall in one tick.
  for (int tries = 0; tries < 50; ++tries) {
    auto x = std::make_shared<test::scoped_mount>("tmpfs", d / "x", "mode=0700");
    auto y = std::make_shared<test::scoped_mount>("tmpfs", d / "y", "mode=0700");
    if (!x->mounted() || !y->mounted()) {
      skip = "mount of a tmpfs is refused";
      return "";
    }
    write_file(d / "x/encode.in", input);
    write_file(d / "y/old.out", other);
    ::utimensat(AT_FDCWD, (d / "x/encode.in").c_str(), times, 0);
    ::utimensat(AT_FDCWD, (d / "y/old.out").c_str(), times, 0);
    struct stat a {};
    struct stat b {};
    ::stat((d / "x/encode.in").c_str(), &a);
    ::stat((d / "y/old.out").c_str(), &b);
    if (a.st_ino == b.st_ino && a.st_size == b.st_size && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
        a.st_mtim.tv_nsec == b.st_mtim.tv_nsec && a.st_ctim.tv_sec == b.st_ctim.tv_sec &&
        a.st_ctim.tv_nsec == b.st_ctim.tv_nsec) {
      h.hold(x);
      h.hold(y);
      link_to(d / "y/old.out", d / "x/encode.out");
      return d / "x";
    }
  }
  skip = "could not give the two files one inode number and times";
  return "";
}

TEST(Alias, DistinctFilesAreNeverRefused) {
  struct pair_case {
    const char* what;
    std::string (*make)(const temp_dir& d, const std::string& input, holdings& h,
                        std::string& skip);
    bool output_is_file;
  };
  const pair_case cases[] = {
      {"two tmpfs files with one inode number and times, other bytes", twin_files, true},
      {"an old encode.out of the input's size, only the last byte differs",
       [](const temp_dir& d, const std::string& input, holdings&, std::string&) {
         std::string other = input;
         other.back() = static_cast<char>(~other.back());
         write_file(d / "encode.in", input);
         write_file(d / "encode.out", other);
         return d.path();
       },
       true},
      // A true copy is a file of its own: the run's new text takes its name,
      // and that cannot land on the input's.
      {"a true copy of the input",
       [](const temp_dir& d, const std::string& input, holdings&, std::string&) {
         write_file(d / "encode.in", input);
         write_file(d / "encode.out", input);
         return d.path();
       },
       true},
      {"/dev/null on both sides",
       [](const temp_dir& d, const std::string&, holdings&, std::string&) {
         link_to("/dev/null", d / "encode.in");
         link_to("/dev/null", d / "encode.out");
         return d.path();
       },
       false},
  };
  const std::string input = test::random_bytes(300000, 96);
  test::run_table_rows(
      cases, {"sixbit01", "sixbit09", "sixbit13"}, [](const pair_case&) { return std::string(); },
      [&](const pair_case& c, const char* program, const temp_dir& dir) {
        holdings h;
        std::string skip;
        const std::string run_dir = c.make(dir, input, h, skip);
        if (!skip.empty()) return test::row_not_here(skip);
        expect_success(test::run_program_in(run_dir, program));
        if (c.output_is_file) {
          test::expect_output(run_dir + "/encode.out", expected_for(program, input), left::whole);
          EXPECT_TRUE(read_file(run_dir + "/encode.in") == input);
        }
        return test::row_ran();
      });
}

// True if a process holds a flock on the file at `path` (/proc/locks names
// it by device and inode).
bool flock_held(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return false;
  const std::string locks = read_file("/proc/locks");
  const std::string inode = ":" + std::to_string(st.st_ino) + " ";
  for (size_t at = 0; at < locks.size();) {
    const size_t end = locks.find('\n', at);
    const std::string line = locks.substr(at, end - at);
    if (line.find("FLOCK") != std::string::npos && line.find(inode) != std::string::npos)
      return true;
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return false;
}

// Two runs on one output written in place (it has a second hard link): the
// first, fed slowly through a FIFO, holds the output; the second must fail
// without touching it, and the first must finish with its own text.
TEST(OutputLock, ASecondRunOnTheSameOutputIsRefused) {
  temp_dir d;
  make_dirs(d, {"first", "second"});
  write_file(d / "shared.out", test::old_output);
  ASSERT_EQ(::link((d / "shared.out").c_str(), (d / "second-name.out").c_str()), 0);
  link_to(d / "shared.out", d / "first/encode.out");
  link_to(d / "shared.out", d / "second/encode.out");
  ASSERT_EQ(::mkfifo((d / "first/encode.in").c_str(), 0600), 0);
  const std::string first_input = test::random_bytes(200000, 97);
  const std::string second_input = test::random_bytes(5000, 98);
  write_file(d / "second/encode.in", second_input);

  auto first =
      std::async(std::launch::async, [&] { return test::run_program_in(d / "first", "sixbit01"); });
  // Opening the FIFO waits for the first run to open it; the run then locks
  // the output and empties it before it reads, and waits there. The lock is
  // watched in /proc/locks (taking it to see could refuse the first run);
  // the emptying by the size, so that what follows compares with a file no
  // run is changing (under an emulator the first run may still be emptying
  // it when the lock shows).
  const int feed = ::open((d / "first/encode.in").c_str(), O_WRONLY);
  ASSERT_GE(feed, 0);
  const auto settled = [&d] {
    struct stat st {};
    return flock_held(d / "shared.out") && ::stat((d / "shared.out").c_str(), &st) == 0 &&
           st.st_size == 0;
  };
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!settled() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(settled()) << "the first run did not lock and empty encode.out";

  const std::string held = read_file(d / "shared.out");
  expect_failure(test::run_program_in(d / "second", "sixbit13"),
                 "sixbit13: encode.out: locked by another process");
  EXPECT_EQ(read_file(d / "shared.out"), held) << "the refused run wrote";
  EXPECT_EQ(read_file(d / "second/encode.in"), second_input);

  ASSERT_EQ(::write(feed, first_input.data(), first_input.size()),
            static_cast<ssize_t>(first_input.size()));
  ::close(feed);
  expect_success(first.get());
  test::expect_output(d / "shared.out", expected_for("sixbit01", first_input), left::whole);

  // Once the first run is over, the output is free again.
  expect_success(test::run_program_in(d / "second", "sixbit13"));
  test::expect_output(d / "shared.out", expected_for("sixbit13", second_input), left::whole);
}

// A process that can only read encode.out locks it: a run that replaces
// the file takes no lock and runs; a run that must write in place says
// who holds it, truthfully, and leaves it as it was.
TEST(OutputLock, AReadersLockStopsOnlyAnInPlaceRun) {
  struct lock_case {
    const char* what;
    bool in_place;
  };
  const lock_case cases[] = {{"an ordinary encode.out, replaced", false},
                             {"encode.out with a second hard link, in place", true}};
  for (const lock_case& c : cases) {
    SCOPED_TRACE(c.what);
    temp_dir d;
    const std::string input = test::random_bytes(3000, 99);
    write_file(d / "encode.in", input);
    write_file(d / "encode.out", test::old_output);
    if (c.in_place) {
      ASSERT_EQ(::link((d / "encode.out").c_str(), (d / "other").c_str()), 0);
    }
    const int reader = ::open((d / "encode.out").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(reader, 0);
    ASSERT_EQ(::flock(reader, LOCK_EX | LOCK_NB), 0);
    const test::process_result r = test::run_program_in(d.path(), "sixbit01");
    ::close(reader);
    if (c.in_place) {
      expect_failure(r, "sixbit01: encode.out: locked by another process");
      test::expect_output(d / "encode.out", "", left::untouched);
    } else {
      expect_success(r);
      test::expect_output(d / "encode.out", expected_for("sixbit01", input), left::whole);
    }
    EXPECT_EQ(read_file(d / "encode.in"), input);
  }
}

}  // namespace
}  // namespace sixbit
