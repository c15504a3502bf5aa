// A table of cases run row by row, each row with a few programs, each run in
// a temporary directory of its own. A row that cannot run here (no root, a
// missing tool, a mount refused) is left out and named, with why, in one
// skip at the end, so that the rows this machine can run still run.
#pragma once

#include <unistd.h>

#include <initializer_list>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "tests/program_runner.hpp"

namespace sixbit::test {

// What one program's run of a row came to.
struct row_run {
  bool leave_row = false;  // the row's other programs are not run
  std::string skip;        // why the row cannot run here, if it cannot
};

inline row_run row_ran() { return {}; }
// The row cannot run here: its other programs are left too, and `why` is
// named in the test's skip.
inline row_run row_not_here(std::string why) { return {true, std::move(why)}; }
// The row is not one for this test: left without a word.
inline row_run row_not_for_this_test() { return {true, ""}; }

// "needs root" for a row that needs it in a process without it, else "".
inline std::string unless_root(bool needs_root) {
  return needs_root && ::geteuid() != 0 ? "needs root" : "";
}

// For each row `c` of `cases` (each with a `what`): unless `cannot_run(c)`
// names a reason, `run(c, program, dir)` for each of `programs` in a new
// temporary directory `dir`, with `c.what` and the program in the trace.
template <class Cases, class CannotRun, class Run>
void run_table_rows(const Cases& cases, std::initializer_list<const char*> programs,
                    CannotRun cannot_run, Run run) {
  std::string skips;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    if (const std::string why = cannot_run(c); !why.empty()) {
      skips += std::string("\n  ") + c.what + ": " + why;
      continue;
    }
    for (const char* program : programs) {
      SCOPED_TRACE(program);
      temp_dir dir;
      const row_run r = run(c, program, dir);
      if (!r.skip.empty()) skips += std::string("\n  ") + c.what + ": " + r.skip;
      if (r.leave_row) break;
    }
  }
  if (!skips.empty()) GTEST_SKIP() << "rows not run:" << skips;
}

}  // namespace sixbit::test
