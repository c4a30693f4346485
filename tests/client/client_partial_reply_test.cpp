// Replies that arrive in pieces: the parallel walk and the merge take each
// connection's bytes as they come, so a reply cut in pieces on one server's
// connection never holds up another server's reply. Scripted servers send
// their replies in pieces interleaved across two connections, the last
// piece of the first server's reply only once the client has asked the
// second server for its next batch: a walk that read a reply whole before
// looking at another connection would wait for it until its time-out.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "client/xn_clientMerge.h"
#include "tests/client/xn_clientScript.h"
#include "tests/support/xn_parentFlowOff.h"
#include "tests/support/xn_scriptedServer.h"

namespace {

using xnt::Bytes;
using xnt::closed;
using xnt::CountingRange;
using xnt::finish;
using xnt::openClient;
using xnt::opened;
using xnt::ReportCapture;
using xnt::ScriptedServer;
namespace wire = xnt::wire;

std::string messageText(const char* tag, const std::string& operand) {
  return ku_formatReport(ku_str(tag), {ku_str(operand)}).str();
}

// One point of a script that another server's script waits for (bounded:
// a wait that runs out is recorded as a failure of the test).
struct Point {
  std::promise<void> promise;
  std::shared_future<void> future = promise.get_future().share();
  void reach() { promise.set_value(); }
  void await() const {
    EXPECT_EQ(future.wait_for(std::chrono::seconds(60)), std::future_status::ready) << "a point never reached";
  }
};

// `reply` cut into three pieces: the status and count with the first two
// ints, the next two, the rest.
std::vector<std::string> pieces(const std::string& reply) {
  return {reply.substr(0, 14), reply.substr(14, 8), reply.substr(22)};
}

// Servers A and B each answer their first request with a batch of six, in
// three pieces on the wire in the order A1 B1 A2 B2 B3, then A3 once B has
// the client's next request: B's batch is whole first, A's only after it
// was taken. Each then answers its next request with its end reply (none
// when empty).
struct InterleavedPair {
  ScriptedServer a, b;
  Point a1, b1, a2, b2, bAsked;

  InterleavedPair(const std::vector<int>& crefsA, const std::vector<int>& crefsB, const std::string& endA,
                  const std::string& endB) {
    std::vector<std::string> pa = pieces(wire::batch(crefsA));
    std::vector<std::string> pb = pieces(wire::batch(crefsB));
    opened(a, "range", 0)
        .expect(wire::requestCrefs(0, 20))
        .sendAndFlush(pa[0])
        .run([this] { a1.reach(); })
        .run([this] { b1.await(); })
        .sendAndFlush(pa[1])
        .run([this] { a2.reach(); })
        .run([this] { b2.await(); })
        .run([this] { bAsked.await(); })
        .sendAndFlush(pa[2])
        .expect(wire::requestCrefs(0, 20), "A's next request")
        .sendAndFlush(endA);
    opened(b, "range", 0)
        .expect(wire::requestCrefs(0, 20))
        .run([this] { a1.await(); })
        .sendAndFlush(pb[0])
        .run([this] { b1.reach(); })
        .run([this] { a2.await(); })
        .sendAndFlush(pb[1])
        .sendAndFlush(pb[2])
        .run([this] { b2.reach(); })
        .expect(wire::requestCrefs(0, 20), "B's next request")
        .run([this] { bAsked.reach(); });
    if (!endB.empty()) b.sendAndFlush(endB);
  }
};

std::vector<int> walkAll(xn_Enum& e) {
  std::vector<int> out;
  for (short ok = e.first(); ok; ok = e.next()) out.push_back(e.cref());
  return out;
}

TEST(ClientPartialReplies, ParallelWalkTakesTheWholeReplyFirst) {
  ReportCapture reports;
  InterleavedPair p(wire::iota(1, 6), wire::iota(101, 106), wire::batch({}), wire::batch({}));
  closed(p.a);
  closed(p.b);
  p.a.start();
  p.b.start();
  ku_VecT<xn_ClientEnum*> clients;
  clients.ku_append(openClient(p.a, "range"));
  clients.ku_append(openClient(p.b, "range"));
  // A walk stuck on A's reply would fail here, not hang.
  clients.ku_at(0)->xn_SetTimeout(20);
  clients.ku_at(1)->xn_SetTimeout(20);
  {
    xn_ClientArrayEnum arr(&clients, nullptr);
    std::vector<int> expected = wire::iota(101, 106);
    std::vector<int> fromA = wire::iota(1, 6);
    expected.insert(expected.end(), fromA.begin(), fromA.end());
    EXPECT_EQ(walkAll(arr), expected);
    EXPECT_FALSE(arr.failed());
  }
  finish(p.a);
  finish(p.b);
  EXPECT_EQ(reports.errorTags(), "");
  EXPECT_EQ(reports.messageTags(), "");
}

TEST(ClientPartialReplies, MergeTakesTheWholeReplyFirst) {
  ReportCapture reports;
  InterleavedPair p({1, 3, 5, 7, 9, 11}, {2, 4, 6, 8, 10, 12}, wire::batch({}), wire::batch({}));
  closed(p.a);
  closed(p.b);
  p.a.start();
  p.b.start();
  ku_VecT<xn_ClientEnum*> clients;
  clients.ku_append(openClient(p.a, "range"));
  clients.ku_append(openClient(p.b, "range"));
  clients.ku_at(0)->xn_SetTimeout(20);
  clients.ku_at(1)->xn_SetTimeout(20);
  {
    xn_ClientMergeEnum merge(&clients, nullptr, false);
    EXPECT_EQ(walkAll(merge), wire::iota(1, 12));
    EXPECT_FALSE(merge.failed());
  }
  finish(p.a);
  finish(p.b);
  EXPECT_EQ(reports.errorTags(), "");
  EXPECT_EQ(reports.messageTags(), "");
}

// The same interleaving with an error for A's next request, and none for
// B's: the walk has every cref that came before the error, then the error's
// message about A; A's stream is still in step for its destroy, B's request
// goes with its connection.
TEST(ClientPartialReplies, AnErrorAfterInterleavedPieces) {
  ReportCapture reports;
  InterleavedPair p(wire::iota(1, 6), wire::iota(101, 106), wire::error("disk on fire"), "");
  closed(p.a);
  p.b.readToEnd();
  p.a.start();
  p.b.start();
  ku_VecT<xn_ClientEnum*> clients;
  clients.ku_append(openClient(p.a, "range"));
  clients.ku_append(openClient(p.b, "range"));
  clients.ku_at(0)->xn_SetTimeout(20);
  clients.ku_at(1)->xn_SetTimeout(20);
  {
    xn_ClientArrayEnum arr(&clients, nullptr);
    std::vector<int> got = walkAll(arr);
    EXPECT_EQ(got.size(), 12u);
    EXPECT_TRUE(arr.failed());
    EXPECT_EQ(arr.failedClient(), 0);
    auto msgs = reports.messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].text, messageText("xnServerError", "disk on fire"));
    EXPECT_EQ(msgs[0].server, p.a.address());
  }
  finish(p.a);
  finish(p.b);
  EXPECT_EQ(p.b.restOfStream(), "");
  EXPECT_EQ(reports.errorTags(), "");
}

// Every kind of reply a walk reads, sent a byte at a time: the reader parks
// it at every byte and places it whole. A hint batch, a parent request and
// its batch, an error's text, and for the merge a skip reply.
TEST(ClientPartialReplies, EveryReplyOneByteAtATime) {
  xnt_BaseParentExchange baseExchange;  // the peer scripts the base parent exchange
  auto bytewise = [](ScriptedServer& srv, const std::string& reply) -> ScriptedServer& {
    for (char ch : reply) srv.sendAndFlush(std::string(1, ch));
    return srv;
  };
  {
    SCOPED_TRACE("hint batch");
    ReportCapture reports;
    ScriptedServer srv;
    opened(srv, "hintRange", 0).expect(wire::requestHints(0, 20));
    bytewise(srv, wire::hintBatch({7, 8, 9}, {1, 2, 3}, {4, 5, 6}, {-1, 0, 1}))
        .expect(wire::requestHints(0, 20))
        .sendAndFlush(wire::batch({}));
    closed(srv);
    srv.start();
    ku_VecT<xn_ClientEnum*> clients;
    clients.ku_append(openClient<xn_ClientHintEnum>(srv, "hintRange"));
    {
      xn_ClientArrayEnum arr(&clients, nullptr);
      std::vector<std::vector<int>> got;
      for (short ok = arr.first(); ok; ok = arr.next()) {
        got.push_back({arr.cref(), arr.fragIndex(), arr.confIndex(), arr.mapIndex()});
      }
      EXPECT_EQ(got, (std::vector<std::vector<int>>{{7, 1, 4, -1}, {8, 2, 5, 0}, {9, 3, 6, 1}}));
      EXPECT_FALSE(arr.failed());
    }
    finish(srv);
    EXPECT_EQ(reports.errorTags() + reports.messageTags(), "");
  }
  {
    SCOPED_TRACE("parent request");
    ReportCapture reports;
    CountingRange parent(1, 3);
    ScriptedServer srv;
    opened(srv, "rangeMinusParent", 0, 1).expect(wire::requestCrefs(0, 20));
    bytewise(srv, wire::parentRequest(20)).expect(wire::parentAnswer(0, {1, 2, 3}), "the parent's crefs");
    bytewise(srv, wire::batch({4, 5})).expect(wire::requestCrefs(0, 20)).sendAndFlush(wire::batch({}));
    closed(srv);
    srv.start();
    ku_VecT<xn_ClientEnum*> clients;
    clients.ku_append(openClient(srv, "rangeMinusParent", &parent));
    {
      xn_ClientArrayEnum arr(&clients, nullptr);
      EXPECT_EQ(walkAll(arr), (std::vector<int>{4, 5}));
      EXPECT_FALSE(arr.failed());
    }
    finish(srv);
    EXPECT_EQ(reports.errorTags() + reports.messageTags(), "");
  }
  {
    SCOPED_TRACE("error text");
    ReportCapture reports;
    ScriptedServer srv;
    opened(srv, "range", 0).expect(wire::requestCrefs(0, 20));
    bytewise(srv, wire::error("disk on fire"));
    closed(srv);
    srv.start();
    ku_VecT<xn_ClientEnum*> clients;
    clients.ku_append(openClient(srv, "range"));
    {
      xn_ClientArrayEnum arr(&clients, nullptr);
      EXPECT_EQ(arr.first(), 0);
      EXPECT_TRUE(arr.failed());
      EXPECT_EQ(arr.failedText().str(), messageText("xnServerError", "disk on fire"));
    }
    finish(srv);
    EXPECT_EQ(reports.errorTags(), "");
  }
  {
    SCOPED_TRACE("merge skip reply");
    ReportCapture reports;
    ScriptedServer srv;
    opened(srv, "range", 0).expect(wire::requestCrefs(0, 20));
    bytewise(srv, wire::batch({1, 2})).expect(wire::requestCrefs(0, 20), "the next batch request");
    bytewise(srv, wire::batch({3})).expect(wire::skipTo(0, 50), "the skip");
    bytewise(srv, Bytes().s16(1).s16(1)).expect(wire::requestCrefs(0, 20), "the batch after the skip");
    bytewise(srv, wire::batch({50, 51})).expect(wire::requestCrefs(0, 20)).sendAndFlush(wire::batch({}));
    closed(srv);
    srv.start();
    ku_VecT<xn_ClientEnum*> clients;
    clients.ku_append(openClient(srv, "range"));
    {
      xn_ClientMergeEnum merge(&clients, nullptr, false);
      ASSERT_EQ(merge.first(), 1);
      EXPECT_EQ(merge.cref(), 1);
      ASSERT_EQ(merge.skipCref(50), 1);
      EXPECT_EQ(merge.cref(), 50);
      EXPECT_EQ(merge.next(), 1);
      EXPECT_EQ(merge.cref(), 51);
      EXPECT_EQ(merge.next(), 0);
      EXPECT_FALSE(merge.failed());
    }
    finish(srv);
    EXPECT_EQ(reports.errorTags() + reports.messageTags(), "");
  }
}

// Long batches (crefs and hints) in pieces of 4099 bytes, which cut their
// ints: the walk has every value, in order, whatever piece it came in.
TEST(ClientPartialReplies, LongBatchesInPiecesThatCutInts) {
  for (bool hints : {false, true}) {
    SCOPED_TRACE(hints ? "hints" : "crefs");
    ReportCapture reports;
    const int n = 20000;
    std::vector<int> crefs = wire::iota(1, n), frag(n), conf(n), map(n);
    for (int k = 0; k < n; ++k) {
      frag[static_cast<size_t>(k)] = k % 7;
      conf[static_cast<size_t>(k)] = -k;
      map[static_cast<size_t>(k)] = k * 3;
    }
    std::string reply = hints ? std::string(wire::hintBatch(crefs, frag, conf, map)) : std::string(wire::batch(crefs));
    ScriptedServer srv;
    opened(srv, hints ? "hintRange" : "range", 0).expect(hints ? wire::requestHints(0, n) : wire::requestCrefs(0, n));
    for (size_t at = 0; at < reply.size(); at += 4099) srv.sendAndFlush(reply.substr(at, 4099));
    srv.expect(hints ? wire::requestHints(0, n) : wire::requestCrefs(0, n)).sendAndFlush(wire::batch({}));
    closed(srv);
    srv.start();
    ku_VecT<xn_ClientEnum*> clients;
    if (hints) {
      clients.ku_append(openClient<xn_ClientHintEnum>(srv, "hintRange"));
    } else {
      clients.ku_append(openClient(srv, "range"));
    }
    clients.ku_at(0)->xn_SetBufferSize(n);
    {
      xn_ClientArrayEnum arr(&clients, nullptr);
      int k = 0;
      bool same = true;
      for (short ok = arr.first(); ok; ok = arr.next(), ++k) {
        if (k >= n) break;
        same = same && arr.cref() == crefs[static_cast<size_t>(k)];
        if (hints)
          same = same && arr.fragIndex() == frag[static_cast<size_t>(k)] &&
                 arr.confIndex() == conf[static_cast<size_t>(k)] && arr.mapIndex() == map[static_cast<size_t>(k)];
      }
      EXPECT_EQ(k, n);
      EXPECT_TRUE(same);
      EXPECT_FALSE(arr.failed());
    }
    finish(srv);
    EXPECT_EQ(reports.errorTags() + reports.messageTags(), "");
  }
}

}  // namespace
