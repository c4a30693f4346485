// A soak of xnserve among hostile clients: every misbehaviour of
// tests/support/xn_hostileClients.h at once, beside good walks of "range",
// "rangeMinusParent" with a parent and "hintRange" with its hints that check
// every cref, for a while, with requests served one at a time and on four
// threads. Every good walk must complete and be right; once the bad clients
// leave, the server's descriptors and resident memory come back near where
// they started; the server still serves and exits 0 on SIGTERM.
//
// XNT_SOAK_SECONDS sets the length of the whole soak (both modes; 60 by
// default).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/soak/xn_soakSupport.h"
#include "tests/support/xn_faultSupport.h"
#include "tests/support/xn_hostileClients.h"
#include "tests/tools/xn_toolProcess.h"

namespace {

// A good walk that takes longer than this among the hostile clients has
// been starved: a correctness bound, far above a walk's usual time (0.2 s
// on four threads; 0.7 s under ThreadSanitizer), and well within a soak's
// length (half of it, in a soak shorter than 20 s), so that a walk held up
// until the bad clients leave fails.
const double kWalkBoundSeconds = 10;
// Descriptors the server may keep beyond its start once the bad clients are
// gone: none of theirs; the slack covers a good client's connection that the
// server has not yet seen close.
const int kFdSlack = 2;
// Resident memory the server may keep beyond its start once the bad
// clients are gone. The server runs with glibc's mmap threshold fixed at
// 128 KiB (MALLOC_MMAP_THRESHOLD_): every block of that size or more (a
// list of a million crefs, a 1 MiB hint batch, a buffer grown by a flood)
// goes back to the system when it is freed. Left to adjust itself, the
// threshold rises after the first such free, later blocks come from the
// arenas (one per serving thread), and those keep about 100 MiB after a
// short soak that holds nothing: a figure of the allocator, not of the
// server. What is left to the slack is the small blocks the arenas keep
// (3 to 4 MiB after a soak of a minute; 9 MiB under AddressSanitizer); a
// round of the list hogs that leaked (4 lists of 1000000 crefs: 15.6 MiB)
// with those goes past 16 MiB.
const long kRssSlackKb = 16 * 1024;

// The good walkers: one thread per kind, walking again and again until told to stop.
class Walkers {
 public:
  Walkers(std::string address, double boundSeconds) : address_(std::move(address)) {
    for (Walk w : {Walk::range, Walk::minusParent, Walk::hints}) {
      threads_.emplace_back([this, w, boundSeconds] {
        while (!stop_.load()) {
          double start = nowSeconds();
          std::string failure = walkOnce(address_, w);
          double took = nowSeconds() - start;
          std::lock_guard<std::mutex> guard(lock_);
          ++walks_;
          if (took > longest_) longest_ = took;
          if (!failure.empty()) failures_.push_back(failure);
          if (took > boundSeconds) {
            failures_.push_back(std::string(walkName(w)) + ": took " + std::to_string(took) + " s");
          }
        }
      });
    }
  }
  ~Walkers() { join(); }
  // Each walker ends after the walk it is in.
  void finish() { stop_.store(true); }
  void join() {
    stop_.store(true);
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
  }
  int walks() {
    std::lock_guard<std::mutex> guard(lock_);
    return walks_;
  }
  std::vector<std::string> failures() {
    std::lock_guard<std::mutex> guard(lock_);
    return failures_;
  }
  double longest() {
    std::lock_guard<std::mutex> guard(lock_);
    return longest_;
  }

 private:
  std::string address_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
  // walks_, longest_ and failures_ are the walkers' tally: lock_ guards them.
  std::mutex lock_;
  int walks_ = 0;
  double longest_ = 0;
  std::vector<std::string> failures_;
};

void printFigures(const char* what, xnt_HostilePeers const& peers) {
  std::printf("  %-22s %4d peers, %6lld connects, %6lld closed by the server, %8lld ok / %6lld error replies", what,
              peers.peers(), peers.connects(), peers.closedByServer(), peers.okReplies(), peers.errorReplies());
  auto texts = peers.errorTexts();
  if (!texts.empty()) std::printf(", e.g. \"%s\"", texts.front().c_str());
  std::printf("\n");
}

// One round of every misbehaviour at once, for `seconds`, beside the good
// walkers; the bad clients leave (their sockets close) before it returns.
// The server's output is read meanwhile, so that it never waits on its pipes.
void hostileRound(xnt_Server& server, int metricsPort, int threads, double seconds, const char* round) {
  std::string const& address = server.address();
  xnt_ReportLog reports;
  xnt_GreedyPipeliner greedy(address, 1, 100);
  xnt_BrowseFlood browse(address, 1);
  xnt_ParentTricklers tricklers(address, 6, 2000);
  xnt_BadParentAnswers overCount(address, 1, xnt_BadParentAnswers::moreThanAsked, 21);
  xnt_BadParentAnswers hugeAnswer(address, 1, xnt_BadParentAnswers::moreThanAsked, 1000000);
  xnt_BadParentAnswers otherSlot(address, 1, xnt_BadParentAnswers::otherSlot);
  xnt_StalledHandshakes stalled(address, 30);
  xnt_IdleConnections idle(address, 50);
  xnt_MemoryHogs lists(address, 1, xnt_MemoryHogs::lists, 4, 1000000, 2000);
  xnt_MemoryHogs hints(address, 1, xnt_MemoryHogs::hintBatches, 16, 0, 2000);
  xnt_SlotHogs slots(address, 1, 2000);
  xnt_SilentPeers silent("127.0.0.1:" + std::to_string(metricsPort), 2);
  struct Named {
    const char* name;
    xnt_HostilePeers* peers;
  };
  std::vector<Named> all{{"greedy pipeliner", &greedy},
                         {"browse flood", &browse},
                         {"parent tricklers", &tricklers},
                         {"over-count answers", &overCount},
                         {"1M-cref answers", &hugeAnswer},
                         {"other-slot answers", &otherSlot},
                         {"stalled handshakes", &stalled},
                         {"idle connections", &idle},
                         {"list hogs", &lists},
                         {"hint batch hogs", &hints},
                         {"slot hogs", &slots},
                         {"silent metrics peers", &silent}};
  for (Named& n : all) ASSERT_TRUE(n.peers->start()) << n.name;
  // Every misbehaviour is in place before the walks begin (all within one bound).
  double readyBy = nowSeconds() + 60;
  for (Named& n : all) {
    int leftMs = static_cast<int>(std::max(0.0, readyBy - nowSeconds()) * 1000);
    EXPECT_TRUE(n.peers->waitReady(1, leftMs)) << n.name << " never got going";
  }

  Walkers walkers(address, std::min(kWalkBoundSeconds, seconds / 2));
  double end = nowSeconds() + seconds;
  // The metrics page answers beside its silent peers (each holds it for at
  // most the page's limit on a peer).
  EXPECT_EQ(metricsStatus(metricsPort, 30000), "HTTP/1.1 200 OK");
  while (nowSeconds() < end) {
    // The soak's length is the point here, not a wait for something.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    server.program().pump();
  }
  // The bad clients leave first: a walk that a misbehaviour starves ends
  // then (and counts as starved), rather than holding the bad clients up.
  walkers.finish();
  for (Named& n : all) n.peers->stop();
  walkers.join();
  std::printf("threads %d, %s: %d good walks in %.0f s, the longest %.2f s\n", threads, round, walkers.walks(), seconds,
              walkers.longest());
  for (Named& n : all) printFigures(n.name, *n.peers);
  for (auto const& f : walkers.failures()) ADD_FAILURE() << round << ": " << f;
  EXPECT_GE(walkers.walks(), 3);
  EXPECT_EQ(reports.count("xnServerError"), 0) << reports.dump();
  EXPECT_EQ(reports.count("xnProtocolError"), 0) << reports.dump();
  // The misbehaviours really ran all along.
  EXPECT_GT(greedy.okReplies(), 100);
  EXPECT_GT(browse.okReplies(), 100);
  EXPECT_GT(tricklers.parentRequests(), 6);
  EXPECT_GT(overCount.answersSent(), 0);
  EXPECT_GT(hugeAnswer.answersSent(), 0);
  EXPECT_GT(otherSlot.answersSent(), 0);
  EXPECT_GT(lists.slotsMade(), 0);
  EXPECT_GT(hints.slotsMade(), 0);
  EXPECT_GT(slots.slotsMade(), 0);
}

class Soak : public ::testing::TestWithParam<int> {};

TEST_P(Soak, GoodWalksStayRightAmongEveryHostileClient) {
  const int threads = GetParam();
  const double soakSecondsPerMode = soakSeconds() * 0.4;
  raiseFileLimit();

  xnt_Server server;
  std::vector<std::string> env{"MALLOC_MMAP_THRESHOLD_=131072"};
  // Under AddressSanitizer its allocator stands in for glibc's: without its
  // quarantine, what was freed goes back to it at once.
  if (xnt_sanitizedBuild()) env.push_back("ASAN_OPTIONS=quarantine_size_mb=0:thread_local_quarantine_size_kb=0");
  server.program().setEnvironment(env);
  ASSERT_TRUE(server.start({"--threads", std::to_string(threads), "--quiet", "--metrics", "127.0.0.1:0"}))
      << server.error();
  std::string line;
  ASSERT_TRUE(server.program().readLine(&line, 30000));
  ASSERT_EQ(line.compare(0, 11, "metrics on "), 0) << line;
  int metricsPort = std::atoi(line.substr(line.rfind(':') + 1).c_str());
  pid_t pid = server.program().pid();
  std::string address = server.address();

  for (Walk w : {Walk::range, Walk::minusParent, Walk::hints}) ASSERT_EQ(walkOnce(address, w), "");
  int fdsAtStart = settledFds(pid, 10000);
  long rssAtStart = xnt_processRssKb(pid);
  ASSERT_GT(fdsAtStart, 0);
  ASSERT_GT(rssAtStart, 0);

  hostileRound(server, metricsPort, threads, soakSecondsPerMode, "soak");
  server.program().pump();

  // The bad clients are gone: what they held goes back.
  int fds = static_cast<int>(
      pollUntilAtMost([&] { return static_cast<long>(xnt_processFdCount(pid)); }, fdsAtStart + kFdSlack, 30000));
  EXPECT_LE(fds, fdsAtStart + kFdSlack) << "descriptors: " << fdsAtStart << " at the start";
  long rss = pollUntilAtMost([&] { return xnt_processRssKb(pid); }, rssAtStart + kRssSlackKb, 30000);
  std::printf("threads %d: VmRSS %ld KiB at the start, %ld KiB after the soak; descriptors %d, then %d\n", threads,
              rssAtStart, rss, fdsAtStart, fds);
  // ThreadSanitizer's shadow memory grows with what the server did, not
  // with what it holds: there the figure is only printed.
  bool threadSanitizer = xnt_anySanitizerBuild() && !xnt_sanitizedBuild();
  if (!threadSanitizer) {
    EXPECT_LE(rss, rssAtStart + kRssSlackKb);
  }

  // Alive, serving, and a clean stop.
  for (Walk w : {Walk::range, Walk::minusParent, Walk::hints}) EXPECT_EQ(walkOnce(address, w), "");
  ASSERT_TRUE(server.program().signal(SIGTERM));
  int status = server.program().wait(30000);
  EXPECT_EQ(xnt_exitCode(status), 0) << server.program().err();
}

INSTANTIATE_TEST_SUITE_P(Modes, Soak, ::testing::Values(1, 4), [](::testing::TestParamInfo<int> const& param) {
  return "threads" + std::to_string(param.param);
});

}  // namespace
