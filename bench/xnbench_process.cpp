// Child server processes (this program re-executed in a serving mode), the
// descriptor limit, resident set sizes and the clock.
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <string>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include "bench/xnbench.h"

namespace {

const int kStartTimeoutMs = 30000;
const int kStopGraceMs = 5000;

// Reads the child's "PORT <n>" line; -1 when it does not come in time.
int readPortLine(int fd, std::string& error) {
  std::string line;
  // One deadline covers the whole line, so output arriving in small pieces does not extend the
  // wait.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartTimeoutMs);
  while (line.find('\n') == std::string::npos) {
    long left = std::chrono::duration_cast<std::chrono::milliseconds>(
                    deadline - std::chrono::steady_clock::now())
                    .count();
    if (left <= 0) {
      error = "the server did not report its port in time";
      return -1;
    }
    pollfd p{fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    // A timeout goes back to the top, where the remaining time is found used up and the error is
    // set.
    if (r <= 0) continue;
    char buf[128];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    // Zero means end of file: no process holds the write end any more. This depends on start()
    // closing the parent's own copy before it reads.
    if (n <= 0) {
      error = "the server ended before it reported its port";
      return -1;
    }
    line.append(buf, static_cast<size_t>(n));
  }
  int port = -1;
  if (std::sscanf(line.c_str(), "PORT %d", &port) != 1 || port <= 0) {
    error = "the server reported no port: " + line;
    return -1;
  }
  return port;
}

}  // namespace

xnb_Child::~xnb_Child() { stop(); }

// A negative cpu becomes an empty list, which means no pinning.
bool xnb_Child::start(std::vector<std::string> const& args, std::string& error, int cpu) {
  return start(args, error, cpu >= 0 ? std::vector<int>{cpu} : std::vector<int>{});
}

// Forks, re-executes this program with args and returns once the child has reported its port, so
// address() is usable after true. On false no child is left running.
bool xnb_Child::start(std::vector<std::string> const& args, std::string& error,
                      std::vector<int> const& cpus) {
  int pipeFds[2];
  // Close-on-exec keeps both pipe ends out of the new program. The copy that dup2 puts on standard
  // output does not inherit the flag, so that one survives the exec.
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
    error = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  std::vector<std::string> all{"xnbench"};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer into the strings of `all`, which must not change from here until the
  // exec.
  for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = ::fork();
  if (pid < 0) {
    error = std::string("fork: ") + std::strerror(errno);
    ::close(pipeFds[0]);
    ::close(pipeFds[1]);
    return false;
  }
  if (pid == 0) {
    // The server must not outlive the benchmark, however that ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Done before the exec, which preserves the CPU mask, so the server runs pinned from its first
    // instruction.
    if (!cpus.empty()) xnb_pinTo(cpus);
    ::dup2(pipeFds[1], STDOUT_FILENO);
    ::execv("/proc/self/exe", argv.data());
    std::fprintf(stderr, "xnbench: exec: %s\n", std::strerror(errno));
    ::_exit(127);
  }
  ::close(pipeFds[1]);
  // Stored before the port is read, so that stop() can end the child and close the pipe if that
  // fails.
  pid_ = pid;
  stdoutFd_ = pipeFds[0];
  port_ = readPortLine(stdoutFd_, error);
  if (port_ < 0) {
    stop();
    return false;
  }
  return true;
}

// Sends SIGTERM, checks every millisecond for up to kStopGraceMs, then kills and waits. Each
// member is reset to -1, so a second call, such as the destructor's after an explicit stop, does
// nothing.
void xnb_Child::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopGraceMs);
    bool reaped = false;
    while (!reaped && std::chrono::steady_clock::now() < deadline) {
      pid_t r = ::waitpid(pid_, nullptr, WNOHANG);
      // An error other than EINTR means there is no such child to wait for, so the SIGKILL below
      // is skipped too.
      if (r == pid_ || (r < 0 && errno != EINTR)) {
        reaped = true;
        break;
      }
      ::usleep(1000);
    }
    if (!reaped) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    pid_ = -1;
  }
  if (stdoutFd_ >= 0) {
    ::close(stdoutFd_);
    stdoutFd_ = -1;
  }
  port_ = -1;
}

std::string xnb_Child::address() const { return "127.0.0.1:" + std::to_string(port_); }

// Returns the CPUs the calling thread may run on, in ascending order, or an empty list if the
// query fails.
std::vector<int> xnb_allowedCpus() {
  std::vector<int> cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (CPU_ISSET(c, &set)) cpus.push_back(c);
  }
  return cpus;
}

bool xnb_pinTo(int cpu) { return xnb_pinTo(std::vector<int>{cpu}); }

// Replaces the calling thread's mask with exactly these CPUs. An empty list makes an empty mask,
// which the system refuses, hence the check in start().
bool xnb_pinTo(std::vector<int> const& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) CPU_SET(cpu, &set);
  return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

// Raises the soft limit to the hard one, which needs no privilege. Children started afterwards
// inherit it.
void xnb_raiseFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Returns -1 if the process is gone or its status has no VmRSS line, as with a zombie.
long xnb_rssKiB(pid_t pid) {
  std::string path = "/proc/" + std::to_string(pid) + "/status";
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return -1;
  char line[256];
  long kib = -1;
  while (std::fgets(line, sizeof line, f)) {
    if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
  }
  std::fclose(f);
  return kib;
}

// The steady clock's starting point is arbitrary, so only differences between two calls mean
// anything.
double xnb_now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}
