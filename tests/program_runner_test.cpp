// The runner's deadline: a command that does not end is killed with all it
// started, and the test that ran it fails, saying why.
#include <signal.h>
#include <stdlib.h>

#include <chrono>
#include <string>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "tests/program_runner.hpp"

namespace sixbit {
namespace {

TEST(ProgramRunner, ACommandPastItsDeadlineIsKilledAndFailsTheTest) {
  test::temp_dir dir;
  ASSERT_EQ(::setenv("SIXBIT_TEST_DEADLINE", "1", 1), 0);
  const auto start = std::chrono::steady_clock::now();
  test::process_result r;
  // The shell waits for a sleep of its own, which is killed with it.
  EXPECT_NONFATAL_FAILURE(
      r = test::run_in(dir.path(), {"sh", "-c", "sleep 60 & echo $! > pid; wait"}),
      "did not end within 1 s");
  ::unsetenv("SIXBIT_TEST_DEADLINE");
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, std::chrono::seconds(30));
  EXPECT_EQ(r.signal, SIGKILL);
  // The background sleep went with the group (an empty command line: a
  // zombie not yet reaped by its new parent).
  const std::string pid = test::read_file(dir / "pid");
  const std::string proc = "/proc/" + pid.substr(0, pid.find('\n')) + "/cmdline";
  bool gone = false;
  for (int i = 0; i < 100 && !gone; ++i) {
    gone = !test::file_exists(proc) || test::read_file(proc).empty();
    if (!gone) ::usleep(10000);
  }
  EXPECT_TRUE(gone) << "the command's child outlived the deadline";
}

}  // namespace
}  // namespace sixbit
