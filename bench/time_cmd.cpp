// Runs a command N times and prints, per run, its wall, user and system
// time in seconds and its peak resident memory in KiB:
//
//   time_cmd [-n N] [-C dir] [-i file] [-o file] [-r file] -- command args...
//
//   -C  run in this directory       -i  standard input from this file
//   -o  standard output to this file (created or truncated by the child)
//   -r  remove this file before each run, untimed, so that every run writes
//       a fresh file
//
// The clock starts just before the spawn and stops when wait4 returns, so
// the figures hold the command's whole life and nothing of the caller's.
// Exits 1 if any run fails.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace {

double seconds(const timeval& t) {
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6;
}

double now() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

int usage() {
  std::fprintf(
      stderr, "usage: time_cmd [-n N] [-C dir] [-i file] [-o file] [-r file] -- command args...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  long runs = 1;
  const char* dir = nullptr;
  const char* in = nullptr;
  const char* out = nullptr;
  const char* remove = nullptr;
  int arg = 1;
  // Each option is a flag and its value.
  for (; arg < argc; arg += 2) {
    if (std::strcmp(argv[arg], "--") == 0) {
      ++arg;
      break;
    }
    if (arg + 1 >= argc) return usage();
    const char* value = argv[arg + 1];
    if (std::strcmp(argv[arg], "-n") == 0) {
      runs = std::strtol(value, nullptr, 10);
    } else if (std::strcmp(argv[arg], "-C") == 0) {
      dir = value;
    } else if (std::strcmp(argv[arg], "-i") == 0) {
      in = value;
    } else if (std::strcmp(argv[arg], "-o") == 0) {
      out = value;
    } else if (std::strcmp(argv[arg], "-r") == 0) {
      remove = value;
    } else {
      return usage();
    }
  }
  if (arg >= argc || runs < 1) return usage();
  if (dir != nullptr && ::chdir(dir) != 0) {
    std::fprintf(stderr, "time_cmd: %s: %s\n", dir, std::strerror(errno));
    return 1;
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (in != nullptr) posix_spawn_file_actions_addopen(&actions, 0, in, O_RDONLY, 0);
  if (out != nullptr)
    posix_spawn_file_actions_addopen(&actions, 1, out, O_WRONLY | O_CREAT | O_TRUNC, 0644);

  for (long r = 0; r < runs; ++r) {
    if (remove != nullptr && ::unlink(remove) != 0 && errno != ENOENT) {
      std::fprintf(stderr, "time_cmd: %s: %s\n", remove, std::strerror(errno));
      return 1;
    }
    const double start = now();
    pid_t pid = 0;
    const int e = posix_spawnp(&pid, argv[arg], &actions, nullptr, argv + arg, environ);
    if (e != 0) {
      std::fprintf(stderr, "time_cmd: %s: %s\n", argv[arg], std::strerror(e));
      return 1;
    }
    int status = 0;
    rusage usage_of{};
    while (::wait4(pid, &status, 0, &usage_of) < 0) {
      if (errno != EINTR) {
        std::fprintf(stderr, "time_cmd: wait4: %s\n", std::strerror(errno));
        return 1;
      }
    }
    const double wall = now() - start;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      std::fprintf(stderr, "time_cmd: %s failed (status %d)\n", argv[arg], status);
      return 1;
    }
    std::printf("%.6f %.6f %.6f %ld\n", wall, seconds(usage_of.ru_utime),
                seconds(usage_of.ru_stime), usage_of.ru_maxrss);
  }
  posix_spawn_file_actions_destroy(&actions);
  return 0;
}
