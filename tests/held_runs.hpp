// Acting inside a run's window without guessing at timing: a run held
// still by strace at a chosen system call while the test changes a file,
// starts another run or kills it; FIFOs fed by the test; the run found by
// its working directory. And the directories and links of a run's place.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <initializer_list>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/program_runner.hpp"

namespace sixbit::test {

// The process of `program` running with `dir` as its working directory,
// or -1. Other tests may run the same program at the same time, each in a
// directory of its own. Under an emulator the process is the emulator's,
// with the program's path among its arguments.
inline pid_t find_run(const std::string& dir, const std::string& program) {
  std::error_code ec;
  const std::filesystem::path cwd = std::filesystem::canonical(dir, ec);
  const std::string path = program_path(program);
  const std::filesystem::path exe = std::filesystem::canonical(path, ec);
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code gone;
    if (std::filesystem::read_symlink(entry.path() / "cwd", gone) != cwd || gone) continue;
    bool runs_it = std::filesystem::read_symlink(entry.path() / "exe", gone) == exe && !gone;
    if (!runs_it && under_emulator()) {
      std::string args;
      try {
        args = read_file(entry.path() / "cmdline");
      } catch (const std::exception&) {
        continue;  // it has just ended
      }
      runs_it = args.find(std::string(1, '\0') + path + std::string(1, '\0')) != std::string::npos;
    }
    if (runs_it) return static_cast<pid_t>(std::stol(name));
  }
  return -1;
}

// Runs `program` in `dir` under strace, which stops it with SIGSTOP right
// after the `when`-th call of `call` (on `file` in `dir` only, when set:
// strace -P). Once strace reports the stop, `during(pid)` runs, and SIGCONT
// lets the run go on (a `during` that kills it ends it instead). `held`
// says whether the run was stopped: one that never makes that call runs to
// its end unheld. Waits at most 30 s for the stop.
inline process_result run_held(const std::string& dir, const std::string& program,
                               const std::string& call, int when, const char* file,
                               const std::function<void(pid_t)>& during, bool& held) {
  temp_dir log_dir;
  const std::string log = log_dir / "strace.log";
  std::vector<std::string> strace = {
      "strace",
      "-f",
      "-qq",
      "-o",
      log,
      "-e",
      "trace=" + call,
      "-e",
      "inject=" + call + ":signal=SIGSTOP:when=" + std::to_string(when)};
  if (file != nullptr) {
    strace.push_back("-P");
    strace.push_back(std::filesystem::canonical(dir).string() + "/" + file);
  }
  auto run = std::async(std::launch::async, [&] { return run_program_in(dir, program, strace); });
  held = false;
  // strace writes a line per event as it happens, "PID --- stopped by
  // SIGSTOP ---" once the program is stopped.
  const std::string stopped = " --- stopped by SIGSTOP ---";
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (run.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready &&
         std::chrono::steady_clock::now() < give_up) {
    const std::string text = file_exists(log) ? read_file(log) : "";
    const size_t at = text.find(stopped);
    if (at == std::string::npos) continue;
    const size_t line = text.rfind('\n', at);
    const pid_t pid =
        static_cast<pid_t>(std::stol(text.substr(line == std::string::npos ? 0 : line + 1)));
    held = true;
    during(pid);
    ::kill(pid, SIGCONT);
    break;
  }
  return run.get();
}

// Opens the FIFO at `path` for writing once its reader has opened it,
// waiting at most 30 s; -1 if no reader came. The descriptor blocks.
inline int open_fifo_writer(const std::string& path) {
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) {
      ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
      return fd;
    }
    if (errno != ENXIO || std::chrono::steady_clock::now() > give_up) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Writes all of `bytes`; false if the reader went away (EPIPE: the caller
// ignores SIGPIPE).
inline bool write_fully(int fd, const std::string& bytes) {
  for (size_t done = 0; done < bytes.size();) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

// Makes the directories `names` in `d`.
inline void make_dirs(const temp_dir& d, std::initializer_list<const char*> names) {
  for (const char* name : names) ASSERT_EQ(::mkdir((d / name).c_str(), 0700), 0) << name;
}

// Makes `name` a symbolic link to `target`.
inline void link_to(const std::string& target, const std::string& name) {
  ASSERT_EQ(::symlink(target.c_str(), name.c_str()), 0) << name;
}

}  // namespace sixbit::test
