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

// Writes `arg` quoted as a shell would read it back: 'arg' when every byte
// is printable and no quote, else $'...' with escapes, so that no byte of it
// can break the message's line or reach the terminal as a control sequence.
void print_quoted(const char* arg) {
  bool plain = true;
  for (const char* c = arg; *c != '\0'; ++c) {
    const auto b = static_cast<unsigned char>(*c);
    plain = plain && b >= 0x20 && b < 0x7f && b != '\'';
  }
  if (plain) {
    std::fprintf(stderr, "'%s'", arg);
    return;
  }
  std::fputs("$'", stderr);
  for (const char* c = arg; *c != '\0'; ++c) {
    const auto b = static_cast<unsigned char>(*c);
    if (b == '\n') {
      std::fputs("\\n", stderr);
    } else if (b == '\t') {
      std::fputs("\\t", stderr);
    } else if (b == '\'' || b == '\\') {
      std::fprintf(stderr, "\\%c", b);
    } else if (b < 0x20 || b >= 0x7f) {
      std::fprintf(stderr, "\\%03o", b);
    } else {
      std::fputc(b, stderr);
    }
  }
  std::fputc('\'', stderr);
}

// The arguments once "--", the end of options, is taken out: it may stand
// first; anything after it is an operand, never an option.
struct arguments {
  const char* option;      // --help or --version, if given
  const char* wrong;       // the first argument that cannot stand, if any
  const char* wrong_kind;  // how it is wrong
};

arguments read_arguments(int argc, char** argv) {
  arguments a{nullptr, nullptr, nullptr};
  bool options_ended = false;
  for (int i = 1; i < argc && a.wrong == nullptr; ++i) {
    const char* arg = argv[i];
    if (!options_ended && std::strcmp(arg, "--") == 0) {
      options_ended = true;
    } else if (!options_ended && is_option(arg) && a.option == nullptr) {
      a.option = arg;
    } else if (!options_ended && arg[0] == '-' && arg[1] != '\0' && !is_option(arg)) {
      a.wrong = arg;
      a.wrong_kind = "unrecognized option";
    } else {
      // An operand, or the second of two options that must each stand alone.
      a.wrong = arg;
      a.wrong_kind = "extra operand";
    }
  }
  return a;
}

}  // namespace

int program_main(const encoder_profile& profile, int argc, char** argv) {
  const arguments args = read_arguments(argc, argv);
  if (args.wrong != nullptr) {
    std::fprintf(stderr, "%s: %s ", profile.name, args.wrong_kind);
    print_quoted(args.wrong);
    std::fprintf(stderr, "\nTry '%s --help' for more information.\n", profile.name);
    return exit_usage;
  }
  if (args.option != nullptr) {
    if (std::strcmp(args.option, "--help") == 0) {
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
