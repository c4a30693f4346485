// Batch requests sent ahead (xn_SetPipelineDepth): the bytes of a pipelined
// client against scripted servers, the replies still in flight at the end,
// at an error, at a skip, a browse question and a destroy; the real server
// loop answering pipelined requests in order; and walks at every depth that
// yield exactly what depth 1 yields.
#include <gtest/gtest.h>

#include <unistd.h>

#include <random>
#include <string>
#include <vector>

#include "client/xn_client.h"
#include "enum/xn_enum.h"
#include "kernel/ko_File.h"
#include "kernel/ku_err.h"
#include "protocol/xn_protocol.h"
#include "tests/client/xn_clientScript.h"
#include "tests/support/xn_bytes.h"
#include "tests/support/xn_faultSupport.h"
#include "tests/support/xn_hostProcess.h"
#include "tests/support/xn_parentFlowOff.h"
#include "tests/support/xn_scriptedServer.h"
#include "tests/support/xn_serverThread.h"
#include "tests/support/xn_wireClient.h"
#include "tests/support/xn_wireTest.h"

namespace {

using xnt::Bytes;
using xnt::closed;
using xnt::CountingRange;
using xnt::finish;
using xnt::openClient;
using xnt::opened;
using xnt::ReportCapture;
using xnt::requests;
using xnt::ScriptedServer;
namespace wire = xnt::wire;

// ---------------------------------------------------------------------------
// The client's bytes against scripted servers.

TEST(ClientPipeline, DepthIsBroughtWithinItsRange) {
  xn_ClientEnum e(nullptr, nullptr, ku_str("range"));
  EXPECT_EQ(e.xn_pipelineDepth(), 1);
  const int max = xn_ClientEnum::xn_kMaxPipelineDepth;
  const int cases[][2] = {{0, 1}, {-5, 1}, {1, 1}, {7, 7}, {64, 64}, {max, max}, {max + 1, max}, {1 << 30, max}};
  for (auto& c : cases) {
    e.xn_SetPipelineDepth(c[0]);
    e.xn_SetPipelineStart(c[0]);
    EXPECT_EQ(e.xn_pipelineDepth(), c[1]) << c[0];
  }
}

// Depth 3, batches of 2, 5 crefs: three requests before the first reply is
// read, one more each time a full batch is used up, none after the short
// one; the empty batch that ends the walk is followed by the reply still
// due, which next() reads before it returns 0; after the end one request per
// next(), as at depth 1.
class ClientPipelineScript : public xnt::ClientScriptTest {};

TEST_F(ClientPipelineScript, RequestsGoAheadAndTheEndReadsTheRepliesStillDue) {
  scriptOpened("range", 4)
      .expect(requests(3, 4, 2), "three requests at once")
      .sendAndFlush(wire::batch({1, 2}))
      .expect(wire::requestCrefs(4, 2), "the fourth, before the second reply is read")
      .sendAndFlush(wire::batch({3, 4}))
      .expect(wire::requestCrefs(4, 2), "the fifth")
      .sendAndFlush(wire::batch({5}))
      .sendAndFlush(wire::batch({}))
      .sendAndFlush(wire::batch({}))
      .expect(wire::requestCrefs(4, 2), "one request for the next() after the end")
      .sendAndFlush(wire::batch({}));
  scriptClosed(4);
  xn_ClientEnum* e = open("range", 3, 2);
  EXPECT_EQ(xnt_walkAll(e), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(e->next(), 0);
  EXPECT_EQ(e->cref(), 0);
  finishClean();
  EXPECT_EQ(script().restOfStream(), "");
}

// The client's stream, counting its writes on the socket.
class WriteCountingFile : public ko_File {
 public:
  explicit WriteCountingFile(int fd) : ko_File(fd) {}
  int writes = 0;

 protected:
  long rawWrite(const void* src, size_t n) override {
    ++writes;
    return ko_File::rawWrite(src, n);
  }
};

// A deep pipeline tops up in groups, by itself and in a parallel walk alike:
// at depth 8, eight requests in one write, then none until two replies are
// read, and those two in one write. The bytes are those of one request per
// reply; only the writes that carry them are fewer.
TEST(ClientPipeline, ADeepPipelineTopsUpInGroups) {
  for (bool parallel : {false, true}) {
    SCOPED_TRACE(parallel ? "parallel walk" : "the client's own walk");
    ReportCapture reports;
    ScriptedServer srv;
    opened(srv, "range", 0)
        .expect(requests(8, 0, 1), "eight requests at once")
        .sendAndFlush(wire::batch({1}))
        .sendAndFlush(wire::batch({2}))
        .expect(requests(2, 0, 1), "two more, once two replies are read")
        .sendAndFlush(wire::batch({}));
    for (int k = 0; k < 7; ++k) srv.sendAndFlush(wire::batch({}));
    closed(srv, 0);
    srv.start();
    ko_File* connected = xn_connectToService(ku_str(srv.address()));
    ASSERT_NE(connected, nullptr);
    auto* f = new WriteCountingFile(dup(connected->fd()));
    delete connected;
    auto* e = new xn_ClientEnum(f, nullptr, ku_str("range"));
    e->xn_DoneClientInfo();
    e->xn_SetPipelineDepth(8);
    e->xn_SetPipelineStart(8);
    e->xn_SetBufferSize(1);
    int before = f->writes;
    std::vector<int> seen;
    int writes = 0;
    if (parallel) {
      ku_VecT<xn_ClientEnum*> clients;
      clients.ku_append(e);
      xn_ClientArrayEnum arr(&clients, nullptr);
      for (short ok = arr.first(); ok; ok = arr.next()) seen.push_back(arr.cref());
      writes = f->writes - before;
    } else {
      for (short ok = e->first(); ok; ok = e->next()) seen.push_back(e->cref());
      writes = f->writes - before;
      delete e;
    }
    EXPECT_EQ(seen, (std::vector<int>{1, 2}));
    EXPECT_EQ(writes, 2);
    finish(srv);
    EXPECT_EQ(reports.errorTags(), "");
  }
}

// The hint-carrying client asks ahead with hint requests; its hints follow
// each cref through the batches read ahead.
TEST_F(ClientPipelineScript, HintRequestsGoAheadToo) {
  scriptOpened("hintRange", 0)
      .expect(requests(2, 0, 2, true), "two hint requests")
      .sendAndFlush(wire::hintBatch({1, 2}, {11, 12}, {21, 22}, {31, 32}))
      .expect(wire::requestHints(0, 2))
      .sendAndFlush(wire::hintBatch({3}, {13}, {23}, {33}))
      .sendAndFlush(wire::batch({}));
  scriptClosed(0);
  xn_ClientHintEnum* e = open<xn_ClientHintEnum>("hintRange", 2, 2);
  std::vector<std::vector<int>> seen;
  for (short ok = e->first(); ok; ok = e->next()) {
    seen.push_back({e->cref(), e->fragIndex(), e->confIndex(), e->mapIndex()});
  }
  EXPECT_EQ(seen, (std::vector<std::vector<int>>{{1, 11, 21, 31}, {2, 12, 22, 32}, {3, 13, 23, 33}}));
  finishClean();
}

// A walk with a parent stays at one request per reply whatever the depth:
// its parent exchanges nest in the replies.
TEST_F(ClientPipelineScript, AWalkWithAParentStaysAtOneRequest) {
  xnt_BaseParentExchange baseExchange;  // the peer scripts the base parent exchange
  CountingRange parent(101, 103);
  scriptOpened("rangeMinusParent", 1, 1)
      .expect(wire::requestCrefs(1, 20), "one request")
      .sendAndFlush(wire::parentRequest(20))
      .expect(wire::parentAnswer(1, {101, 102, 103}), "the parent's answer, nothing before it")
      .sendAndFlush(wire::batch({1, 2}))
      .expect(wire::requestCrefs(1, 20), "the next request only now")
      .sendAndFlush(wire::batch({}));
  scriptClosed(1);
  xn_ClientEnum* e = open("rangeMinusParent", 8, 20, &parent);
  EXPECT_EQ(xnt_walkAll(e), (std::vector<int>{1, 2}));
  finishClean();
}

// An error reply with requests behind it: it raises what it raises at depth
// 1, where it comes; the replies behind it are the batches of the next()
// calls after it, or are read and dropped by the destroy. No reply is left
// over either way.
TEST(ClientPipeline, AnErrorReplyWithRequestsBehindIt) {
  for (bool walkOn : {false, true}) {
    SCOPED_TRACE(walkOn ? "walking on after the error" : "destroyed after the error");
    ReportCapture reports;
    ScriptedServer srv;
    opened(srv, "failAt", 2)
        .expect(requests(3, 2, 2), "three requests")
        .sendAndFlush(wire::error("failAt: reached cref 1"))
        .sendAndFlush(wire::batch({2, 3}))
        .sendAndFlush(wire::batch({4}));
    if (walkOn) {
      // One with the error's place, one with the full batch; none with the short one.
      srv.expect(requests(2, 2, 2), "two more for the walk after the error")
          .sendAndFlush(wire::batch({}))
          .sendAndFlush(wire::batch({}));
    }
    closed(srv, 2);
    srv.start();
    xn_ClientEnum* e = openClient(srv, "failAt", 3, 2);
    EXPECT_EQ(e->first(), 0);
    EXPECT_EQ(reports.errorTags(), "xnServerError xnProtocolError");
    EXPECT_TRUE(e->failed());
    if (walkOn) {
      std::vector<int> after;
      for (short ok = e->next(); ok; ok = e->next()) after.push_back(e->cref());
      EXPECT_EQ(after, (std::vector<int>{2, 3, 4}));
    }
    delete e;
    finish(srv);
    EXPECT_EQ(srv.restOfStream(), "");
    EXPECT_EQ(reports.errorTags(), "xnServerError xnProtocolError");
  }
}

// A destroy with requests in flight sends its request at once, reads and
// drops the replies before its own (an error reply among them too), and
// warns of nothing; for the hint client the dropped replies carry four
// arrays.
TEST(ClientPipeline, DestroyWithRequestsInFlightReadsTheirRepliesFirst) {
  for (bool hints : {false, true}) {
    SCOPED_TRACE(hints ? "hints" : "plain");
    ReportCapture reports;
    testing::internal::CaptureStderr();
    ScriptedServer srv;
    Bytes second = hints ? wire::hintBatch({3, 4}, {1, 1}, {2, 2}, {3, 3}) : wire::batch({3, 4});
    opened(srv, hints ? "hintRange" : "range", 0)
        .expect(requests(4, 0, 2, hints), "four requests")
        .sendAndFlush(hints ? wire::hintBatch({1, 2}, {1, 1}, {2, 2}, {3, 3}) : wire::batch({1, 2}))
        .expect(wire::destroy(0), "the destroy, behind three requests")
        .sendAndFlush(second)
        .sendAndFlush(wire::error("dropped with the walk"))
        .sendAndFlush(wire::batch({}))
        .sendAndFlush(wire::ok())
        .readToEnd();
    srv.start();
    xn_ClientEnum* e = hints ? openClient<xn_ClientHintEnum>(srv, "hintRange", 4, 2) : openClient(srv, "range", 4, 2);
    EXPECT_EQ(e->first(), 1);
    EXPECT_EQ(e->cref(), 1);
    delete e;
    finish(srv);
    EXPECT_EQ(srv.restOfStream(), "");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(reports.errorTags(), "");
  }
}

// A reply in flight that breaks off in the destroy: the warning line once,
// "xnProtocolError", and the stream is closed.
TEST(ClientPipeline, DestroyWhoseRepliesInFlightBreakOff) {
  ReportCapture reports;
  testing::internal::CaptureStderr();
  ScriptedServer srv;
  opened(srv, "range", 0)
      .expect(requests(3, 0, 2))
      .sendAndFlush(wire::batch({1, 2}))
      .expect(wire::destroy(0))
      .sendAndFlush(Bytes().s16(1).i32(2).i32(3))  // one cref of two
      .close();
  srv.start();
  xn_ClientEnum* e = openClient(srv, "range", 3, 2);
  EXPECT_EQ(e->first(), 1);
  delete e;
  finish(srv);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "WARNING: close client enum protocol error\n");
  EXPECT_EQ(reports.errorTags(), "xnProtocolError");
}

// A server that keeps the replies in flight: the destroy waits one time-out
// in all, raises "xnTimeoutError", and closes the stream.
TEST(ClientPipeline, DestroyWaitsOneTimeOutInAllForTheRepliesInFlight) {
  ReportCapture reports;
  ScriptedServer srv;
  opened(srv, "range", 0)
      .expect(requests(3, 0, 2))
      .sendAndFlush(wire::batch({1, 2}))
      .expect(wire::destroy(0))
      .readToEnd();
  srv.start();
  xn_ClientEnum* e = openClient(srv, "range", 3, 2);
  e->xn_SetTimeout(1);
  EXPECT_EQ(e->first(), 1);
  delete e;
  finish(srv);
  EXPECT_EQ(reports.errorTags(), "xnTimeoutError");
}

// A skip target within the batches in flight is served from them: no skip
// request. One beyond them is sent once they are read, and the walk then
// asks ahead again.
TEST(ClientPipeline, SkipsLookInTheBatchesInFlightFirst) {
  ReportCapture reports;
  ScriptedServer srv;
  opened(srv, "range", 0)
      .expect(requests(3, 0, 2))
      .sendAndFlush(wire::batch({1, 2}))
      .sendAndFlush(wire::batch({3, 4}))
      .sendAndFlush(wire::batch({5, 6}))
      // skipCref(4): from the second batch, nothing sent.
      .expect(requests(2, 0, 2), "the walk tops up after the skip")
      .sendAndFlush(wire::batch({7, 8}))
      .sendAndFlush(wire::batch({9, 10}))
      .expect(wire::requestCrefs(0, 2), "the next() onto 7 tops up")
      .sendAndFlush(wire::batch({11, 12}))
      // skipCref(50): the two in flight read, then the skip request.
      .expect(wire::skipTo(0, 50), "the skip, once the batches in flight are read")
      .sendAndFlush(wire::found(1))
      .expect(requests(3, 0, 2), "the batches after the skip")
      .sendAndFlush(wire::batch({50, 51}))
      .sendAndFlush(wire::batch({}))
      .sendAndFlush(wire::batch({}));
  closed(srv, 0);
  srv.start();
  xn_ClientEnum* e = openClient(srv, "range", 3, 2);
  std::vector<int> seen;
  ASSERT_EQ(e->first(), 1);
  seen.push_back(e->cref());
  ASSERT_EQ(e->skipCref(4), 1);
  seen.push_back(e->cref());
  for (int k = 0; k < 3; ++k) {
    ASSERT_EQ(e->next(), 1);
    seen.push_back(e->cref());
  }
  ASSERT_EQ(e->skipCref(50), 1);
  seen.push_back(e->cref());
  EXPECT_EQ(e->skipCref(51), 1);  // within the batch held
  seen.push_back(e->cref());
  EXPECT_EQ(e->skipCref(52), 0);  // the end is in flight
  EXPECT_EQ(seen, (std::vector<int>{1, 4, 5, 6, 7, 50, 51}));
  delete e;
  finish(srv);
  EXPECT_EQ(srv.restOfStream(), "");
  EXPECT_EQ(reports.errorTags(), "");
}

// isBrowse() with requests in flight reads their replies first and keeps
// their batches for the walk, which then sends nothing until it has used
// them up.
TEST(ClientPipeline, BrowseQuestionReadsTheRepliesInFlightFirst) {
  ReportCapture reports;
  ScriptedServer srv;
  opened(srv, "range", 0)
      .expect(requests(3, 0, 2))
      .sendAndFlush(wire::batch({1, 2}))
      .sendAndFlush(wire::batch({3, 4}))
      .sendAndFlush(wire::batch({5}))
      .expect(wire::isBrowse(0), "the question, after both replies were read")
      .sendAndFlush(wire::browse(0))
      .expect(requests(1, 0, 2), "the walk asks again once the kept batches are used: once, the last was short")
      .sendAndFlush(wire::batch({}));
  closed(srv, 0);
  srv.start();
  xn_ClientEnum* e = openClient(srv, "range", 3, 2);
  ASSERT_EQ(e->first(), 1);
  EXPECT_EQ(e->isBrowse(), 0);
  EXPECT_EQ(e->cref(), 1);
  std::vector<int> seen{e->cref()};
  while (e->next()) seen.push_back(e->cref());
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5}));
  delete e;
  finish(srv);
  EXPECT_EQ(reports.errorTags(), "");
}

// A new batch size waits for the requests in flight, asked with the old one.
TEST(ClientPipeline, ANewBatchSizeWaitsForTheRequestsInFlight) {
  ReportCapture reports;
  ScriptedServer srv;
  opened(srv, "range", 0)
      .expect(requests(2, 0, 3))
      .sendAndFlush(wire::batch({1, 2, 3}))
      .sendAndFlush(wire::batch({4, 5, 6}))
      .expect(requests(2, 0, 1), "the new size, once nothing is in flight")
      .sendAndFlush(wire::batch({7}))
      .expect(wire::requestCrefs(0, 1))
      .sendAndFlush(wire::batch({}))
      .sendAndFlush(wire::batch({}));
  closed(srv, 0);
  srv.start();
  xn_ClientEnum* e = openClient(srv, "range", 2, 3);
  ASSERT_EQ(e->first(), 1);
  e->xn_SetBufferSize(1);
  std::vector<int> seen{e->cref()};
  while (e->next()) seen.push_back(e->cref());
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3, 4, 5, 6, 7}));
  delete e;
  finish(srv);
  EXPECT_EQ(reports.errorTags(), "");
}

// ---------------------------------------------------------------------------
// The real server loop: requests sent back to back on one connection are
// answered one after the other, in order, with the bytes of one at a time.

class ServerPipeline : public xnt_WireTest {};

TEST_F(ServerPipeline, RequestsSentBackToBackAreAnsweredInOrder) {
  using namespace xnt;
  ASSERT_TRUE(exchange(createRequest("range", 0, Bytes().i32(1).i32(30)), slotReply(0)));
  Bytes ahead;
  ahead.raw(batchRequest(0, 3)).raw(batchRequest(0, 3)).raw(skipRequest(0, 20)).raw(batchRequest(0, 3));
  ahead.raw(batchRequest(0, 3)).raw(browseRequest(0)).raw(batchRequest(0, 100)).raw(batchRequest(0, 100));
  ahead.raw(destroyRequest(0));
  Bytes replies;
  replies.raw(batchReply({1, 2, 3})).raw(batchReply({4, 5, 6})).raw(okReply().s16(1));
  replies.raw(batchReply({20, 21, 22})).raw(batchReply({23, 24, 25})).raw(okReply().i32(0));
  replies.raw(batchReply(iota(26, 30))).raw(batchReply({})).raw(okReply());
  EXPECT_TRUE(exchange(ahead, replies));
}

// Replies to requests that came together may leave together, but never wait
// for a request that is not wholly here: half of the next request on the
// stream, and the reply before it still arrives.
TEST_F(ServerPipeline, AReplyDoesNotWaitForTheRestOfTheNextRequest) {
  using namespace xnt;
  ASSERT_TRUE(exchange(createRequest("range", 0, Bytes().i32(1).i32(10)), slotReply(0)));
  const std::string second = batchRequest(0, 3);
  EXPECT_TRUE(exchange(Bytes().raw(batchRequest(0, 3)).raw(second.substr(0, 5)), batchReply({1, 2, 3})));
  EXPECT_TRUE(exchange(second.substr(5), batchReply({4, 5, 6})));
}

// A reply that took long to make leaves at once, not with the reply to the
// request queued behind it: the client walks one batch while the server makes
// the next. Each batch here takes some 200 ms. The server is a process of its
// own, so that when the first reply arrives is the server's doing alone (a
// client slowed down, or run one thread at a time, cannot hold it up).
TEST(ServerPipelineHost, ASlowReplyLeavesBeforeTheNextIsMade) {
  using namespace xnt;
  xnt_HostProcess host;
  ASSERT_TRUE(host.start()) << host.error();
  xnt_WireClient c;
  ASSERT_TRUE(c.connect(host.address())) << c.error();
  auto answer = [&](std::string const& reply) { return hex(c.expect(reply.size())) == hex(reply); };
  ASSERT_TRUE(c.send(createRequest("busyRange", 0, Bytes().i32(1).i32(400).i32(1000000))));
  ASSERT_TRUE(answer(slotReply(0)));
  ASSERT_TRUE(c.send(Bytes().raw(batchRequest(0, 200)).raw(batchRequest(0, 200))));
  ASSERT_TRUE(answer(batchReply(iota(1, 200))));
  EXPECT_TRUE(c.quietFor(50 * 1000)) << "the second reply came with the first";
  EXPECT_TRUE(answer(batchReply(iota(201, 400))));
}

TEST_F(ServerPipeline, HintRequestsSentBackToBackAreAnsweredInOrder) {
  using namespace xnt;
  ASSERT_TRUE(exchange(createRequest("hintRange", 0, Bytes().i32(999).i32(1001)), slotReply(0)));
  Bytes ahead;
  ahead.raw(hintRequest(0, 2)).raw(hintRequest(0, 2)).raw(hintRequest(0, 2));
  Bytes replies;
  replies.raw(okReply().counted({999, 1000}).ints({0, 1}).ints({999, 0}).ints({999 % 7, 1000 % 7}));
  replies.raw(okReply().counted({1001}).ints({1}).ints({1}).ints({1001 % 7}));
  replies.raw(batchReply({}));
  EXPECT_TRUE(exchange(ahead, replies));
}

// ---------------------------------------------------------------------------
// Walks against the real server at every depth: exactly what depth 1 yields,
// random skips, browse questions and bulk fills included.

class ClientPipelineModel : public xnt_ServerSuite {
 protected:
  // A remote enumerator of `kind` over `crefs` (ascending), handshake done.
  xn_ClientEnum* open(const std::string& kind, const std::vector<int>& crefs, int depth, int batch) {
    ko_File* f = xn_connectToService(ku_str(server->address()));
    if (f == nullptr) return nullptr;
    bool hints = kind == "hintRange";
    xn_ClientEnum* e =
        hints ? new xn_ClientHintEnum(f, nullptr, ku_str(kind)) : new xn_ClientEnum(f, nullptr, ku_str(kind));
    if (kind == "list") {
      f->writeInt(static_cast<int>(crefs.size()));
      for (int c : crefs) f->writeInt(c);
    } else {
      f->writeInt(crefs.front());
      f->writeInt(crefs.back());
    }
    e->xn_DoneClientInfo();
    e->xn_SetPipelineDepth(depth);
    e->xn_SetPipelineStart(depth);
    e->xn_SetBufferSize(batch);
    return e;
  }

  // One random walk, as a trace of every result: the same seed gives the
  // same operations while the results agree.
  static std::vector<long long> trace(xn_ClientEnum* e, unsigned seed, bool hints) {
    std::mt19937 rng(seed);
    std::vector<long long> out;
    auto note = [&](long long v) { out.push_back(v); };
    auto position = [&] {
      note(e->cref());
      if (hints) note(static_cast<long long>(e->fragIndex()) * 1000003 + e->confIndex() * 7 + e->mapIndex());
    };
    short ok = e->first();
    note(ok);
    std::vector<db_Cref> buf(64);
    for (int step = 0; ok && step < 400; ++step) {
      position();
      int op = static_cast<int>(rng() % 10);
      if (op < 5) {
        ok = e->next();
      } else if (op < 8) {
        // Near (often within the batch held) or far (beyond the batches in flight).
        int gap = op == 5 ? 1 + static_cast<int>(rng() % 4) : 1 + static_cast<int>(rng() % 400);
        ok = e->skipCref(e->cref() + gap);
      } else if (op == 8) {
        int max = static_cast<int>(rng() % 64);
        int n = e->fillCrefs(buf.data(), max);
        note(n);
        for (int k = 0; k < n; ++k) note(buf[static_cast<size_t>(k)]);
        ok = n == max ? 1 : 0;
        if (!ok) break;
      } else {
        note(e->isBrowse());
      }
      note(ok);
    }
    note(e->next());
    return out;
  }
};

TEST_F(ClientPipelineModel, EveryDepthYieldsWhatDepthOneYields) {
  ReportCapture reports;
  std::mt19937 listRng(7);
  std::vector<int> list;
  for (int c = -500; c < 3000; ++c) {
    if (listRng() % 3 == 0) list.push_back(c);
  }
  struct Case {
    const char* kind;
    std::vector<int> crefs;
  };
  const Case cases[] = {{"range", {1, 2000}}, {"list", list}, {"hintRange", {990, 2500}}};
  for (const Case& c : cases) {
    for (int batch : {1, 7}) {
      for (unsigned seed : {1u, 2u}) {
        SCOPED_TRACE(testing::Message() << c.kind << " batch " << batch << " seed " << seed);
        bool hints = std::string(c.kind) == "hintRange";
        xn_ClientEnum* one = open(c.kind, c.crefs, 1, batch);
        ASSERT_NE(one, nullptr);
        std::vector<long long> expected = trace(one, seed, hints);
        delete one;
        for (int depth : {3, 64, xn_ClientEnum::xn_kMaxPipelineDepth}) {
          SCOPED_TRACE(testing::Message() << "depth " << depth);
          xn_ClientEnum* e = open(c.kind, c.crefs, depth, batch);
          ASSERT_NE(e, nullptr);
          EXPECT_EQ(trace(e, seed, hints), expected);
          EXPECT_FALSE(e->failed());
          delete e;
        }
      }
    }
  }
  EXPECT_EQ(reports.errorTags(), "");
}

}  // namespace
