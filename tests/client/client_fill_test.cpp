// fillCrefs on the client enumerators: the same crefs as the next()/cref()
// loop, batches fetched exactly as that loop fetches them (scripted servers
// that check the bytes), and random walks against the real server in which
// bulk fills, next() and skips mix, at depth 1 and pipelined.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "client/xn_client.h"
#include "client/xn_clientMerge.h"
#include "enum/xn_enum.h"
#include "kernel/ku_err.h"
#include "kernel/ku_errHdlr.h"
#include "tests/client/xn_clientScript.h"
#include "tests/support/xn_bytes.h"
#include "tests/support/xn_scriptedServer.h"
#include "tests/support/xn_wireTest.h"

namespace {

using xnt::closed;
using xnt::finish;
using xnt::openClient;
using xnt::opened;
using xnt::ReportCapture;
using xnt::ScriptedServer;
namespace wire = xnt::wire;

// 45 crefs in batches of 20 behind first(): each fill asks for exactly the
// batches its next() calls would, and stands where they would leave it.
TEST(ClientFill, FetchesBatchesAsNextDoes) {
  struct Case {
    const char* name;
    int max;
    int stored;
    int requests;  // batch requests the fill sends after first()'s
    int crefAfter;
  };
  const Case cases[] = {
      {"nothing asked", 0, 0, 0, 1},     {"the rest of the batch", 19, 19, 0, 20}, {"one beyond it", 20, 20, 1, 21},
      {"up to the last", 44, 44, 2, 45}, {"beyond the end", 100, 44, 3, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReportCapture reports;
    ScriptedServer srv;
    opened(srv, "range", 3).expect(wire::requestCrefs(3, 20)).sendAndFlush(wire::batch(wire::iota(1, 20)));
    const std::vector<int> later[] = {wire::iota(21, 40), wire::iota(41, 45), {}};
    for (int k = 0; k < c.requests; ++k) srv.expect(wire::requestCrefs(3, 20)).sendAndFlush(wire::batch(later[k]));
    closed(srv, 3);
    srv.start();
    xn_ClientEnum* e = openClient(srv, "range");
    ASSERT_EQ(e->first(), 1);
    std::vector<db_Cref> out(100, -7);
    int n = e->fillCrefs(out.data(), c.max);
    EXPECT_EQ(n, c.stored);
    out.resize(static_cast<size_t>(n));
    EXPECT_EQ(out, wire::iota(2, 1 + c.stored));
    EXPECT_EQ(e->cref(), c.crefAfter);
    delete e;
    finish(srv);
    EXPECT_EQ(reports.errorTags(), "");
  }
}

// An empty set: one request, as the next() that finds the end.
TEST(ClientFill, EmptySetSendsOneRequest) {
  ReportCapture reports;
  ScriptedServer srv;
  opened(srv, "range", 0).expect(wire::requestCrefs(0, 20)).sendAndFlush(wire::batch({}));
  closed(srv, 0);
  srv.start();
  xn_ClientEnum* e = openClient(srv, "range");
  db_Cref out[4] = {-7, -7, -7, -7};
  EXPECT_EQ(e->fillCrefs(out, 4), 0);
  EXPECT_EQ(out[0], -7);
  delete e;
  finish(srv);
  EXPECT_EQ(reports.errorTags(), "");
}

// An error reply in the middle of a fill: the crefs before it are stored
// and counted; a handler that takes the raise ends the fill in its
// exception, with interruptedFillCount saying how many were stored.
TEST(ClientFill, AnErrorReplyEndsTheFill) {
  for (bool handler : {false, true}) {
    SCOPED_TRACE(handler ? "a handler takes the raise" : "the raise returns");
    ReportCapture reports;
    ScriptedServer srv;
    opened(srv, "range", 0)
        .expect(wire::requestCrefs(0, 2))
        .sendAndFlush(wire::batch({1, 2}))
        .expect(wire::requestCrefs(0, 2))
        .sendAndFlush(wire::batch({3, 4}))
        .expect(wire::requestCrefs(0, 2))
        .sendAndFlush(wire::error("failAt: reached cref 5"));
    closed(srv, 0);
    srv.start();
    xn_ClientEnum* e = openClient(srv, "range");
    e->xn_SetBufferSize(2);
    ASSERT_EQ(e->first(), 1);
    db_Cref out[10] = {};
    if (handler) {
      std::string seen;
      xn_Enum::interruptedFillCount = 0;
      bool thrown = false;
      try {
        ku_conHdlrScope scope([&](ku_msgProj, ku_str const& tag, ku_str const&) {
          seen = tag.str();
          ku_sysErrors().ku_errHandled();
        });
        e->fillCrefs(out, 10);
      } catch (PROTECTEXCEPTION&) {
        thrown = true;
      }
      EXPECT_TRUE(thrown);
      EXPECT_EQ(seen, "xnServerError");
      EXPECT_EQ(xn_Enum::interruptedFillCount, 3);
    } else {
      EXPECT_EQ(e->fillCrefs(out, 10), 3);
      EXPECT_EQ(reports.errorTags(), "xnServerError xnProtocolError");
    }
    EXPECT_EQ(std::vector<int>(out, out + 3), (std::vector<int>{2, 3, 4}));
    delete e;
    finish(srv);
  }
}

// Random walks against the real server: fills as bulk calls, fills as the
// next()/cref() loop, and the local enumerator of the same set, all alike.
class ClientFillModel : public xnt_ServerSuite {
 protected:
  xn_ClientEnum* open(bool hints, const std::vector<int>& list, int depth, int batch) {
    ko_File* f = xn_connectToService(ku_str(server->address()));
    if (f == nullptr) return nullptr;
    const char* name = list.empty() ? (hints ? "hintRange" : "range") : "list";
    xn_ClientEnum* e =
        hints ? new xn_ClientHintEnum(f, nullptr, ku_str(name)) : new xn_ClientEnum(f, nullptr, ku_str(name));
    if (list.empty()) {
      f->writeInt(1);
      f->writeInt(kRangeLast);
    } else {
      f->writeInt(static_cast<int>(list.size()));
      for (int c : list) f->writeInt(c);
    }
    e->xn_DoneClientInfo();
    e->xn_SetPipelineDepth(depth);
    e->xn_SetBufferSize(batch);
    return e;
  }

  static std::vector<int> trace(xn_Enum* e, unsigned seed, bool bulk) {
    std::mt19937 rng(seed);
    std::vector<int> out;
    std::vector<db_Cref> buf(80);
    auto fill = [&](int max) {
      int n = 0;
      if (bulk) {
        n = e->fillCrefs(buf.data(), max);
      } else {
        while (n < max && e->next()) buf[static_cast<size_t>(n++)] = e->cref();
      }
      out.push_back(n);
      out.insert(out.end(), buf.begin(), buf.begin() + n);
      return n;
    };
    short ok = e->first();
    out.push_back(ok);
    for (int step = 0; step < 300; ++step) {
      int op = static_cast<int>(rng() % 4);
      int max = static_cast<int>(rng() % 80);
      int gap = 1 + static_cast<int>(rng() % 60);
      if (ok) out.push_back(e->cref());
      if (op == 0) {
        ok = e->next();
      } else if (op == 1) {
        // Forward only: a remote skip moves forward from the current cref.
        ok = ok ? e->skipCref(e->cref() + gap) : 0;
      } else {
        int n = fill(max);
        ok = n == max ? ok : 0;
        if (n < max) break;
      }
      out.push_back(ok);
      if (!ok) break;
    }
    // Past the end (or the steps), one more fill.
    fill(5);
    return out;
  }

  static const int kRangeLast = 3000;
};

TEST_F(ClientFillModel, BulkFillsYieldWhatTheLoopYields) {
  ReportCapture reports;
  std::mt19937 listRng(11);
  std::vector<int> list;
  for (int c = -300; c < 4000; ++c) {
    if (listRng() % 4 == 0) list.push_back(c);
  }
  struct Case {
    const char* name;
    bool hints;
    std::vector<int> list;  // empty: the range 1..kRangeLast
  };
  const Case cases[] = {{"range", false, {}}, {"hintRange", true, {}}, {"list", false, list}};
  for (const Case& c : cases) {
    for (int depth : {1, 4}) {
      for (int batch : {3, 100}) {
        for (unsigned seed : {5u, 6u}) {
          SCOPED_TRACE(testing::Message() << c.name << " depth " << depth << " batch " << batch << " seed " << seed);
          xn_Enum* local = c.list.empty() ? static_cast<xn_Enum*>(xn_cEnumDummy(nullptr, 1, kRangeLast))
                                          : xn_cEnumArray(nullptr, const_cast<int*>(c.list.data()),
                                                          static_cast<int>(c.list.size()), 1, 0);
          std::vector<int> expected = trace(local, seed, false);
          xn_kEnum(local);
          xn_ClientEnum* loop = open(c.hints, c.list, depth, batch);
          xn_ClientEnum* bulk = open(c.hints, c.list, depth, batch);
          ASSERT_NE(loop, nullptr);
          ASSERT_NE(bulk, nullptr);
          EXPECT_EQ(trace(loop, seed, false), expected);
          EXPECT_EQ(trace(bulk, seed, true), expected);
          delete loop;
          delete bulk;
        }
      }
    }
  }
  EXPECT_EQ(reports.errorTags(), "");
}

// A derived class of the host's: one that answers cref() otherwise gets the
// loop, so fills and the parallel walk give its answers; one that declares it
// walks as the library's own is taken in bulk, with the same crefs.
class Shifted : public xn_ClientEnum {
 public:
  using xn_ClientEnum::xn_ClientEnum;
  int cref() override { return xn_ClientEnum::cref() + 1000; }
};
class Declared : public xn_ClientEnum {
 public:
  Declared(ko_File* f, xn_Enum* parent, ku_str const& name) : xn_ClientEnum(f, parent, name) {
    xn_declareLibraryWalk();
  }
};

TEST_F(ClientFillModel, ADerivedClassIsWalkedInBulkOnlyWhenItSaysSo) {
  ReportCapture reports;
  auto make = [&](bool shifted) -> xn_ClientEnum* {
    ko_File* f = xn_connectToService(ku_str(server->address()));
    if (f == nullptr) return nullptr;
    xn_ClientEnum* e = shifted ? static_cast<xn_ClientEnum*>(new Shifted(f, nullptr, ku_str("range")))
                               : new Declared(f, nullptr, ku_str("range"));
    f->writeInt(1);
    f->writeInt(500);
    e->xn_DoneClientInfo();
    e->xn_SetBufferSize(64);
    e->xn_SetPipelineDepth(8);
    return e;
  };
  for (bool shifted : {true, false}) {
    SCOPED_TRACE(shifted ? "cref() of its own" : "declared");
    int add = shifted ? 1000 : 0;
    xn_ClientEnum* e = make(shifted);
    ASSERT_NE(e, nullptr);
    EXPECT_EQ(e->xn_walksAsLibrary(), !shifted);
    std::vector<db_Cref> got(600);
    ASSERT_EQ(e->first(), 1);
    got[0] = e->cref();
    int n = 1 + e->fillCrefs(got.data() + 1, 599);
    ASSERT_EQ(n, 500);
    for (int i = 0; i < n; ++i) ASSERT_EQ(got[static_cast<size_t>(i)], i + 1 + add) << i;
    delete e;

    // The parallel walk over two of them.
    ku_VecT<xn_ClientEnum*> clients;
    clients.ku_append(make(shifted));
    clients.ku_append(make(shifted));
    xn_ClientArrayEnum all(&clients, nullptr);
    long long sum = 0;
    int count = 0;
    ASSERT_EQ(all.first(), 1);
    sum += all.cref();
    ++count;
    for (int k = 1; k > 0;) {
      k = all.fillCrefs(got.data(), 100);
      for (int i = 0; i < k; ++i) sum += got[static_cast<size_t>(i)];
      count += k;
    }
    EXPECT_EQ(count, 1000);
    EXPECT_EQ(sum, 2 * (500LL * 501 / 2 + 500LL * add));

    // The ordered merge of two of them, with skips: their answers, in order,
    // and the client it names stands on the cref the merge stands on.
    ku_VecT<xn_ClientEnum*> shards;
    shards.ku_append(make(shifted));
    shards.ku_append(make(shifted));
    xn_ClientMergeEnum merged(&shards, nullptr, false);
    std::vector<int> seen;
    for (short ok = merged.first(); ok;
         ok = seen.size() % 50 == 0 ? merged.skipCref(merged.cref() + 5) : merged.next()) {
      seen.push_back(merged.cref());
      int from = merged.currentClient();
      ASSERT_GE(from, 0);
      ASSERT_EQ(merged.client(from)->cref(), merged.cref()) << seen.size();
    }
    EXPECT_FALSE(merged.failed());
    // The model: each cref twice, a skip past the next five after every 50th.
    std::vector<int> both;
    for (int c = 1; c <= 500; ++c) both.insert(both.end(), 2, c + add);
    std::vector<int> want;
    for (size_t at = 0; at < both.size();) {
      want.push_back(both[at]);
      if (want.size() % 50 != 0) {
        ++at;
        continue;
      }
      int target = both[at] + 5;
      while (at < both.size() && both[at] < target) ++at;
    }
    EXPECT_EQ(seen, want);
  }
  EXPECT_EQ(reports.errorTags(), "");
}

}  // namespace
