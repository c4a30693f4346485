// The host programs (xnserve, xnwalk) run as child processes, for tests:
// where they are, and an xnserve on a port of its own. The launcher itself
// (xnt_Program, xnt_run) is tests/support/xn_childProcess.h.
//
//   xnt_RunResult r = xnt_run(xnt_toolPath("xnwalk"), {"--server", addr, "range", "1", "3"});
//   EXPECT_EQ(xnt_exitCode(r.status), 0);
#pragma once

#include <string>
#include <vector>

#include "tests/support/xn_childProcess.h"

// The path of a host program of this build.
std::string xnt_toolPath(const char* name);

// The ints of a program's output, in order (crefs one per line, or any
// whitespace between them).
std::vector<int> xnt_intsOf(std::string const& out);

// An xnserve on a loopback port the kernel picks.
class xnt_Server {
 public:
  // Starts it and reads its "listening on" line; extra arguments go after --listen.
  bool start(std::vector<std::string> const& extra = {});
  std::string const& address() const { return address_; }
  int port() const { return port_; }
  xnt_Program& program() { return program_; }
  const std::string& error() const { return error_; }

 private:
  xnt_Program program_;
  std::string address_;
  int port_ = -1;
  std::string error_;
};
