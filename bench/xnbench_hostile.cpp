// The hostile neighbours: an xnserve (the program beside this one, with its
// default settings) holding 200 parent requests that trickle, 1100 stalled
// handshakes and 2000 idle connections at once, and a normal client's walk
// of "range" 1..1000 beside them, timed from its connect to its end; the
// server's VmRSS meanwhile; and the rise of its VmRSS over one parent
// answer of 100000000 crefs (far more than it asked for). The bad clients
// are those of the tests (tests/support/xn_hostileClients.h).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/xnbench.h"
#include "client/xn_client.h"
#include "tests/support/xn_hostileClients.h"

namespace {

const char kSection[] = "hostile neighbours";

// The xnserve program beside this executable, or empty.
std::string findXnserve() {
  std::string walk = xnb_findXnwalk();
  if (walk.empty()) {
    char self[4096];
    ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) return std::string();
    walk.assign(self, static_cast<size_t>(n));
  }
  std::string path = walk.substr(0, walk.rfind('/') + 1) + "xnserve";
  return ::access(path.c_str(), X_OK) == 0 ? path : std::string();
}

// An xnserve child on a port the kernel picks, stopped by SIGTERM and reaped.
class Xnserve {
 public:
  bool start(std::string const& program, std::string& error) {
    // Blocks of 128 KiB and more go back to the system when freed, so that
    // VmRSS shows what the server holds, not what its arenas keep.
    if (!process_.start(program, program, {"--listen", "127.0.0.1:0", "--quiet"}, error,
                        {"MALLOC_MMAP_THRESHOLD_=131072"})) {
      return false;
    }
    std::string line;
    const std::string prefix = "listening on ";
    if (!process_.firstLine(line, 10000, error) || line.compare(0, prefix.size(), prefix) != 0) {
      error = "xnserve did not say where it listens";
      return false;
    }
    address_ = line.substr(prefix.size());
    return true;
  }
  void stop() { process_.stop(); }
  pid_t pid() const { return process_.pid(); }
  std::string const& address() const { return address_; }

 private:
  xnb_Process process_;
  std::string address_;
};

// A client's whole walk of "range" 1..1000: connect, create, every batch,
// destroy. False when it failed or yielded other crefs.
// `seconds` holds the start when it fails.
bool timedWalk(std::string const& address, double& seconds, std::string& error) {
  double start = xnb_now();
  seconds = start;
  xn_Enum* e = xnb_openEnum(address, nullptr, "range", false, {1, 1000}, 100, error);
  if (!e) return false;
  int expected = 1;
  for (short r = e->first(); r; r = e->next()) {
    if (e->cref() != expected) break;
    ++expected;
  }
  xn_kEnum(e);
  seconds = xnb_now() - start;
  if (expected != 1001) {
    error = "the walk of range 1 1000 ended at " + std::to_string(expected);
    return false;
  }
  return !xnb_takeLibraryError(error);
}

// The peak of a process's VmRSS while `done` is false, read every few ms.
template <class Done>
long peakRssWhile(pid_t pid, Done done, double timeoutSeconds) {
  long peak = xnb_rssKiB(pid);
  double end = xnb_now() + timeoutSeconds;
  while (!done() && xnb_now() < end) {
    peak = std::max(peak, xnb_rssKiB(pid));
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return std::max(peak, xnb_rssKiB(pid));
}

// The descriptors the neighbours need on each side, beyond a margin.
bool enoughDescriptors(int needed) {
  rlimit r{};
  return ::getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur >= static_cast<rlim_t>(needed + 256);
}

const char* verdict(bool met) { return met ? "met" : "NOT MET"; }

}  // namespace

bool xnb_hostileSection(xnb_Options const& o) {
  // Under --quick a tenth of the neighbours and of the long answer.
  int tricklers = o.quick ? 20 : 200;
  int stalled = o.quick ? 110 : 1100;
  int idle = o.quick ? 200 : 2000;
  long long answerCrefs = o.quick ? 10000000 : 100000000;
  const int kWalks = 5;

  std::string program = findXnserve();
  if (program.empty()) {
    std::printf("\n%s: not measured (no xnserve beside xnbench)\n", kSection);
    return true;
  }
  xnb_raiseFileLimit();
  if (!enoughDescriptors(tricklers + stalled + idle)) {
    std::printf("\n%s: not measured (the descriptor limit is below %d)\n", kSection, tricklers + stalled + idle + 256);
    return true;
  }
  Xnserve server;
  std::string error;
  if (!server.start(program, error)) {
    std::fprintf(stderr, "xnbench: %s: %s\n", kSection, error.c_str());
    return false;
  }
  std::string address = server.address();
  double ignored = 0;
  if (!timedWalk(address, ignored, error)) {
    std::fprintf(stderr, "xnbench: %s: a walk alone: %s\n", kSection, error.c_str());
    return false;
  }
  long aloneKiB = xnb_rssKiB(server.pid());

  std::vector<double> walks;
  std::string walkFailure;
  long besideKiB = 0;
  int readyTricklers = 0, readyStalled = 0, readyIdle = 0;
  {
    xnt_ParentTricklers trick(address, tricklers, 2000);
    xnt_StalledHandshakes stall(address, stalled);
    xnt_IdleConnections rest(address, idle);
    if (!trick.start() || !stall.start() || !rest.start()) {
      std::fprintf(stderr, "xnbench: %s: the neighbours could not start\n", kSection);
      return false;
    }
    // All in place (or as many as the server lets in within the bound).
    int boundMs = o.quick ? 5000 : 30000;
    stall.waitReady(stalled, boundMs);
    rest.waitReady(idle, boundMs);
    trick.waitReady(tricklers, boundMs);
    readyTricklers = trick.ready();
    readyStalled = stall.ready();
    readyIdle = rest.ready();
    // A walk that fails beside them misses the target; the section goes on.
    for (int i = 0; i < kWalks && walkFailure.empty(); ++i) {
      double s = 0;
      if (!timedWalk(address, s, walkFailure)) {
        if (walkFailure.empty()) walkFailure = "the walk failed";
        s = xnb_now() - s;
      }
      walks.push_back(s);
    }
    besideKiB = xnb_rssKiB(server.pid());
  }

  // One answer of answerCrefs crefs to a request for 20, on a server whose
  // neighbours have left.
  long beforeKiB = xnb_rssKiB(server.pid());
  double answerStart = xnb_now();
  long peakKiB = 0;
  long long withError = 0, answered = 0;
  {
    xnt_BadParentAnswers big(address, 1, xnt_BadParentAnswers::moreThanAsked, answerCrefs, true);
    if (!big.start()) {
      std::fprintf(stderr, "xnbench: %s: the long answer could not start\n", kSection);
      return false;
    }
    peakKiB = peakRssWhile(
        server.pid(), [&] { return big.answered() > 0 || big.closedByServer() > 0; }, 600);
    answered = big.answered();
    withError = big.answeredWithError();
  }
  double answerSeconds = xnb_now() - answerStart;
  double slowest = *std::max_element(walks.begin(), walks.end());
  std::sort(walks.begin(), walks.end());
  double median = walks[walks.size() / 2];
  long riseKiB = peakKiB - beforeKiB;

  std::printf(
      "\n%s (xnserve with its defaults; %d parent requests held by trickle, %d stalled handshakes, "
      "%d idle connections%s)\n",
      kSection, tricklers, stalled, idle, o.quick ? "; a tenth of them under --quick" : "");
  std::printf("  in place: %d of %d tricklers holding a parent request, %d stalled, %d idle\n", readyTricklers,
              tricklers, readyStalled, readyIdle);
  std::printf("  walk of range 1 1000 (connect to end) beside them: median %.1f ms, slowest %.1f ms of %d\n",
              median * 1e3, slowest * 1e3, kWalks);
  if (!walkFailure.empty()) std::printf("  a walk beside them failed after %.1f s: %s\n", slowest, walkFailure.c_str());
  std::printf("  server VmRSS: %ld KiB alone, %ld KiB beside them\n", aloneKiB, besideKiB);
  std::printf("  one parent answer of %lld crefs (20 asked): VmRSS %ld KiB before, peak %ld KiB; %.1f s, %s\n",
              answerCrefs, beforeKiB, peakKiB, answerSeconds,
              answered == 0 ? "no reply (the connection closed)"
              : withError   ? "answered with an error reply"
                            : "answered as if it were right");
  std::printf("\ntargets (%s)\n", kSection);
  std::printf("  walk of range 1 1000 beside them: slowest %.3f s (<= 1 s)  %s\n", slowest,
              verdict(walkFailure.empty() && slowest <= 1));
  std::printf("  server VmRSS beside them: %.1f MiB (< 256 MiB)  %s\n", static_cast<double>(besideKiB) / 1024.0,
              verdict(besideKiB < 256 * 1024));
  std::printf("  VmRSS rise over one %lld-cref parent answer: %.1f MiB (< 64 MiB)  %s\n", answerCrefs,
              static_cast<double>(riseKiB) / 1024.0, verdict(riseKiB < 64 * 1024));
  return true;
}
