// Load on one server process: many clients walking at once, long runs of
// create and destroy on one connection, and thousands of connections opened
// and dropped. Every walk is complete and correct, and the server's memory
// (VmRSS) and descriptors stay flat.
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
#include "protocol/xn_protocol.h"
#include "tests/support/xn_bytes.h"
#include "tests/support/xn_faultSupport.h"
#include "tests/support/xn_wireClient.h"

namespace {

using xnt::Bytes;

// Growth of VmRSS that counts as flat after a warm-up: a leak of even a few
// dozen bytes per cycle or connection would exceed it.
const long kFlatRssKb = 2048;

TEST(Load, TwoHundredClientsWalkAtOnce) {
  const int kClients = 200;
  const int kCrefs = 1500;
  xnt_FaultHost host;
  ASSERT_TRUE(host.start()) << host.error();
  xnt_ReportLog log;
  long rssBefore = host.rssKb();

  std::mutex m;
  std::condition_variable cv;
  int connected = 0;
  std::atomic<int> complete{0};
  std::atomic<int> held{0};
  std::vector<std::string> failures(kClients);
  xnt_mustFinishWithin(300, "200 walks", [&] {
    std::vector<std::thread> threads;
    for (int i = 0; i < kClients; ++i) {
      threads.emplace_back([&, i] {
        bool hint = i % 2 == 1;
        int first = i * 10000 + 1;
        std::unique_ptr<xn_ClientEnum> e(
            xnt_openClient(host.address(), hint ? "hintRange" : "range", {first, first + kCrefs - 1}, hint));
        // Every client holds its connection before any walks.
        {
          std::unique_lock<std::mutex> lock(m);
          ++connected;
          cv.notify_all();
          cv.wait(lock, [&] { return connected == kClients; });
        }
        if (!e || e->slot != 0) {
          failures[static_cast<size_t>(i)] = "no enumerator";
          return;
        }
        held.fetch_add(1);
        e->xn_SetBufferSize(1 + i % 37);
        int expected = first;
        for (short r = e->first(); r; r = e->next(), ++expected) {
          if (e->cref() != expected || (hint && e->mapIndex() != expected % 7)) {
            failures[static_cast<size_t>(i)] =
                "cref " + std::to_string(e->cref()) + " where " + std::to_string(expected) + " was due";
            return;
          }
        }
        if (expected != first + kCrefs) {
          failures[static_cast<size_t>(i)] = "ended after " + std::to_string(expected - first) + " crefs";
          return;
        }
        complete.fetch_add(1);
      });
    }
    for (auto& t : threads) t.join();
  });
  long rssAfter = host.rssKb();
  for (int i = 0; i < kClients; ++i) EXPECT_EQ(failures[static_cast<size_t>(i)], "") << "client " << i;
  EXPECT_EQ(complete.load(), kClients);
  EXPECT_EQ(log.entries().size(), 0u) << log.dump();
  EXPECT_EQ(host.stop(), 0);
  std::printf(
      "200 clients: %d held at once, %d walks of %d crefs complete; server VmRSS %ld KiB before, %ld KiB after\n",
      held.load(), complete.load(), kCrefs, rssBefore, rssAfter);
}

// One cycle: a create, a batch of 5 crefs, a destroy; slot 0 every time.
std::string cycleRequests() {
  return Bytes()
      .s16(XN_CLIENT_CREATE_ENUM)
      .str("range")
      .s16(0)
      .i32(10)
      .i32(99)
      .i32(XN_CLIENT_INFO_MAGIC)
      .s16(XN_CLIENT_REQUEST_CREFS)
      .i32(0)
      .i32(5)
      .s16(XN_CLIENT_DESTROY_ENUM)
      .i32(0);
}

std::string cycleReplies() {
  return Bytes().s16(XN_REPLY_OK).i32(0).s16(XN_REPLY_OK).counted({10, 11, 12, 13, 14}).s16(XN_REPLY_OK);
}

TEST(Load, HundredThousandCreateDestroyCyclesOnOneConnection) {
  const int kCycles = 100000;
  const int kPerSend = 500;  // cycles written at once; the replies are read after
  const int kWarmUp = 5000;
  xnt_FaultHost host;
  ASSERT_TRUE(host.start()) << host.error();
  xnt_WireClient c;
  ASSERT_TRUE(c.connect(host.address())) << c.error();
  std::string requests, replies;
  for (int i = 0; i < kPerSend; ++i) {
    requests += cycleRequests();
    replies += cycleReplies();
  }
  long rssWarm = -1;
  int fdsWarm = -1;
  for (int done = 0; done < kCycles; done += kPerSend) {
    if (done == kWarmUp) {
      rssWarm = host.rssKb();
      fdsWarm = host.fdCount();
    }
    ASSERT_TRUE(c.send(requests));
    std::string got = c.expect(replies.size());
    ASSERT_EQ(got.size(), replies.size()) << "after " << done << " cycles";
    ASSERT_TRUE(got == replies) << "after " << done << " cycles";
  }
  long rssEnd = host.rssKb();
  int fdsEnd = host.fdCount();
  EXPECT_LE(rssEnd - rssWarm, kFlatRssKb);
  EXPECT_EQ(fdsEnd, fdsWarm);
  c.close();
  // A clean stop (under LeakSanitizer: with nothing leaked).
  EXPECT_EQ(host.stop(), 0);
  std::printf(
      "%d create/batch/destroy cycles on one connection: server VmRSS %ld KiB after %d, %ld KiB after all; "
      "descriptors %d, then %d\n",
      kCycles, rssWarm, kWarmUp, rssEnd, fdsWarm, fdsEnd);
}

TEST(Load, TenThousandConnectionsOpenedAndDropped) {
  const int kConnections = 10000;
  const int kWarmUp = 1000;
  xnt_FaultHost host;
  ASSERT_TRUE(host.start()) << host.error();
  // Before any connection: the descriptors of an idle server.
  int fdsIdle = host.settledFdCount();
  long rssWarm = -1;
  int kinds[4] = {0, 0, 0, 0};
  for (int i = 0; i < kConnections; ++i) {
    if (i == kWarmUp) rssWarm = host.rssKb();
    xnt_WireClient c;
    ASSERT_TRUE(c.connect(host.address())) << "connection " << i << ": " << c.error();
    int kind = i % 4;
    ++kinds[kind];
    if (kind == 0) continue;  // dropped right after the handshake
    ASSERT_TRUE(
        c.send(Bytes().s16(XN_CLIENT_CREATE_ENUM).str("range").s16(0).i32(1).i32(1000).i32(XN_CLIENT_INFO_MAGIC)));
    ASSERT_EQ(c.expect(6), std::string(Bytes().s16(XN_REPLY_OK).i32(0))) << "connection " << i;
    if (kind == 1) continue;  // dropped holding an enumerator
    ASSERT_TRUE(c.send(Bytes().s16(XN_CLIENT_REQUEST_CREFS).i32(0).i32(100)));
    if (kind == 2) continue;  // dropped mid walk, its batch unread
    ASSERT_EQ(c.expect(6 + 400).size(), 406u);
    ASSERT_TRUE(c.send(Bytes().s16(XN_CLIENT_DESTROY_ENUM).i32(0)));
    ASSERT_EQ(c.expect(2), std::string(Bytes().s16(XN_REPLY_OK)));
  }
  int fdsEnd = host.waitFdsAtMost(fdsIdle, 30000);
  long rssEnd = host.rssKb();
  EXPECT_EQ(fdsEnd, fdsIdle) << "connections left open";
  EXPECT_LE(rssEnd - rssWarm, kFlatRssKb);
  // And the server still walks correctly.
  std::unique_ptr<xn_ClientEnum> e(xnt_openClient(host.address(), "range", {1, 77}));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(xnt_walkAll(e.get()).size(), 77u);
  e.reset();
  EXPECT_EQ(host.stop(), 0);
  std::printf(
      "%d connections (%d dropped after the handshake, %d holding an enumerator, %d mid walk, %d closed "
      "cleanly): server VmRSS %ld KiB after %d, %ld KiB after all; descriptors %d idle, %d after\n",
      kConnections, kinds[0], kinds[1], kinds[2], kinds[3], rssWarm, kWarmUp, rssEnd, fdsIdle, fdsEnd);
}

}  // namespace

namespace {

// A server out of descriptors keeps its clients, leaves new ones waiting,
// and takes them as soon as descriptors are free again.
// Near the descriptor limit the server keeps a reserve: the connection cap
// stays below the limit (64 here, less a reserve of 32), so that a
// connection beyond it gets the refusal at once instead of waiting, with no
// descriptor to be accepted on, for one to come free.
TEST(Load, NearTheDescriptorLimitAConnectionBeyondIsRefused) {
  // UBSan's vptr check probes memory through a pipe of its own; in a process
  // without a free descriptor it reports every virtual call as invalid.
  if (xnt_sanitizedBuild()) GTEST_SKIP() << "the sanitizers need descriptors of their own";
  const int kMaxFds = 64;
  const int kCap = kMaxFds - 32;
  xnt_FaultHost host;
  ASSERT_TRUE(host.start({"--max-fds", std::to_string(kMaxFds)})) << host.error();
  std::vector<std::unique_ptr<xnt_WireClient>> held;
  std::string create = Bytes().s16(XN_CLIENT_CREATE_ENUM).str("range").s16(0).i32(1).i32(10).i32(XN_CLIENT_INFO_MAGIC);
  ku_str service = xn_findServiceName();
  std::string handshake = Bytes().str(service.str()).str("XnEnumerator").str("4");
  std::string refusal = Bytes().s16(0).str("too many connections (limit " + std::to_string(kCap) + ")");
  for (int i = 0; i < kCap; ++i) {
    held.emplace_back(new xnt_WireClient);
    ASSERT_TRUE(held.back()->connect(host.address())) << "held connection " << held.size();
    ASSERT_TRUE(held.back()->send(create));
    ASSERT_EQ(held.back()->expect(6), std::string(Bytes().s16(XN_REPLY_OK).i32(0)));
  }
  // One more, and again: each is answered at once with the refusal, and closed.
  for (int i = 0; i < 3; ++i) {
    xnt_WireClient late;
    ASSERT_TRUE(late.connectRaw(host.address())) << late.error();
    ASSERT_TRUE(late.send(handshake));
    EXPECT_EQ(xnt::hex(late.expect(refusal.size())), xnt::hex(refusal));
    EXPECT_TRUE(late.expectClosed());
  }
  // The held clients are still served.
  std::string batch = Bytes().s16(XN_CLIENT_REQUEST_CREFS).i32(0).i32(3);
  std::string reply = Bytes().s16(XN_REPLY_OK).counted({1, 2, 3});
  ASSERT_TRUE(held.front()->send(batch));
  EXPECT_EQ(xnt::hex(held.front()->expect(reply.size())), xnt::hex(reply));
  // Ten leave: a new client is accepted and served.
  size_t heldCount = held.size();
  held.resize(held.size() - 10);
  xnt_WireClient next;
  bool accepted = false;
  for (int attempt = 0; attempt < 200 && !accepted; ++attempt) {
    // The server may not have seen the ten leave yet.
    ASSERT_TRUE(next.connectRaw(host.address())) << next.error();
    ASSERT_TRUE(next.send(handshake));
    std::string answer = next.expect(2);
    accepted = answer == std::string(Bytes().s16(1));
    if (!accepted) {
      EXPECT_EQ(xnt::hex(answer + next.expect(refusal.size() - 2)), xnt::hex(refusal));
      next.close();
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  ASSERT_TRUE(accepted);
  ASSERT_TRUE(next.send(create));
  EXPECT_EQ(next.expect(6), std::string(Bytes().s16(XN_REPLY_OK).i32(0)));
  ASSERT_TRUE(next.send(batch));
  EXPECT_EQ(xnt::hex(next.expect(reply.size())), xnt::hex(reply));
  for (size_t i = 1; i < held.size(); ++i) {
    auto& c = held[i];
    ASSERT_TRUE(c->send(batch));
    ASSERT_EQ(xnt::hex(c->expect(reply.size())), xnt::hex(reply));
  }
  held.clear();
  next.close();
  EXPECT_EQ(host.stop(), 0);
  std::printf("near the descriptor limit: %zu connections held at the cap of %d (limit %d), later ones refused\n",
              heldCount, kCap, kMaxFds);
}

}  // namespace
