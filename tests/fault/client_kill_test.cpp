// A client process killed (SIGKILL) while the server works for it, in the
// middle of a batch and in the middle of a parent exchange: the server frees
// that connection (its descriptors come back to where they were) and serves
// the next client correctly.
#include <gtest/gtest.h>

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

const int kSettleMs = 60000;

struct KillCase {
  const char* label;
  // Run in the child on a connection of its own; true once the server is in
  // the middle of its work for it.
  bool (*script)(xnt_WireClient& c);
};

// A batch of 3000 crefs that cost 0.3 ms each: the server is busy with it
// for about a second, and its reply goes to a dead peer.
bool midBatch(xnt_WireClient& c) {
  if (!c.send(Bytes()
                  .s16(XN_CLIENT_CREATE_ENUM)
                  .str("busyRange")
                  .s16(0)
                  .i32(1)
                  .i32(1000000)
                  .i32(300000)
                  .i32(XN_CLIENT_INFO_MAGIC)))
    return false;
  if (c.expect(6) != std::string(Bytes().s16(XN_REPLY_OK).i32(0))) return false;
  return c.send(Bytes().s16(XN_CLIENT_REQUEST_CREFS).i32(0).i32(3000));
}

// The server asks for parent crefs and waits for the answer, which never comes.
bool midParentExchange(xnt_WireClient& c) {
  if (!c.send(Bytes().s16(XN_CLIENT_CREATE_ENUM).str("parentEcho").s16(1).i32(XN_CLIENT_INFO_MAGIC))) return false;
  if (c.expect(6) != std::string(Bytes().s16(XN_REPLY_OK).i32(0))) return false;
  if (!c.send(Bytes().s16(XN_CLIENT_REQUEST_CREFS).i32(0).i32(20))) return false;
  return c.expect(6) == std::string(Bytes().s16(XN_REPLY_PARENT_CREFS).i32(20));
}

class ClientKilled : public ::testing::TestWithParam<KillCase> {};

TEST_P(ClientKilled, ServerFreesTheConnectionAndServesTheNext) {
  KillCase const& kc = GetParam();
  xnt_FaultHost host;
  ASSERT_TRUE(host.start()) << host.error();
  // Before any connection: the descriptors of an idle server.
  int fdsBefore = host.settledFdCount();
  // A first walk settles the server's memory.
  {
    std::unique_ptr<xn_ClientEnum> e(xnt_openClient(host.address(), "range", {1, 50}));
    ASSERT_NE(e, nullptr);
    ASSERT_EQ(xnt_walkAll(e.get()).size(), 50u);
  }
  long rssBefore = host.rssKb();

  for (int round = 0; round < 3; ++round) {
    xnt_ChildProcess child([&](xnt_ChildProcess& self) {
      xnt_WireClient c;
      if (!c.connect(host.address()) || !kc.script(c)) return 1;
      self.signalParent('k');
      self.waitForKill();
    });
    ASSERT_EQ(child.waitForSignal(kSettleMs), 'k') << kc.label << ": the child did not reach its point";
    EXPECT_GT(host.fdCount(), fdsBefore) << "the child's connection is open";
    child.killNow();

    int fdsSettled = host.waitFdsAtMost(fdsBefore, kSettleMs);
    EXPECT_EQ(fdsSettled, fdsBefore) << kc.label << ": the killed client's connection was not freed";
    // The next client is served, completely and correctly.
    std::unique_ptr<xn_ClientEnum> e(xnt_openClient(host.address(), "range", {1, 345}));
    ASSERT_NE(e, nullptr);
    std::vector<int> crefs = xnt_walkAll(e.get());
    ASSERT_EQ(crefs.size(), 345u);
    for (int i = 0; i < 345; ++i) ASSERT_EQ(crefs[static_cast<size_t>(i)], i + 1);
  }
  int fdsAfter = host.fdCount();
  long rssAfter = host.rssKb();
  // A clean stop (under LeakSanitizer: nothing of the killed clients leaked).
  EXPECT_EQ(host.stop(), 0);
  std::printf("%s: 3 clients killed; server descriptors %d before, %d after; VmRSS %ld KiB before, %ld KiB after\n",
              kc.label, fdsBefore, fdsAfter, rssBefore, rssAfter);
}

INSTANTIATE_TEST_SUITE_P(Points, ClientKilled,
                         ::testing::Values(KillCase{"midBatch", midBatch},
                                           KillCase{"midParentExchange", midParentExchange}),
                         [](::testing::TestParamInfo<KillCase> const& param) {
                           return std::string(param.param.label);
                         });

}  // namespace
