/*
 * Runs the test host with its standard error on a pipe and gathers that text on a reader thread.
 * The thread appends under lock_ and wakes waitForLine(), while the other queries search or copy
 * the text under the same lock. The host must be ended before endReader(), because the reader
 * stops at the end of the pipe.
 */
#include "tests/support/xn_loggedHost.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <sstream>

xnt_LoggedHost::~xnt_LoggedHost() {
  if (host_.pid() > 0) {
    host_.kill(SIGKILL);
    host_.waitExit(30000);
  }
  endReader();
}

bool xnt_LoggedHost::start(std::vector<std::string> const& args, int timeoutMs) {
  bool started = host_.start(args, timeoutMs, nullptr, true);
  // The reader also starts when the host came up but gave no PORT line, so that error() can quote
  // what it wrote.
  if (host_.stderrFd() >= 0) {
    int fd = host_.stderrFd();
    reader_ = std::thread([this, fd] { readErrors(fd); });
  }
  return started;
}

std::string xnt_LoggedHost::error() const {
  std::string text = host_.error();
  if (!text.empty()) text += "; standard error: " + stderrText();
  return text;
}

void xnt_LoggedHost::readErrors(int fd) {
  char buf[4096];
  for (;;) {
    ssize_t got = read(fd, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    {
      std::lock_guard<std::mutex> guard(lock_);
      errText_.append(buf, static_cast<size_t>(got));
    }
    // Notified after the lock is released, so that a woken waiter can take it at once.
    changed_.notify_all();
  }
}

void xnt_LoggedHost::endReader() {
  // The host is gone, so the pipe has reached its end (its writers were the host alone).
  if (reader_.joinable()) reader_.join();
}

bool xnt_LoggedHost::waitForLine(std::string const& text, int timeoutMs) {
  std::unique_lock<std::mutex> lock(lock_);
  // The whole text is searched each time, so a match split over two reads is found, and so is one
  // that came before the call.
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return errText_.find(text) != std::string::npos; });
}

int xnt_LoggedHost::countLines(std::string const& text) const {
  std::lock_guard<std::mutex> guard(lock_);
  std::istringstream in(errText_);
  int n = 0;
  // A line that holds the text twice counts once, and a last line without its newline counts too.
  for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

std::string xnt_LoggedHost::stderrText() const {
  std::lock_guard<std::mutex> guard(lock_);
  return errText_;
}

int xnt_LoggedHost::stop(int timeoutMs) {
  if (host_.pid() <= 0) return -1;
  host_.kill(SIGTERM);
  int status = host_.waitExit(timeoutMs);
  if (status == -1) {
    host_.kill(SIGKILL);
    host_.waitExit(30000);
    endReader();
    return -1;
  }
  // Joining first makes stderrText() complete once stop() returns.
  endReader();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
