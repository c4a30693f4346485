// xnpasswd: prints one line of a users file (server/xn_users.h) for a user and
// a password, the password stored only as a SCRAM-SHA-256 verifier.
//
//   xnpasswd alice 'range*' list >> users && chmod 600 users
//
// The password comes from the terminal, typed twice without echo, or, when
// standard input is not a terminal, as its first line; never from the command
// line, where other users of the machine could read it.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "kernel/ko_scram.h"
#include "kernel/ko_terminal.h"
#include "tools/xn_version.h"

namespace {

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;
constexpr size_t kMaxPassword = 1024;

const char kUsage[] =
    "Usage: xnpasswd [--iterations N] NAME [PATTERN...]\n"
    "Prints a users-file line for NAME: NAME, a SCRAM-SHA-256 verifier of the\n"
    "password, and the PATTERNs (globs of the enumerator names NAME may create).\n"
    "The password is read from the terminal, twice and without echo, or, when\n"
    "standard input is not a terminal, as its first line.\n"
    "  --iterations N  PBKDF2 iterations of the verifier, 4096 to 10000000\n"
    "                  (default 4096)\n"
    "  -h, --help      this text\n"
    "  --version       the version of the program\n";

int fail(int code, std::string const& text) {
  std::fprintf(stderr, "xnpasswd: %s\n", text.c_str());
  return code;
}

void wipe(std::string& s) {
  volatile char* p = s.empty() ? nullptr : &s[0];
  for (size_t i = 0; i < s.size(); ++i) p[i] = 0;
  s.clear();
}

// A field of the users file: no blank, no control character, not a comment.
bool fieldText(std::string const& s) {
  if (s.empty() || s[0] == '#') return false;
  for (char ch : s) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

// One line of standard input, without its end. False at an error, at the end
// before any byte, or past kMaxPassword bytes.
bool readLine(std::string* line, std::string* why) {
  line->clear();
  for (;;) {
    char c;
    ssize_t n = ::read(STDIN_FILENO, &c, 1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *why = std::string("cannot read the password: ") + std::strerror(errno);
      return false;
    }
    if (n == 0) {
      if (line->empty()) {
        *why = "no password on standard input";
        return false;
      }
      break;
    }
    if (c == '\n') break;
    if (line->size() == kMaxPassword) {
      wipe(*line);
      *why = "the password is longer than " + std::to_string(kMaxPassword) + " bytes";
      return false;
    }
    *line += c;
  }
  if (!line->empty() && line->back() == '\r') line->pop_back();
  return true;
}

bool readPassword(std::string* password, std::string* why) {
  if (!::isatty(STDIN_FILENO)) return readLine(password, why);
  std::string again;
  if (!ko_readHiddenLine("Password: ", kMaxPassword, password, why) ||
      !ko_readHiddenLine("Again: ", kMaxPassword, &again, why)) {
    return false;
  }
  bool same = *password == again;
  wipe(again);
  if (!same) {
    wipe(*password);
    *why = "the two passwords differ";
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  int iterations = KO_SCRAM_DEFAULT_ITERATIONS;
  size_t i = 0;
  for (; i < args.size() && args[i].size() > 1 && args[i][0] == '-'; ++i) {
    std::string const& a = args[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--version") {
      std::printf("xnpasswd %s\n", xn_toolsVersion());
      return 0;
    }
    if (a == "--iterations") {
      char* end = nullptr;
      long v = i + 1 < args.size() ? std::strtol(args[i + 1].c_str(), &end, 10) : 0;
      if (i + 1 == args.size() || args[i + 1].empty() || *end != '\0' || v < KO_SCRAM_MIN_ITERATIONS ||
          v > KO_SCRAM_MAX_ITERATIONS)
        return fail(kExitUsage, "--iterations takes a number from 4096 to 10000000 (see xnpasswd --help)");
      iterations = static_cast<int>(v);
      ++i;
      continue;
    }
    if (a == "--") {
      ++i;
      break;
    }
    return fail(kExitUsage, "unknown option " + a + " (see xnpasswd --help)");
  }
  if (i >= args.size()) return fail(kExitUsage, "no user name (see xnpasswd --help)");
  std::string const& name = args[i];
  if (!fieldText(name) || !ko_scramValidName(name))
    return fail(kExitUsage, "a user name is UTF-8 without blanks or control characters, and does not begin with '#'");
  std::vector<std::string> patterns(args.begin() + static_cast<long>(i) + 1, args.end());
  for (std::string const& p : patterns)
    if (!fieldText(p))
      return fail(kExitUsage, "a pattern has no blanks or control characters, and does not begin with '#'");

  std::string password, why;
  if (!readPassword(&password, &why)) return fail(kExitFailure, why);
  if (password.empty()) return fail(kExitFailure, "an empty password");
  ko_scramVerifier verifier;
  bool made = ko_scramMakeVerifier(password, &verifier, iterations);
  wipe(password);
  if (!made) return fail(kExitFailure, "cannot make a verifier (the random source failed)");

  std::string line = name + " " + ko_scramVerifierText(verifier);
  for (std::string const& p : patterns) line += " " + p;
  line += "\n";
  if (std::fputs(line.c_str(), stdout) == EOF || std::fflush(stdout) != 0)
    return fail(kExitFailure, std::string("cannot write the line: ") + std::strerror(errno));
  return 0;
}
