// xn_ClientEnum and xn_ClientHintEnum against scripted servers that check and
// write exact bytes on a loopback connection.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "client/xn_client.h"
#include "kernel/ku_err.h"
#include "kernel/ku_errHdlr.h"
#include "protocol/xn_module.h"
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

// The whole line as the client's destructor writes it to stderr, newline included. Tests look for
// it as a substring of the captured text, so other output around it does no harm.
const char kCloseWarning[] = "WARNING: close client enum protocol error\n";

// Gives a stream to hand to a client's constructor; from then on the client owns it, and deleting
// the client closes it. A failed connect gives null, so tests that use the stream directly assert
// on it first.
ko_File* connectTo(ScriptedServer& srv) { return xn_connectToService(ku_str(srv.address())); }

// Builds an expected report text with the kernel's own formatter, so the tests pin the tag and the
// operands but not the wording. For example reportText("xnTimeoutError", {"1"}) is the text of a
// time-out after one second.
std::string reportText(const char* tag, std::vector<std::string> operands) {
  std::vector<ku_str> ops;
  for (auto& o : operands) ops.push_back(ku_str(o));
  return ku_formatReport(ku_str(tag), ops).str();
}

// The client under test against one scripted server.
class ClientWireScript : public xnt::ClientScriptTest {};

// ---------------------------------------------------------------------------
// The create request and the walk.

TEST(ClientWire, HandshakeAndCreateRequestBytes) {
  xnt_BaseParentExchange baseExchange;  // the peer scripts the base parent exchange
  struct Case {
    const char* name;
    bool parent;
    std::string params;
  };
  const Case cases[] = {
      {"range", false, Bytes().i32(1).i32(9)},
      {"rangeMinusParent", true, Bytes().i32(-5).i32(7)},
      {"browse", false, ""},
      {"", true, ""},  // the empty name travels as the length -1
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReportCapture reports;
    CountingRange parent(1, 3);
    ScriptedServer srv;
    srv.handshake().expect(wire::create(c.name, c.parent ? 1 : 0, c.params), "create").sendAndFlush(wire::okSlot(7));
    closed(srv, 7);
    srv.start();
    ko_File* f = connectTo(srv);
    ASSERT_NE(f, nullptr);
    xn_Enum* e = nullptr;
    {
      xn_ClientEnum* ce = new xn_ClientEnum(f, c.parent ? &parent : nullptr, ku_str(c.name));
      EXPECT_EQ(ce->slot, -1);
      EXPECT_EQ(ce->parent(), c.parent ? &parent : nullptr);
      f->writeBytes(c.params.data(), c.params.size());
      ce->xn_DoneClientInfo();
      EXPECT_EQ(ce->slot, 7);
      EXPECT_EQ(ce->crefBuf, nullptr);
      e = ce;
    }
    xn_kEnum(e);
    EXPECT_EQ(e, nullptr);
    finish(srv);
    std::vector<std::string> hs = srv.handshakeStrings();
    ASSERT_EQ(hs.size(), 3u);
    EXPECT_EQ(hs[0], xn_findServiceName().str());
    EXPECT_EQ(hs[1], "XnEnumerator");
    EXPECT_EQ(hs[2], "4");
    EXPECT_EQ(srv.restOfStream(), "");
    EXPECT_EQ(reports.errorTags(), "");
    EXPECT_EQ(parent.firsts, 0);
  }
}

// 45 crefs at the default size: batches of 20, 20 and 5, then an empty batch
// for every further next().
TEST_F(ClientWireScript, FortyFiveCrefsTakeFiveRequests) {
  scriptOpened("range", 2)
      .expect(wire::requestCrefs(2, 20), "request 1")
      .sendAndFlush(wire::batch(wire::iota(1, 20)))
      .expect(wire::requestCrefs(2, 20), "request 2")
      .sendAndFlush(wire::batch(wire::iota(21, 40)))
      .expect(wire::requestCrefs(2, 20), "request 3")
      .sendAndFlush(wire::batch(wire::iota(41, 45)))
      .expect(wire::requestCrefs(2, 20), "request 4")
      .sendAndFlush(wire::batch({}))
      .expect(wire::requestCrefs(2, 20), "request 5")
      .sendAndFlush(wire::batch({}));
  scriptClosed(2);
  xn_Enum* e = open("range");
  std::vector<int> seen;
  for (short ok = e->first(); ok; ok = e->next()) {
    seen.push_back(e->cref());
    EXPECT_EQ(e->fragIndex(), -1);  // a plain client has no hints
  }
  EXPECT_EQ(seen, wire::iota(1, 45));
  EXPECT_EQ(e->cref(), 0);
  EXPECT_EQ(e->next(), 0);  // asks again: the fifth request
  finishClean();
}

TEST_F(ClientWireScript, EmptyRemoteEnumeratorEndsAfterOneRequest) {
  scriptOpened("range", 0).expect(wire::requestCrefs(0, 20)).sendAndFlush(wire::batch({}));
  scriptClosed(0);
  xn_Enum* e = open("range");
  EXPECT_EQ(e->cref(), 0);  // before any batch
  EXPECT_EQ(e->first(), 0);
  EXPECT_EQ(e->cref(), 0);
  finishClean();
}

// A parent of 25 crefs against parent requests of 20: 20, 5, then 0 for every
// later request, and exactly 25 next() calls on the parent.
TEST_F(ClientWireScript, ParentAnswersTwentyFiveThenNothing) {
  xnt_BaseParentExchange baseExchange;  // the peer scripts the base parent exchange
  CountingRange parent(101, 125);
  scriptOpened("rangeMinusParent", 1, 1)
      .expect(wire::requestCrefs(1, 20), "batch request")
      .sendAndFlush(wire::parentRequest(20))
      .expect(wire::parentAnswer(1, wire::iota(101, 120)), "parent 20")
      .sendAndFlush(wire::parentRequest(20))
      .expect(wire::parentAnswer(1, wire::iota(121, 125)), "parent 5")
      .sendAndFlush(wire::parentRequest(20))
      .expect(wire::parentAnswer(1, {}), "parent 0")
      .sendAndFlush(wire::batch({1, 2, 3}))
      .expect(wire::requestCrefs(1, 20), "second batch request")
      .sendAndFlush(wire::parentRequest(20))
      .expect(wire::parentAnswer(1, {}), "parent 0 again")
      .sendAndFlush(wire::batch({}));
  scriptClosed(1);
  xn_ClientEnum* e = open("rangeMinusParent", &parent);
  std::vector<int> seen;
  for (short ok = e->first(); ok; ok = e->next()) seen.push_back(e->cref());
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(parent.firsts, 1);
  EXPECT_EQ(parent.nexts, 25);
  EXPECT_EQ(e->parentHasMore, 0);
  finishClean();
}

TEST_F(ClientWireScript, WithoutParentEveryParentRequestGetsNothing) {
  scriptOpened("range", 0)
      .expect(wire::requestCrefs(0, 20))
      .sendAndFlush(wire::parentRequest(20))
      .expect(wire::parentAnswer(0, {}))
      .sendAndFlush(wire::parentRequest(1 << 30))  // a huge request costs nothing
      .expect(wire::parentAnswer(0, {}))
      .sendAndFlush(wire::batch({4}));
  scriptClosed(0);
  xn_ClientEnum* e = open("range");
  ASSERT_EQ(e->first(), 1);
  EXPECT_EQ(e->cref(), 4);
  EXPECT_EQ(e->parentBufCapacity, 0);
  finishClean();
}

// A request for far more parent crefs than the parent holds costs memory only
// for the crefs sent.
TEST(ClientWire, HugeParentRequestCostsOnlyWhatIsSent) {
  xnt_BaseParentExchange baseExchange;  // the peer scripts the base parent exchange
  ReportCapture reports;
  CountingRange parent(1, 100);
  ScriptedServer srv;
  opened(srv, "rangeMinusParent", 0, 1)
      .expect(wire::requestCrefs(0, 20))
      .sendAndFlush(wire::parentRequest(1 << 30))
      .expect(wire::parentAnswer(0, wire::iota(1, 100)))
      .sendAndFlush(wire::batch({}));
  closed(srv, 0);
  srv.start();
  xn_ClientEnum* e = openClient(srv, "rangeMinusParent", &parent);
  EXPECT_EQ(e->first(), 0);
  EXPECT_GE(e->parentBufCapacity, 100);
  EXPECT_LE(e->parentBufCapacity, 1000);
  delete e;
  finish(srv);
  EXPECT_EQ(reports.errorTags(), "");
}

// A negative buffer size fails the allocation; no freed buffer stays
// reachable and nothing claims to hold crefs.
TEST(ClientWire, FailedAllocationLeavesNoFreedBuffer) {
  // The null stream is enough here, since only the buffers are exercised and nothing is exchanged.
  xn_ClientHintEnum e(nullptr, nullptr, ku_str("range"));
  xn_ClientEnum& base = e;
  // A good allocation comes first so that the failing one has buffers to let go of. Without it the
  // null pointer and the zeros checked below could simply be left from the construction.
  base.xn_resizeBufs(4);
  EXPECT_EQ(e.bufCapacity, 4);
  EXPECT_THROW(base.xn_resizeBufs(-1), std::bad_alloc);
  EXPECT_EQ(e.bufCapacity, 0);
  EXPECT_EQ(e.crefBuf, nullptr);
  EXPECT_EQ(e.batchCount, 0);
  EXPECT_EQ(e.cref(), 0);
  EXPECT_EQ(e.fragIndex(), -1);
}

// The size asked for costs no memory of its own: however large, the buffers
// hold only what a batch really brought.
TEST(ClientWire, BuffersGrowWithTheCrefsThatArrive) {
  for (bool hints : {false, true}) {
    SCOPED_TRACE(hints);
    ReportCapture reports;
    ScriptedServer srv;
    // The largest 32-bit int: doubling it or adding to it would overflow, so this size also tries
    // any arithmetic the client does on the size asked for.
    const int kHuge = 0x7fffffff;
    std::vector<int> many = wire::iota(1, 5000);
    std::vector<int> none(many.size(), -1);
    // Three batches: a tiny one, one of 5000 that makes the buffers grow, and one that announces
    // kHuge - 1 crefs but brings only one. That count is below the size asked for, so it is no
    // ground for refusal by itself; the client fails when the stream ends, having allocated
    // nothing near the announced number.
    opened(srv, hints ? "hintRange" : "range", 0)
        .expect(hints ? wire::requestHints(0, kHuge) : wire::requestCrefs(0, kHuge))
        .sendAndFlush(hints ? wire::hintBatch({1, 2, 3}, {4, 5, 6}, {7, 8, 9}, {1, 1, 1}) : wire::batch({1, 2, 3}))
        .expect(hints ? wire::requestHints(0, kHuge) : wire::requestCrefs(0, kHuge))
        .sendAndFlush(hints ? wire::hintBatch(many, none, none, none) : wire::batch(many))
        // A count announced, and the crefs never sent.
        .expect(hints ? wire::requestHints(0, kHuge) : wire::requestCrefs(0, kHuge))
        .sendAndFlush(Bytes().s16(1).i32(kHuge - 1).i32(5))
        .close();
    srv.start();
    xn_ClientEnum* e = hints ? openClient<xn_ClientHintEnum>(srv, "hintRange") : openClient(srv, "range");
    e->xn_SetBufferSize(kHuge);
    std::vector<int> seen;
    short ok = e->first();
    // bufCapacity is the size last asked for, crefAlloc what the cref buffer really holds. After a
    // batch of 3 the first is 2147483647 while the second is still at most 20.
    EXPECT_EQ(e->bufCapacity, kHuge);
    EXPECT_LE(e->crefAlloc, 20);
    for (; ok; ok = e->next()) {
      seen.push_back(e->cref());
      // Twice the largest batch, 10000, allows for a buffer that grows by doubling.
      EXPECT_LE(e->crefAlloc, 2 * 5000);
    }
    // 3 + 5000 = 5003: the one cref that did arrive in the broken third batch is not handed out.
    EXPECT_EQ(seen.size(), 3u + many.size());
    EXPECT_EQ(e->cref(), 0);
    delete e;
    finish(srv);
    EXPECT_EQ(reports.errorTags(), "xnProtocolError");
  }
}

// Skips inside the batch cost nothing; beyond it, exactly one skip request
// and, when the server found a cref, exactly one batch request.
TEST(ClientWire, SkipsInsideAndAcrossBatches) {
  ReportCapture reports;
  ScriptedServer srv;
  opened(srv, "range", 3)
      .expect(wire::requestCrefs(3, 20))
      .sendAndFlush(wire::batch({10, 20, 30, 40}))
      // Nothing between the first batch and this skip: the skips within it sent nothing.
      .expect(wire::skipTo(3, 41), "skip beyond the batch")
      .sendAndFlush(wire::found(1))
      .expect(wire::requestCrefs(3, 20), "the batch after the skip")
      .sendAndFlush(wire::batch({50, 60}))
      .expect(wire::skipTo(3, 1000), "skip past the end")
      .sendAndFlush(wire::found(0));
  closed(srv, 3);
  srv.start();
  xn_ClientEnum* e = openClient(srv, "range");
  ASSERT_EQ(e->first(), 1);
  EXPECT_EQ(e->cref(), 10);
  // 25 is not in the batch {10, 20, 30, 40}. The skip stands on the first cref not below the
  // target, which is 30, and sends nothing.
  EXPECT_EQ(e->skipCref(25), 1);
  EXPECT_EQ(e->cref(), 30);
  EXPECT_EQ(e->skipCref(5), 1);  // not above the current cref: stays
  EXPECT_EQ(e->cref(), 30);
  EXPECT_EQ(e->skipCref(40), 1);
  EXPECT_EQ(e->cref(), 40);
  // 41 is one above the last cref of the batch, the smallest target the batch cannot serve. The
  // skip request only moves the server and says whether it found something; the cref itself, 50,
  // comes with the batch request that follows.
  EXPECT_EQ(e->skipCref(41), 1);
  EXPECT_EQ(e->cref(), 50);  // the found cref begins the next batch
  EXPECT_EQ(e->next(), 1);
  EXPECT_EQ(e->cref(), 60);
  EXPECT_EQ(e->skipCref(1000), 0);  // found 0: no batch request follows
  delete e;
  finish(srv);
  EXPECT_EQ(reports.errorTags(), "");
}

TEST(ClientWire, SkipAnswersParentRequests) {
  xnt_BaseParentExchange baseExchange;  // the peer scripts the base parent exchange
  ReportCapture reports;
  CountingRange parent(1, 2);
  ScriptedServer srv;
  opened(srv, "rangeMinusParent", 0, 1)
      .expect(wire::requestCrefs(0, 20))
      .sendAndFlush(wire::batch({5}))
      .expect(wire::skipTo(0, 9))
      .sendAndFlush(wire::parentRequest(20))
      .expect(wire::parentAnswer(0, {1, 2}))
      .sendAndFlush(wire::found(1))
      .expect(wire::requestCrefs(0, 20))
      .sendAndFlush(wire::batch({9}));
  closed(srv, 0);
  srv.start();
  xn_ClientEnum* e = openClient(srv, "rangeMinusParent", &parent);
  ASSERT_EQ(e->first(), 1);
  EXPECT_EQ(e->skipCref(9), 1);
  EXPECT_EQ(e->cref(), 9);
  delete e;
  finish(srv);
  EXPECT_EQ(reports.errorTags(), "");
}

// A new size takes effect with the next request, not at once. The batch in hand keeps its buffers
// until it is used up; reallocating earlier would lose the crefs not yet walked.
TEST(ClientWire, SetBufferSizeReallocatesAndAsksForMore) {
  ReportCapture reports;
  ScriptedServer srv;
  opened(srv, "range", 0)
      .expect(wire::requestCrefs(0, 20))
      .sendAndFlush(wire::batch(wire::iota(1, 20)))
      .expect(wire::requestCrefs(0, 20))
      .sendAndFlush(wire::batch(wire::iota(21, 40)))
      .expect(wire::requestCrefs(0, 50), "the larger request")
      .sendAndFlush(wire::batch(wire::iota(41, 90)))
      .expect(wire::requestCrefs(0, 50))
      .sendAndFlush(wire::batch({}));
  closed(srv, 0);
  srv.start();
  xn_ClientEnum* e = openClient(srv, "range");
  std::vector<int> seen;
  for (short ok = e->first(); ok; ok = e->next()) {
    seen.push_back(e->cref());
    // The 30th cref is in the middle of the second batch, 21 to 40, so ten crefs are still to come
    // from buffers of the old size. The next request is then for 50 and brings 41 to 90.
    if (seen.size() == 30) {
      e->xn_SetBufferSize(50);  // the batch in hand stays usable
      EXPECT_EQ(e->bufCapacity, 20);
    }
  }
  EXPECT_EQ(seen, wire::iota(1, 90));
  EXPECT_EQ(e->bufCapacity, 50);
  delete e;
  finish(srv);
  EXPECT_EQ(reports.errorTags(), "");
}

TEST(ClientWire, SecondFirstRaisesInitErrorAndGoesOn) {
  xnt_BaseParentExchange baseExchange;  // the peer scripts the base parent exchange
  ReportCapture reports;
  CountingRange parent(1, 1);
  ScriptedServer srv;
  opened(srv, "rangeMinusParent", 0, 1)
      .expect(wire::requestCrefs(0, 20))
      .sendAndFlush(wire::batch({1, 2}))
      .expect(wire::requestCrefs(0, 20))
      .sendAndFlush(wire::batch({3}));
  closed(srv, 0);
  srv.start();
  xn_ClientEnum* e = openClient(srv, "rangeMinusParent", &parent);
  ASSERT_EQ(e->first(), 1);
  EXPECT_EQ(reports.errorTags(), "");
  ASSERT_EQ(e->first(), 1);
  EXPECT_EQ(reports.errorTags(), "xnInitError");
  EXPECT_EQ(e->cref(), 3);  // the next batch: no start over
  EXPECT_EQ(parent.firsts, 2);
  delete e;
  finish(srv);
}

TEST(ClientWire, IsBrowseWidensTheAnswer) {
  // The reply is a whole int, the result 0 or 1. 65536 has its low 16 bits clear, so cutting the
  // int to a short before the test would turn this yes into a no; -5 shows that a negative answer
  // counts as yes too.
  const int answers[] = {1, 0, -5, 65536};
  for (int a : answers) {
    SCOPED_TRACE(a);
    ReportCapture reports;
    ScriptedServer srv;
    opened(srv, "browse", 4).expect(wire::isBrowse(4)).sendAndFlush(wire::browse(a));
    closed(srv, 4);
    srv.start();
    xn_Enum* e = openClient(srv, "browse");
    EXPECT_EQ(e->isBrowse(), a != 0 ? 1 : 0);
    xn_kEnum(e);
    finish(srv);
    EXPECT_EQ(reports.errorTags(), "");
  }
}

// ---------------------------------------------------------------------------
// Hints.

TEST(ClientWire, HintsFollowTheCurrentCref) {
  ReportCapture reports;
  ScriptedServer srv;
  // The three hint arrays use separate ranges of values, 7 to 9, 70 to 90 and 0 to 2, so arrays
  // taken in the wrong order would show at once. Their order on the wire is frag, conf, map, after
  // the crefs.
  opened(srv, "hintRange", 5)
      .expect(wire::requestHints(5, 20))
      .sendAndFlush(wire::hintBatch({1, 2, 3}, {7, 8, 9}, {70, 80, 90}, {0, 1, 2}))
      .expect(wire::requestHints(5, 20))
      .sendAndFlush(wire::batch({}));  // an empty hint batch is the count alone
  closed(srv, 5);
  srv.start();
  xn_Enum* e = openClient<xn_ClientHintEnum>(srv, "hintRange");
  EXPECT_EQ(e->fragIndex(), -1);  // not positioned yet
  EXPECT_EQ(e->cref(), 0);
  ASSERT_EQ(e->first(), 1);
  EXPECT_EQ(e->fragIndex(), 7);
  EXPECT_EQ(e->confIndex(), 70);
  EXPECT_EQ(e->mapIndex(), 0);
  ASSERT_EQ(e->next(), 1);
  EXPECT_EQ(e->fragIndex(), 8);
  // A skip within the batch must move the hints along with the cref: position 2 gives 3, 9, 90 and
  // 2, with no request sent.
  ASSERT_EQ(e->skipCref(3), 1);
  EXPECT_EQ(e->cref(), 3);
  EXPECT_EQ(e->fragIndex(), 9);
  EXPECT_EQ(e->confIndex(), 90);
  EXPECT_EQ(e->mapIndex(), 2);
  EXPECT_EQ(e->next(), 0);
  EXPECT_EQ(e->fragIndex(), -1);
  EXPECT_EQ(e->confIndex(), -1);
  EXPECT_EQ(e->mapIndex(), -1);
  xn_kEnum(e);
  finish(srv);
  EXPECT_EQ(reports.errorTags(), "");
}

// The hint arrays have to be resized together with the crefs. Growing from 2 to 3 in the middle of
// a batch shows both that the old hints stay readable until the batch is used up and that all
// arrays hold the larger batch after it.
TEST(ClientWire, HintBuffersFollowTheBufferSize) {
  ReportCapture reports;
  ScriptedServer srv;
  opened(srv, "hintRange", 0)
      .expect(wire::requestHints(0, 2))
      .sendAndFlush(wire::hintBatch({1, 2}, {1, 2}, {3, 4}, {5, 6}))
      .expect(wire::requestHints(0, 3))
      .sendAndFlush(wire::hintBatch({7, 8, 9}, {10, 11, 12}, {13, 14, 15}, {16, 17, 18}))
      .expect(wire::requestHints(0, 3))
      .sendAndFlush(wire::batch({}));
  closed(srv, 0);
  srv.start();
  xn_ClientHintEnum* e = openClient<xn_ClientHintEnum>(srv, "hintRange");
  e->xn_SetBufferSize(2);
  std::vector<int> sums;
  for (short ok = e->first(); ok; ok = e->next()) {
    // One number for each position, so that a cref paired with another position's hints shows up.
    // For cref 7 with the hints 10, 13 and 16 it is 7000 + 1000 + 130 + 16 = 8146.
    sums.push_back(e->cref() * 1000 + e->fragIndex() * 100 + e->confIndex() * 10 + e->mapIndex());
    if (sums.size() == 1) e->xn_SetBufferSize(3);
  }
  EXPECT_EQ(sums, (std::vector<int>{1000 + 100 + 30 + 5, 2000 + 200 + 40 + 6, 7000 + 1000 + 130 + 16,
                                    8000 + 1100 + 140 + 17, 9000 + 1200 + 150 + 18}));
  delete e;
  finish(srv);
  EXPECT_EQ(reports.errorTags(), "");
}

// ---------------------------------------------------------------------------
// Failure paths. Each case scripts the server's side after the handshake and
// the client's actions, and names the errors raised, in order.

struct FailureCase {
  const char* name;
  // Laid down right after the handshake. It has to cover the create exchange and also how the
  // connection ends, since runFailureCase() adds nothing behind it.
  std::function<void(ScriptedServer&)> script;
  std::function<void(xn_ClientEnum*&)> act;  // may destroy the client itself
  // Every error raised from the connect to the end of the destroy, separated by blanks; the empty
  // string means that none is expected.
  std::string tags;
  bool hints = false;
  bool warning = false;  // the close warning is written once
  bool dropped = false;  // the stream went out of step: nothing more is sent, not even the destroy
};

void runFailureCase(const FailureCase& c) {
  SCOPED_TRACE(c.name);
  ReportCapture reports;
  ScriptedServer srv;
  srv.handshake();
  c.script(srv);
  srv.start();
  ko_File* f = connectTo(srv);
  ASSERT_NE(f, nullptr);
  xn_ClientEnum* e =
      c.hints ? new xn_ClientHintEnum(f, nullptr, ku_str("range")) : new xn_ClientEnum(f, nullptr, ku_str("range"));
  testing::internal::CaptureStderr();
  c.act(e);
  delete e;
  std::string err = testing::internal::GetCapturedStderr();
  finish(srv);
  EXPECT_EQ(reports.errorTags(), c.tags);
  if (c.dropped) {
    EXPECT_EQ(srv.restOfStream(), "");
  }
  std::string warning(kCloseWarning);
  size_t at = err.find(warning);
  if (c.warning) {
    EXPECT_NE(at, std::string::npos) << err;
    if (at != std::string::npos) {
      EXPECT_EQ(err.find(warning, at + 1), std::string::npos) << err;
    }
  } else {
    EXPECT_EQ(at, std::string::npos) << err;
  }
}

// The client has done its handshake on slot 0 and walked one batch {1, 2}.
void walkedOneBatch(ScriptedServer& srv) {
  srv.expect(wire::create("range", 0)).sendAndFlush(wire::okSlot(0));
  srv.expect(wire::requestCrefs(0, 20)).sendAndFlush(wire::batch({1, 2}));
}
// The client's half of walkedOneBatch(): it ends on cref 2, the last of the batch, so a further
// next() or a skip above 2 has to go to the server. A failing ASSERT leaves only this helper; the
// calling act still runs on.
void doneAndFirst(xn_ClientEnum* e) {
  e->xn_DoneClientInfo();
  ASSERT_EQ(e->first(), 1);
  ASSERT_EQ(e->next(), 1);
}
// The client's destroy exchange, answered well, then the close.
void destroyOk(ScriptedServer& srv, int slot = 0) {
  srv.expect(wire::destroy(slot)).sendAndFlush(wire::ok()).readToEnd();
}
// Whatever follows a reply that left the stream out of step, and would read
// as a good one: a batch of crefs and an OK to a destroy.
const Bytes kLeftovers = Bytes().s16(1).counted({666, 667}).s16(1);
// The client drops a stream that is out of step: it sends nothing more.
void dropsStream(ScriptedServer& srv) { srv.sendAndFlush(kLeftovers).readToEnd(); }

TEST(ClientWire, ErrorReplyToEachRequest) {
  const std::vector<FailureCase> cases = {
      {"create",
       [](ScriptedServer& s) {
         s.expect(wire::create("range", 0)).sendAndFlush(wire::error("No enumerator named 'range' is registered"));
         // A failed handshake leaves slot -1, and the destroy carries it.
         s.expect(wire::destroy(-1)).sendAndFlush(wire::error("Slot -1 is not in use")).readToEnd();
       },
       [](xn_ClientEnum*& e) {
         e->xn_DoneClientInfo();
         EXPECT_EQ(e->slot, -1);
       },
       "xnServerError xnServerError"},
      {"batch",
       [](ScriptedServer& s) {
         s.expect(wire::create("range", 0)).sendAndFlush(wire::okSlot(0));
         s.expect(wire::requestCrefs(0, 20)).sendAndFlush(wire::error("boom"));
         destroyOk(s);
       },
       [](xn_ClientEnum*& e) {
         e->xn_DoneClientInfo();
         EXPECT_EQ(e->first(), 0);
         EXPECT_EQ(e->cref(), 0);
         EXPECT_EQ(e->batchCount, 0);
       },
       "xnServerError xnProtocolError"},
      {"batch after a walked batch",
       [](ScriptedServer& s) {
         walkedOneBatch(s);
         s.expect(wire::requestCrefs(0, 20)).sendAndFlush(wire::error("boom"));
         destroyOk(s);
       },
       [](xn_ClientEnum*& e) {
         doneAndFirst(e);
         EXPECT_EQ(e->next(), 0);
         EXPECT_EQ(e->cref(), 0);  // the old batch is not stood on again
       },
       "xnServerError xnProtocolError"},
      {"skip",
       [](ScriptedServer& s) {
         walkedOneBatch(s);
         s.expect(wire::skipTo(0, 10)).sendAndFlush(wire::error("cannot skip"));
         destroyOk(s);
       },
       [](xn_ClientEnum*& e) {
         doneAndFirst(e);
         EXPECT_EQ(e->skipCref(10), 0);
       },
       "xnServerError"},
      {"browse",
       [](ScriptedServer& s) {
         s.expect(wire::create("range", 0)).sendAndFlush(wire::okSlot(0));
         s.expect(wire::isBrowse(0)).sendAndFlush(wire::error("no"));
         destroyOk(s);
       },
       [](xn_ClientEnum*& e) {
         e->xn_DoneClientInfo();
         EXPECT_EQ(e->isBrowse(), 0);
       },
       "xnServerError"},
      {"destroy",
       [](ScriptedServer& s) {
         s.expect(wire::create("range", 0)).sendAndFlush(wire::okSlot(0));
         // readToEnd ends only when the client has closed its stream.
         s.expect(wire::destroy(0)).sendAndFlush(wire::error("gone")).readToEnd();
       },
       [](xn_ClientEnum*& e) { e->xn_DoneClientInfo(); }, "xnServerError"},
  };
  for (const FailureCase& c : cases) runFailureCase(c);
}

// The server's text reaches the user as the operand of "xnServerError". The second error, for the
// batch that did not come, carries no operand.
TEST(ClientWire, ServerErrorTextIsTheOperand) {
  ReportCapture reports;
  ScriptedServer srv;
  opened(srv, "range", 0).expect(wire::requestCrefs(0, 20)).sendAndFlush(wire::error("Slot 0 is broken"));
  closed(srv, 0);
  srv.start();
  xn_Enum* e = openClient(srv, "range");
  EXPECT_EQ(e->first(), 0);
  xn_kEnum(e);
  finish(srv);
  auto errs = reports.errors();
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[0].tag, "xnServerError");
  EXPECT_EQ(errs[0].text, reportText("xnServerError", {"Slot 0 is broken"}));
  EXPECT_EQ(errs[1].text, reportText("xnProtocolError", {}));
}

TEST(ClientWire, UnexpectedStatusesAndUnreadableReplies) {
  const std::vector<FailureCase> cases = {
      {"create answered with a parent request",
       [](ScriptedServer& s) {
         // The status alone: the client reads no further on this path.
         s.expect(wire::create("range", 0)).sendAndFlush(Bytes().s16(2));
         dropsStream(s);
       },
       [](xn_ClientEnum*& e) {
         e->xn_DoneClientInfo();
         EXPECT_EQ(e->slot, -1);
       },
       "xnProtocolError", false, false, true},
      {"create answered with status 7",
       [](ScriptedServer& s) {
         s.expect(wire::create("range", 0)).sendAndFlush(Bytes().s16(7));
         dropsStream(s);
       },
       [](xn_ClientEnum*& e) { e->xn_DoneClientInfo(); }, "xnProtocolError", false, false, true},
      {"create answered OK without a slot",
       [](ScriptedServer& s) { s.expect(wire::create("range", 0)).sendAndFlush(Bytes().s16(1)).close(); },
       [](xn_ClientEnum*& e) {
         e->xn_DoneClientInfo();
         EXPECT_EQ(e->slot, -1);
       },
       "xnProtocolError"},
      {"create error whose text breaks off",
       [](ScriptedServer& s) {
         s.expect(wire::create("range", 0)).sendAndFlush(Bytes().s16(0).i32(10).raw("abc")).close();
       },
       [](xn_ClientEnum*& e) { e->xn_DoneClientInfo(); }, "xnProtocolError"},
      {"batch answered with status 5",
       [](ScriptedServer& s) {
         s.expect(wire::create("range", 0)).sendAndFlush(wire::okSlot(0));
         s.expect(wire::requestCrefs(0, 20)).sendAndFlush(Bytes().s16(5));
         dropsStream(s);
       },
       [](xn_ClientEnum*& e) {
         e->xn_DoneClientInfo();
         EXPECT_EQ(e->first(), 0);
         // Dead: each later exchange fails at once, with one error.
         EXPECT_EQ(e->next(), 0);
         EXPECT_EQ(e->cref(), 0);
         EXPECT_EQ(e->skipCref(1), 0);
         EXPECT_EQ(e->isBrowse(), 0);
         EXPECT_EQ(e->first(), 0);
       },
       "xnProtocolError xnProtocolError xnProtocolError xnProtocolError xnInitError xnProtocolError", false, false,
       true},
      {"batch error whose text cannot be read",
       [](ScriptedServer& s) {
         s.expect(wire::create("range", 0)).sendAndFlush(wire::okSlot(0));
         s.expect(wire::requestCrefs(0, 20)).sendAndFlush(Bytes().s16(0)).close();
       },
       [](xn_ClientEnum*& e) {
         e->xn_DoneClientInfo();
         EXPECT_EQ(e->first(), 0);
       },
       "xnProtocolError"},
      {"skip answered with status 9",
       [](ScriptedServer& s) {
         walkedOneBatch(s);
         s.expect(wire::skipTo(0, 10)).sendAndFlush(Bytes().s16(9));
         dropsStream(s);
       },
       [](xn_ClientEnum*& e) {
         doneAndFirst(e);
         EXPECT_EQ(e->skipCref(10), 0);
         EXPECT_EQ(e->next(), 0);  // no cref from the leftovers
       },
       "xnProtocolError xnProtocolError", false, false, true},
      {"skip answered OK without the flag",
       [](ScriptedServer& s) {
         walkedOneBatch(s);
         s.expect(wire::skipTo(0, 10)).sendAndFlush(Bytes().s16(1)).close();
       },
       [](xn_ClientEnum*& e) {
         doneAndFirst(e);
         EXPECT_EQ(e->skipCref(10), 0);
       },
       "xnProtocolError"},
      {"skip error whose text cannot be read",
       [](ScriptedServer& s) {
         walkedOneBatch(s);
         s.expect(wire::skipTo(0, 10)).sendAndFlush(Bytes().s16(0)).close();
       },
       [](xn_ClientEnum*& e) {
         doneAndFirst(e);
         EXPECT_EQ(e->skipCref(10), 0);
       },
       "xnProtocolError"},
      {"skip whose parent request has no count",
       [](ScriptedServer& s) {
         walkedOneBatch(s);
         s.expect(wire::skipTo(0, 10)).sendAndFlush(Bytes().s16(2)).close();
       },
       [](xn_ClientEnum*& e) {
         doneAndFirst(e);
         EXPECT_EQ(e->skipCref(10), 0);
       },
       "xnProtocolError"},
      {"browse answered with status 9",
       [](ScriptedServer& s) {
         s.expect(wire::create("range", 0)).sendAndFlush(wire::okSlot(0));
         s.expect(wire::isBrowse(0)).sendAndFlush(Bytes().s16(9));
         dropsStream(s);
       },
       [](xn_ClientEnum*& e) {
         e->xn_DoneClientInfo();
         EXPECT_EQ(e->isBrowse(), 0);
       },
       "xnProtocolError", false, false, true},
      {"browse answered OK without the int",
       [](ScriptedServer& s) {
         s.expect(wire::create("range", 0)).sendAndFlush(wire::okSlot(0));
         s.expect(wire::isBrowse(0)).sendAndFlush(Bytes().s16(1).s16(1)).close();
       },
       [](xn_ClientEnum*& e) {
         e->xn_DoneClientInfo();
         EXPECT_EQ(e->isBrowse(), 0);
       },
       "xnProtocolError"},
  };
  for (const FailureCase& c : cases) runFailureCase(c);
}

// A batch is taken whole or not at all. Whatever is wrong with it, the client ends with batchCount
// 0 and cref() 0, even when some of its crefs were read correctly.
TEST(ClientWire, BrokenBatches) {
  const std::vector<FailureCase> cases = {
      {"three crefs announced, two sent",
       [](ScriptedServer& s) {
         s.expect(wire::create("range", 0)).sendAndFlush(wire::okSlot(0));
         s.expect(wire::requestCrefs(0, 20)).sendAndFlush(Bytes().s16(1).i32(3).i32(1).i32(2)).close();
       },
       [](xn_ClientEnum*& e) {
         e->xn_DoneClientInfo();
         EXPECT_EQ(e->first(), 0);
         EXPECT_EQ(e->cref(), 0);
         EXPECT_EQ(e->batchCount, 0);
         EXPECT_EQ(e->next(), 0);  // the stream is gone: fails at once, raises again
       },
       "xnProtocolError xnProtocolError"},
      {"more crefs announced than asked for",
       [](ScriptedServer& s) {
         s.expect(wire::create("range", 0)).sendAndFlush(wire::okSlot(0));
         // Nine crefs where five were asked for, and good replies behind them.
         s.expect(wire::requestCrefs(0, 5)).sendAndFlush(Bytes().s16(1).counted(wire::iota(1, 9)));
         dropsStream(s);
       },
       [](xn_ClientEnum*& e) {
         e->xn_DoneClientInfo();
         e->xn_SetBufferSize(5);
         EXPECT_EQ(e->first(), 0);
         EXPECT_EQ(e->cref(), 0);
         EXPECT_EQ(e->batchCount, 0);
         EXPECT_EQ(e->next(), 0);
         EXPECT_EQ(e->first(), 0);
         EXPECT_EQ(e->skipCref(3), 0);
         EXPECT_EQ(e->cref(), 0);
       },
       "xnProtocolError xnProtocolError xnInitError xnProtocolError xnProtocolError", false, false, true},
      {"an error text longer than any the client takes",
       [](ScriptedServer& s) {
         s.expect(wire::create("range", 0)).sendAndFlush(wire::okSlot(0));
         // One byte above 1 << 20, the longest error text the client accepts. It has to refuse on
         // the length alone: the connection stays open, so a client that tried to read the 1048577
         // bytes would run into its time-out and raise "xnTimeoutError" instead.
         s.expect(wire::requestCrefs(0, 20)).sendAndFlush(Bytes().s16(0).i32((1 << 20) + 1).raw("ab"));
         dropsStream(s);
       },
       [](xn_ClientEnum*& e) {
         e->xn_DoneClientInfo();
         EXPECT_EQ(e->first(), 0);
         EXPECT_EQ(e->next(), 0);
       },
       "xnProtocolError xnProtocolError", false, false, true},
      {"a negative count is an empty batch",
       [](ScriptedServer& s) {
         s.expect(wire::create("range", 0)).sendAndFlush(wire::okSlot(0));
         // A count below zero is taken as zero. Nothing follows it on the wire, so the stream
         // stays in step and the normal destroy exchange still works.
         s.expect(wire::requestCrefs(0, 20)).sendAndFlush(Bytes().s16(1).i32(-4));
         destroyOk(s);
       },
       [](xn_ClientEnum*& e) {
         e->xn_DoneClientInfo();
         EXPECT_EQ(e->first(), 0);
         EXPECT_EQ(e->batchCount, 0);
         EXPECT_EQ(e->cref(), 0);
       },
       ""},
      {"a parent request whose count cannot be read",
       [](ScriptedServer& s) {
         s.expect(wire::create("range", 0)).sendAndFlush(wire::okSlot(0));
         s.expect(wire::requestCrefs(0, 20)).sendAndFlush(Bytes().s16(2).s16(0)).close();
       },
       [](xn_ClientEnum*& e) {
         e->xn_DoneClientInfo();
         EXPECT_EQ(e->first(), 0);
       },
       "xnProtocolError"},
      {"a hint batch whose conf array breaks off",
       [](ScriptedServer& s) {
         s.expect(wire::create("range", 0)).sendAndFlush(wire::okSlot(0));
         // The crefs and the frag array arrive complete, and only the second conf value is
         // missing. Even so neither crefs nor hints may be used, because an array that is only
         // partly filled would pair crefs with stale values.
         s.expect(wire::requestHints(0, 20))
             .sendAndFlush(Bytes().s16(1).counted({1, 2}).ints({7, 8}).ints({9}))
             .close();
       },
       [](xn_ClientEnum*& e) {
         e->xn_DoneClientInfo();
         EXPECT_EQ(e->first(), 0);
         EXPECT_EQ(e->cref(), 0);
         EXPECT_EQ(e->fragIndex(), -1);
         EXPECT_EQ(e->confIndex(), -1);
       },
       "xnProtocolError", true},
      {"a hint batch with more crefs than asked for",
       [](ScriptedServer& s) {
         s.expect(wire::create("range", 0)).sendAndFlush(wire::okSlot(0));
         // The count is above the 20 asked for, and no arrays follow it, so the client must stop
         // at the count without trying to read them.
         s.expect(wire::requestHints(0, 20)).sendAndFlush(Bytes().s16(1).i32(1000));
         dropsStream(s);
       },
       [](xn_ClientEnum*& e) {
         e->xn_DoneClientInfo();
         EXPECT_EQ(e->first(), 0);
         EXPECT_EQ(e->mapIndex(), -1);
         EXPECT_EQ(e->next(), 0);
         EXPECT_EQ(e->fragIndex(), -1);
       },
       "xnProtocolError xnProtocolError", true, false, true},
  };
  for (const FailureCase& c : cases) runFailureCase(c);
}

// A server that dies in the middle of a walk: the client raises, returns 0,
// every later exchange fails at once, and the destroy sends nothing.
TEST(ClientWire, ServerDiesInTheMiddleOfAWalk) {
  FailureCase c{"dies after two batches",
                [](ScriptedServer& s) {
                  s.expect(wire::create("range", 0)).sendAndFlush(wire::okSlot(0));
                  s.expect(wire::requestCrefs(0, 20)).sendAndFlush(wire::batch(wire::iota(1, 20)));
                  s.expect(wire::requestCrefs(0, 20)).sendAndFlush(wire::batch(wire::iota(21, 40)));
                  // The server takes the third request before it closes, so the client fails while
                  // waiting for a reply and not while sending.
                  s.expect(wire::requestCrefs(0, 20)).close();
                },
                [](xn_ClientEnum*& e) {
                  e->xn_DoneClientInfo();
                  int n = 0;
                  for (short ok = e->first(); ok; ok = e->next()) ++n;
                  // Both batches that arrived whole are walked to the end; the failure shows only
                  // when a third one is needed.
                  EXPECT_EQ(n, 40);
                  EXPECT_EQ(e->cref(), 0);
                  EXPECT_EQ(e->next(), 0);
                  EXPECT_EQ(e->skipCref(5), 0);
                  EXPECT_EQ(e->isBrowse(), 0);
                },
                // the batch, the next() after it, skipCref, isBrowse
                "xnProtocolError xnProtocolError xnProtocolError xnProtocolError"};
  runFailureCase(c);
}

// In all three cases the destroy has no readable answer, which gives "xnProtocolError" and the
// close warning. A destroy answered with a complete error reply is different: it raises
// "xnServerError" and writes no warning.
TEST(ClientWire, UnreadableDestroyReply) {
  const std::vector<FailureCase> cases = {
      {"no reply at all",
       [](ScriptedServer& s) {
         s.expect(wire::create("range", 0)).sendAndFlush(wire::okSlot(0));
         s.expect(wire::destroy(0)).close();
       },
       [](xn_ClientEnum*& e) { e->xn_DoneClientInfo(); }, "xnProtocolError", false, true},
      {"an unexpected status",
       [](ScriptedServer& s) {
         s.expect(wire::create("range", 0)).sendAndFlush(wire::okSlot(0));
         // readToEnd ends only when the client has closed its stream.
         s.expect(wire::destroy(0)).sendAndFlush(Bytes().s16(2).i32(20)).readToEnd();
       },
       [](xn_ClientEnum*& e) { e->xn_DoneClientInfo(); }, "xnProtocolError", false, true},
      {"an error reply whose text breaks off",
       [](ScriptedServer& s) {
         s.expect(wire::create("range", 0)).sendAndFlush(wire::okSlot(0));
         s.expect(wire::destroy(0)).sendAndFlush(Bytes().s16(0).i32(5).raw("ab")).close();
       },
       [](xn_ClientEnum*& e) { e->xn_DoneClientInfo(); }, "xnProtocolError", false, true},
  };
  for (const FailureCase& c : cases) runFailureCase(c);
}

// Under a console handler that takes the error, a raise ends in
// PROTECTEXCEPTION; inside the destructor that must not escape, and the
// stream is closed all the same.
TEST(ClientWire, DestroyUnderAHandlerThatTakesTheError) {
  ScriptedServer srv;
  opened(srv, "range", 0).expect(wire::destroy(0)).sendAndFlush(wire::error("gone")).readToEnd();
  srv.start();
  xn_ClientEnum* e = openClient(srv, "range");
  int depth = ku_sysErrors().ku_depth();
  std::string seen;
  ku_sysErrors().ku_pushConHdlr([&](ku_msgProj, ku_str const& tag, ku_str const&) {
    seen = tag.str();
    ku_sysErrors().ku_errHandled();
  });
  delete e;
  EXPECT_EQ(seen, "xnServerError");
  EXPECT_EQ(ku_sysErrors().ku_depth(), depth);  // the kernel took the handler off
  finish(srv);                                  // readToEnd has ended: the client closed its stream
}

// A silent server: "xnTimeoutError" with the operand 1 each second, and the
// client waits on until the answer comes.
TEST(ClientWire, TimeoutRaisesAndWaitsOn) {
  ReportCapture reports;
  ScriptedServer srv;
  srv.handshake().expect(wire::create("range", 0)).waitGate().sendAndFlush(wire::okSlot(6));
  closed(srv, 6);
  srv.start();
  int timeouts = 0;
  reports.setOnError([&](const ReportCapture::Report& r) {
    // The server holds its reply until the second time-out, so the client must have gone on
    // waiting after the first. The counter moves only for time-outs, because the tag is compared
    // first.
    if (r.tag == "xnTimeoutError" && ++timeouts == 2) srv.openGate();
  });
  xn_ClientEnum* e = new xn_ClientEnum(connectTo(srv), nullptr, ku_str("range"));
  // Set before xn_DoneClientInfo() so that it already bounds the wait for the create reply. The
  // argument is in seconds and the field in microseconds.
  e->xn_SetTimeout(1);
  EXPECT_EQ(e->timeout, 1000000);
  e->xn_DoneClientInfo();
  EXPECT_EQ(e->slot, 6);
  // The callback refers to locals of this test, and the destroy below is a further exchange that
  // could raise.
  reports.setOnError(nullptr);
  delete e;
  finish(srv);
  auto errs = reports.errors();
  // At least two, not exactly two: on a slow machine another second may pass between opening the
  // gate and the arrival of the reply.
  ASSERT_GE(errs.size(), 2u);
  for (auto& r : errs) {
    EXPECT_EQ(r.tag, "xnTimeoutError");
    EXPECT_EQ(r.text, reportText("xnTimeoutError", {"1"}));
  }
}

// Replies that stop part way, at each step of an exchange. The time-out
// bounds every wait, not only the one for a reply's first byte: under a
// handler that gives up at the first "xnTimeoutError" the exchange ends in
// the handler's exception, the stream is dropped (nothing more is sent, not
// even the destroy) and every later exchange fails at once.
struct StallCase {
  const char* name;
  // Whether the client gets a parent; it also chooses the name of the enumerator,
  // "rangeMinusParent" or "range", which must match the create request in the script.
  bool parent;
  std::function<void(ScriptedServer&)> script;  // after the handshake; the server then goes silent
  std::function<void(xn_ClientEnum*)> act;      // the exchange that stalls
};

// Each reply stops inside a different read of the client: the status, the crefs, the parent count,
// the reply after a parent answer, the skip flag and the error text. What arrives before the stall
// is valid, so that only the time-out can end the exchange.
const StallCase kStalls[] = {
    {"one byte of the create reply", false,
     [](ScriptedServer& s) { s.expect(wire::create("range", 0)).sendAndFlush(Bytes().raw(std::string(1, '\1'))); },
     [](xn_ClientEnum* e) { e->xn_DoneClientInfo(); }},
    {"a batch's status and count", false,
     [](ScriptedServer& s) {
       s.expect(wire::create("range", 0)).sendAndFlush(wire::okSlot(0));
       s.expect(wire::requestCrefs(0, 20)).sendAndFlush(Bytes().s16(1).i32(4));
     },
     [](xn_ClientEnum* e) {
       e->xn_DoneClientInfo();
       e->first();
     }},
    {"half a batch's crefs", false,
     [](ScriptedServer& s) {
       s.expect(wire::create("range", 0)).sendAndFlush(wire::okSlot(0));
       s.expect(wire::requestCrefs(0, 20)).sendAndFlush(Bytes().s16(1).i32(4).i32(1).i32(2));
     },
     [](xn_ClientEnum* e) {
       e->xn_DoneClientInfo();
       e->first();
     }},
    {"a parent request without its count", true,
     [](ScriptedServer& s) {
       s.expect(wire::create("rangeMinusParent", 1)).sendAndFlush(wire::okSlot(0));
       s.expect(wire::requestCrefs(0, 20)).sendAndFlush(Bytes().s16(2));
     },
     [](xn_ClientEnum* e) {
       e->xn_DoneClientInfo();
       e->first();
     }},
    {"the reply after a parent answer", true,
     [](ScriptedServer& s) {
       s.expect(wire::create("rangeMinusParent", 1)).sendAndFlush(wire::okSlot(0));
       s.expect(wire::requestCrefs(0, 20)).sendAndFlush(wire::parentRequest(20));
       s.expect(wire::parentAnswer(0, {1, 2, 3}));
     },
     [](xn_ClientEnum* e) {
       e->xn_DoneClientInfo();
       e->first();
     }},
    {"one byte of a skip reply", false,
     [](ScriptedServer& s) {
       s.expect(wire::create("range", 0)).sendAndFlush(wire::okSlot(0));
       s.expect(wire::requestCrefs(0, 20)).sendAndFlush(wire::batch({1}));
       // The status arrives whole, and then one byte of the flag. The byte is built with a length
       // because a literal "\0" would convert to an empty string.
       s.expect(wire::skipTo(0, 5)).sendAndFlush(Bytes().s16(1).raw(std::string(1, '\0')));
     },
     [](xn_ClientEnum* e) {
       e->xn_DoneClientInfo();
       e->first();
       e->skipCref(5);
     }},
    {"half an error text", false,
     [](ScriptedServer& s) {
       s.expect(wire::create("range", 0)).sendAndFlush(wire::okSlot(0));
       s.expect(wire::isBrowse(0)).sendAndFlush(Bytes().s16(0).i32(10).raw("abc"));
     },
     [](xn_ClientEnum* e) {
       e->xn_DoneClientInfo();
       e->isBrowse();
     }},
};

TEST(ClientWire, AGiveUpHandlerEndsAStallAnywhere) {
  xnt_BaseParentExchange baseExchange;  // the peer scripts the base parent exchange
  for (const StallCase& c : kStalls) {
    SCOPED_TRACE(c.name);
    ReportCapture reports;
    CountingRange parent(1, 3);
    ScriptedServer srv;
    srv.handshake();
    c.script(srv);
    srv.readToEnd();
    srv.start();
    const char* name = c.parent ? "rangeMinusParent" : "range";
    xn_ClientEnum* e = new xn_ClientEnum(connectTo(srv), c.parent ? &parent : nullptr, ku_str(name));
    e->xn_SetTimeout(1);
    int depth = ku_sysErrors().ku_depth();
    std::string seen;
    bool gaveUp = false;
    ku_sysErrors().ku_pushConHdlr([&](ku_msgProj, ku_str const& tag, ku_str const&) {
      seen += (seen.empty() ? "" : " ") + tag.str();
      if (tag.str() == "xnTimeoutError") ku_sysErrors().ku_errHandled();
    });
    try {
      c.act(e);
    } catch (PROTECTEXCEPTION&) {
      gaveUp = true;
    }
    EXPECT_TRUE(gaveUp) << seen;
    EXPECT_EQ(seen, "xnTimeoutError");
    EXPECT_EQ(ku_sysErrors().ku_depth(), depth);
    EXPECT_TRUE(e->xn_dead());
    EXPECT_TRUE(e->failed());
    EXPECT_EQ(e->failedTag().str(), "xnTimeoutError");
    EXPECT_EQ(e->failedText().str(), reportText("xnTimeoutError", {"1"}));
    // Dead: no cref, one error for each later exchange, and no destroy.
    EXPECT_EQ(e->next(), 0);
    EXPECT_EQ(e->cref(), 0);
    EXPECT_EQ(e->isBrowse(), 0);
    testing::internal::CaptureStderr();
    delete e;
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    finish(srv);
    EXPECT_EQ(srv.restOfStream(), "");
    EXPECT_EQ(reports.errorTags(), "xnProtocolError xnProtocolError");
  }
}

// With the default reaction a stall in the middle of a reply raises
// "xnTimeoutError" at every time-out and waits on: the rest of the reply,
// when it comes, is read as if nothing had happened.
TEST(ClientWire, TimeoutInTheMiddleOfABatchRaisesAndWaitsOn) {
  ReportCapture reports;
  ScriptedServer srv;
  // The count and the first of three crefs arrive, then nothing until the gate opens. The client
  // has to keep its place inside the cref array over both time-outs.
  opened(srv, "range", 0)
      .expect(wire::requestCrefs(0, 20))
      .sendAndFlush(Bytes().s16(1).i32(3).i32(7))
      .waitGate()
      .sendAndFlush(Bytes().i32(8).i32(9));
  closed(srv, 0);
  srv.start();
  int timeouts = 0;
  reports.setOnError([&](const ReportCapture::Report& r) {
    if (r.tag == "xnTimeoutError" && ++timeouts == 2) srv.openGate();
  });
  xn_ClientEnum* e = openClient(srv, "range");
  e->xn_SetTimeout(1);
  std::vector<int> seen;
  ASSERT_EQ(e->first(), 1);
  reports.setOnError(nullptr);
  seen.push_back(e->cref());
  // Stops after two calls, which yield 8 and 9. A third next() would ask for another batch, and
  // the script has no answer to one.
  for (int k = 0; k < 2 && e->next(); ++k) seen.push_back(e->cref());
  EXPECT_EQ(seen, (std::vector<int>{7, 8, 9}));
  EXPECT_FALSE(e->xn_dead());
  delete e;
  finish(srv);
  EXPECT_EQ(reports.errorTags(), "xnTimeoutError xnTimeoutError");
}

// The destroy waits one time-out at most, whatever the handler does, and the
// stream is closed after it.
TEST(ClientWire, DestroyWaitsOneTimeOutAtMost) {
  struct Case {
    const char* name;
    Bytes partial;  // what the server sends of the destroy reply before it goes silent
    bool giveUpHandler;
    std::string tags;
    bool warning;
  };
  const Case cases[] = {
      {"silence, default handlers", Bytes(), false, "xnTimeoutError", false},
      {"silence, a handler that gives up", Bytes(), true, "xnTimeoutError", false},
      {"one byte, default handlers", Bytes().raw(std::string(1, '\0')), false, "xnTimeoutError xnProtocolError", true},
      {"one byte, a handler that gives up", Bytes().raw(std::string(1, '\0')), true, "xnTimeoutError", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReportCapture reports;
    ScriptedServer srv;
    opened(srv, "range", 0).expect(wire::destroy(0), "destroy").sendAndFlush(c.partial).readToEnd();
    srv.start();
    xn_ClientEnum* e = openClient(srv, "range");
    e->xn_SetTimeout(1);
    int depth = ku_sysErrors().ku_depth();
    std::string seen;
    if (c.giveUpHandler) {
      ku_sysErrors().ku_pushConHdlr([&](ku_msgProj, ku_str const& tag, ku_str const&) {
        seen += (seen.empty() ? "" : " ") + tag.str();
        ku_sysErrors().ku_errHandled();
      });
    }
    testing::internal::CaptureStderr();
    delete e;
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find(kCloseWarning) != std::string::npos, c.warning) << err;
    EXPECT_EQ(ku_sysErrors().ku_depth(), depth);
    finish(srv);  // readToEnd has ended: the client closed its stream
    EXPECT_EQ(c.giveUpHandler ? seen : reports.errorTags(), c.tags);
  }
}

// A kill ends any wait, the middle of a reply included, long before the
// time-out; the enumerator is then dead.
TEST(ClientWire, AKillEndsAWaitInTheMiddleOfAReply) {
  for (bool midReply : {false, true}) {
    SCOPED_TRACE(midReply);
    ReportCapture reports;
    // Declared before the server, and so destroyed after it, because the server's script holds a
    // reference to it.
    kt_asyncProcessBox box;
    ScriptedServer srv;
    // The kill comes from the server's script, after the batch request was received and the
    // partial reply sent. That places it in the client's wait, with either nothing or a status, a
    // count and one of four crefs received.
    opened(srv, "range", 0)
        .expect(wire::requestCrefs(0, 20))
        .sendAndFlush(midReply ? Bytes().s16(1).i32(4).i32(1) : Bytes())
        .run([&] { box.kt_asyncKill(); })
        .readToEnd();
    srv.start();
    xn_ClientEnum* e = openClient(srv, "range");
    e->xn_SetTimeout(600);
    e->xn_SetKillBox(&box);
    auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(e->first(), 0);
    // A hang detector only: the time-out is ten minutes.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(30));
    EXPECT_TRUE(e->xn_dead());
    delete e;
    finish(srv);
    EXPECT_EQ(srv.restOfStream(), "");
    // The kill itself shows up as a single "xnProtocolError". The destroy adds none, since a dead
    // client sends nothing and waits for nothing.
    EXPECT_EQ(reports.errorTags(), "xnProtocolError");
  }
}

// An empty set and a failure both end the walk with 0; failed() tells them
// apart, with the first failure's tag, text and server. Every report is made
// about the enumerator and its server, its text unchanged.
TEST(ClientWire, FailedTellsAFinishedWalkFromAFailedOne) {
  struct Case {
    const char* name;
    Bytes reply;  // to the first batch request; a dropped stream then sends nothing more
    bool failed;
    std::string tag;
    std::string text;
    std::string tags;
  };
  const Case cases[] = {
      {"an empty set", wire::batch({}), false, "", "", ""},
      {"an error reply", wire::error("no disk"), true, "xnServerError", reportText("xnServerError", {"no disk"}),
       "xnServerError xnProtocolError"},
      {"an unexpected status", Bytes().s16(7), true, "xnProtocolError", reportText("xnProtocolError", {}),
       "xnProtocolError"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ReportCapture reports;
    ScriptedServer srv;
    opened(srv, "range", 0).expect(wire::requestCrefs(0, 20)).sendAndFlush(c.reply);
    // Only the unexpected status drops the stream, and its script then just reads to the end. The
    // error reply marks the walk as failed but leaves the stream in step, so like the empty set it
    // is followed by a normal destroy.
    if (c.tag == "xnProtocolError") {
      srv.readToEnd();
    } else {
      closed(srv, 0);
    }
    srv.start();
    xn_ClientEnum* e = openClient(srv, "range");
    EXPECT_FALSE(e->failed());
    EXPECT_EQ(e->xn_server().str(), srv.address());
    EXPECT_EQ(e->first(), 0);
    EXPECT_EQ(e->failed(), c.failed);
    EXPECT_EQ(e->failedTag().str(), c.tag);
    EXPECT_EQ(e->failedText().str(), c.text);
    // The server's address is there for a walk that did not fail, too.
    EXPECT_EQ(e->failedServer().str(), srv.address());
    auto errs = reports.errors();
    for (auto& r : errs) {
      EXPECT_EQ(r.server, srv.address());
      EXPECT_EQ(r.about, e);
    }
    if (!errs.empty()) {
      // The first failure is kept: after an error reply the text is still that of "xnServerError",
      // although "xnProtocolError" was raised after it.
      EXPECT_EQ(errs[0].text, c.text);
    }
    delete e;
    finish(srv);
    EXPECT_EQ(reports.errorTags(), c.tags);
  }
  // A failed connect: dead and failed from the start.
  ReportCapture reports;
  xn_ClientEnum never(nullptr, nullptr, ku_str("range"));
  EXPECT_TRUE(never.failed());
  EXPECT_EQ(never.failedTag().str(), "xnProtocolError");
}

// A parent that throws in the middle of its answer to a parent request: the
// server waits for the rest of that answer, so the client is dead; the
// exception reaches the caller and nothing more is sent.
class ThrowingRange : public CountingRange {
 public:
  // throwAt counts next() calls from 1, and badAlloc selects which of two exception types is
  // thrown.
  ThrowingRange(int lo, int hi, int throwAt, bool badAlloc)
      : CountingRange(lo, hi), throwAt_(throwAt), badAlloc_(badAlloc) {}
  short next() override {
    // nexts counts the calls already made, so nexts + 1 is the number of this one. With throwAt 3,
    // two calls succeed and the third throws before the base class counts it.
    if (nexts + 1 == throwAt_) {
      if (badAlloc_) throw std::bad_alloc();
      throw std::runtime_error("parent broke");
    }
    return CountingRange::next();
  }

 private:
  int throwAt_;
  bool badAlloc_;
};

TEST(ClientWire, AParentThatThrowsLeavesTheClientDead) {
  xnt_BaseParentExchange baseExchange;  // the peer scripts the base parent exchange
  for (bool badAlloc : {true, false}) {
    SCOPED_TRACE(badAlloc);
    ReportCapture reports;
    ThrowingRange parent(1, 50, 3, badAlloc);
    ScriptedServer srv;
    opened(srv, "rangeMinusParent", 0, 1)
        .expect(wire::requestCrefs(0, 20))
        .sendAndFlush(wire::parentRequest(20))
        .sendAndFlush(kLeftovers)
        .readToEnd();
    srv.start();
    xn_ClientEnum* e = openClient(srv, "rangeMinusParent", &parent);
    bool threw = false;
    try {
      e->first();
    } catch (std::bad_alloc&) {
      threw = badAlloc;
    } catch (std::runtime_error&) {
      threw = !badAlloc;
    }
    EXPECT_TRUE(threw);
    EXPECT_TRUE(e->xn_dead());
    EXPECT_TRUE(e->failed());
    EXPECT_EQ(e->next(), 0);
    EXPECT_EQ(e->cref(), 0);
    delete e;
    finish(srv);
    EXPECT_EQ(srv.restOfStream(), "");
    EXPECT_EQ(reports.errorTags(), "xnProtocolError");
  }
}

// The field holds microseconds and the report gives whole seconds, rounded down: 10000000 gives 10
// and 2999999 gives 2. xn_TimeoutAction() is called directly, so the test waits for nothing.
TEST(ClientWire, TimeoutOperandIsWholeSeconds) {
  ReportCapture reports;
  xn_ClientEnum e(nullptr, nullptr, ku_str("range"));
  EXPECT_EQ(e.timeout, 10000000);
  e.xn_TimeoutAction();
  e.timeout = 2999999;
  e.xn_TimeoutAction();
  e.xn_SetTimeout(3000);  // beyond a 32-bit product: the largest wait instead
  // 3000 seconds are 3000000000 microseconds, above the 32-bit limit of 2147483647. A wrapped
  // product would be negative, and a wait with it would not be the long one that was asked for.
  EXPECT_GT(e.timeout, 2000000000);
  auto errs = reports.errors();
  ASSERT_EQ(errs.size(), 2u);
  EXPECT_EQ(errs[0].text, reportText("xnTimeoutError", {"10"}));
  EXPECT_EQ(errs[1].text, reportText("xnTimeoutError", {"2"}));
}

// A failed connect hands the constructor a null stream: the enumerator is dead
// from the start, every exchange fails with one error, and nothing crashes.
TEST(ClientWire, NullStreamFailsEveryExchange) {
  ReportCapture reports;
  testing::internal::CaptureStderr();
  xn_Enum* e = nullptr;
  {
    // The client keeps a pointer to the parent, so the enumerator is destroyed inside this scope,
    // while the parent still exists.
    CountingRange parent(1, 5);
    xn_ClientHintEnum* c = new xn_ClientHintEnum(nullptr, &parent, ku_str("range"));
    c->xn_DoneClientInfo();
    EXPECT_EQ(c->slot, -1);
    EXPECT_EQ(c->first(), 0);
    EXPECT_EQ(c->cref(), 0);
    EXPECT_EQ(c->fragIndex(), -1);
    EXPECT_EQ(c->next(), 0);
    EXPECT_EQ(c->skipCref(3), 0);
    EXPECT_EQ(c->isBrowse(), 0);
    e = c;
    xn_kEnum(e);
  }
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find(kCloseWarning), std::string::npos);
  // Five errors for five exchanges: xn_DoneClientInfo(), first(), next(), skipCref() and
  // isBrowse(). cref() and fragIndex() only look at local state, and the destroy of a dead client
  // raises nothing.
  EXPECT_EQ(reports.errorTags(), "xnProtocolError xnProtocolError xnProtocolError xnProtocolError xnProtocolError");
}

}  // namespace
