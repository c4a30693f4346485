/*
 * Spawns the test host with its standard output on a pipe, learns its port from the first line and
 * later signals and reaps it. pid_ carries the state: it is positive from a successful spawn until
 * waitExit() has reaped the child, and kill() and waitExit() do nothing without it. A start() that
 * fails after the spawn leaves the child running, for the caller or the destructor to end.
 */
#include "tests/support/xn_hostProcess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

extern char** environ;

namespace {

long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

xnt_HostProcess::~xnt_HostProcess() {
  if (pid_ > 0) {
    kill(SIGTERM);
    if (waitExit(10000) == -1) {
      kill(SIGKILL);
      waitExit(10000);
    }
  }
  // The reading ends stay open until here, so that a host still writing after its PORT line does
  // not meet a closed pipe.
  if (stdoutFd_ >= 0) close(stdoutFd_);
  if (stderrFd_ >= 0) close(stderrFd_);
}

bool xnt_HostProcess::start(std::vector<std::string> const& args, int timeoutMs,
                            std::vector<std::string> const* env, bool captureStderr) {
  std::string program = std::string(QORXN_TEST_BIN_DIR) + "/xn_testhost";
  int pipeFds[2];
  int errFds[2] = {-1, -1};
  // Close-on-exec, so that hosts started in turn do not inherit each other's pipes.
  if (pipe2(pipeFds, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  if (captureStderr && pipe2(errFds, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    close(pipeFds[0]);
    close(pipeFds[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the target, so the host keeps its standard output while the
  // original pipe descriptors close at the exec.
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], STDOUT_FILENO);
  if (captureStderr) posix_spawn_file_actions_adddup2(&actions, errFds[1], STDERR_FILENO);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto const& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  if (env) {
    // The pointers lead into the caller's strings, which need to live just until posix_spawn
    // returns.
    for (auto const& e : *env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
  }
  pid_t child = -1;
  int rc = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), env ? envp.data() : environ);
  posix_spawn_file_actions_destroy(&actions);
  // Without closing our writing ends, reads here would not reach the end of the pipe when the host
  // exits.
  close(pipeFds[1]);
  if (captureStderr) close(errFds[1]);
  // posix_spawn returns the error number itself, so errno is not consulted.
  if (rc != 0) {
    close(pipeFds[0]);
    if (captureStderr) close(errFds[0]);
    error_ = program + ": " + std::strerror(rc);
    return false;
  }
  pid_ = child;
  stdoutFd_ = pipeFds[0];
  stderrFd_ = errFds[0];

  std::string line;
  long long deadline = nowMs() + timeoutMs;
  // The line may come in pieces, so they are gathered until a newline is there. A poll that times
  // out or fails goes back to the deadline test at the top.
  while (line.find('\n') == std::string::npos) {
    long long left = deadline - nowMs();
    if (left <= 0) {
      error_ = "no PORT line from " + program + " within the time-out; got '" + line + "'";
      return false;
    }
    pollfd p{stdoutFd_, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    char buf[256];
    ssize_t got = read(stdoutFd_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      error_ = program + " ended its output before the PORT line; got '" + line + "'";
      return false;
    }
    line.append(buf, static_cast<size_t>(got));
  }
  // "PORT 4711" gives 4711; "PORT 0" and other text are refused. Anything read after the first
  // line is dropped.
  if (std::sscanf(line.c_str(), "PORT %d", &port_) != 1 || port_ <= 0) {
    error_ = "unexpected first line from " + program + ": '" + line + "'";
    port_ = -1;
    return false;
  }
  return true;
}

std::string xnt_HostProcess::address() const { return "127.0.0.1:" + std::to_string(port_); }

// The test of pid_ matters: ::kill with -1 would signal every process we may signal, and with 0
// our own group.
bool xnt_HostProcess::kill(int signal) { return pid_ > 0 && ::kill(pid_, signal) == 0; }

// Looks every 5 ms without blocking; a time-out of 0 still looks once. The status is raw, so exit
// code 3 comes back as 768 on Linux. After a time-out pid_ stays set and the wait can be repeated,
// while a failed waitpid clears it.
int xnt_HostProcess::waitExit(int timeoutMs) {
  if (pid_ <= 0) return -1;
  long long deadline = nowMs() + timeoutMs;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      pid_ = -1;
      return status;
    }
    if (r < 0 && errno != EINTR) {
      pid_ = -1;
      return -1;
    }
    if (nowMs() >= deadline) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}
