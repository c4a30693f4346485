// Support of the fault and load tests: a server host process with the
// settings those tests need, the figures of a running process, and the
// errors and messages the library reports.
#pragma once

#include "tests/support/xn_hostProcess.h"

#include <sys/types.h>

#include <mutex>
#include <string>
#include <vector>

#include <functional>

#include "kernel/ku_assert.h"

class xn_ClientEnum;
class xn_Enum;

// The test host (xn_testhost, with --idle-limit-ms and --max-fds when asked) as
// a child process. The destructor kills it with SIGKILL and reaps it.
// Under AddressSanitizer the host runs without the allocator's quarantine,
// so that its VmRSS shows what it holds, not what it freed lately.
class xnt_FaultHost {
 public:
  xnt_FaultHost() = default;
  ~xnt_FaultHost();
  xnt_FaultHost(const xnt_FaultHost&) = delete;
  xnt_FaultHost& operator=(const xnt_FaultHost&) = delete;

  // Spawns the host with `args` and waits for its "PORT <n>" line.
  bool start(std::vector<std::string> const& args = {});
  const std::string& error() const { return host_.error(); }
  int port() const { return host_.port(); }
  std::string address() const { return host_.address(); }
  pid_t pid() const { return host_.pid(); }

  // SIGKILL, then waits until the process is gone; true when it was reaped.
  bool killNow();
  // SIGTERM, then waits up to timeoutMs for the exit: its exit code (a leak
  // that LeakSanitizer finds at the exit makes it nonzero), or -1 when it did
  // not exit on its own (it is then killed).
  int stop(int timeoutMs = 30000);
  bool running() const { return host_.pid() > 0; }

  // VmRSS of the process in KiB (-1 when it cannot be read).
  long rssKb() const;
  // Open descriptors of the process (-1 when they cannot be counted).
  int fdCount() const;
  // Polls until fdCount() is at most `limit` or timeoutMs passes; the last count.
  int waitFdsAtMost(int limit, int timeoutMs) const;
  // The descriptor count once it has stayed the same for a while (an idle
  // server closes the connections its clients left within moments).
  int settledFdCount() const;

 private:
  xnt_HostProcess host_;
};

// True when this program (and so the hosts it starts) is built with the
// sanitizers.
bool xnt_sanitizedBuild();
// True under AddressSanitizer or ThreadSanitizer: both make a server that
// produces a flood of replies many times slower.
bool xnt_anySanitizerBuild();

// VmRSS in KiB and descriptor count of any process.
long xnt_processRssKb(pid_t pid);
int xnt_processFdCount(pid_t pid);
// The numbers of the process's open descriptors.
std::vector<int> xnt_processFds(pid_t pid);

// Collects the errors, messages and assertions the library reports in this
// process (from any thread) while it lives; restores the previous sinks after.
class xnt_ReportLog {
 public:
  xnt_ReportLog();
  ~xnt_ReportLog();
  xnt_ReportLog(const xnt_ReportLog&) = delete;
  xnt_ReportLog& operator=(const xnt_ReportLog&) = delete;

  struct Entry {
    std::string kind;  // "error", "message" or "assert"
    std::string tag;
    std::string text;
  };
  std::vector<Entry> entries() const;
  // Number of entries under `tag` (any kind).
  int count(std::string const& tag) const;
  void clear();
  // "kind tag: text" lines, for failure messages.
  std::string dump() const;

 private:
  void add(Entry e);
  mutable std::mutex lock_;
  std::vector<Entry> entries_;
  ku_reportSink oldError_, oldMessage_;
  ku_assertHook oldAssert_;
};

// A child process running fn(*this) (a fork of the test process: make it
// while the test has no threads of its own). The child ends with
// _exit(fn(*this)); the destructor kills it if it still runs.
class xnt_ChildProcess {
 public:
  template <class Fn>
  explicit xnt_ChildProcess(Fn fn) {
    start();
    if (pid_ == 0) finishChild(fn(*this));
  }
  ~xnt_ChildProcess();
  xnt_ChildProcess(const xnt_ChildProcess&) = delete;
  xnt_ChildProcess& operator=(const xnt_ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  // In the child: tells the parent that a point was reached (one byte).
  void signalParent(char what);
  // In the parent: the next byte the child signalled, or 0 when the child
  // ended (or timeoutMs passed) first.
  char waitForSignal(int timeoutMs);
  // SIGKILL and reap.
  void killNow();
  // In the child: waits to be killed.
  [[noreturn]] void waitForKill();

 private:
  void start();
  [[noreturn]] void finishChild(int code);
  pid_t pid_ = -1;
  int toParent_[2] = {-1, -1};
};

// Runs fn on a thread of its own; a run that has not ended after `seconds`
// is a hang: the test program reports `what` and aborts (a hung walk cannot
// be stopped any other way).
void xnt_mustFinishWithin(int seconds, std::string const& what, std::function<void()> fn);

// A client enumerator on `address` for the enumerator `name` with int
// parameters, its create request done (hint: xn_ClientHintEnum). Null when
// the connection failed.
xn_ClientEnum* xnt_openClient(std::string const& address, const char* name, std::vector<int> const& params,
                              bool hint = false, xn_Enum* parent = nullptr);

// Walks e from first() to its end (at most `limit` steps); the crefs met.
std::vector<int> xnt_walkAll(xn_Enum* e, size_t limit = 100000000);
