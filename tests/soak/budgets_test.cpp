// xnserve's budgets against one misbehaviour each, at counts that show it
// in a few seconds: a good walk is served beside what would hold the
// server's threads or turns; a peer that stalls is closed within its
// budget; a request over a budget gets an error reply that names it; a
// bad parent answer gets an error reply and the connection goes on.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tests/soak/xn_soakSupport.h"
#include "tests/support/xn_hostileClients.h"
#include "tests/tools/xn_toolProcess.h"

namespace {

// An xnserve with `flags`, quiet, on a port the kernel picks.
bool startServer(xnt_Server& server, std::vector<std::string> flags) {
  flags.push_back("--quiet");
  return server.start(flags);
}

void stopPeers(void* peers) { static_cast<xnt_HostilePeers*>(peers)->stop(); }

// A good walk beside a misbehaviour that would hold the server.
struct BesideCase {
  const char* label;
  std::vector<std::string> flags;
  std::function<xnt_HostilePeers*(std::string const&)> make;
  int ready;    // peers in place before the walk
  int boundMs;  // the walk is served within this (a correctness bound)
};

std::vector<BesideCase> besideCases() {
  return {
      // Handshakes hold no thread: more stalled handshakes than requests may run.
      {"stalledHandshakesBeyondMaxRequests",
       {"--threads", "4", "--max-requests", "4"},
       [](std::string const& a) { return new xnt_StalledHandshakes(a, 20); },
       20,
       10000},
      // Requests waiting for their peer do not use up --max-requests.
      {"parentTricklersBeyondMaxRequests",
       {"--threads", "4", "--max-requests", "4"},
       [](std::string const& a) { return new xnt_ParentTricklers(a, 10, 2000); },
       10,
       10000},
      // A greedy pipelining connection gives way to others after a few requests.
      {"greedyPipelinerOneThread",
       {"--threads", "1"},
       [](std::string const& a) { return new xnt_GreedyPipeliner(a, 1, 100); },
       1,
       5000},
      {"browseFloodOneThread",
       {"--threads", "1"},
       [](std::string const& a) { return new xnt_BrowseFlood(a, 1); },
       1,
       5000},
  };
}

void PrintTo(BesideCase const& c, std::ostream* os) { *os << c.label; }

class Beside : public ::testing::TestWithParam<BesideCase> {};

TEST_P(Beside, AGoodWalkIsServedWithinItsBound) {
  BesideCase const& bc = GetParam();
  raiseFileLimit();
  xnt_Server server;
  ASSERT_TRUE(startServer(server, bc.flags)) << server.error();
  std::unique_ptr<xnt_HostilePeers> bad(bc.make(server.address()));
  ASSERT_TRUE(bad->start());
  ASSERT_TRUE(bad->waitReady(bc.ready, 30000)) << bad->ready() << " of " << bc.ready << " in place";
  for (Walk w : {Walk::range, Walk::minusParent, Walk::hints}) {
    EXPECT_EQ(walkWithin(server.address(), w, bc.boundMs, stopPeers, bad.get()), "");
  }
}

INSTANTIATE_TEST_SUITE_P(Budgets, Beside, ::testing::ValuesIn(besideCases()),
                         [](::testing::TestParamInfo<BesideCase> const& param) { return param.param.label; });

// A peer that stalls is ended by the server within its budget: closed, or
// (a request past its deadline) answered with an error.
struct ClosedCase {
  const char* label;
  std::vector<std::string> flags;
  std::function<xnt_HostilePeers*(std::string const&)> make;
  int peers;
  int boundMs;
};

std::vector<ClosedCase> closedCases() {
  return {
      {"stalledHandshakeAtHandshakeTimeout",
       {"--handshake-timeout", "2"},
       [](std::string const& a) { return new xnt_StalledHandshakes(a, 5); },
       5,
       10000},
      {"idleConnectionAtIdleTimeout",
       {"--idle-timeout", "2"},
       [](std::string const& a) { return new xnt_IdleConnections(a, 5); },
       5,
       10000},
      {"parentTricklerAtRequestDeadline",
       {"--request-deadline", "3"},
       [](std::string const& a) { return new xnt_ParentTricklers(a, 2, 1000); },
       2,
       12000},
  };
}

void PrintTo(ClosedCase const& c, std::ostream* os) { *os << c.label; }

class Closed : public ::testing::TestWithParam<ClosedCase> {};

TEST_P(Closed, EndedWithinItsBudget) {
  ClosedCase const& cc = GetParam();
  xnt_Server server;
  ASSERT_TRUE(startServer(server, cc.flags)) << server.error();
  std::unique_ptr<xnt_HostilePeers> bad(cc.make(server.address()));
  ASSERT_TRUE(bad->start());
  ASSERT_TRUE(bad->waitReady(cc.peers, 30000));
  // Each ended peer starts over, so the ends are counted, not the open sockets.
  auto ended = [&] { return bad->closedByServer() + bad->errorReplies(); };
  double end = nowSeconds() + cc.boundMs / 1000.0;
  while (ended() < cc.peers && nowSeconds() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  EXPECT_GE(ended(), cc.peers);
  EXPECT_EQ(walkOnce(server.address(), Walk::range), "");
}

INSTANTIATE_TEST_SUITE_P(Budgets, Closed, ::testing::ValuesIn(closedCases()),
                         [](::testing::TestParamInfo<ClosedCase> const& param) { return param.param.label; });

// A request over a budget gets an error reply that names it, and the
// server serves the next client.
struct RefusedCase {
  const char* label;
  std::vector<std::string> flags;
  std::function<xnt_HostilePeers*(std::string const&)> make;
  const char* word;  // in the error text
};

std::vector<RefusedCase> refusedCases() {
  return {
      {"slotsBeyondMaxSlots",
       {"--max-slots", "100"},
       [](std::string const& a) { return new xnt_SlotHogs(a, 1, 1000); },
       "slot"},
      {"listsBeyondMaxConnectionMemory",
       {"--max-connection-memory", "33554432"},
       [](std::string const& a) { return new xnt_MemoryHogs(a, 1, xnt_MemoryHogs::lists, 4, 4000000, 60000); },
       "memory"},
  };
}

void PrintTo(RefusedCase const& c, std::ostream* os) { *os << c.label; }

class Refused : public ::testing::TestWithParam<RefusedCase> {};

TEST_P(Refused, WithAnErrorNamingTheBudget) {
  RefusedCase const& rc = GetParam();
  xnt_Server server;
  ASSERT_TRUE(startServer(server, rc.flags)) << server.error();
  std::unique_ptr<xnt_HostilePeers> bad(rc.make(server.address()));
  ASSERT_TRUE(bad->start());
  ASSERT_TRUE(bad->waitReady(1, 60000));
  EXPECT_GE(bad->errorReplies(), 1);
  EXPECT_TRUE(bad->sawError(rc.word)) << (bad->errorTexts().empty() ? "no error" : bad->errorTexts().front());
  EXPECT_EQ(walkOnce(server.address(), Walk::range), "");
}

INSTANTIATE_TEST_SUITE_P(Budgets, Refused, ::testing::ValuesIn(refusedCases()),
                         [](::testing::TestParamInfo<RefusedCase> const& param) { return param.param.label; });

// A parent answer with more crefs than asked, or for another slot, gets an
// error reply, and the connection goes on.
struct AnswerCase {
  const char* label;
  xnt_BadParentAnswers::Kind kind;
  long long crefs;
};

void PrintTo(AnswerCase const& c, std::ostream* os) { *os << c.label; }

class BadAnswer : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(BadAnswer, GetsAnErrorReplyAndTheConnectionGoesOn) {
  AnswerCase const& ac = GetParam();
  xnt_Server server;
  ASSERT_TRUE(startServer(server, {})) << server.error();
  // Two connections, one round each: the other-slot answers name a slot
  // without a parent, then one the connection does not hold.
  xnt_BadParentAnswers bad(server.address(), 2, ac.kind, ac.crefs, true);
  ASSERT_TRUE(bad.start());
  EXPECT_TRUE(bad.waitReady(2, 30000));
  bad.stop();
  EXPECT_EQ(bad.answered(), 2);
  EXPECT_EQ(bad.answeredWithError(), 2) << (bad.errorTexts().empty() ? "" : bad.errorTexts().front());
  EXPECT_EQ(bad.wentOn(), 2);
  EXPECT_EQ(bad.closedByServer(), 0);
}

INSTANTIATE_TEST_SUITE_P(Budgets, BadAnswer,
                         ::testing::Values(AnswerCase{"oneMoreThanAsked", xnt_BadParentAnswers::moreThanAsked, 21},
                                           AnswerCase{"millionMoreThanAsked", xnt_BadParentAnswers::moreThanAsked,
                                                      1000000},
                                           AnswerCase{"otherSlot", xnt_BadParentAnswers::otherSlot, 3}),
                         [](::testing::TestParamInfo<AnswerCase> const& param) { return param.param.label; });

}  // namespace
