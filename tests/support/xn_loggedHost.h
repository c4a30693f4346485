// The test host (xn_testhost) as a child process whose standard error the
// test reads: the kernel's reports that have no handler (the error sink's
// default is one line on standard error) can then be checked.
//
//   xnt_LoggedHost host;
//   ASSERT_TRUE(host.start({"--max-requests", "4"})) << host.error();
//   ...
//   EXPECT_TRUE(host.waitForLine("koRequestsWaiting", 30000));
//
// The destructor kills the host with SIGKILL and reaps it.
#pragma once

#include <sys/types.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/xn_hostProcess.h"

class xnt_LoggedHost {
 public:
  xnt_LoggedHost() = default;
  ~xnt_LoggedHost();
  xnt_LoggedHost(const xnt_LoggedHost&) = delete;
  xnt_LoggedHost& operator=(const xnt_LoggedHost&) = delete;

  // Spawns the host with `args` and waits up to timeoutMs for its "PORT <n>"
  // line. False, with the reason in error(), when it does not come.
  bool start(std::vector<std::string> const& args = {}, int timeoutMs = 30000);
  std::string error() const;
  int port() const { return host_.port(); }
  // "127.0.0.1:<port>".
  std::string address() const { return host_.address(); }
  pid_t pid() const { return host_.pid(); }

  // Waits up to timeoutMs for a line of the host's standard error that holds
  // `text`; true when one came (or had come before).
  bool waitForLine(std::string const& text, int timeoutMs);
  // Lines of standard error so far that hold `text`.
  int countLines(std::string const& text) const;
  // All of standard error so far, for failure messages.
  std::string stderrText() const;

  // SIGTERM, then waits up to timeoutMs: the exit code, or -1 when the host
  // did not exit on its own (it is then killed). Standard error is read to
  // its end.
  int stop(int timeoutMs = 30000);

 private:
  void readErrors(int fd);
  void endReader();

  xnt_HostProcess host_;
  std::thread reader_;
  mutable std::mutex lock_;
  std::condition_variable changed_;
  std::string errText_;
};
