// A server process killed (SIGKILL) while a client walks one of its
// enumerators: the client raises its error, its walk reports 0, and nothing
// hangs or crashes, whether the client was between batches of a plain or a
// hint walk, in the middle of a parent exchange, or one of several servers
// of a parallel walk.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "client/xn_client.h"
#include "tests/support/xn_faultSupport.h"

namespace {

const int kHangSeconds = 120;

struct WalkCase {
  const char* label;
  bool hint;
  const char* name;  // a range of 1..last with the given name
};

class ServerKilledMidWalk : public ::testing::TestWithParam<WalkCase> {};

TEST_P(ServerKilledMidWalk, ClientRaisesAndTheWalkEnds) {
  WalkCase const& c = GetParam();
  xnt_FaultHost host;
  ASSERT_TRUE(host.start()) << host.error();
  xnt_ReportLog log;
  xnt_mustFinishWithin(kHangSeconds, c.label, [&] {
    std::unique_ptr<xn_ClientEnum> e(xnt_openClient(host.address(), c.name, {1, 1000000}, c.hint));
    ASSERT_NE(e, nullptr);
    ASSERT_GE(e->slot, 0) << log.dump();
    // Five whole batches, then the server dies between two batch requests.
    int expected = 1;
    for (short r = e->first(); expected <= 100; r = e->next()) {
      ASSERT_EQ(r, 1);
      ASSERT_EQ(e->cref(), expected);
      if (c.hint) {
        ASSERT_EQ(e->mapIndex(), expected % 7);
      }
      ++expected;
    }
    ASSERT_TRUE(host.killNow());
    // What is left of the batch held, then the failed batch request.
    int steps = 0;
    short r = 1;
    while (r && steps < 25) {
      r = e->next();
      ++steps;
    }
    EXPECT_EQ(r, 0) << "still walking " << steps << " steps after the server died";
    EXPECT_EQ(e->cref(), 0);
    EXPECT_GE(log.count("xnProtocolError"), 1) << log.dump();
    // Asking again after the end fails the same way, at once.
    EXPECT_EQ(e->next(), 0);
    // The destroy exchange meets a dead server: reported, and the stream is freed.
    e.reset();
    std::printf("%s: %d crefs walked, %d steps to the end after the kill, %zu reports\n", c.label, expected - 1, steps,
                log.entries().size());
  });
}

INSTANTIATE_TEST_SUITE_P(Walks, ServerKilledMidWalk,
                         ::testing::Values(WalkCase{"plain", false, "range"}, WalkCase{"hint", true, "hintRange"}),
                         [](::testing::TestParamInfo<WalkCase> const& param) {
                           return std::string(param.param.label);
                         });

// The client's parent: 1.. without end; once `killAfter` crefs have been
// handed to the server it kills the server, in the middle of the exchange.
class KillingParent : public xn_Enum {
 public:
  KillingParent(xnt_FaultHost* host, int killAfter)
      : xn_Enum(nullptr, nullptr, nullptr), host_(host), killAfter_(killAfter) {}
  short first() override {
    cur_ = 1;
    return 1;
  }
  short next() override {
    ++cur_;
    if (cur_ == killAfter_ && host_->running()) host_->killNow();
    return 1;
  }
  int cref() override { return cur_; }
  int handedOut() const { return cur_; }

 private:
  xnt_FaultHost* host_;
  int killAfter_;
  int cur_ = 0;
};

TEST(ServerKilledMidParentExchange, ClientRaisesAndTheWalkEnds) {
  xnt_FaultHost host;
  ASSERT_TRUE(host.start()) << host.error();
  xnt_ReportLog log;
  KillingParent parent(&host, 50);
  xnt_mustFinishWithin(kHangSeconds, "parent exchange", [&] {
    // "parentEcho" gives back the parent's crefs: each batch of 20 costs one
    // parent exchange, and the third one meets a dead server.
    std::unique_ptr<xn_ClientEnum> e(xnt_openClient(host.address(), "parentEcho", {}, false, &parent));
    ASSERT_NE(e, nullptr);
    ASSERT_GE(e->slot, 0) << log.dump();
    int walked = 0;
    short r = e->first();
    while (r && walked < 1000) {
      ++walked;
      EXPECT_EQ(e->cref(), walked);
      r = e->next();
    }
    EXPECT_EQ(r, 0);
    EXPECT_FALSE(host.running());
    EXPECT_LT(walked, 1000);
    EXPECT_GE(log.count("xnProtocolError"), 1) << log.dump();
    e.reset();
    std::printf("parent exchange: %d crefs walked, %d parent crefs handed out before the kill\n", walked,
                parent.handedOut());
  });
}

TEST(ServerKilledMidParallelWalk, WalkReportsAndEnds) {
  const int kServers = 3;
  const int kEach = 20000;
  std::vector<std::unique_ptr<xnt_FaultHost>> hosts;
  for (int i = 0; i < kServers; ++i) {
    hosts.emplace_back(new xnt_FaultHost);
    ASSERT_TRUE(hosts.back()->start()) << hosts.back()->error();
  }
  xnt_ReportLog log;
  xnt_mustFinishWithin(kHangSeconds, "parallel walk", [&] {
    ku_VecT<xn_ClientEnum*> clients;
    for (int i = 0; i < kServers; ++i) {
      xn_ClientEnum* e =
          xnt_openClient(hosts[static_cast<size_t>(i)]->address(), "range", {i * kEach + 1, (i + 1) * kEach}, i == 1);
      ASSERT_NE(e, nullptr);
      clients.ku_append(e);
    }
    std::unique_ptr<xn_ClientArrayEnum> walk(new xn_ClientArrayEnum(&clients, nullptr));
    long walked = 0;
    short r = walk->first();
    while (r && walked < 300) {
      ++walked;
      r = walk->next();
    }
    ASSERT_EQ(r, 1);
    ASSERT_TRUE(hosts[1]->killNow());
    // The other servers may still deliver; the walk must end all the same.
    while (r && walked < 3L * kEach) {
      ++walked;
      r = walk->next();
    }
    EXPECT_EQ(r, 0);
    EXPECT_LT(walked, 3L * kEach) << "the dead server's crefs cannot all have arrived";
    EXPECT_EQ(walk->cref(), -1);
    EXPECT_GE(log.count("xnServerError"), 1) << log.dump();
    // An abandoned walk stays ended.
    EXPECT_EQ(walk->next(), 0);
    walk.reset();
    std::printf("parallel walk: %ld crefs walked of %d, %zu reports\n", walked, kServers * kEach, log.entries().size());
  });
}

}  // namespace
