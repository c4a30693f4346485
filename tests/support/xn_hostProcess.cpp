#include "tests/support/xn_hostProcess.h"

#include <unistd.h>
#include <csignal>
#include <cstdio>

xnt_HostProcess::~xnt_HostProcess() {
  if (program_.running()) {
    kill(SIGTERM);
    if (waitExit(10000) == -1) {
      kill(SIGKILL);
      waitExit(10000);
    }
  }
  if (stderrFd_ >= 0) close(stderrFd_);
}

bool xnt_HostProcess::start(std::vector<std::string> const& args, int timeoutMs, std::vector<std::string> const* env,
                            bool captureStderr) {
  std::string program = std::string(QORXN_TEST_BIN_DIR) + "/xn_testhost";
  if (env != nullptr) program_.replaceEnvironment(*env);
  if (!captureStderr) program_.inheritStderr();
  if (!program_.start(program, args)) {
    error_ = program_.error();
    return false;
  }
  if (captureStderr) stderrFd_ = program_.releaseStderr();
  std::string line;
  if (!program_.readLine(&line, timeoutMs)) {
    // The output ended, or the time ran out, before the line.
    error_ = "no PORT line from " + program + " within the time-out; got '" + program_.out() + "'";
    return false;
  }
  if (std::sscanf(line.c_str(), "PORT %d", &port_) != 1 || port_ <= 0) {
    error_ = "unexpected first line from " + program + ": '" + line + "'";
    port_ = -1;
    return false;
  }
  return true;
}

std::string xnt_HostProcess::address() const { return "127.0.0.1:" + std::to_string(port_); }

bool xnt_HostProcess::kill(int signal) { return program_.signal(signal); }

int xnt_HostProcess::waitExit(int timeoutMs) { return program_.wait(timeoutMs); }
