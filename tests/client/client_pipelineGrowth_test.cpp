// A pipeline that grows with its walk: what a walk of a few crefs, of a
// thousand and of two million costs the real server in batch requests, at
// every depth, for one client and for a parallel walk; and the bytes of the
// first requests of a deep pipeline.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/xn_client.h"
#include "server/xn_metrics.h"
#include "tests/support/xn_scriptedServer.h"
#include "tests/support/xn_serverThread.h"
#include "tests/support/xn_wireTest.h"

namespace {

namespace wire = xnt::wire;

// Batches of 20 crefs, and of 1000 for the longest walk.
int batchFor(long long n) { return n > 100000 ? 1000 : 20; }

class ClientPipelineGrowth : public xnt_ServerSuite {
 protected:
  xn_ClientEnum* open(int lo, int hi, int depth, int batch = 20) {
    ko_File* f = xn_connectToService(ku_str(server->address()));
    if (f == nullptr) return nullptr;
    auto* e = new xn_ClientEnum(f, nullptr, ku_str("range"));
    f->writeInt(lo);
    f->writeInt(hi);
    e->xn_DoneClientInfo();
    e->xn_SetPipelineDepth(depth);
    e->xn_SetBufferSize(batch);
    return e;
  }
  static long long batchRequests() { return xn_serverMetrics().requests[xn_reqBatch]; }
};

// The batches a walk of n crefs takes: full ones, a short one, the empty end.
long long batchesFor(long long n) {
  int batch = batchFor(n);
  return n / batch + 1 + (n % batch != 0 ? 1 : 0);
}

TEST_F(ClientPipelineGrowth, AWalkCostsAboutTheBatchesItTakesAtEveryDepth) {
  for (int depth : {1, 8, 256}) {
    for (long long n : {3LL, 1000LL, 2000000LL}) {
      SCOPED_TRACE("depth " + std::to_string(depth) + ", " + std::to_string(n) + " crefs");
      long long before = batchRequests();
      std::unique_ptr<xn_ClientEnum> e(open(1, static_cast<int>(n), depth, batchFor(n)));
      ASSERT_TRUE(e);
      std::vector<db_Cref> out(100000);
      long long got = e->first() ? 1 : 0;
      // A fill short of its room has met the end: another call would ask again.
      for (int k = static_cast<int>(out.size()); k == static_cast<int>(out.size());) {
        k = e->fillCrefs(out.data(), static_cast<int>(out.size()));
        got += k;
      }
      EXPECT_EQ(got, n);
      EXPECT_FALSE(e->failed());
      e.reset();
      long long sent = batchRequests() - before;
      long long taken = batchesFor(n);
      EXPECT_GE(sent, taken);
      if (n == 3) {
        EXPECT_LE(sent, 3) << "a walk of three crefs";
      }
      // Each request beyond those taken stood for a full batch that came back.
      EXPECT_LE(sent, 2 * taken + xn_ClientEnum::xn_kFirstDepth);
      if (n == 2000000) {
        EXPECT_LE(sent, taken + depth) << "a long walk wastes no more than its depth";
      }
    }
  }
}

TEST_F(ClientPipelineGrowth, AParallelWalkGrowsEachClientsPipeline) {
  for (long long n : {3LL, 1000LL}) {
    SCOPED_TRACE(std::to_string(n) + " crefs on each of two connections");
    long long before = batchRequests();
    {
      xn_ClientEnum* a = open(1, static_cast<int>(n), 256);
      xn_ClientEnum* b = open(1, static_cast<int>(n), 256);
      ASSERT_TRUE(a && b);
      ku_VecT<xn_ClientEnum*> clients;
      clients.ku_append(a);
      clients.ku_append(b);
      xn_ClientArrayEnum all(&clients, nullptr);
      long long got = 0;
      for (short more = all.first(); more; more = all.next()) ++got;
      EXPECT_EQ(got, 2 * n);
    }
    long long sent = batchRequests() - before;
    if (n == 3) {
      EXPECT_LE(sent, 6);
    } else {
      EXPECT_LE(sent, 2 * (2 * batchesFor(n) + xn_ClientEnum::xn_kFirstDepth));
    }
  }
}

// The first flight of a deep pipeline is xn_kFirstDepth requests in one
// packet; each full batch read lets one more go out.
TEST(ClientPipelineStart, ADeepPipelineStartsWithTwoRequests) {
  xnt::ScriptedServer srv;
  srv.handshake()
      .expect(wire::create("range", 0, xnt::Bytes().i32(1).i32(100)), "create")
      .sendAndFlush(wire::okSlot(0))
      .expect(std::string(wire::requestCrefs(0, 20)) + std::string(wire::requestCrefs(0, 20)), "the first two requests")
      .sendAndFlush(wire::batch(wire::iota(1, 20)))
      // The full batch is walked: the next top-up sends two, the depth now three.
      .expect(std::string(wire::requestCrefs(0, 20)) + std::string(wire::requestCrefs(0, 20)),
              "two more once one came back full")
      .sendAndFlush(std::string(wire::batch({})) + std::string(wire::batch({})) + std::string(wire::batch({})))
      .expect(wire::destroy(0), "destroy")
      .sendAndFlush(wire::ok())
      .readToEnd();
  srv.start();
  ko_File* f = xn_connectToService(ku_str(srv.address()));
  ASSERT_TRUE(f);
  auto* e = new xn_ClientEnum(f, nullptr, ku_str("range"));
  f->writeInt(1);
  f->writeInt(100);
  e->xn_DoneClientInfo();
  e->xn_SetPipelineDepth(256);
  int n = e->first() ? 1 : 0;
  while (e->next()) ++n;
  EXPECT_EQ(n, 20);
  delete e;
  ASSERT_TRUE(srv.join());
  EXPECT_TRUE(srv.matched()) << srv.report();
}

}  // namespace
