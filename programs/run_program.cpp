#include "programs/run_program.hpp"

#include <csignal>
#include <cstdio>

#include "run/run_encoder.hpp"

namespace sixbit {

int run_program(const encoder_profile& profile) {
  // A write to a pipe or FIFO whose reader has gone must fail with EPIPE and
  // be reported, not end the process without a word.
  std::signal(SIGPIPE, SIG_IGN);
  const run_status status = run_encoder(profile);
  if (status.error == 0) return 0;
  const char* reason = run_failure_reason(status);
  if (status.file != nullptr) {
    std::fprintf(stderr, "%s: %s: %s\n", profile.name, status.file, reason);
  } else {
    std::fprintf(stderr, "%s: %s\n", profile.name, reason);
  }
  return 1;
}

}  // namespace sixbit
