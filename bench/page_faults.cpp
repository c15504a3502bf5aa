// Checks that the run's buffers take transparent huge pages: runs a program
// three times on a 4,000,000-byte input and fails if the lowest count of
// minor page faults is above a bound. sixbit09 (1769472-byte blocks) took
// 53 with its buffers aligned to huge pages and 564 without on the machine
// this was written on (255 and 770 on another), so the bound stands between
// them. It is a count, not a time, so a busy
// machine does not move it. Where transparent huge pages are off it says so
// and passes.
//
//   page_faults PROGRAM [BOUND]      (BOUND: default 400)
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr size_t input_size = 4000000;
constexpr int runs = 3;

std::string read_text(const char* path) {
  std::string text;
  if (FILE* f = std::fopen(path, "r")) {
    char buf[256];
    const size_t got = std::fread(buf, 1, sizeof buf, f);
    text.assign(buf, got);
    std::fclose(f);
  }
  return text;
}

// The program's minor page faults on one run in `dir`, or -1 if it failed.
long minor_faults(const char* program, const std::string& dir) {
  const std::string out = dir + "/encode.out";
  std::remove(out.c_str());  // every run writes a fresh file
  const pid_t pid = fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    execl(program, program, static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  if (wait4(pid, &status, 0, &usage) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return -1;
  return usage.ru_minflt;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr, "usage: page_faults PROGRAM [BOUND]\n");
    return 2;
  }
  char* const program = realpath(argv[1], nullptr);  // the runs change directory
  if (program == nullptr) {
    std::perror(argv[1]);
    return 1;
  }
  const long bound = argc == 3 ? std::strtol(argv[2], nullptr, 10) : 400;
  const std::string thp = read_text("/sys/kernel/mm/transparent_hugepage/enabled");
  if (thp.empty() || thp.find("[never]") != std::string::npos) {
    std::printf("page_faults: SKIPPED, transparent huge pages are off here (%s)\n",
                thp.empty() ? "not reported" : "never");
    return 0;
  }

  char dir_template[] = "/tmp/sixbit-page-faults.XXXXXX";
  const char* const dir = mkdtemp(dir_template);
  if (dir == nullptr) {
    std::perror("page_faults: mkdtemp");
    return 1;
  }
  const std::string in = std::string(dir) + "/encode.in";
  std::vector<char> bytes(input_size);
  std::mt19937 gen(4000000);
  for (char& b : bytes) b = static_cast<char>(gen());
  FILE* const f = std::fopen(in.c_str(), "wb");
  const bool written =
      f != nullptr && std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
  if (f != nullptr && std::fclose(f) != 0) return 1;
  if (!written) {
    std::perror("page_faults: encode.in");
    return 1;
  }

  long lowest = -1;
  std::printf("page_faults: %s on %zu bytes, minor faults:", program, input_size);
  for (int i = 0; i < runs; ++i) {
    const long faults = minor_faults(program, dir);
    if (faults < 0) {
      std::printf("\npage_faults: %s failed\n", program);
      return 1;
    }
    std::printf(" %ld", faults);
    if (lowest < 0 || faults < lowest) lowest = faults;
  }
  std::remove((std::string(dir) + "/encode.out").c_str());
  std::remove(in.c_str());
  rmdir(dir);
  const bool ok = lowest <= bound;
  std::printf("; lowest %ld, bound %ld (transparent huge pages: %s): %s\n", lowest, bound,
              thp.find("[always]") != std::string::npos ? "always" : "madvise",
              ok ? "ok" : "FAILED, the run's buffers no longer take huge pages");
  return ok ? 0 : 1;
}
