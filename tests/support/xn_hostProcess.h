// A server host program (xn_testhost) run as a child process.
//
//   xnt_HostProcess host;
//   ASSERT_TRUE(host.start()) << host.error();
//   ... connect to host.address() ...
//
// The destructor stops the child (SIGTERM, then SIGKILL after a grace period)
// and reaps it.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "tests/support/xn_childProcess.h"

class xnt_HostProcess {
 public:
  xnt_HostProcess() = default;
  ~xnt_HostProcess();
  xnt_HostProcess(const xnt_HostProcess&) = delete;
  xnt_HostProcess& operator=(const xnt_HostProcess&) = delete;

  // Spawns the host with `args` and waits up to timeoutMs for its "PORT <n>"
  // line. False, with the reason in error(), when it does not come. `env`,
  // when given, replaces the environment the host inherits. With
  // captureStderr the host's standard error goes to a pipe whose reading end
  // stderrFd() gives (the caller reads it, or the host may block on it).
  bool start(std::vector<std::string> const& args = {}, int timeoutMs = 30000,
             std::vector<std::string> const* env = nullptr, bool captureStderr = false);
  // The reading end of the host's standard error, or -1; closed with this object.
  int stderrFd() const { return stderrFd_; }
  int port() const { return port_; }
  // "127.0.0.1:<port>".
  std::string address() const;
  pid_t pid() const { return program_.pid(); }
  const std::string& error() const { return error_; }

  // Sends a signal to the child.
  bool kill(int signal);
  // Waits up to timeoutMs for the child to end: its exit status as waitpid
  // gives it, or -1 when it did not end in time (or was not running).
  int waitExit(int timeoutMs = 30000);

 private:
  xnt_Program program_;
  int port_ = -1;
  int stderrFd_ = -1;
  std::string error_;
};
