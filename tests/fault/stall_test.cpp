// A client that stops in the middle of a message holds the one server
// thread only until the idle limit: then its connection is cut, and the
// other clients are served again. The server here has an idle limit of
// 1.5 s.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "client/xn_client.h"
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
  std::string createWithParent =
      Bytes().s16(XN_CLIENT_CREATE_ENUM).str("parentEcho").s16(1).i32(XN_CLIENT_INFO_MAGIC);
  std::string parentAsked = Bytes().s16(XN_REPLY_PARENT_CREFS).i32(20);
  std::string closedByClient =
      Bytes().s16(XN_REPLY_ERROR).str("Protocol error or connection closed by client");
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
  ASSERT_TRUE(sc.handshake ? staller.connect(host.address()) : staller.connectRaw(host.address()))
      << staller.error();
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
  double waitedMs =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - stalledAt).count();
  ASSERT_EQ(crefs.size(), 250u);
  for (int i = 0; i < 250; ++i) ASSERT_EQ(crefs[static_cast<size_t>(i)], i + 1);

  // The staller was cut off: at most one error reply, then the end.
  std::string tail = staller.readAll();
  EXPECT_EQ(xnt::hex(tail), xnt::hex(sc.before));
  EXPECT_TRUE(staller.expectClosed());
  std::printf("%s: another client's walk of 250 crefs done %.0f ms after the stall (idle limit %d ms)\n", sc.label,
              waitedMs, kIdleLimitMs);
}

INSTANTIATE_TEST_SUITE_P(Stalls, StalledClient, ::testing::ValuesIn(stallCases()),
                         [](::testing::TestParamInfo<StallCase> const& info) { return std::string(info.param.label); });

}  // namespace
