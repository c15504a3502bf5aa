// Checks shared by the end-to-end tests: what a program must write, how a
// failed run must look, and a reader for an output FIFO.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <string>
#include <thread>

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

// Exit status 1, exactly one line on stderr, nothing on stdout.
inline void expect_failure(const process_result& r, const std::string& message) {
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, message + "\n");
  EXPECT_EQ(r.out, "");
}

inline void expect_success(const process_result& r) {
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");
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
