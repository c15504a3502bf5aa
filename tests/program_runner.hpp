// Test support: temporary directories, files, and running a built program.
#pragma once

#include <string>
#include <vector>

namespace sixbit::test {

// A fresh directory, removed with everything in it when the object goes.
class temp_dir {
 public:
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void write_file(const std::string& path, const std::string& bytes);
std::string read_file(const std::string& path);
bool file_exists(const std::string& path);

// Full path of a built program, e.g. program_path("sixbit01").
std::string program_path(const std::string& name);

struct process_result {
  int exit_code = -1;  // exit status, or -1 if killed by a signal
  int signal = 0;      // the signal that ended it, if any
  std::string out;     // what it printed on standard output
  std::string err;     // what it printed on standard error
};

// Runs `argv` with `dir` as working directory, standard input from
// /dev/null and SIGPIPE and SIGXFSZ at their default dispositions. The
// descriptors in `closed` (0 to 2) are closed instead, as a careless parent
// might leave them. The command runs in a process group of its own; if it
// has not ended after 120 s (or SIXBIT_TEST_DEADLINE seconds), the group is
// killed and the test fails, saying so: no test waits forever.
process_result run_in(const std::string& dir, const std::vector<std::string>& argv,
                      const std::vector<int>& closed = {});

// Runs a built program with `args` in `dir`, optionally under a wrapper
// command such as strace: wrapper + {program_path(name)} + args. In a cross
// build the program starts through the emulator: wrapper + emulator +
// {program} + args.
process_result run_program_in(const std::string& dir, const std::string& name,
                              const std::vector<std::string>& wrapper = {},
                              const std::vector<std::string>& args = {},
                              const std::vector<int>& closed = {});

// `text` with each error's words as the programs print them. The tests
// write an error in the words of their own C library's strerror; the
// programs may link another C library that words some errors otherwise
// ("Input/output error" is musl's "I/O error"). Its words come from
// errno_words, built as the programs are.
std::string in_programs_words(const std::string& text);

// True in a cross build whose tests run under an emulator (qemu-user):
// tools that watch or limit the program itself (strace, prlimit) would see
// the emulator instead, so tests built on them skip.
bool under_emulator();

// True if `tool` is found on PATH.
bool have_tool(const std::string& tool);

}  // namespace sixbit::test
