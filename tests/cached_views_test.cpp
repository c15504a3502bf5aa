// One file through a FUSE mirror that caches what it was asked before the
// run: "no such name" (negative_timeout) and the file's size
// (attr_timeout). A cached "not found" for a hidden name says nothing of
// the directory now, and a cached size nothing of the file: no run may take
// either for proof that "encode.out" is not "encode.in". Each run must be
// refused with the file byte for byte as it was and nothing left beside it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>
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

using test::holdings;
using test::link_to;
using test::make_dirs;
using test::process_result;
using test::read_file;
using test::temp_dir;
using test::write_file;

// Looks up, through the mirror, the hidden names that runs once tried
// first for "x" beside it (slots 0 to 3): none exists, and the mirror keeps
// each "not found" for its negative_timeout.
void cache_hidden_names_as_missing(const std::string& mirror_dir) {
  for (int slot = 0; slot < 4; ++slot) {
    char name[64];
    std::snprintf(name, sizeof name, "/.x.sixbit-%016x", slot);
    struct stat st {};
    EXPECT_NE(::stat((mirror_dir + name).c_str(), &st), 0) << name;
    EXPECT_EQ(errno, ENOENT) << name;
  }
}

struct cached_case {
  const char* what;
  std::vector<std::string> mirror_options;
  // "x" has a second hard link (so it is written in place) and grew
  // through its real name after the mirror cached its size.
  bool grown_in_place;
};

TEST(CachedViews, ACachedLookupOrSizeIsNoProofOfTwoFiles) {
  const cached_case cases[] = {
      {"bindfs -o negative_timeout=600, the hidden names looked up before the run",
       {"-o", "negative_timeout=600"},
       false},
      {"bindfs with attributes, names and misses cached 600 s, x with two links grown "
       "underneath",
       {"-o", "attr_timeout=600,entry_timeout=600,negative_timeout=600"},
       true},
  };
  const std::string input = test::random_bytes(300000, 250);
  test::run_table_rows(
      cases, {"sixbit01", "sixbit09"}, [](const cached_case&) { return test::unless_root(true); },
      [&](const cached_case& c, const char* program, const temp_dir& d) {
        make_dirs(d, {"real", "mirror", "work"});
        const std::string file = d / "real/x";
        const std::string mirrored = d / "mirror/x";
        write_file(file, c.grown_in_place ? input.substr(0, input.size() / 4 * 3) : input);
        if (c.grown_in_place) {
          EXPECT_EQ(::link(file.c_str(), (d / "real/x-second-link").c_str()), 0);
        }
        holdings h;
        if (!h.make<test::scoped_mirror>(d / "real", d / "mirror", c.mirror_options).mounted())
          return test::row_not_here("no FUSE mirror: bindfs missing or its mount refused");
        if (c.grown_in_place) {
          struct stat st {};
          EXPECT_EQ(::stat(mirrored.c_str(), &st), 0);
          EXPECT_EQ(static_cast<size_t>(st.st_size), input.size() / 4 * 3);
          const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
          EXPECT_TRUE(fd >= 0 && test::write_fully(fd, input.substr(input.size() / 4 * 3)));
          if (fd >= 0) ::close(fd);
        }
        cache_hidden_names_as_missing(d / "mirror");
        link_to(mirrored, d / "work/encode.in");
        link_to(file, d / "work/encode.out");
        const std::vector<std::string> names_before = test::list_dir(d / "real");

        const process_result r = test::run_program_in(d / "work", program);
        const std::string now = read_file(file);
        std::printf(
            "  %s, %s: exit %d, \"%s\"; the file %s\n", c.what, program, r.exit_code,
            r.err.substr(0, r.err.find('\n')).c_str(),
            now == input ? "kept" : ("changed, " + std::to_string(now.size()) + " bytes").c_str());
        // Refused for encode.out, whichever check it was, and left as it was.
        test::expect_failure_kept(r, std::string(program) + ": encode.out: ");
        EXPECT_TRUE(now == input) << "the input was changed: " << now.size() << " bytes now";
        EXPECT_EQ(test::list_dir(d / "real"), names_before) << "the run left or took a name";
        return test::row_ran();
      });
}

}  // namespace
}  // namespace sixbit
