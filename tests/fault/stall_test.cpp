// A client that stops in the middle of a message holds only its own
// connection, and that only until the idle limit: the other clients are
// served meanwhile, and its connection is then cut with at most one error
// reply. The server here has an idle limit of 1.5 s.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/xn_client.h"
#include "kernel/ko_service.h"
#include "protocol/xn_protocol.h"
#include "tests/support/xn_bytes.h"
#include "tests/support/xn_faultSupport.h"
#include "tests/support/xn_wireClient.h"

namespace {

using xnt::Bytes;

const int kIdleLimitMs = 1500;

struct StallCase {
  const char* label;
  bool handshake;     // speak the handshake first
  std::string setup;  // whole requests, answered before the stall
  size_t setupReply;  // bytes of their replies
  std::string stall;  // the piece after which the client stops
  // What the server sends on the stalled connection before it closes it (or
  // an empty text: nothing).
  std::string before;
};

std::vector<StallCase> stallCases() {
  std::string create = Bytes().s16(XN_CLIENT_CREATE_ENUM).str("range").s16(0).i32(1).i32(100).i32(XN_CLIENT_INFO_MAGIC);
  std::string createWithParent = Bytes().s16(XN_CLIENT_CREATE_ENUM).str("parentEcho").s16(1).i32(XN_CLIENT_INFO_MAGIC);
  std::string parentAsked = Bytes().s16(XN_REPLY_PARENT_CREFS).i32(20);
  std::string closedByClient = Bytes().s16(XN_REPLY_ERROR).str("Protocol error or connection closed by client");
  return {
      {"halfAHandshake", false, "", 0, Bytes().i32(5).raw("qo"), ""},
      {"halfARequest", true, create, 6, Bytes().s16(XN_CLIENT_REQUEST_CREFS).raw(std::string(2, '\0')),
       Bytes().s16(XN_REPLY_ERROR).str("Protocol error: XN_CLIENT_REQUEST_CREFS")},
      {"halfACreate", true, "", 0, Bytes().s16(XN_CLIENT_CREATE_ENUM).i32(5).raw("ran"),
       Bytes().s16(XN_REPLY_ERROR).str("Protocol error: XN_CLIENT_CREATE_ENUM")},
      {"anUnansweredParentRequest", true, createWithParent, 6, Bytes().s16(XN_CLIENT_REQUEST_CREFS).i32(0).i32(20),
       parentAsked + closedByClient},
      {"halfAParentAnswer", true, createWithParent, 6,
       Bytes().s16(XN_CLIENT_REQUEST_CREFS).i32(0).i32(20).s16(XN_CLIENT_PARENT_CREFS).i32(0).i32(20).i32(1).i32(2),
       parentAsked + closedByClient},
  };
}

class StalledClient : public ::testing::TestWithParam<StallCase> {};

TEST_P(StalledClient, OthersAreServedAgainAfterTheIdleLimit) {
  StallCase const& sc = GetParam();
  xnt_FaultHost host;
  ASSERT_TRUE(host.start({"--idle-limit-ms", std::to_string(kIdleLimitMs)})) << host.error();

  xnt_WireClient staller;
  ASSERT_TRUE(sc.handshake ? staller.connect(host.address()) : staller.connectRaw(host.address())) << staller.error();
  if (!sc.setup.empty()) {
    ASSERT_TRUE(staller.send(sc.setup));
    ASSERT_EQ(staller.expect(sc.setupReply).size(), sc.setupReply);
  }
  auto stalledAt = std::chrono::steady_clock::now();
  ASSERT_TRUE(staller.send(sc.stall));

  // Another client walks while the staller holds the server.
  std::vector<int> crefs;
  xnt_mustFinishWithin(60, sc.label, [&] {
    std::unique_ptr<xn_ClientEnum> e(xnt_openClient(host.address(), "range", {1, 250}));
    ASSERT_NE(e, nullptr);
    crefs = xnt_walkAll(e.get());
  });
  double waitedMs = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stalledAt).count();
  ASSERT_EQ(crefs.size(), 250u);
  for (int i = 0; i < 250; ++i) ASSERT_EQ(crefs[static_cast<size_t>(i)], i + 1);

  // The staller was cut off: at most one error reply, then the end.
  std::string tail = staller.readAll();
  EXPECT_EQ(xnt::hex(tail), xnt::hex(sc.before));
  EXPECT_TRUE(staller.expectClosed());
  EXPECT_EQ(host.stop(), 0);
  std::printf("%s: another client's walk of 250 crefs done %.0f ms after the stall (idle limit %d ms)\n", sc.label,
              waitedMs, kIdleLimitMs);
}

INSTANTIATE_TEST_SUITE_P(Stalls, StalledClient, ::testing::ValuesIn(stallCases()),
                         [](::testing::TestParamInfo<StallCase> const& param) {
                           return std::string(param.param.label);
                         });

// A client that sends requests and never reads the replies: once its socket
// is full the server's write waits, and gives up at the idle limit.
TEST(NonReadingClient, IsCutOffAndOthersAreServed) {
  xnt_FaultHost host;
  ASSERT_TRUE(host.start({"--idle-limit-ms", std::to_string(kIdleLimitMs)})) << host.error();
  int fdsIdle = host.settledFdCount();
  xnt_WireClient flooder;
  ASSERT_TRUE(flooder.connect(host.address())) << flooder.error();
  ASSERT_TRUE(flooder.send(
      Bytes().s16(XN_CLIENT_CREATE_ENUM).str("range").s16(0).i32(1).i32(2000000000).i32(XN_CLIENT_INFO_MAGIC)));
  ASSERT_EQ(flooder.expect(6).size(), 6u);
  // 64 MiB of replies asked for, none read.
  Bytes requests;
  for (int i = 0; i < 400; ++i) requests.s16(XN_CLIENT_REQUEST_CREFS).i32(0).i32(40000);
  ASSERT_TRUE(flooder.send(requests));
  std::vector<int> crefs;
  xnt_mustFinishWithin(120, "a walk beside a client that does not read", [&] {
    std::unique_ptr<xn_ClientEnum> e(xnt_openClient(host.address(), "range", {1, 30}));
    ASSERT_NE(e, nullptr);
    crefs = xnt_walkAll(e.get());
  });
  EXPECT_EQ(crefs.size(), 30u);
  // The server gives up on the flooder without any help from it.
  EXPECT_EQ(host.waitFdsAtMost(fdsIdle, 60000), fdsIdle) << "the server still holds the non-reading client";
  // What the server managed to send before, then the end.
  size_t got = flooder.readAll().size();
  EXPECT_LT(got, 400u * (6 + 4 * 40000)) << "the server wrote every reply to a client that did not read";
  EXPECT_EQ(host.stop(), 0);
  std::printf("non-reading client: cut off after %zu bytes of replies; another client's walk of 30 crefs done\n", got);
}

// A client that never quite stops: one byte of its request every fifth of
// the idle limit. It must not hold the server any longer than one that
// stops: the others are served long before its request is complete.
TEST(TricklingClient, HoldsTheServerNoLongerThanTheIdleLimit) {
  const int kBytes = 40;
  const int kGapMs = kIdleLimitMs / 5;
  xnt_FaultHost host;
  ASSERT_TRUE(host.start({"--idle-limit-ms", std::to_string(kIdleLimitMs)})) << host.error();
  xnt_WireClient trickler;
  ASSERT_TRUE(trickler.connect(host.address())) << trickler.error();
  std::string request = Bytes().s16(XN_CLIENT_CREATE_ENUM).str(std::string(kBytes, 'x'));
  std::atomic<int> sent{0};
  std::atomic<bool> stop{false};
  std::atomic<bool> ended{false};
  std::mutex m;
  std::condition_variable cv;
  std::thread drip([&] {
    for (size_t i = 0; i < request.size() && !stop.load(); ++i) {
      if (!trickler.send(request.substr(i, 1))) break;
      {
        std::lock_guard<std::mutex> guard(m);
        sent.store(static_cast<int>(i) + 1);
      }
      cv.notify_all();
      std::unique_lock<std::mutex> lock(m);
      cv.wait_for(lock, std::chrono::milliseconds(kGapMs), [&] { return stop.load(); });
    }
    {
      std::lock_guard<std::mutex> guard(m);
      ended.store(true);
    }
    cv.notify_all();
  });
  {
    // The server is reading the request once its code is in.
    std::unique_lock<std::mutex> lock(m);
    cv.wait(lock, [&] { return sent.load() >= 3 || ended.load(); });
  }
  if (ended.load() && sent.load() < 3) {
    drip.join();
    // Cut off before it got going: this machine kept the dripping thread
    // from its pace, and the case did not arise.
    GTEST_SKIP() << "the trickling client fell behind its pace of a byte every " << kGapMs << " ms";
  }
  std::vector<int> crefs;
  // The other client waits as long as it takes: what counts is when it is served.
  ko_setConnectTimeout(120L * 1000 * 1000);
  xnt_mustFinishWithin(300, "a walk beside a trickling client", [&] {
    std::unique_ptr<xn_ClientEnum> e(xnt_openClient(host.address(), "range", {1, 30}));
    ASSERT_NE(e, nullptr);
    crefs = xnt_walkAll(e.get());
  });
  int sentWhenServed = sent.load();
  ko_setConnectTimeout(10L * 1000 * 1000);
  {
    std::lock_guard<std::mutex> guard(m);
    stop.store(true);
  }
  cv.notify_all();
  drip.join();
  EXPECT_EQ(crefs.size(), 30u);
  EXPECT_LT(sentWhenServed, static_cast<int>(request.size()))
      << "the other client was served only after the trickling client had sent its whole request";
  std::printf("trickling client: another client served after %d of its %zu bytes (one every %d ms, idle limit %d ms)\n",
              sentWhenServed, request.size(), kGapMs, kIdleLimitMs);
}

}  // namespace
