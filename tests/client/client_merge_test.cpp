// xn_ClientMergeEnum: random walks and skips against std::multiset and
// std::set over a real server, the exact exchanges of a skip against
// scripted servers, and three server processes with one killed mid-walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <csignal>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "client/xn_clientMerge.h"
#include "enum/xn_setAlgebra.h"
#include "protocol/xn_protocol.h"
#include "server/xn_server.h"
#include "tests/client/xn_clientScript.h"
#include "tests/client/xn_mergeFailureCheck.h"
#include "tests/support/xn_faultSupport.h"
#include "tests/support/xn_hostProcess.h"
#include "tests/support/xn_scriptedServer.h"
#include "tests/support/xn_serverThread.h"

namespace {

using xnt::expectMergeFailure;
using xnt::finish;
using xnt::openClient;
using xnt::opened;
using xnt::ReportCapture;
using xnt::ScriptedServer;
namespace wire = xnt::wire;

// The crefs as given, repeats and order kept (the list factory of the
// library sorts and removes repeats).
xn_Enum* keptListFactory(ko_client*, xn_Enum*, ko_File* stream) {
  int count = 0;
  if (!stream->readInt(count) || count < 0 || count > 100000) return nullptr;
  std::vector<int> crefs(static_cast<size_t>(count));
  if (!xn_readInts(stream, crefs.data(), count)) return nullptr;
  return xn_cEnumArray(nullptr, crefs.data(), count, 1, 0);
}

void registerKeptList() {
  static std::once_flag once;
  std::call_once(once, [] { xn_RegisterServerEnum(ku_str("mergeKeptList"), keptListFactory); });
}

xn_ClientEnum* remote(const std::string& address, const char* name, const std::vector<int>& params,
                      int bufferSize = 20) {
  xn_ClientEnum* e = xnt_openClient(address, name, params);
  if (e != nullptr) e->xn_SetBufferSize(bufferSize);
  return e;
}

// An ascending list with repeats served as it is.
xn_ClientEnum* keptList(const std::string& address, const std::vector<int>& crefs, int bufferSize) {
  std::vector<int> params{static_cast<int>(crefs.size())};
  params.insert(params.end(), crefs.begin(), crefs.end());
  return remote(address, "mergeKeptList", params, bufferSize);
}

// The model: the crefs in order, and the index stood on.
struct Model {
  Model() = default;
  // Every cref of `all` in order, or each once with distinct.
  Model(std::multiset<int> const& all, bool distinct) {
    if (distinct) {
      std::set<int> once(all.begin(), all.end());
      seq.assign(once.begin(), once.end());
    } else {
      seq.assign(all.begin(), all.end());
    }
  }
  std::vector<int> seq;
  size_t pos = 0;
  bool on() const { return pos < seq.size(); }
  short skip(int target) {
    if (!on()) return 0;
    if (seq[pos] < target) pos = static_cast<size_t>(std::lower_bound(seq.begin(), seq.end(), target) - seq.begin());
    return on() ? 1 : 0;
  }
};

class ClientMerge : public testing::Test {
 protected:
  void SetUp() override { registerKeptList(); }
  ReportCapture reports_;
  xnt_ServerThread server_;
};

// Random shards (empty ones, INT_MIN and INT_MAX, repeats within a shard and
// across shards, shards spread over the whole range or holding a stretch of
// it) walked with random next() and skips (back, equal, forward
// within and beyond a batch, past the end), against the multiset of all
// crefs, or the set with distinct: small shards at small batch sizes, and
// long shards in batches of up to 1000, where runs of one server and skips
// within a batch, to its end and beyond come often.
TEST_F(ClientMerge, RandomWalksAndSkipsFollowTheModel) {
  struct Shape {
    int rounds, maxCrefs, maxBatch, maxSpread, steps;
  };
  for (Shape shape : {Shape{40, 60, 7, 300, 200}, Shape{12, 3000, 1000, 20000, 3000}}) {
    SCOPED_TRACE("shards of up to " + std::to_string(shape.maxCrefs) + " crefs");
    std::mt19937 rng(20261222);
    for (int round = 0; round < shape.rounds; ++round) {
      bool distinct = round % 2 == 1;
      // Up to 6 servers: a merge of a few servers and one of many choose
      // the lowest head each their own way.
      int shards = static_cast<int>(rng() % 7);
      int spread = 1 + static_cast<int>(rng() % static_cast<unsigned>(shape.maxSpread));
      std::multiset<int> all;
      std::vector<std::vector<int>> parts(static_cast<size_t>(shards));
      for (auto& p : parts) {
        int n = rng() % 4 == 0 ? 0 : static_cast<int>(rng() % static_cast<unsigned>(shape.maxCrefs));
        // Some servers hold a stretch of the range of their own, so that long
        // runs of one server meet the others' crefs, ties included, at their
        // ends.
        int width = rng() % 2 == 0 ? spread : 1 + spread / 8;
        int from = static_cast<int>(rng() % static_cast<unsigned>(spread - width + 1)) - spread / 2;
        for (int k = 0; k < n; ++k) p.push_back(from + static_cast<int>(rng() % static_cast<unsigned>(width)));
        if (rng() % 4 == 0) p.push_back(INT_MIN);
        if (rng() % 4 == 0) p.push_back(INT_MAX);
        std::sort(p.begin(), p.end());
        all.insert(p.begin(), p.end());
      }
      Model m(all, distinct);
      SCOPED_TRACE("round " + std::to_string(round) + (distinct ? " distinct" : "") + ", " +
                   std::to_string(m.seq.size()) + " crefs over " + std::to_string(shards) + " servers");
      ku_VecT<xn_ClientEnum*> clients;
      for (auto& p : parts) {
        int batch = 1 + static_cast<int>(rng() % static_cast<unsigned>(shape.maxBatch));
        clients.ku_append(keptList(server_.address(), p, batch));
        ASSERT_NE(clients.ku_at(clients.ku_size() - 1), nullptr);
      }
      xn_ClientMergeEnum merge(&clients, nullptr, distinct);
      EXPECT_EQ(merge.cref(), -1);
      short ok = merge.first();
      ASSERT_EQ(ok, m.on() ? 1 : 0);
      for (int step = 0; step < shape.steps && ok; ++step) {
        ASSERT_EQ(merge.cref(), m.seq[m.pos]) << "step " << step;
        int r = static_cast<int>(rng() % 10);
        if (r < 6) {
          ++m.pos;
          ok = merge.next();
        } else {
          int cur = m.seq[m.pos];
          long long target;
          if (r == 6) {
            target = static_cast<long long>(cur) - static_cast<long long>(rng() % 5);  // back or equal
          } else if (r == 7) {
            target = static_cast<long long>(cur) + static_cast<long long>(rng() % 4);  // within a batch
          } else if (r == 8) {
            target = static_cast<long long>(cur) + static_cast<long long>(rng() % static_cast<unsigned>(spread));
          } else {
            target = rng() % 2 ? INT_MAX : static_cast<long long>(spread);  // to the end, or past it
          }
          int t = static_cast<int>(std::max<long long>(INT_MIN, std::min<long long>(INT_MAX, target)));
          long long before = merge.skipRequests();
          ok = merge.skipCref(t);
          ASSERT_EQ(ok, m.skip(t)) << "skip to " << t;
          // One skip request per server at most, whatever the distance.
          EXPECT_LE(merge.skipRequests() - before, shards);
        }
        ASSERT_EQ(ok, m.on() ? 1 : 0) << "step " << step;
      }
      if (ok) {
        // The rest by next() alone.
        while (ok) {
          ASSERT_EQ(merge.cref(), m.seq[m.pos]);
          ++m.pos;
          ok = merge.next();
        }
        EXPECT_FALSE(m.on());
      }
      EXPECT_EQ(merge.cref(), -1);
      EXPECT_EQ(merge.next(), 0);
      EXPECT_EQ(merge.skipCref(INT_MIN), 0);
      EXPECT_FALSE(merge.failed());
    }
  }
  EXPECT_EQ(reports_.messageTags(), "");
}

// Servers holding stretches of the range that overlap at their ends, with
// repeats: long runs of one server, then the crefs of several, ties among
// them. Each cref comes from the server the model names (on a tie, the
// first server's first; with distinct, the first server that holds it), and
// that server's client stands on it.
TEST_F(ClientMerge, OverlappingStretchesComeFromTheRightServer) {
  struct Case {
    int servers, length, step, repeat, batch;  // a step below 0: the first server holds the highest stretch
  };
  const Case cases[] = {
      {2, 100, 90, 1, 1000},                          // a short overlap
      {2, 100, -90, 1, 1000}, {2, 91, -90, 1, 1000},  // the one cref in common ends the first run
      {3, 200, 150, 2, 64},                           // repeats within a server, and batches inside the runs
      {3, 200, -150, 2, 64},  {4, 1000, 999, 3, 1000},
      {4, 50, 1, 1, 1000},    // four servers that hold almost the same crefs
      {4, 300, 0, 1, 37},     // four servers that hold the same crefs
      {6, 300, 250, 2, 100},  // more servers than a merge of a few takes
  };
  for (const Case& k : cases) {
    for (bool distinct : {false, true}) {
      SCOPED_TRACE(testing::Message() << k.servers << " servers, stretches of " << k.length << " every " << k.step
                                      << (distinct ? ", distinct" : ""));
      std::vector<std::pair<int, int>> due;  // (cref, server), in the order the merge yields them
      ku_VecT<xn_ClientEnum*> clients;
      for (int i = 0; i < k.servers; ++i) {
        std::vector<int> crefs;
        int from = k.step >= 0 ? i * k.step : (k.servers - 1 - i) * -k.step;
        for (int c = from; c < from + k.length; ++c) {
          for (int r = 0; r < k.repeat; ++r) {
            crefs.push_back(c);
            due.emplace_back(c, i);
          }
        }
        clients.ku_append(keptList(server_.address(), crefs, k.batch));
      }
      std::stable_sort(due.begin(), due.end());
      if (distinct) {
        due.erase(std::unique(due.begin(), due.end(), [](auto& a, auto& b) { return a.first == b.first; }), due.end());
      }
      xn_ClientMergeEnum merge(&clients, nullptr, distinct);
      size_t at = 0;
      for (short ok = merge.first(); ok; ok = merge.next(), ++at) {
        ASSERT_LT(at, due.size());
        ASSERT_EQ(merge.cref(), due[at].first) << at;
        ASSERT_EQ(merge.currentClient(), due[at].second) << "cref " << due[at].first;
        ASSERT_EQ(merge.client(due[at].second)->cref(), due[at].first);
      }
      EXPECT_EQ(at, due.size());
      EXPECT_FALSE(merge.failed());
    }
  }
  EXPECT_EQ(reports_.messageTags(), "");
}

// fillCrefs on the merge: what the next()/cref() loop gives, in fills that
// cross the servers' batches, mixed with next() and skips, up to the end and
// past it.
TEST_F(ClientMerge, BulkFillsYieldWhatTheLoopYields) {
  std::mt19937 rng(7);
  for (bool distinct : {false, true}) {
    for (int batch : {3, 100, 1000}) {
      SCOPED_TRACE(testing::Message() << "batch " << batch << (distinct ? " distinct" : ""));
      std::multiset<int> all;
      std::vector<std::vector<int>> parts(3);
      for (auto& p : parts) {
        for (int k = 0; k < 2000; ++k) p.push_back(static_cast<int>(rng() % 6000));
        std::sort(p.begin(), p.end());
        all.insert(p.begin(), p.end());
      }
      Model m(all, distinct);
      ku_VecT<xn_ClientEnum*> clients;
      for (auto& p : parts) clients.ku_append(keptList(server_.address(), p, batch));
      xn_ClientMergeEnum merge(&clients, nullptr, distinct);
      short ok = merge.first();
      std::vector<db_Cref> buf(700);
      while (ok) {
        ASSERT_EQ(merge.cref(), m.seq[m.pos]);
        int op = static_cast<int>(rng() % 4);
        if (op == 0) {
          ++m.pos;
          ok = merge.next();
        } else if (op == 1) {
          int t = merge.cref() + 1 + static_cast<int>(rng() % 40);
          ok = merge.skipCref(t);
          ASSERT_EQ(ok, m.skip(t));
        } else {
          int max = static_cast<int>(rng() % buf.size());
          int n = merge.fillCrefs(buf.data(), max);
          size_t from = m.pos + 1;
          size_t want = std::min(m.seq.size() - from, static_cast<size_t>(max));
          ASSERT_EQ(n, static_cast<int>(want));
          ASSERT_TRUE(std::equal(buf.begin(), buf.begin() + n, m.seq.begin() + static_cast<long>(from)));
          m.pos += static_cast<size_t>(n);
          // Fewer than asked for: the fill met the end.
          if (n < max) {
            m.pos = m.seq.size();
            ASSERT_EQ(merge.cref(), -1);
          }
          ok = m.on() ? 1 : 0;
        }
      }
      EXPECT_EQ(merge.fillCrefs(buf.data(), 5), 0);
      EXPECT_FALSE(merge.failed());
    }
  }
  EXPECT_EQ(reports_.messageTags(), "");
}

// A skip across a long stretch of every server: one skip request each, and
// the walk goes on from the target in order.
TEST_F(ClientMerge, ALongSkipIsOneRequestPerServer) {
  ku_VecT<xn_ClientEnum*> clients;
  clients.ku_append(remote(server_.address(), "range", {0, 3000000}, 10));
  clients.ku_append(remote(server_.address(), "range", {500, 600}, 10));
  clients.ku_append(remote(server_.address(), "range", {2000000, 2000002}, 10));
  xn_ClientMergeEnum merge(&clients, nullptr, false);
  ASSERT_EQ(merge.first(), 1);
  EXPECT_EQ(merge.cref(), 0);
  ASSERT_EQ(merge.skipCref(1999999), 1);
  // The first server skips once, the second ends at its skip, the third
  // stands on its first cref already.
  EXPECT_EQ(merge.skipRequests(), 2);
  std::vector<int> got;
  for (int k = 0; k < 6; ++k, merge.next()) got.push_back(merge.cref());
  EXPECT_EQ(got, (std::vector<int>{1999999, 2000000, 2000000, 2000001, 2000001, 2000002}));
  EXPECT_EQ(merge.skipCref(3000000), 1);
  EXPECT_EQ(merge.next(), 0);
  EXPECT_FALSE(merge.failed());
}

// The hints are those of the server the current cref came from, after
// next() and after a skip alike.
TEST_F(ClientMerge, HintsFollowTheCurrentCref) {
  ku_VecT<xn_ClientEnum*> clients;
  for (int first : {1000, 1500}) {
    ko_File* f = xn_connectToService(ku_str(server_.address()));
    xn_ClientEnum* e = new xn_ClientHintEnum(f, nullptr, ku_str("hintRange"));
    f->writeInt(first);
    f->writeInt(first + 999);
    e->xn_DoneClientInfo();
    e->xn_SetBufferSize(64);
    clients.ku_append(e);
  }
  clients.ku_append(remote(server_.address(), "range", {1990, 2010}, 8));  // a plain one: no hints
  xn_ClientMergeEnum merge(&clients, nullptr, false);
  EXPECT_EQ(merge.fragIndex(), -1);
  int n = 0;
  for (short ok = merge.first(); ok; ok = n % 50 == 49 ? merge.skipCref(merge.cref() + 7) : merge.next(), ++n) {
    int c = merge.cref();
    bool plain = merge.currentClient() == 2;
    ASSERT_EQ(merge.fragIndex(), plain ? -1 : c / 1000) << c;
    ASSERT_EQ(merge.confIndex(), plain ? -1 : c % 1000) << c;
    ASSERT_EQ(merge.mapIndex(), plain ? -1 : c % 7) << c;
  }
  EXPECT_GT(n, 1000);
  EXPECT_EQ(merge.mapIndex(), -1);
  EXPECT_FALSE(merge.failed());
}

// The sharded set in use: three servers merged in order, distinct, minus a
// local list, walked with skips against the set difference; xn_krEnum on the
// difference ends the whole tree (the leak checkers see the rest).
TEST_F(ClientMerge, AMergeMinusALocalListFollowsTheModel) {
  std::mt19937 rng(77);
  for (int round = 0; round < 6; ++round) {
    SCOPED_TRACE(round);
    std::set<int> all, held;
    ku_VecT<xn_ClientEnum*> clients;
    for (int k = 0; k < 3; ++k) {
      std::vector<int> part;
      for (int c = 0; c < 400; ++c) {
        if (rng() % 3 == 0) part.push_back(c);
      }
      all.insert(part.begin(), part.end());
      clients.ku_append(keptList(server_.address(), part, 16));
    }
    std::vector<int> heldList;
    for (int c = 0; c < 400; ++c) {
      if (rng() % 4 == 0) heldList.push_back(c);
    }
    held.insert(heldList.begin(), heldList.end());
    Model m;
    for (int c : all) {
      if (!held.count(c)) m.seq.push_back(c);
    }
    xn_ClientMergeEnum* merged = new xn_ClientMergeEnum(&clients, nullptr, true);
    xn_Enum* list = xn_cEnumArray(nullptr, heldList.data(), static_cast<int>(heldList.size()), 0, 0);
    xn_Enum* e = xn_cEnumForwardSubtract(merged, list);
    short ok = e->first();
    ASSERT_EQ(ok, m.on() ? 1 : 0);
    while (ok) {
      ASSERT_EQ(e->cref(), m.seq[m.pos]);
      if (rng() % 3 == 0) {
        int target = e->cref() + static_cast<int>(rng() % 60);
        long long before = merged->skipRequests();
        ok = e->skipCref(target);
        ASSERT_EQ(ok, m.skip(target)) << "skip to " << target;
        EXPECT_LE(merged->skipRequests() - before, 3);
      } else {
        ++m.pos;
        ok = e->next();
        ASSERT_EQ(ok, m.on() ? 1 : 0);
      }
    }
    EXPECT_FALSE(merged->failed());
    xn_krEnum(e);
    EXPECT_EQ(e, nullptr);
  }
  EXPECT_EQ(reports_.messageTags(), "");
}

// The exchanges of a skip, byte for byte: a server whose held batch reaches
// the target is asked nothing; a server whose batch on its way reaches it is
// asked for its following batch as usual; a server that falls short gets one
// skip request after its pending batch, then one batch request.
TEST(ClientMergeWire, SkipsGoToTheServersBelowTheTarget) {
  ReportCapture reports;
  ScriptedServer held, onItsWay, behind;
  opened(held, "range", 0)
      .expect(wire::requestCrefs(0, 4))
      .sendAndFlush(wire::batch({1, 50, 60, 70}))
      .expect(wire::requestCrefs(0, 4), "the following request")
      .sendAndFlush(wire::batch({}))
      .expect(wire::destroy(0))
      .sendAndFlush(wire::ok())
      .readToEnd();
  opened(onItsWay, "range", 0)
      .expect(wire::requestCrefs(0, 4))
      .sendAndFlush(wire::batch({2, 3}))
      .expect(wire::requestCrefs(0, 4))
      .sendAndFlush(wire::batch({40, 55}))
      .expect(wire::requestCrefs(0, 4), "the request after the batch that reached the target")
      .sendAndFlush(wire::batch({}))
      .expect(wire::destroy(0))
      .sendAndFlush(wire::ok())
      .readToEnd();
  opened(behind, "range", 0)
      .expect(wire::requestCrefs(0, 4))
      .sendAndFlush(wire::batch({4, 5}))
      .expect(wire::requestCrefs(0, 4))
      .sendAndFlush(wire::batch({6, 7}))
      .expect(wire::skipTo(0, 50), "one skip, after the pending batch")
      .sendAndFlush(wire::found(1))
      .expect(wire::requestCrefs(0, 4), "the batch that begins at the skip")
      .sendAndFlush(wire::batch({52, 53}))
      .expect(wire::requestCrefs(0, 4))
      .sendAndFlush(wire::batch({}))
      .expect(wire::destroy(0))
      .sendAndFlush(wire::ok())
      .readToEnd();
  held.start();
  onItsWay.start();
  behind.start();
  ku_VecT<xn_ClientEnum*> clients;
  for (ScriptedServer* s : {&held, &onItsWay, &behind}) {
    xn_ClientEnum* e = openClient(*s, "range");
    e->xn_SetBufferSize(4);
    clients.ku_append(e);
  }
  {
    xn_ClientMergeEnum merge(&clients, nullptr, false);
    ASSERT_EQ(merge.first(), 1);
    EXPECT_EQ(merge.cref(), 1);
    ASSERT_EQ(merge.skipCref(50), 1);
    EXPECT_EQ(merge.skipRequests(), 1);
    std::vector<int> rest;
    for (short ok = 1; ok; ok = merge.next()) rest.push_back(merge.cref());
    EXPECT_EQ(rest, (std::vector<int>{50, 52, 53, 55, 60, 70}));
    EXPECT_FALSE(merge.failed());
  }
  for (ScriptedServer* s : {&held, &onItsWay, &behind}) finish(*s);
  EXPECT_EQ(reports.messageTags(), "");
  EXPECT_EQ(reports.errorTags(), "");
}

// Failures end the walk with one message naming the server, kept by
// failed(); a kill ends it without one. A failed server whose stream is in
// step gets its destroy; one with a request outstanding, or out of step, is
// dropped with its connection.
TEST(ClientMergeWire, FailuresNameTheServer) {
  enum Then { destroyed, dropped, closes, killed };
  struct Case {
    const char* name;
    std::string reply;    // the failing server's answer to its second request; empty: none
    std::string message;  // empty: no message
    Then then;
  };
  const std::string protocolText =
      "Protocol error between client and server.  Please see qorDisk server's log file for details";
  const Case cases[] = {
      {"error reply", wire::error("disk on fire"), "disk on fire", destroyed},
      {"unexpected status", xnt::Bytes().s16(7), protocolText, dropped},
      {"batch cut short", xnt::Bytes().s16(1).i32(3).i32(1), protocolText, closes},
      {"silent past the time-out", "", "No reply from the server within 1 seconds", dropped},
      {"killed while silent", "", "", killed},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ReportCapture reports;
    kt_asyncProcessBox box;
    ScriptedServer good, bad;
    // The first server ends at its second batch, before the walk needs the
    // failing server's second one.
    opened(good, "range", 0)
        .expect(wire::requestCrefs(0, 20))
        .sendAndFlush(wire::batch({1, 2}))
        .expect(wire::requestCrefs(0, 20))
        .sendAndFlush(wire::batch({}));
    // After a kill no exchange waits: the destroy is not sent either.
    if (k.then != killed) good.expect(wire::destroy(0)).sendAndFlush(wire::ok());
    good.readToEnd();
    opened(bad, "range", 0)
        .expect(wire::requestCrefs(0, 20))
        .sendAndFlush(wire::batch({3}))
        .expect(wire::requestCrefs(0, 20));
    if (!k.reply.empty()) bad.sendAndFlush(k.reply);
    if (k.then == closes) {
      bad.close();
    } else {
      if (k.then == destroyed) bad.expect(wire::destroy(0)).sendAndFlush(wire::ok());
      bad.readToEnd();
    }
    good.start();
    bad.start();
    ku_VecT<xn_ClientEnum*> clients;
    for (ScriptedServer* s : {&good, &bad}) {
      xn_ClientEnum* e = openClient(*s, "range");
      e->xn_SetTimeout(1);
      clients.ku_append(e);
    }
    expectMergeFailure(&clients, &box, k.then == killed, k.message, bad, reports);
    for (ScriptedServer* s : {&good, &bad}) finish(*s);
    EXPECT_EQ(good.restOfStream(), "");
    EXPECT_EQ(bad.restOfStream(), "");
    EXPECT_EQ(reports.errorTags(), "");
  }
}

TEST(ClientMergeWire, NoServersAndSecondFirst) {
  ReportCapture reports;
  ku_VecT<xn_ClientEnum*> none;
  xn_ClientMergeEnum merge(&none, nullptr, true);
  EXPECT_EQ(merge.first(), 0);
  EXPECT_EQ(merge.next(), 0);
  EXPECT_EQ(merge.skipCref(5), 0);
  EXPECT_EQ(merge.first(), 0);
  EXPECT_EQ(reports.errorTags(), "xnInitError");
  EXPECT_FALSE(merge.failed());
}

// ---------------------------------------------------------------------------
// Three server processes.

class ClientMergeProcesses : public testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 3; ++i) {
      hosts_.emplace_back(new xnt_HostProcess());
      ASSERT_TRUE(hosts_.back()->start()) << hosts_.back()->error();
    }
  }
  ReportCapture reports_;
  std::vector<std::unique_ptr<xnt_HostProcess>> hosts_;
};

// One set split over three servers (every third cref to each, and a stretch
// the servers share): the merge gives the crefs of the local merge of the
// same lists, ascending, with skips; distinct gives the set.
TEST_F(ClientMergeProcesses, TheSameCrefsAsALocalMerge) {
  std::vector<std::vector<int>> parts(3);
  for (int c = -3000; c < 3000; c += 7) parts[static_cast<size_t>((c + 3000) % 3)].push_back(c);
  for (int c = 100; c < 130; ++c) parts[static_cast<size_t>(c % 2)].push_back(c);  // held twice
  for (auto& p : parts) {
    std::sort(p.begin(), p.end());
    p.erase(std::unique(p.begin(), p.end()), p.end());
  }
  for (bool distinct : {false, true}) {
    SCOPED_TRACE(distinct ? "distinct" : "every cref");
    auto local = [&]() -> xn_Enum* {
      xn_Enum* e = xn_cEnumArray(nullptr, parts[0].data(), static_cast<int>(parts[0].size()), 1, 0);
      for (size_t i = 1; i < parts.size(); ++i) {
        e = xn_cEnumUnion(e, xn_cEnumArray(nullptr, parts[i].data(), static_cast<int>(parts[i].size()), 1, 0),
                          distinct ? 1 : 0);
      }
      return e;
    };
    ku_VecT<xn_ClientEnum*> clients;
    for (int i = 0; i < 3; ++i) {
      std::vector<int> params{static_cast<int>(parts[static_cast<size_t>(i)].size())};
      params.insert(params.end(), parts[static_cast<size_t>(i)].begin(), parts[static_cast<size_t>(i)].end());
      clients.ku_append(remote(hosts_[static_cast<size_t>(i)]->address(), "list", params, 50));
      ASSERT_NE(clients.ku_at(i), nullptr);
    }
    xn_ClientMergeEnum merge(&clients, nullptr, distinct);
    xn_Enum* model = local();
    // Walked through, then walked with skips: equal to the local merge.
    short ok = merge.first();
    short want = model->first();
    int steps = 0;
    while (want) {
      ASSERT_EQ(ok, 1) << "step " << steps;
      ASSERT_EQ(merge.cref(), model->cref()) << "step " << steps;
      if (steps % 9 == 8) {
        int target = model->cref() + 40 + steps % 13;
        ok = merge.skipCref(target);
        want = model->skipCref(target);
      } else {
        ok = merge.next();
        want = model->next();
      }
      ++steps;
    }
    EXPECT_EQ(ok, 0);
    EXPECT_GT(steps, 100);
    EXPECT_FALSE(merge.failed());
    xn_krEnum(model);
  }
  EXPECT_EQ(reports_.messageTags(), "");
}

// A server killed in the middle of the walk: what arrived from it is walked,
// then the walk ends with the protocol message about it; the others are
// dropped or destroyed without a word.
TEST_F(ClientMergeProcesses, AServerKilledMidWalkIsNamed) {
  ku_VecT<xn_ClientEnum*> clients;
  for (int i = 0; i < 3; ++i) {
    clients.ku_append(remote(hosts_[static_cast<size_t>(i)]->address(), "range", {1, 100000}, 100));
    ASSERT_NE(clients.ku_at(i), nullptr);
  }
  testing::internal::CaptureStderr();
  {
    xn_ClientMergeEnum merge(&clients, nullptr, false);
    short ok = merge.first();
    int n = 0;
    for (; ok && n < 600; ok = merge.next()) ++n;
    ASSERT_TRUE(hosts_[1]->kill(SIGKILL));
    EXPECT_NE(hosts_[1]->waitExit(), -1);
    int last = merge.cref();
    for (; ok; ok = merge.next()) {
      EXPECT_GE(merge.cref(), last);
      last = merge.cref();
      ++n;
    }
    EXPECT_LT(n, 300000);
    ASSERT_TRUE(merge.failed());
    EXPECT_EQ(merge.failedClient(), 1);
    EXPECT_EQ(merge.failedServer().str(), hosts_[1]->address());
    auto msgs = reports_.messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].tag, "xnServerError");
    EXPECT_EQ(msgs[0].server, hosts_[1]->address());
    EXPECT_EQ(merge.next(), 0);
  }
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

}  // namespace
