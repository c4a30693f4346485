// A pipeline that grows with its walk: what a walk of a few crefs, of a
// thousand and of two million costs the real server in batch requests, at
// every depth, for one client and for a parallel walk; and the bytes of the
// first requests of a deep pipeline.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/xn_client.h"
#include "kernel/ko_File.h"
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

// A server that answers only the requests it has read: it reads what has
// come (at least one request), answers it all, and only then reads again, so
// that every round of reading beyond the first is a round trip the client
// made it wait for. It serves range 1 3 (batches of 20 or more), counts the
// rounds that brought batch requests, and ends at the destroy.
class RoundCountingServer {
 public:
  RoundCountingServer() : listener_(ko_listener::open(ku_str("127.0.0.1:0"), nullptr)) {
    if (listener_) thread_ = std::thread([this] { serve(); });
  }
  ~RoundCountingServer() {
    if (thread_.joinable()) thread_.join();
  }
  RoundCountingServer(const RoundCountingServer&) = delete;
  RoundCountingServer& operator=(const RoundCountingServer&) = delete;

  std::string address() const { return "127.0.0.1:" + std::to_string(listener_ ? listener_->port() : 0); }
  // Read after join(): the rounds with batch requests, the requests, and what went wrong.
  void join() {
    if (thread_.joinable()) thread_.join();
  }
  int rounds = 0;
  int requests = 0;
  std::string failure;

 private:
  static bool readString(ko_File* f) {
    int n = 0;
    if (!f->readInt(n) || n > 4096) return false;
    std::string text(static_cast<size_t>(n > 0 ? n : 0), '\0');
    return n <= 0 || f->readBytes(&text[0], text.size());
  }
  void serve() {
    std::unique_ptr<ko_File> f(listener_->accept(60 * 1000000L));
    if (!f) {
      failure = "no connection";
      return;
    }
    // The handshake, the client's offer (granted nothing) and the create of range 1 3.
    short code = 0, hasParent = 0;
    int count = 0, first = 0, last = 0, magic = 0;
    bool ok = readString(f.get()) && readString(f.get()) && readString(f.get()) && f->writeInt(short(1)) &&
              f->flush() && f->readInt(code) && code == 0x5845 && f->readInt(count);
    for (int k = 0; ok && k < count; ++k) ok = readString(f.get()) && f->readInt(magic);
    ok = ok && f->writeInt(short(1)) && f->writeInt(0) && f->flush() && f->readInt(code) && code == 0 &&
         readString(f.get()) && f->readInt(hasParent) && f->readInt(first) && f->readInt(last) && f->readInt(magic) &&
         magic == XN_CLIENT_INFO_MAGIC && f->writeInt(short(1)) && f->writeInt(0) && f->flush();
    if (!ok || first != 1 || last != 3) {
      failure = "the handshake or the create was not as expected";
      return;
    }
    int next = first;
    for (;;) {
      // A round: wait for a request, then take every one that has come.
      if (!f->waitForInput(60 * 1000000L)) {
        failure = "the client went silent";
        return;
      }
      int batchRequests = 0;
      bool destroyed = false;
      do {
        int slot = 0, wanted = 0;
        if (!f->readInt(code) || !f->readInt(slot)) {
          failure = "the stream ended before the destroy";
          return;
        }
        if (code == 5) {
          destroyed = true;
          break;
        }
        if (code != 1 || !f->readInt(wanted) || wanted < last - first + 1) {
          failure = "not a batch request for the whole range: code " + std::to_string(code);
          return;
        }
        ++batchRequests;
      } while (f->waitForInput(0));
      if (batchRequests > 0) ++rounds;
      requests += batchRequests;
      for (int k = 0; k < batchRequests; ++k) {
        f->writeInt(short(1));
        f->writeInt(next <= last ? last - next + 1 : 0);
        for (; next <= last; ++next) f->writeInt(next);
      }
      if (destroyed) {
        f->writeInt(short(1));
        f->flush();
        return;
      }
      f->flush();
    }
  }

  std::unique_ptr<ko_listener> listener_;
  std::thread thread_;
};

// A walk of three crefs takes what a full-depth pipeline takes: one round
// trip. The first batch comes back short, so nothing more goes out with it,
// and the empty one that ends the walk was asked for with it.
TEST(ClientPipelineStart, AWalkOfThreeCrefsTakesOneRoundTrip) {
  for (int depth : {2, 8, 256}) {
    SCOPED_TRACE("depth " + std::to_string(depth));
    RoundCountingServer srv;
    ko_File* f = xn_connectToService(ku_str(srv.address()));
    ASSERT_TRUE(f);
    auto* e = new xn_ClientEnum(f, nullptr, ku_str("range"));
    f->writeInt(1);
    f->writeInt(3);
    e->xn_DoneClientInfo();
    e->xn_SetPipelineDepth(depth);
    std::vector<int> seen;
    for (short ok = e->first(); ok; ok = e->next()) seen.push_back(e->cref());
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
    delete e;
    srv.join();
    EXPECT_EQ(srv.failure, "");
    EXPECT_EQ(srv.rounds, 1);
    EXPECT_EQ(srv.requests, xn_ClientEnum::xn_kFirstDepth);
  }
}

}  // namespace
