// Child server processes (this program re-executed in a serving mode), the
// descriptor limit, resident set sizes and the clock.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bench/xnbench.h"

namespace {

// Runs a program as a child with its output on pipes, reads that output, and ends the child within
// a bounded time. xnb_Process is started first, then read with firstLine or runToEnd; bytes that
// arrive behind the first line wait in held_, where runToEnd picks them up. xnb_Child builds on
// it: it runs this same executable again, waits for a line such as "PORT 4000" and makes the
// address for clients from it. The free functions at the end deal with CPU placement, limits,
// memory and time.
const int kStartTimeoutMs = 30000;
const int kStopGraceMs = 5000;

// Cut to whole milliseconds and not below 0, because poll takes a negative timeout as waiting
// without end.
int msLeft(std::chrono::steady_clock::time_point deadline) {
  long long left =
      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

void closeIfOpen(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

xnb_Process::~xnb_Process() { stop(); }

// True means only that the fork worked. A failed exec shows up later, as output that ends early
// and exit code 127. Call it only while no child is held, since pid_ and the descriptors are
// overwritten.
bool xnb_Process::start(std::string const& path, std::string const& argv0, std::vector<std::string> const& args,
                        std::string& error, std::vector<std::string> const& env, std::vector<int> const& cpus,
                        bool captureStderr) {
  int out[2] = {-1, -1};
  int err[2] = {-1, -1};
  // Close-on-exec drops the pipe ends at exec; the copies that dup2 puts on stdout and stderr do
  // not carry the flag and stay open.
  if (::pipe2(out, O_CLOEXEC) != 0 || (captureStderr && ::pipe2(err, O_CLOEXEC) != 0)) {
    error = std::string("pipe: ") + std::strerror(errno);
    for (int* p : {out, err}) {
      closeIfOpen(p[0]);
      closeIfOpen(p[1]);
    }
    return false;
  }
  std::vector<std::string> all{argv0};
  all.insert(all.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers lead into the strings of all, which must not change or go away before the exec.
  for (auto& a : all) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t parent = ::getpid();
  pid_t pid = ::fork();
  if (pid < 0) {
    error = std::string("fork: ") + std::strerror(errno);
    for (int* p : {out, err}) {
      closeIfOpen(p[0]);
      closeIfOpen(p[1]);
    }
    return false;
  }
  if (pid == 0) {
    // The child must not outlive the benchmark, however that ends.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no death signal would come; a changed parent
    // pid reveals that case.
    if (::getppid() != parent) ::_exit(1);
    if (!cpus.empty()) xnb_pinTo(cpus);
    ::dup2(out[1], STDOUT_FILENO);
    if (captureStderr) ::dup2(err[1], STDERR_FILENO);
    for (std::string const& e : env) {
      // Split at the first '=': "A=b=c" sets A to "b=c". An entry without '=' is skipped.
      size_t eq = e.find('=');
      if (eq != std::string::npos) ::setenv(e.substr(0, eq).c_str(), e.substr(eq + 1).c_str(), 1);
    }
    ::execv(path.c_str(), argv.data());
    std::fprintf(stderr, "xnbench: exec %s: %s\n", path.c_str(), std::strerror(errno));
    ::_exit(127);
  }
  // The parent must give up its write ends, or its reads would not see end of file when the child
  // exits.
  closeIfOpen(out[1]);
  closeIfOpen(err[1]);
  pid_ = pid;
  outFd_ = out[0];
  errFd_ = err[0];
  held_.clear();
  return true;
}

// The timeout covers the whole wait, not one read. Text without a newline is not returned when the
// program ends.
bool xnb_Process::firstLine(std::string& line, int timeoutMs, std::string& error) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (held_.find('\n') == std::string::npos) {
    int left = msLeft(deadline);
    if (left <= 0 || outFd_ < 0) {
      error = outFd_ < 0 ? "the program ended before its first line" : "no first line in time";
      return false;
    }
    pollfd p{outFd_, POLLIN, 0};
    int r = ::poll(&p, 1, left);
    // A timeout and an interrupted poll both go back to the top, where the deadline decides.
    if (r <= 0) continue;
    char buf[256];
    ssize_t n = ::read(outFd_, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closeIfOpen(outFd_);
      continue;
    }
    held_.append(buf, static_cast<size_t>(n));
  }
  size_t nl = held_.find('\n');
  line = held_.substr(0, nl);
  held_.erase(0, nl + 1);
  return true;
}

// Returns the raw waitpid status, or -1 when there is no child to wait for. It has no time limit
// and blocks until both pipes reach their end and the child exits.
int xnb_Process::runToEnd(std::string& out, std::string& err) {
  out = held_;
  held_.clear();
  err.clear();
  // Both at once: neither pipe can fill while the other is read.
  while (outFd_ >= 0 || errFd_ >= 0) {
    pollfd fds[2];
    // Points at the member itself, so that closing sets it to -1 and the outer loop stops polling
    // it. With only stderr open, entry 0 belongs to stderr.
    int* owners[2];
    std::string* sinks[2];
    nfds_t n = 0;
    if (outFd_ >= 0) {
      fds[n] = pollfd{outFd_, POLLIN, 0};
      owners[n] = &outFd_;
      sinks[n++] = &out;
    }
    if (errFd_ >= 0) {
      fds[n] = pollfd{errFd_, POLLIN, 0};
      owners[n] = &errFd_;
      sinks[n++] = &err;
    }
    if (::poll(fds, n, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents == 0) continue;
      char buf[4096];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      if (got <= 0) {
        closeIfOpen(*owners[i]);
      } else {
        sinks[i]->append(buf, static_cast<size_t>(got));
      }
    }
  }
  closeIfOpen(outFd_);
  closeIfOpen(errFd_);
  int status = -1;
  if (pid_ > 0) {
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    // Forgets the reaped pid, so that a later stop() cannot signal an unrelated process that got
    // the same number.
    pid_ = -1;
  }
  return status;
}

// Can be called repeatedly: without a child only the descriptors and held_ are reset. SIGTERM
// comes first, SIGKILL after the grace time.
void xnb_Process::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStopGraceMs);
    bool reaped = false;
    while (!reaped && std::chrono::steady_clock::now() < deadline) {
      pid_t r = ::waitpid(pid_, nullptr, WNOHANG);
      // An error other than an interruption means there is no such child left to wait for.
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
  closeIfOpen(outFd_);
  closeIfOpen(errFd_);
  held_.clear();
}

xnb_Child::~xnb_Child() { stop(); }

bool xnb_Child::start(std::vector<std::string> const& args, std::string& error, int cpu) {
  // A negative cpu becomes an empty list, which leaves the child unpinned.
  return start(args, error, cpu >= 0 ? std::vector<int>{cpu} : std::vector<int>{});
}

bool xnb_Child::start(std::vector<std::string> const& args, std::string& error, std::vector<int> const& cpus) {
  if (!process_.start("/proc/self/exe", "xnbench", args, error, {}, cpus)) return false;
  std::string line;
  std::string why;
  if (!process_.firstLine(line, kStartTimeoutMs, why)) {
    error = "the server did not report its port: " + why;
    stop();
    return false;
  }
  if (std::sscanf(line.c_str(), "PORT %d", &port_) != 1 || port_ <= 0) {
    error = "the server reported no port: " + line;
    // sscanf may have stored a zero or negative number here.
    port_ = -1;
    stop();
    return false;
  }
  return true;
}

void xnb_Child::stop() {
  process_.stop();
  port_ = -1;
}

// Meaningful only between a successful start() and stop(), as port_ is -1 after that.
std::string xnb_Child::address() const { return "127.0.0.1:" + std::to_string(port_); }

namespace {

// glibc's CPU_ISSET and CPU_SET take a CPU as an int and turn it into a
// size_t inside the macro (a number out of the set is ignored there); the
// sign conversion is theirs, so it is allowed here only.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-conversion"
bool cpuInSet(int cpu, cpu_set_t const& set) { return CPU_ISSET(cpu, &set); }
void addCpu(int cpu, cpu_set_t& set) { CPU_SET(cpu, &set); }
#pragma GCC diagnostic pop

}  // namespace

std::vector<int> xnb_allowedCpus() {
  std::vector<int> cpus;
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) != 0) return cpus;
  for (int c = 0; c < CPU_SETSIZE; ++c) {
    if (cpuInSet(c, set)) cpus.push_back(c);
  }
  return cpus;
}

bool xnb_pinTo(int cpu) { return xnb_pinTo(std::vector<int>{cpu}); }

// Pid 0 means the calling thread, and the mask survives exec, so a child pinned before execv stays
// pinned. An empty list makes an empty mask, which the kernel refuses.
bool xnb_pinTo(std::vector<int> const& cpus) {
  cpu_set_t set;
  CPU_ZERO(&set);
  for (int cpu : cpus) addCpu(cpu, set);
  return ::sched_setaffinity(0, sizeof set, &set) == 0;
}

// Raising the soft limit up to the hard one needs no privilege; on failure the old limit stays.
void xnb_raiseFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Gives -1 when the status file cannot be opened or has no VmRSS line, so check before
// subtracting.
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

// Counts from an arbitrary point; only differences between two calls mean anything.
double xnb_now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }
