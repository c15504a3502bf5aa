// Checks shared by the end-to-end tests: what a program must write, how a
// failed run must look, and a reader for an output FIFO.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "run/encoder_profile.hpp"
#include "tests/oracle.hpp"
#include "tests/program_runner.hpp"

namespace sixbit::test {

// The complete "encode.out" that `program` must write for `input`.
inline std::string expected_for(const std::string& program, const std::string& input) {
  for (const encoder_profile& p : encoder_profiles) {
    if (program == p.name)
      return expected_output(input, static_cast<size_t>(p.block_size),
                             static_cast<size_t>(p.line_width), p.line_layout);
  }
  throw std::runtime_error("unknown program " + program);
}

// What a failure says became of "encode.out", on the lines after the
// reason (and its hint): each line here is prefixed with the program's name.
inline const std::string kept = "encode.out left as it was";
inline const std::string other_run = "encode.out left to the other run";
// Written in place for `why`, its old text lost.
inline std::string in_place_lost(const std::string& why) {
  return "encode.out written in place; its old text is lost\nin place because " + why;
}

// A run's outcome in a few words, for a row's printed line: its exit
// status or signal, and the first line it printed.
inline std::string outcome(const process_result& r) {
  const std::string err = r.err.substr(0, r.err.find('\n'));
  return r.signal != 0 ? "killed by signal " + std::to_string(r.signal)
                       : "exit " + std::to_string(r.exit_code) +
                             (err.empty() ? ", no message" : ", \"" + err + "\"");
}

// Exit status 1, nothing on stdout, and on stderr the lines of `message`
// (the reason's line, starting with the program's name, then any hint's),
// then those of `fate`; every line but the first is written here without
// the program's name, which it gets. `message` names errors in the tests'
// C library's words (in_programs_words).
inline void expect_failure(const process_result& r, const std::string& message,
                           const std::string& fate = kept) {
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_code, 1);
  const std::string prefix = message.substr(0, message.find(':') + 2);
  const std::string lines = in_programs_words(message) + (fate.empty() ? "" : "\n" + fate);
  std::string expected;
  for (size_t at = 0; at < lines.size();) {
    const size_t end = std::min(lines.find('\n', at), lines.size());
    expected += (at == 0 ? "" : prefix) + lines.substr(at, end - at) + "\n";
    at = end + 1;
  }
  EXPECT_EQ(r.err, expected);
  EXPECT_EQ(r.out, "");
}

// A row's message that may say what became of "encode.out" itself (a line
// starting "encode.out "): its lines as they stand, else with encode.out
// left as it was.
inline void expect_row_failure(const process_result& r, const std::string& message) {
  expect_failure(r, message, message.find("\nencode.out ") == std::string::npos ? kept : "");
}

// A failure whose reason varies: one line that starts with `prefix` and
// says more, then the line saying "encode.out" was left as it was.
inline void expect_failure_kept(const process_result& r, const std::string& prefix) {
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_code, 1);
  const size_t first_end = r.err.find('\n');
  EXPECT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
  EXPECT_GT(first_end, prefix.size()) << r.err;
  const std::string program = prefix.substr(0, prefix.find(':'));
  EXPECT_EQ(r.err.substr(first_end == std::string::npos ? 0 : first_end + 1),
            program + ": " + kept + "\n")
      << r.err;
  EXPECT_EQ(r.out, "");
}

inline void expect_success(const process_result& r) {
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
}

// What an "encode.out" held before a run that must leave it alone.
inline const std::string old_output = "old contents of encode.out\r\n";

// What "encode.out" must hold after the run.
enum class left {
  whole,      // the complete output
  partial,    // a non-empty proper prefix of it: the run stopped part way
  empty,      // nothing: the run failed before its first write
  untouched,  // old_output, what it held before the run
  absent,     // no file: the run made none
};

inline void expect_output(const std::string& path, const std::string& full, left state) {
  if (state == left::absent) {
    EXPECT_FALSE(file_exists(path));
    return;
  }
  const std::string out = read_file(path);
  switch (state) {
    case left::whole:
      EXPECT_EQ(out.size(), full.size());
      EXPECT_TRUE(out == full) << "encode.out is not the complete output";
      break;
    case left::partial:
      EXPECT_GT(out.size(), 0u);
      EXPECT_LT(out.size(), full.size());
      EXPECT_TRUE(full.compare(0, out.size(), out) == 0)
          << "encode.out is not a prefix of the output";
      break;
    case left::empty:
      EXPECT_EQ(out, "");
      break;
    case left::untouched:
      EXPECT_EQ(out, old_output);
      break;
    case left::absent:
      break;
  }
}

// The names in `dir`, hidden ones included, sorted.
inline std::vector<std::string> list_dir(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(dir))
    names.push_back(entry.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

// Runs `program` in `dir` under strace, each of `injections` (strace's
// -e inject=... values) failing some of its system calls. `file`, when set,
// limits them to calls on that file in `dir` (strace -P), so that `when`
// counts only those calls. `outer`, when set, is a command that strace runs
// under (setpriv, unshare): its own calls are not counted.
inline process_result run_under_strace(const std::string& dir, const std::string& program,
                                       const std::vector<std::string>& injections,
                                       const char* file = nullptr,
                                       const std::vector<std::string>& outer = {}) {
  std::vector<std::string> strace = outer;
  strace.insert(strace.end(), {"strace", "-f", "-qq", "-o", "/dev/null"});
  if (file != nullptr) {
    // An absolute, resolved path: strace names a path it had to resolve on stderr.
    strace.push_back("-P");
    strace.push_back(std::filesystem::canonical(dir).string() + "/" + file);
  }
  for (const std::string& i : injections) {
    strace.push_back("-e");
    strace.push_back("inject=" + i);
  }
  return run_program_in(dir, program, strace);
}

// A fault aimed at a call by what it is, not by when it comes: "CALL@WHAT:FAULT"
// (e.g. "ioctl@FS_IOC_SETFLAGS:error=EPERM") fails the first CALL whose
// traced line holds WHAT (a request, a name), counted in a traced run of
// `program` in `dry_dir`, a directory prepared as the real one and used up
// by that run. Returns strace's inject value ("CALL:FAULT:when=N"), or ""
// when the run made no such call. Any other `inject` is strace's own and
// returned as it is. Aim these without a file: `when` counts every CALL.
// The traced run is made as the real one will be: under `outer` (see
// run_under_strace), with the real run's other `injections` in force.
inline std::string aimed_injection(const std::string& inject, const std::string& dry_dir,
                                   const std::string& program,
                                   const std::vector<std::string>& outer = {},
                                   const std::vector<std::string>& injections = {}) {
  const size_t at = inject.find('@');
  if (at == std::string::npos) return inject;
  const size_t colon = inject.find(':', at);
  const std::string call = inject.substr(0, at);
  const std::string what = inject.substr(at + 1, colon - at - 1);
  const std::string log = dry_dir + "/.trace";
  std::vector<std::string> strace = outer;
  strace.insert(strace.end(), {"strace", "-f", "-qq", "-e", "trace=" + call, "-o", log});
  for (const std::string& i : injections) {
    strace.push_back("-e");
    strace.push_back("inject=" + i);
  }
  run_program_in(dry_dir, program, strace);
  std::istringstream lines(read_file(log));
  int count = 0;
  for (std::string line; std::getline(lines, line);) {
    if (line.find(" " + call + "(") == std::string::npos) continue;
    ++count;
    if (line.find(what) != std::string::npos)
      return call + inject.substr(colon) + ":when=" + std::to_string(count);
  }
  return "";
}

// Reads the FIFO at `path` into `got` until its writer closes it, or until
// `limit` bytes are in; then closes it, as a reader that goes away would.
inline std::thread read_fifo(const std::string& path, std::string& got,
                             size_t limit = std::string::npos) {
  return std::thread([&got, path, limit] {
    const int fd = ::open(path.c_str(), O_RDONLY);
    char buf[65536];
    for (ssize_t r; fd >= 0 && got.size() < limit && (r = ::read(fd, buf, sizeof buf)) > 0;)
      got.append(buf, static_cast<size_t>(r));
    if (fd >= 0) ::close(fd);
  });
}

}  // namespace sixbit::test
