// xn_ClientArrayEnum against scripted servers: the order of batches, the
// pipelined requests, the shared parent, kills and failures, byte for byte.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "client/xn_client.h"
#include "kernel/ku_assert.h"
#include "kernel/ku_err.h"
#include "protocol/xn_protocol.h"
#include "tests/client/xn_clientScript.h"
#include "tests/support/xn_bytes.h"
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

const char kProtocolText[] =
    "Protocol error between client and server.  Please see qorDisk server's log file for details";

std::string messageText(const char* tag, const std::string& operand) {
  return ku_formatReport(ku_str(tag), {ku_str(operand)}).str();
}

// The walk seen batch by batch: (client index, crefs).
struct Walk {
  std::vector<std::pair<int, std::vector<int>>> batches;
  std::vector<int> crefs;
};

// Walks `a` to its end; a batch begins where the current client's batchPos is 0.
Walk walkAll(xn_ClientArrayEnum& a) {
  Walk w;
  for (short ok = a.first(); ok; ok = a.next()) {
    if (a.clients[a.current]->batchPos == 0) w.batches.push_back({a.current, {}});
    w.batches.back().second.push_back(a.cref());
    w.crefs.push_back(a.cref());
  }
  return w;
}

std::vector<int> sizes(const Walk& w) {
  std::vector<int> out;
  for (auto& b : w.batches) out.push_back(static_cast<int>(b.second.size()));
  return out;
}

// Three servers with 45, 0 and 7 crefs at batch size 20. The third answers
// only once the first has asked for its fourth batch, or the first only once
// the third has asked for its second: the walk follows the arrival order.
TEST(ClientArray, BatchesComeInArrivalOrder) {
  for (bool thirdFirst : {false, true}) {
    SCOPED_TRACE(thirdFirst ? "third server first" : "first server first");
    ReportCapture reports;
    ScriptedServer a, b, c;
    opened(a, "range", 0).expect(wire::requestCrefs(0, 20));
    if (thirdFirst) a.waitGate();
    a.sendAndFlush(wire::batch(wire::iota(1, 20)))
        .expect(wire::requestCrefs(0, 20))
        .sendAndFlush(wire::batch(wire::iota(21, 40)))
        .expect(wire::requestCrefs(0, 20))
        .sendAndFlush(wire::batch(wire::iota(41, 45)))
        .expect(wire::requestCrefs(0, 20), "the fourth request");
    if (!thirdFirst) a.run([&c] { c.openGate(); });
    a.sendAndFlush(wire::batch({}));
    closed(a);
    opened(b, "range", 0).expect(wire::requestCrefs(0, 20)).sendAndFlush(wire::batch({}));
    closed(b);
    opened(c, "range", 0).expect(wire::requestCrefs(0, 20));
    if (!thirdFirst) c.waitGate();
    c.sendAndFlush(wire::batch(wire::iota(1001, 1007))).expect(wire::requestCrefs(0, 20), "the second request");
    if (thirdFirst) c.run([&a] { a.openGate(); });
    c.sendAndFlush(wire::batch({}));
    closed(c);
    a.start();
    b.start();
    c.start();

    ku_VecT<xn_ClientEnum*> clients;
    clients.ku_append(openClient(a, "range"));
    clients.ku_append(openClient(b, "range"));
    clients.ku_append(openClient(c, "range"));
    {
      xn_ClientArrayEnum arr(&clients, nullptr);
      EXPECT_EQ(arr.clientCount, 3);
      EXPECT_EQ(arr.pollWait, 10);
      EXPECT_EQ(arr.current, -1);
      EXPECT_EQ(arr.cref(), -1);
      Walk w = walkAll(arr);
      std::vector<int> expected = wire::iota(1, 45);
      std::vector<int> third = wire::iota(1001, 1007);
      if (thirdFirst) {
        EXPECT_EQ(sizes(w), (std::vector<int>{7, 20, 20, 5}));
        expected.insert(expected.begin(), third.begin(), third.end());
      } else {
        EXPECT_EQ(sizes(w), (std::vector<int>{20, 20, 5, 7}));
        expected.insert(expected.end(), third.begin(), third.end());
      }
      EXPECT_EQ(w.crefs, expected);
      // The walk ended only once every server had sent its empty batch.
      EXPECT_EQ(arr.doneFlags[0], 1);
      EXPECT_EQ(arr.doneFlags[1], 1);
      EXPECT_EQ(arr.doneFlags[2], 1);
      EXPECT_EQ(arr.current, -1);
      EXPECT_EQ(arr.cref(), -1);
      EXPECT_EQ(arr.fragIndex(), -1);
      EXPECT_EQ(arr.next(), 0);  // finished: no request goes out
    }
    finish(a);
    finish(b);
    finish(c);
    EXPECT_EQ(reports.errorTags(), "");
    EXPECT_EQ(reports.messageTags(), "");
  }
}

TEST(ClientArray, FollowingRequestIsOutBeforeTheBatchIsWalked) {
  ReportCapture reports;
  std::promise<void> asked;
  std::future<void> askedFuture = asked.get_future();
  ScriptedServer a;
  opened(a, "range", 0)
      .expect(wire::requestCrefs(0, 20))
      .sendAndFlush(wire::batch({1, 2, 3}))
      .expect(wire::requestCrefs(0, 20), "the following request")
      .run([&asked] { asked.set_value(); })
      .sendAndFlush(wire::batch({}));
  closed(a);
  a.start();
  ku_VecT<xn_ClientEnum*> clients;
  clients.ku_append(openClient(a, "range"));
  {
    xn_ClientArrayEnum arr(&clients, nullptr);
    ASSERT_EQ(arr.first(), 1);
    EXPECT_EQ(arr.cref(), 1);
    // Nothing more is asked of the array until the server has the request.
    EXPECT_EQ(askedFuture.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    EXPECT_EQ(arr.next(), 1);
    EXPECT_EQ(arr.next(), 1);
    EXPECT_EQ(arr.cref(), 3);
    EXPECT_EQ(arr.next(), 0);
  }
  finish(a);
  EXPECT_EQ(reports.messageTags(), "");
}

// A parent of 25 shared by two servers that each ask for 20: the first gets
// 20, the second the last 5, and every later request of either gets none.
TEST(ClientArray, SharedParentReachesTheServersOnce) {
  xnt_BaseParentExchange baseExchange;  // the peer scripts the base parent exchange
  ReportCapture reports;
  CountingRange parent(1, 25);
  ScriptedServer a, b;
  opened(a, "parentEcho", 0, 1)
      .expect(wire::requestCrefs(0, 20))
      .sendAndFlush(wire::parentRequest(20))
      .expect(wire::parentAnswer(0, wire::iota(1, 20)), "the first 20")
      .run([&b] { b.openGate(); })
      .waitGate()
      .sendAndFlush(wire::parentRequest(20))
      .expect(wire::parentAnswer(0, {}), "nothing after the end")
      .sendAndFlush(wire::batch({}));
  closed(a);
  opened(b, "parentEcho", 0, 1)
      .expect(wire::requestCrefs(0, 20))
      .waitGate()
      .sendAndFlush(wire::parentRequest(20))
      .expect(wire::parentAnswer(0, wire::iota(21, 25)), "the last 5")
      .run([&a] { a.openGate(); })
      .sendAndFlush(wire::parentRequest(20))
      .expect(wire::parentAnswer(0, {}), "nothing after the end")
      .sendAndFlush(wire::batch({}));
  closed(b);
  a.start();
  b.start();
  ku_VecT<xn_ClientEnum*> clients;
  clients.ku_append(openClient(a, "parentEcho", &parent));
  clients.ku_append(openClient(b, "parentEcho", &parent));
  {
    xn_ClientArrayEnum arr(&clients, nullptr);
    EXPECT_EQ(arr.first(), 0);
  }
  finish(a);
  finish(b);
  EXPECT_EQ(parent.firsts, 1);
  EXPECT_EQ(parent.nexts, 25);
  EXPECT_EQ(reports.messageTags(), "");
}

TEST(ClientArray, PlainClientsGiveNoHints) {
  ReportCapture reports;
  ScriptedServer a, b;
  opened(a, "hintRange", 0)
      .expect(wire::requestCrefs(0, 20))
      .sendAndFlush(wire::batch({1, 2}))
      .expect(wire::requestCrefs(0, 20))
      .run([&b] { b.openGate(); })
      .sendAndFlush(wire::batch({}));
  closed(a);
  opened(b, "hintRange", 0)
      .expect(wire::requestHints(0, 20))
      .waitGate()
      .sendAndFlush(wire::hintBatch({10, 11}, {1, 2}, {3, 4}, {5, 6}))
      .expect(wire::requestHints(0, 20))
      .sendAndFlush(wire::batch({}));
  closed(b);
  a.start();
  b.start();
  ku_VecT<xn_ClientEnum*> clients;
  clients.ku_append(openClient(a, "hintRange"));
  clients.ku_append(openClient<xn_ClientHintEnum>(b, "hintRange"));
  {
    xn_ClientArrayEnum arr(&clients, nullptr);
    EXPECT_EQ(arr.mapIndex(), -1);
    std::vector<std::vector<int>> seen;
    for (short ok = arr.first(); ok; ok = arr.next()) {
      seen.push_back({arr.cref(), arr.fragIndex(), arr.confIndex(), arr.mapIndex()});
    }
    EXPECT_EQ(seen, (std::vector<std::vector<int>>{{1, -1, -1, -1}, {2, -1, -1, -1}, {10, 1, 3, 5}, {11, 2, 4, 6}}));
    EXPECT_EQ(arr.confIndex(), -1);
  }
  finish(a);
  finish(b);
  EXPECT_EQ(reports.messageTags(), "");
}

// Every server silent: the kill, set once all three have their requests,
// ends the walk at the next step, without a message. Each request is still
// outstanding, so each connection is closed without a destroy request.
TEST(ClientArray, KillWhileEveryServerIsSilent) {
  ReportCapture reports;
  kt_asyncProcessBox box;
  std::atomic<int> asked{0};
  ScriptedServer s[3];
  for (auto& srv : s) {
    opened(srv, "range", 0)
        .expect(wire::requestCrefs(0, 20))
        .run([&] {
          if (++asked == 3) box.kt_asyncKill();
        })
        .readToEnd();
    srv.start();
  }
  ku_VecT<xn_ClientEnum*> clients;
  for (auto& srv : s) clients.ku_append(openClient(srv, "range"));
  {
    xn_ClientArrayEnum arr(&clients, &box);
    EXPECT_EQ(arr.first(), 0);
    EXPECT_EQ(arr.next(), 0);
    EXPECT_EQ(reports.messageTags(), "");
  }
  for (auto& srv : s) {
    finish(srv);
    EXPECT_EQ(srv.restOfStream(), "");
  }
  EXPECT_EQ(reports.errorTags(), "");
  EXPECT_EQ(reports.messageTags(), "");
}

// A server that never answers ends the walk at its client's time-out, with a
// message that names it; its request is dropped with its connection, so no
// destroy follows, while the server that did answer gets its destroy.
TEST(ClientArray, ASilentServerEndsTheWalkAtItsTimeOut) {
  ReportCapture reports;
  ScriptedServer silent, answering;
  opened(silent, "range", 0).expect(wire::requestCrefs(0, 20)).readToEnd();
  opened(answering, "range", 0).expect(wire::requestCrefs(0, 20)).sendAndFlush(wire::batch({}));
  closed(answering);
  silent.start();
  answering.start();
  ku_VecT<xn_ClientEnum*> clients;
  clients.ku_append(openClient(silent, "range"));
  clients.ku_append(openClient(answering, "range"));
  clients.ku_at(0)->xn_SetTimeout(1);
  {
    xn_ClientArrayEnum arr(&clients, nullptr);
    EXPECT_EQ(arr.first(), 0);
    EXPECT_EQ(arr.next(), 0);
    auto msgs = reports.messages();
    ASSERT_EQ(msgs.size(), 1u);
    EXPECT_EQ(msgs[0].tag, "xnServerError");
    EXPECT_EQ(msgs[0].text, messageText("xnServerError", "No reply from the server within 1 seconds"));
    EXPECT_EQ(msgs[0].server, silent.address());
    EXPECT_TRUE(arr.failed());
    EXPECT_EQ(arr.failedClient(), 0);
  }
  finish(silent);
  finish(answering);
  EXPECT_EQ(silent.restOfStream(), "");
  EXPECT_EQ(reports.errorTags(), "");
}

// A failing server ends the walk with one message under "xnServerError"; a
// next() after that returns 0 at once. Only a failing server whose stream is
// still in step (a whole error reply) gets a destroy request; the other
// server is left with a request outstanding, which is dropped with its
// connection, so nothing reads its late answer as the destroy's.
TEST(ClientArray, FailuresEndTheWalkWithAMessage) {
  struct Case {
    const char* name;
    Bytes reply;  // the failing server's answer to its first request; then it closes
    std::string message;
    bool closesEarly;  // the failing server closes after its answer
    bool inStep;       // the failing server's stream is still in step: it takes the destroy
  };
  const Case cases[] = {
      {"error reply", wire::error("disk on fire"), "disk on fire", false, true},
      {"error reply without its text", Bytes().s16(0), "No message from server.", true, false},
      {"unexpected status", Bytes().s16(7), kProtocolText, false, false},
      {"status cut short", Bytes().raw(std::string(1, '\0')), kProtocolText, true, false},
      {"batch cut short", Bytes().s16(1).i32(3).i32(1), kProtocolText, true, false},
      {"more crefs than asked for", Bytes().s16(1).i32(21).i32(1).i32(2), kProtocolText, false, false},
      {"parent request without its count", Bytes().s16(2).s16(0), kProtocolText, true, false},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ReportCapture reports;
    ScriptedServer bad, good;
    opened(bad, "range", 0).expect(wire::requestCrefs(0, 20)).sendAndFlush(k.reply);
    if (k.closesEarly) {
      bad.close();
    } else if (k.inStep) {
      closed(bad);
    } else {
      bad.readToEnd();
    }
    opened(good, "range", 0).expect(wire::requestCrefs(0, 20)).readToEnd();
    bad.start();
    good.start();
    ku_VecT<xn_ClientEnum*> clients;
    clients.ku_append(openClient(bad, "range"));
    clients.ku_append(openClient(good, "range"));
    testing::internal::CaptureStderr();
    {
      xn_ClientArrayEnum arr(&clients, nullptr);
      EXPECT_EQ(arr.first(), 0);
      EXPECT_EQ(arr.cref(), -1);
      EXPECT_EQ(arr.next(), 0);  // abandoned: returns at once
      auto msgs = reports.messages();
      ASSERT_EQ(msgs.size(), 1u);
      EXPECT_EQ(msgs[0].tag, "xnServerError");
      EXPECT_EQ(msgs[0].text, messageText("xnServerError", k.message));
      // The message and the failure name the failing server and its client.
      EXPECT_EQ(msgs[0].server, bad.address());
      EXPECT_EQ(msgs[0].about, arr.clients[0]);
      EXPECT_TRUE(arr.failed());
      EXPECT_EQ(arr.failedClient(), 0);
      EXPECT_EQ(arr.failedServer().str(), bad.address());
      EXPECT_EQ(arr.failedTag().str(), "xnServerError");
      EXPECT_EQ(arr.failedText().str(), msgs[0].text);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    finish(bad);
    finish(good);
    EXPECT_EQ(good.restOfStream(), "");
    if (!k.closesEarly && !k.inStep) {
      EXPECT_EQ(bad.restOfStream(), "");
    }
    EXPECT_EQ(reports.errorTags(), "");
  }
}

// Destroyed in the middle of a walk, the array has a request outstanding on
// the client whose batch it walks. Whatever answers that request (crefs, a
// parent request, an error) is never taken for the destroy's reply: the
// connection is closed without a destroy request, and nothing is reported.
TEST(ClientArray, DestroyWithARequestOutstanding) {
  xnt_BaseParentExchange baseExchange;  // the peer scripts the base parent exchange
  const std::pair<const char*, Bytes> answers[] = {
      {"crefs", wire::batch({3, 4})},
      {"a parent request", wire::parentRequest(20)},
      {"an error", wire::error("too late")},
  };
  for (const auto& a : answers) {
    SCOPED_TRACE(a.first);
    ReportCapture reports;
    CountingRange parent(1, 5);
    ScriptedServer srv;
    opened(srv, "rangeMinusParent", 0, 1)
        .expect(wire::requestCrefs(0, 20))
        .sendAndFlush(wire::batch({1, 2}))
        .expect(wire::requestCrefs(0, 20), "the following request")
        .sendAndFlush(a.second)
        .readToEnd();
    srv.start();
    ku_VecT<xn_ClientEnum*> clients;
    clients.ku_append(openClient(srv, "rangeMinusParent", &parent));
    testing::internal::CaptureStderr();
    {
      xn_ClientArrayEnum arr(&clients, nullptr);
      ASSERT_EQ(arr.first(), 1);
      EXPECT_EQ(arr.cref(), 1);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    finish(srv);
    EXPECT_EQ(srv.restOfStream(), "");
    EXPECT_EQ(reports.errorTags(), "");
    EXPECT_EQ(reports.messageTags(), "");
  }
}

// A reply that stops part way: the walk ends at the client's time-out with
// the protocol message (no "xnTimeoutError": the walk reports by messages),
// or at once after a kill, without one.
TEST(ClientArray, AReplyCutShortEndsTheWalk) {
  for (bool kill : {false, true}) {
    SCOPED_TRACE(kill);
    ReportCapture reports;
    kt_asyncProcessBox box;
    ScriptedServer bad, good;
    opened(bad, "range", 0)
        .expect(wire::requestCrefs(0, 20))
        .sendAndFlush(Bytes().s16(1).i32(4).i32(1))
        .run([&] {
          if (kill) box.kt_asyncKill();
        })
        .readToEnd();
    // After a kill nothing more is sent: the good server's request may not
    // leave at all.
    if (kill) {
      opened(good, "range", 0).readToEnd();
    } else {
      opened(good, "range", 0).expect(wire::requestCrefs(0, 20)).readToEnd();
    }
    bad.start();
    good.start();
    ku_VecT<xn_ClientEnum*> clients;
    clients.ku_append(openClient(bad, "range"));
    clients.ku_append(openClient(good, "range"));
    clients.ku_at(0)->xn_SetTimeout(kill ? 600 : 1);
    testing::internal::CaptureStderr();
    {
      xn_ClientArrayEnum arr(&clients, &box);
      EXPECT_EQ(arr.first(), 0);
      EXPECT_EQ(arr.cref(), -1);
      EXPECT_EQ(arr.next(), 0);
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    finish(bad);
    finish(good);
    EXPECT_EQ(bad.restOfStream(), "");
    std::string rest = good.restOfStream();
    EXPECT_TRUE(rest.empty() || (kill && rest == std::string(wire::requestCrefs(0, 20)))) << rest.size();
    EXPECT_EQ(reports.errorTags(), "");
    EXPECT_EQ(reports.messageTags(), kill ? "" : "xnServerError");
  }
}

// A shared parent that throws while a server waits for its crefs: the walk
// ends, the exception reaches the caller, and every request still
// outstanding is dropped with its connection.
class ThrowingParent : public CountingRange {
 public:
  ThrowingParent() : CountingRange(1, 100) {}
  short next() override {
    if (nexts == 4) throw std::runtime_error("parent broke");
    return CountingRange::next();
  }
};

TEST(ClientArray, AParentThatThrowsEndsTheWalk) {
  xnt_BaseParentExchange baseExchange;  // the peer scripts the base parent exchange
  ReportCapture reports;
  ThrowingParent parent;
  ScriptedServer asking, waiting;
  opened(asking, "rangeMinusParent", 0, 1)
      .expect(wire::requestCrefs(0, 20))
      .sendAndFlush(wire::parentRequest(20))
      .readToEnd();
  opened(waiting, "rangeMinusParent", 0, 1).expect(wire::requestCrefs(0, 20)).readToEnd();
  asking.start();
  waiting.start();
  ku_VecT<xn_ClientEnum*> clients;
  clients.ku_append(openClient(asking, "rangeMinusParent", &parent));
  clients.ku_append(openClient(waiting, "rangeMinusParent", &parent));
  {
    xn_ClientArrayEnum arr(&clients, nullptr);
    EXPECT_THROW(arr.first(), std::runtime_error);
    EXPECT_EQ(arr.next(), 0);
    EXPECT_EQ(arr.cref(), -1);
    EXPECT_TRUE(arr.clients[0]->xn_dead());
  }
  for (ScriptedServer* srv : {&asking, &waiting}) {
    finish(*srv);
    EXPECT_EQ(srv->restOfStream(), "");
  }
  EXPECT_EQ(reports.messageTags(), "");
}

TEST(ClientArray, EmptyServersAndNoServers) {
  ReportCapture reports;
  {
    ku_VecT<xn_ClientEnum*> none;
    xn_ClientArrayEnum arr(&none, nullptr);
    EXPECT_EQ(arr.clientCount, 0);
    EXPECT_EQ(arr.first(), 0);
    EXPECT_EQ(arr.next(), 0);
    EXPECT_EQ(arr.cref(), -1);
  }
  ScriptedServer s[2];
  for (auto& srv : s) {
    opened(srv, "range", 0).expect(wire::requestCrefs(0, 20)).sendAndFlush(wire::batch({}));
    closed(srv);
    srv.start();
  }
  ku_VecT<xn_ClientEnum*> clients;
  for (auto& srv : s) clients.ku_append(openClient(srv, "range"));
  {
    xn_ClientArrayEnum arr(&clients, nullptr);
    EXPECT_EQ(arr.first(), 0);
    EXPECT_EQ(arr.doneFlags[0], 1);
    EXPECT_EQ(arr.doneFlags[1], 1);
    // Finished, not failed.
    EXPECT_FALSE(arr.failed());
    EXPECT_EQ(arr.failedClient(), -1);
  }
  for (auto& srv : s) finish(srv);
  EXPECT_EQ(reports.errorTags(), "");
  EXPECT_EQ(reports.messageTags(), "");
}

TEST(ClientArray, FirstOnAClientWithBuffersRaisesInitError) {
  ReportCapture reports;
  ScriptedServer srv;
  opened(srv, "range", 0).expect(wire::requestCrefs(0, 5)).sendAndFlush(wire::batch({}));
  closed(srv);
  srv.start();
  ku_VecT<xn_ClientEnum*> clients;
  xn_ClientEnum* c = openClient(srv, "range");
  c->xn_resizeBufs(3);
  c->xn_SetBufferSize(5);
  clients.ku_append(c);
  {
    xn_ClientArrayEnum arr(&clients, nullptr);
    EXPECT_EQ(arr.first(), 0);
    EXPECT_EQ(c->bufCapacity, 5);
  }
  finish(srv);
  EXPECT_EQ(reports.errorTags(), "xnInitError");
}

TEST(ClientArray, SkipCrefIsTheEmptyVirtual) {
  std::vector<std::string> asserts;
  ku_assertHook previous = ku_setAssertHook([&](ku_str const& text) { asserts.push_back(text.str()); });
  ku_VecT<xn_ClientEnum*> none;
  {
    xn_ClientArrayEnum arr(&none, nullptr);
    EXPECT_EQ(arr.skipCref(5), 0);
    EXPECT_EQ(arr.isBrowse(), 0);
    EXPECT_EQ(arr.size(), -1);
    EXPECT_EQ(arr.array(), nullptr);
  }
  ku_setAssertHook(previous);
  EXPECT_EQ(asserts, (std::vector<std::string>{"xn: empty virtual."}));
}

}  // namespace
