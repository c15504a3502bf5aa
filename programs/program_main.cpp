#include "programs/program_main.hpp"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <getopt.h>
#include <unistd.h>

#include "programs/program_words.hpp"
#include "run/run_encoder.hpp"

#if !defined(SIXBIT_VERSION) || !defined(SIXBIT_COPYRIGHT)
#error "SIXBIT_VERSION and SIXBIT_COPYRIGHT must be defined by the build"
#endif

namespace sixbit {
namespace {

constexpr int exit_failure = 1;
constexpr int exit_usage = 2;

// The words of a profile of encoder_profiles: the words table's entry at the
// profile's index, the two tables being in one order (program_words.hpp
// checks it at compile time).
const char* layout_words(const encoder_profile& p) {
  return program_words_table[static_cast<size_t>(&p - encoder_profiles.data())].layout;
}

// Prints `text` in lines of at most `width` columns, broken at spaces.
void print_wrapped(const char* text, int width) {
  const char* line = text;
  while (*line != '\0') {
    const char* end = line;
    const char* next = line;
    for (const char* c = line; *c != '\0' && (c - line < width || end == line); ++c) {
      if (c[1] == '\0') {
        end = c + 1;
        next = c + 1;
      } else if (*c != ' ' && c[1] == ' ') {
        end = c + 1;
        next = c + 2;
      }
    }
    if (end == line) {  // no break within the width: up to the next space
      end = line + std::strcspn(line, " ");
      next = *end == ' ' ? end + 1 : end;
    }
    std::printf("%.*s\n", static_cast<int>(end - line), line);
    line = next;
  }
}

bool same_settings(const encoder_profile& a, const encoder_profile& b) {
  return a.block_size == b.block_size && a.line_width == b.line_width &&
         a.line_layout == b.line_layout;
}

// A line naming the other programs that `alike` picks, or nothing if none.
// Programs' words are equal exactly when their texts are (the docs test
// holds the words to the settings).
template <typename Alike>
void print_others(const encoder_profile& p, const char* lead, Alike alike) {
  // A fixed line, no allocation: a name that would not fit is cut (the
  // table's names are a few bytes each).
  char line[512] = {};
  size_t length = 0;
  const auto add = [&](const char* text) {
    const size_t n = std::min(std::strlen(text), sizeof line - 1 - length);
    std::memcpy(line + length, text, n);
    length += n;
  };
  add(lead);
  const char* sep = " ";
  bool any = false;
  for (const encoder_profile& q : encoder_profiles) {
    if (&q == &p || !alike(q)) continue;
    add(sep);
    add(q.name);
    sep = ", ";
    any = true;
  }
  if (!any) return;
  add(".");
  print_wrapped(line, 76);
}

void print_help(const encoder_profile& p) {
  std::printf(
      "Usage: %s [OPTION]\n"
      "Encode the file encode.in in the current directory as Base64 (RFC 4648,\n"
      "standard alphabet, '=' padding) and write the text to encode.out beside it,\n"
      "replacing that file. The input is encoded in blocks of %d bytes.\n"
      "\n",
      p.name, p.block_size);
  print_wrapped(layout_words(p), 76);
  print_others(p, "The same in all but the name:", [&](const encoder_profile& q) {
    return same_settings(p, q);
  });
  print_others(p, "The same text, read in blocks of another size:", [&](const encoder_profile& q) {
    return !same_settings(p, q) && std::strcmp(layout_words(p), layout_words(q)) == 0;
  });
  std::printf(
      "\n"
      "To check that the text decodes back to the input (prints nothing if so):\n"
      "  tr -d '\\r' < encode.out | base64 -d | cmp - encode.in\n"
      "\n"
      "  --help     display this help and exit\n"
      "  --version  output version information and exit\n"
      "\n"
      "Exit status: 0 on success, 1 if a file could not be read or written,\n"
      "2 for a wrong argument.\n"
      "\n"
      "All the programs, %s to %s, and what sets them apart: the manual\n"
      "page sixbit(1) ('man sixbit' once installed).\n",
      encoder_profiles.front().name, encoder_profiles.back().name);
}

void print_version(const encoder_profile& p) {
  std::printf(
      "%s (sixbit) %s\n"
      "%s\n"
      "License MIT.\n"
      "There is NO WARRANTY, to the extent permitted by law.\n",
      p.name, SIXBIT_VERSION, SIXBIT_COPYRIGHT);
}

// Standard output may be a full disk or a closed pipe: a lost help or
// version text is reported like any other failed write.
int finish_stdout(const encoder_profile& p) {
  if (std::fflush(stdout) == 0 && std::ferror(stdout) == 0) return 0;
  const int e = errno;
  std::fprintf(stderr, "%s: write error: %s\n", p.name, std::strerror(e));
  return exit_failure;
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

// A wrong argument: the complaint, in getopt's and coreutils' words, then
// the hint; `arg` is quoted. Returns the exit status for it.
int refuse(const encoder_profile& p, const char* complaint, const char* arg, const char* after) {
  std::fprintf(stderr, "%s: %s", p.name, complaint);
  print_quoted(arg);
  std::fprintf(stderr, "%s\nTry '%s --help' for more information.\n", after, p.name);
  return exit_usage;
}

// A failure: the line naming the file and the reason, then a line of
// hint where the named file is not the whole story, then what became of
// "encode.out", in the same words for every failure (and, written in place,
// why). Each line starts with the program's name, as a log reader expects,
// and all but a directory's name fit a terminal of 80 columns.
void report_failure(const encoder_profile& p, const run_status& status) {
  const char* reason = run_failure_reason(status);
  if (const char* file = file_name(status.error.file); file != nullptr) {
    std::fprintf(stderr, "%s: %s: %s\n", p.name, file, reason);
  } else {
    std::fprintf(stderr, "%s: %s\n", p.name, reason);
  }
  if (status.hint == failure_hint::directory_refused) {
    std::fprintf(stderr, "%s: no new file can be made in ", p.name);
    char dir[4096];
    if (::getcwd(dir, sizeof dir) != nullptr) {
      print_quoted(dir);
    } else {
      std::fputs("the working directory", stderr);
    }
    std::fputc('\n', stderr);
  } else if (const char* hint = run_hint_words(status.hint); *hint != '\0') {
    std::fprintf(stderr, "%s: %s\n", p.name, hint);
  }
  std::fprintf(stderr, "%s: %s\n", p.name, run_fate_words(status));
  if (status.fate == output_fate::in_place)
    std::fprintf(stderr, "%s: in place because %s\n", p.name, in_place_words(status.in_place));
}

}  // namespace

int program_main(const encoder_profile& profile, int argc, char** argv) {
  // getopt_long as coreutils uses it: unambiguous prefixes of the long
  // options ("--he"), "--" ends the options, and the first option acts.
  // '-' hands operands back in order, whatever POSIXLY_CORRECT says, so that
  // an option after an operand still counts; ':' leaves the messages to us.
  enum : int { opt_help = 256, opt_version };
  static constexpr option long_options[] = {
      {"help", no_argument, nullptr, opt_help},
      {"version", no_argument, nullptr, opt_version},
      {nullptr, 0, nullptr, 0},
  };
  opterr = 0;
  const char* operand = nullptr;
  for (;;) {
    const int previous = optind;
    const int c = getopt_long(argc, argv, "-:", long_options, nullptr);
    if (c == -1) break;
    if (c == opt_help) {
      print_help(profile);
      return finish_stdout(profile);
    }
    if (c == opt_version) {
      print_version(profile);
      return finish_stdout(profile);
    }
    if (c == 1) {
      if (operand == nullptr) operand = optarg;
      continue;
    }
    // A wrong option: a long one has been stepped over, a short one may
    // stand in a cluster ("-xh"), so only its letter is named.
    const char* arg = argv[optind > previous ? optind - 1 : previous];
    if (arg[0] == '-' && arg[1] == '-') {
      if (optopt != 0) {  // a known option given a value, "--help=x"
        return refuse(profile, "option ", optopt == opt_help ? "--help" : "--version",
                      " doesn't allow an argument");
      }
      return refuse(profile, "unrecognized option ", arg, "");
    }
    const char letter[] = {static_cast<char>(optopt), '\0'};
    return refuse(profile, "invalid option -- ", letter, "");
  }
  if (operand == nullptr && optind < argc) operand = argv[optind];
  if (operand != nullptr) return refuse(profile, "extra operand ", operand, "");

  // A write to a pipe or FIFO whose reader has gone must fail with EPIPE, and
  // a write past the file-size limit with EFBIG, and be reported, not end
  // the process without a word.
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
  const run_status status = run_encoder(profile);
  if (!status.error.failed()) return 0;
  report_failure(profile, status);
  return exit_failure;
}

}  // namespace sixbit
