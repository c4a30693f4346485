#include "tests/support/xn_loggedHost.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <sstream>

extern char** environ;

namespace {

long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

xnt_LoggedHost::~xnt_LoggedHost() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    waitExit(30000);
  }
  endReader();
  if (stdoutFd_ >= 0) close(stdoutFd_);
}

bool xnt_LoggedHost::start(std::vector<std::string> const& args, int timeoutMs) {
  std::string program = std::string(QORXN_TEST_BIN_DIR) + "/xn_testhost";
  int outPipe[2];
  int errPipe[2];
  // Close-on-exec, so that hosts started in turn do not inherit each other's pipes.
  if (pipe2(outPipe, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  if (pipe2(errPipe, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    close(outPipe[0]);
    close(outPipe[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (auto const& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t child = -1;
  int rc = posix_spawn(&child, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  close(outPipe[1]);
  close(errPipe[1]);
  if (rc != 0) {
    close(outPipe[0]);
    close(errPipe[0]);
    error_ = program + ": " + std::strerror(rc);
    return false;
  }
  pid_ = child;
  stdoutFd_ = outPipe[0];
  stderrFd_ = errPipe[0];
  reader_ = std::thread([this] { readErrors(); });

  std::string line;
  long long deadline = nowMs() + timeoutMs;
  while (line.find('\n') == std::string::npos) {
    long long left = deadline - nowMs();
    if (left <= 0) {
      error_ = "no PORT line from " + program + " within the time-out; got '" + line + "'";
      return false;
    }
    pollfd p{stdoutFd_, POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left));
    if (ready <= 0) continue;
    char buf[256];
    ssize_t got = read(stdoutFd_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      error_ = program + " ended its output before the PORT line; got '" + line + "'; standard error: " +
               stderrText();
      return false;
    }
    line.append(buf, static_cast<size_t>(got));
  }
  if (std::sscanf(line.c_str(), "PORT %d", &port_) != 1 || port_ <= 0) {
    error_ = "unexpected first line from " + program + ": '" + line + "'";
    port_ = -1;
    return false;
  }
  return true;
}

std::string xnt_LoggedHost::address() const { return "127.0.0.1:" + std::to_string(port_); }

void xnt_LoggedHost::readErrors() {
  char buf[4096];
  for (;;) {
    ssize_t got = read(stderrFd_, buf, sizeof buf);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    {
      std::lock_guard<std::mutex> guard(lock_);
      errText_.append(buf, static_cast<size_t>(got));
    }
    changed_.notify_all();
  }
}

void xnt_LoggedHost::endReader() {
  // The host is gone, so the pipe has reached its end (its writers were the host alone).
  if (reader_.joinable()) reader_.join();
  if (stderrFd_ >= 0) close(stderrFd_);
  stderrFd_ = -1;
}

bool xnt_LoggedHost::waitForLine(std::string const& text, int timeoutMs) {
  std::unique_lock<std::mutex> lock(lock_);
  return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                           [&] { return errText_.find(text) != std::string::npos; });
}

int xnt_LoggedHost::countLines(std::string const& text) const {
  std::lock_guard<std::mutex> guard(lock_);
  std::istringstream in(errText_);
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos ? 1 : 0;
  return n;
}

std::string xnt_LoggedHost::stderrText() const {
  std::lock_guard<std::mutex> guard(lock_);
  return errText_;
}

int xnt_LoggedHost::waitExit(int timeoutMs) {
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

int xnt_LoggedHost::stop(int timeoutMs) {
  if (pid_ <= 0) return -1;
  ::kill(pid_, SIGTERM);
  int status = waitExit(timeoutMs);
  if (status == -1) {
    ::kill(pid_, SIGKILL);
    waitExit(30000);
    endReader();
    return -1;
  }
  endReader();
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}
