#include "tests/program_runner.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace sixbit::test {

temp_dir::temp_dir() {
  std::string templ = (std::filesystem::temp_directory_path() / "sixbit-test-XXXXXX").string();
  if (::mkdtemp(templ.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = templ;
}

temp_dir::~temp_dir() {
  std::error_code ec;
  // Tests may leave read-only files or directories behind; make them removable.
  for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
       it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    if (!it->is_symlink(ec))
      std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
  }
  std::filesystem::remove_all(path_, ec);
}

void write_file(const std::string& path, const std::string& bytes) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!f) throw std::runtime_error("cannot write " + path);
}

std::string read_file(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  if (!f) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

bool file_exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string program_path(const std::string& name) {
  return std::string(SIXBIT_BIN_DIR) + "/" + name;
}

namespace {

// Forks and, in the child, sets up its descriptors and execs `argv`. Under
// qemu-user (7.2 here) a child forked from the multithreaded test process
// now and then hangs inside the emulator before it reaches exec; then it is
// killed and forked again. A pipe closed on exec tells when the exec is done.
pid_t start_child(const std::string& dir, const std::vector<std::string>& argv,
                  const std::vector<int>& closed, const std::string& out_path,
                  const std::string& err_path) {
  for (int attempt = 1;; ++attempt) {
    int ready[2];
    if (::pipe2(ready, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
    const pid_t pid = ::fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
      ::setpgid(0, 0);  // a group of its own, killed whole at the deadline
      const int devnull = ::open("/dev/null", O_RDONLY);
      const int out = ::open(out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      if (devnull < 0 || out < 0 || err < 0 || ::dup2(devnull, 0) < 0 || ::dup2(out, 1) < 0 ||
          ::dup2(err, 2) < 0 || ::chdir(dir.c_str()) != 0)
        ::_exit(127);
      for (const int fd : {devnull, out, err}) {
        if (fd > 2) ::close(fd);  // not leaked into the program
      }
      for (const int fd : closed) ::close(fd);
      ::signal(SIGPIPE, SIG_DFL);
      ::signal(SIGXFSZ, SIG_DFL);
      std::vector<char*> args;
      for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      ::execvp(args[0], args.data());
      ::_exit(127);
    }
    ::setpgid(pid, pid);  // also here: the group exists whichever runs first
    ::close(ready[1]);
    pollfd exec_done{ready[0], POLLIN, 0};
    const int waited = under_emulator() ? ::poll(&exec_done, 1, 10000) : 1;
    ::close(ready[0]);
    if (waited != 0 || attempt == 3) return pid;
    ::kill(-pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    std::fprintf(stderr, "note: %s hung before exec under the emulator; forked again\n",
                 argv[0].c_str());
  }
}

// How long a started command may take, in seconds: SIXBIT_TEST_DEADLINE,
// else 120, far above any run of the suite even under an emulator.
int run_deadline_seconds() {
  const char* set = std::getenv("SIXBIT_TEST_DEADLINE");
  const int seconds = set != nullptr ? std::atoi(set) : 0;
  return seconds > 0 ? seconds : 120;
}

// Waits for `pid` to end, at most until `deadline`; false if it did not.
// A pidfd wakes the wait the moment the child ends; where the kernel or the
// emulator has none, the child is polled every few milliseconds.
bool wait_until(pid_t pid, int& status, std::chrono::steady_clock::time_point deadline) {
#ifdef SYS_pidfd_open
  const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
#else
  const int pidfd = -1;
#endif
  auto pause = std::chrono::milliseconds(1);
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) {
      if (pidfd >= 0) ::close(pidfd);
      throw std::runtime_error("waitpid failed");
    }
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      if (pidfd >= 0) ::close(pidfd);
      return false;
    }
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
    if (pidfd >= 0) {
      pollfd ended{pidfd, POLLIN, 0};
      ::poll(&ended, 1, static_cast<int>(std::min<long long>(left, 1000)));
    } else {
      std::this_thread::sleep_for(std::min(pause, std::chrono::milliseconds(left)));
      pause = std::min(pause * 2, std::chrono::milliseconds(20));
    }
  }
  if (pidfd >= 0) ::close(pidfd);
  return true;
}

}  // namespace

process_result run_in(const std::string& dir, const std::vector<std::string>& argv,
                      const std::vector<int>& closed) {
  temp_dir io;
  const std::string out_path = io / "stdout";
  const std::string err_path = io / "stderr";
  const int seconds = run_deadline_seconds();
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  const pid_t pid = start_child(dir, argv, closed, out_path, err_path);
  int status = 0;
  if (!wait_until(pid, status, deadline)) {
    // Whatever it waits for will not come: end it and all it started.
    ::kill(-pid, SIGKILL);
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    ADD_FAILURE() << argv[0] << " did not end within " << seconds
                  << " s (SIXBIT_TEST_DEADLINE); killed with its process group";
  }
  process_result r;
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  r.out = read_file(out_path);
  r.err = read_file(err_path);
  return r;
}

namespace {

// The emulator command of a cross build, words separated by spaces; empty in
// a native build.
std::vector<std::string> emulator_command() {
  std::vector<std::string> words;
  std::istringstream in(SIXBIT_EMULATOR);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

}  // namespace

bool under_emulator() { return !emulator_command().empty(); }

process_result run_program_in(const std::string& dir, const std::string& name,
                              const std::vector<std::string>& wrapper,
                              const std::vector<std::string>& args,
                              const std::vector<int>& closed) {
  std::vector<std::string> argv = wrapper;
  for (const std::string& word : emulator_command()) argv.push_back(word);
  argv.push_back(program_path(name));
  argv.insert(argv.end(), args.begin(), args.end());
  return run_in(dir, argv, closed);
}

namespace {

// Each error whose words differ between the tests' C library and the
// programs', longest first, so that no shorter words match inside longer.
std::vector<std::pair<std::string, std::string>> differing_words() {
  std::vector<std::pair<std::string, std::string>> pairs;
  std::vector<std::string> argv = emulator_command();
  argv.push_back(SIXBIT_ERRNO_WORDS);
  const process_result r = run_in(".", argv);
  if (r.exit_code != 0) throw std::runtime_error("errno_words failed: " + r.err);
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    const size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const int e = std::stoi(line.substr(0, tab));
    std::string ours = std::strerror(e);
    std::string theirs = line.substr(tab + 1);
    if (ours != theirs) pairs.emplace_back(std::move(ours), std::move(theirs));
  }
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return pairs;
}

}  // namespace

std::string in_programs_words(const std::string& text) {
  static const std::vector<std::pair<std::string, std::string>> pairs = differing_words();
  std::string out;
  for (size_t i = 0; i < text.size();) {
    bool replaced = false;
    for (const auto& [ours, theirs] : pairs) {
      if (text.compare(i, ours.size(), ours) == 0) {
        out += theirs;
        i += ours.size();
        replaced = true;
        break;
      }
    }
    if (!replaced) out += text[i++];
  }
  return out;
}

bool have_tool(const std::string& tool) {
  const std::string cmd = "command -v " + tool + " >/dev/null 2>&1";
  return std::system(cmd.c_str()) == 0;
}

}  // namespace sixbit::test
