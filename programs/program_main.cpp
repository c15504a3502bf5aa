#include "programs/program_main.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

#include "run/run_encoder.hpp"

#ifndef SIXBIT_VERSION
#error "SIXBIT_VERSION must be defined by the build"
#endif

namespace sixbit {
namespace {

constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

const char* layout_in_words(line_layout layout) {
  switch (layout) {
    case line_layout::each_line:
      return "CRLF after every line";
    case line_layout::between_lines:
      return "CRLF between lines only, none after the last";
    case line_layout::between_lines_short_end:
      return "CRLF between lines and after every short line";
    case line_layout::each_line_flush_end:
      return "CRLF after every line, and one more at the end if any\n"
             "block's text was a whole number of lines";
    case line_layout::each_line_full_block_gap:
      return "CRLF after every line, and an empty line after every\n"
             "full block";
    case line_layout::unbroken:
      return "no line breaks, one CRLF at the end";
  }
  return "";
}

void print_help(const encoder_profile& p) {
  std::printf(
      "Usage: %s\n"
      "Encode the file encode.in in the current directory as Base64 (RFC 4648)\n"
      "and write the text to encode.out beside it, replacing that file.\n"
      "\n"
      "Profile: blocks of %d bytes; line width %d characters;\n"
      "layout: %s.\n"
      "\n"
      "  --help     display this help and exit\n"
      "  --version  output version information and exit\n"
      "\n"
      "Exit status: 0 on success, 1 if a file could not be read or written,\n"
      "2 for a wrong argument.\n",
      p.name, p.block_size, p.line_width, layout_in_words(p.line_layout));
}

// Standard output may be a full disk or a closed pipe: a lost help or
// version text is reported like any other failed write.
int finish_stdout(const encoder_profile& p) {
  if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return 0;
  const int e = errno;
  std::fprintf(stderr, "%s: write error: %s\n", p.name, std::strerror(e));
  return exit_failure;
}

bool is_option(const char* arg) {
  return std::strcmp(arg, "--help") == 0 || std::strcmp(arg, "--version") == 0;
}

// Refuses the first argument that cannot stand: an unknown one, or the
// second of two options that must each stand alone. Returns 0 if there is none.
int refuse_wrong_argument(const encoder_profile& p, int argc, char** argv) {
  const char* what = nullptr;
  const char* arg = nullptr;
  for (int i = 1; i < argc && arg == nullptr; ++i) {
    if (!is_option(argv[i])) {
      arg = argv[i];
      what = arg[0] == '-' && arg[1] != '\0' ? "unrecognized option" : "extra operand";
    }
  }
  if (arg == nullptr && argc > 2) {
    arg = argv[2];
    what = "extra operand";
  }
  if (arg == nullptr) return 0;
  std::fprintf(stderr, "%s: %s '%s'\nTry '%s --help' for more information.\n", p.name, what, arg,
               p.name);
  return exit_usage;
}

}  // namespace

int program_main(const encoder_profile& profile, int argc, char** argv) {
  if (argc > 1) {
    if (const int status = refuse_wrong_argument(profile, argc, argv); status != 0) return status;
    if (std::strcmp(argv[1], "--help") == 0) {
      print_help(profile);
    } else {
      std::printf("%s (sixbit) %s\n", profile.name, SIXBIT_VERSION);
    }
    return finish_stdout(profile);
  }

  // A write to a pipe or FIFO whose reader has gone must fail with EPIPE, and
  // a write past the file-size limit with EFBIG, and be reported, not end
  // the process without a word.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  const run_status status = run_encoder(profile);
  if (status.error == 0) return 0;
  const char* reason = run_failure_reason(status);
  if (status.file != nullptr) {
    std::fprintf(stderr, "%s: %s: %s\n", profile.name, status.file, reason);
  } else {
    std::fprintf(stderr, "%s: %s\n", profile.name, reason);
  }
  return exit_failure;
}

}  // namespace sixbit
