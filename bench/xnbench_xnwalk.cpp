// The command-line walker as a walk: the xnwalk program built beside this one,
// run with --count against a server, timed by its own summary line (from its
// first() to the empty batch, as the library's walks are timed here).
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/xnbench.h"

namespace {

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

bool xnb_xnwalkWalk(std::string const& program, std::string const& address, int batch, long long count, xnb_Walk& walk,
                    std::string& error) {
  // On this process's CPUs, as the library's walks run.
  xnb_Process walker;
  if (!walker.start(
          program, program,
          {"--server", address, "--batch", std::to_string(batch), "--count", "range", "1", std::to_string(count)},
          error, {}, {}, true)) {
    return false;
  }
  std::string printed;
  std::string summary;
  int status = walker.runToEnd(printed, summary);
  if (status < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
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
