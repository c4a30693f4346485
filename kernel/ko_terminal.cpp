#include "kernel/ko_terminal.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>

namespace {

// The terminal's settings while echo is off, for the signal handler that
// puts them back: written before echo goes off, read only by the handler.
struct termios savedTerminal;
volatile sig_atomic_t echoOff = 0;

void restoreAndDie(int sig) {
  if (echoOff) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
  std::signal(sig, SIG_DFL);
  std::raise(sig);
}

const int kEndingSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};

}  // namespace

bool ko_isTerminal(int which) { return which >= 0 && which <= 2 && isatty(which) == 1; }

bool ko_readHiddenLine(const char* prompt, size_t limit, std::string* line, std::string* why) {
  line->clear();
  if (!::isatty(STDIN_FILENO)) {
    *why = "standard input is not a terminal";
    return false;
  }
  if (::tcgetattr(STDIN_FILENO, &savedTerminal) != 0) {
    *why = std::string("cannot read the terminal's settings: ") + std::strerror(errno);
    return false;
  }
  struct termios quiet = savedTerminal;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  quiet.c_lflag |= ECHONL;
  void (*previous[sizeof kEndingSignals / sizeof kEndingSignals[0]])(int);
  for (size_t i = 0; i < sizeof kEndingSignals / sizeof kEndingSignals[0]; ++i) {
    previous[i] = std::signal(kEndingSignals[i], restoreAndDie);
  }
  // Echo goes off before the prompt shows, so that nothing typed after it is echoed.
  echoOff = 1;
  bool ok = ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) == 0;
  if (!ok) *why = std::string("cannot turn the terminal's echo off: ") + std::strerror(errno);
  if (ok) {
    std::fputs(prompt, stderr);
    std::fflush(stderr);
    for (;;) {
      char c;
      ssize_t n = ::read(STDIN_FILENO, &c, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        *why = std::string("cannot read the terminal: ") + std::strerror(errno);
        ok = false;
        break;
      }
      if (n == 0) {
        ok = !line->empty();
        if (!ok) *why = "nothing was typed";
        break;
      }
      if (c == '\n') break;
      if (line->size() == limit) {
        *why = "the line is longer than " + std::to_string(limit) + " bytes";
        ok = false;
        break;
      }
      *line += c;
    }
    if (!line->empty() && line->back() == '\r') line->pop_back();
    ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &savedTerminal);
  }
  echoOff = 0;
  for (size_t i = 0; i < sizeof kEndingSignals / sizeof kEndingSignals[0]; ++i) {
    std::signal(kEndingSignals[i], previous[i]);
  }
  if (!ok) {
    // What was typed of a secret does not linger.
    for (char& c : *line) c = '\0';
    line->clear();
  }
  return ok;
}
