// The command-line walker as a walk: the xnwalk program built beside this one,
// run with --count against a server, timed by its own summary line (from its
// first() to the empty batch, as the library's walks are timed here).
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "bench/xnbench.h"

namespace {

// Everything the descriptor gives until its end.
std::string readAll(int fd) {
  std::string text;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  return text;
}

// The crefs and the rate of a summary "xnwalk: N crefs from ... R crefs/s".
bool parseSummary(std::string const& text, long long& crefs, double& rate) {
  size_t at = text.find("xnwalk: ");
  size_t unit = text.rfind(" crefs/s");
  if (at == std::string::npos || unit == std::string::npos) return false;
  size_t rateStart = text.rfind(' ', unit - 1);
  if (rateStart == std::string::npos || rateStart < at) return false;
  char* end = nullptr;
  crefs = std::strtoll(text.c_str() + at + 8, &end, 10);
  if (end == text.c_str() + at + 8) return false;
  rate = std::strtod(text.c_str() + rateStart + 1, &end);
  return end == text.c_str() + unit && rate > 0;
}

}  // namespace

std::string xnb_findXnwalk() {
  char self[4096];
  ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return std::string();
  std::string path(self, static_cast<size_t>(n));
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return std::string();
  path = path.substr(0, slash + 1) + "xnwalk";
  return ::access(path.c_str(), X_OK) == 0 ? path : std::string();
}

bool xnb_xnwalkWalk(std::string const& program, std::string const& address, int batch,
                    long long count, xnb_Walk& walk, std::string& error) {
  int out[2], err[2];
  if (::pipe2(out, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  if (::pipe2(err, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    ::close(out[0]);
    ::close(out[1]);
    return false;
  }
  std::vector<std::string> args{program,   "--server", address, "--batch", std::to_string(batch),
                                "--count", "range",    "1",     std::to_string(count)};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid < 0) {
    error = std::string("fork: ") + std::strerror(errno);
    for (int fd : {out[0], out[1], err[0], err[1]}) ::close(fd);
    return false;
  }
  if (pid == 0) {
    // On this process's CPUs, as the library's walks run.
    ::dup2(out[1], STDOUT_FILENO);
    ::dup2(err[1], STDERR_FILENO);
    ::execv(program.c_str(), argv.data());
    std::fprintf(stderr, "exec %s: %s\n", program.c_str(), std::strerror(errno));
    ::_exit(127);
  }
  ::close(out[1]);
  ::close(err[1]);
  // One line on each: neither pipe can fill while the other is read.
  std::string printed = readAll(out[0]);
  std::string summary = readAll(err[0]);
  ::close(out[0]);
  ::close(err[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    error = "xnwalk failed: " + summary;
    return false;
  }
  long long crefs = 0;
  double rate = 0;
  if (!parseSummary(summary, crefs, rate)) {
    error = "xnwalk printed no summary: " + summary;
    return false;
  }
  if (std::strtoll(printed.c_str(), nullptr, 10) != count || crefs != count) {
    error = "xnwalk counted " + printed + " crefs of " + std::to_string(count);
    return false;
  }
  walk.crefs = crefs;
  walk.seconds = static_cast<double>(crefs) / rate;
  return true;
}
