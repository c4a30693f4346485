// xn_ClientArrayEnum with clients at a pipeline depth above 1: the requests
// in flight on each connection, byte for byte against scripted servers; and
// walks over the real server loop at every depth, by next() and by bulk
// fills, that yield what depth 1 yields.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "client/xn_client.h"
#include "kernel/ku_err.h"
#include "tests/client/xn_clientScript.h"
#include "tests/support/xn_bytes.h"
#include "tests/support/xn_parentFlowOff.h"
#include "tests/support/xn_scriptedServer.h"
#include "tests/support/xn_wireTest.h"

namespace {

using xnt::Bytes;
using xnt::CountingRange;
using xnt::finish;
using xnt::openClient;
using xnt::opened;
using xnt::ReportCapture;
using xnt::requests;
using xnt::ScriptedServer;
namespace wire = xnt::wire;

// Depth 3, batches of 2: three requests before the first reply is read; a
// full batch is followed by the request that brings the client back to
// three, before the batch is walked, a short one by none; the empty batch
// finishes the client once the reply still due is read, and the destroy
// follows as usual.
TEST(ClientArrayPipeline, RequestsInFlightUpToTheClientsDepth) {
  ReportCapture reports;
  ScriptedServer srv;
  opened(srv, "range", 0)
      .expect(requests(3, 0, 2), "three requests at once")
      .sendAndFlush(wire::batch({1, 2}))
      .expect(requests(1, 0, 2), "the fourth, with the first batch")
      .sendAndFlush(wire::batch({3}))
      // The second came back short: nothing more goes out with it.
      .sendAndFlush(wire::batch({}))
      .sendAndFlush(wire::batch({}))
      .expect(wire::destroy(0), "the destroy, once every reply is read")
      .sendAndFlush(wire::ok())
      .readToEnd();
  srv.start();
  ku_VecT<xn_ClientEnum*> clients;
  clients.ku_append(openClient(srv, "range", 3, 2));
  {
    xn_ClientArrayEnum arr(&clients, nullptr);
    std::vector<int> seen;
    for (short ok = arr.first(); ok; ok = arr.next()) seen.push_back(arr.cref());
    EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(arr.doneFlags[0], 1);
    EXPECT_EQ(arr.next(), 0);  // finished: nothing goes out
  }
  finish(srv);
  EXPECT_EQ(srv.restOfStream(), "");
  EXPECT_EQ(reports.messageTags(), "");
  EXPECT_EQ(reports.errorTags(), "");
}

// A client with a parent keeps one request in flight whatever its depth.
TEST(ClientArrayPipeline, AClientWithAParentKeepsOneRequest) {
  xnt_BaseParentExchange baseExchange;  // the peer scripts the base parent exchange
  ReportCapture reports;
  CountingRange parent(1, 2);
  ScriptedServer srv;
  opened(srv, "rangeMinusParent", 0, 1)
      .expect(requests(1, 0, 20), "one request")
      .sendAndFlush(wire::parentRequest(20))
      .expect(wire::parentAnswer(0, {1, 2}), "the parent's answer, nothing before it")
      .sendAndFlush(wire::batch({5}))
      .expect(requests(1, 0, 20), "the next request")
      .sendAndFlush(wire::batch({}))
      .expect(wire::destroy(0))
      .sendAndFlush(wire::ok())
      .readToEnd();
  srv.start();
  ku_VecT<xn_ClientEnum*> clients;
  clients.ku_append(openClient(srv, "rangeMinusParent", 8, 20, &parent));
  {
    xn_ClientArrayEnum arr(&clients, nullptr);
    std::vector<int> seen;
    for (short ok = arr.first(); ok; ok = arr.next()) seen.push_back(arr.cref());
    EXPECT_EQ(seen, (std::vector<int>{5}));
  }
  finish(srv);
  EXPECT_EQ(reports.messageTags(), "");
}

// Destroyed in the middle of the walk, a client with requests outstanding
// has its connection closed without a destroy request, as at depth 1.
TEST(ClientArrayPipeline, DestroyedMidWalkDropsTheRequestsInFlight) {
  ReportCapture reports;
  ScriptedServer srv;
  opened(srv, "range", 0).expect(requests(2, 0, 2)).sendAndFlush(wire::batch({1, 2})).readToEnd();
  srv.start();
  ku_VecT<xn_ClientEnum*> clients;
  clients.ku_append(openClient(srv, "range", 2, 2));
  {
    xn_ClientArrayEnum arr(&clients, nullptr);
    EXPECT_EQ(arr.first(), 1);
    EXPECT_EQ(arr.cref(), 1);
  }
  finish(srv);
  // Only the request that topped the client up again.
  EXPECT_EQ(xnt::hex(srv.restOfStream()), xnt::hex(requests(1, 0, 2)));
  EXPECT_EQ(reports.messageTags(), "");
  EXPECT_EQ(reports.errorTags(), "");
}

// An error reply with a request behind it ends the walk with its message,
// naming the server, as at depth 1.
TEST(ClientArrayPipeline, AnErrorReplyEndsTheWalk) {
  ReportCapture reports;
  ScriptedServer srv;
  opened(srv, "range", 0).expect(requests(2, 0, 2)).sendAndFlush(wire::error("failAt: reached cref 1")).readToEnd();
  srv.start();
  ku_VecT<xn_ClientEnum*> clients;
  clients.ku_append(openClient(srv, "range", 2, 2));
  {
    xn_ClientArrayEnum arr(&clients, nullptr);
    EXPECT_EQ(arr.first(), 0);
    EXPECT_TRUE(arr.failed());
    EXPECT_EQ(arr.failedServer().str(), srv.address());
  }
  finish(srv);
  ASSERT_EQ(reports.messages().size(), 1u);
  EXPECT_EQ(reports.messages()[0].server, srv.address());
}

// Over the real server: one server or three, every depth, by next() and by
// bulk fills: the same crefs as depth 1 (in the same order for one server).
class ClientArrayPipelineModel : public xnt_ServerSuite {
 protected:
  static xn_ClientArrayEnum* array(int servers, int depth, int batch, ku_VecT<xn_ClientEnum*>& clients) {
    for (int k = 0; k < servers; ++k) {
      ko_File* f = xn_connectToService(ku_str(server->address()));
      if (f == nullptr) return nullptr;
      xn_ClientEnum* e = k % 2 == 1 ? new xn_ClientHintEnum(f, nullptr, ku_str("hintRange"))
                                    : new xn_ClientEnum(f, nullptr, ku_str("range"));
      f->writeInt(k * 10000 + 1);
      f->writeInt(k * 10000 + 1500);
      e->xn_DoneClientInfo();
      e->xn_SetPipelineDepth(depth);
      e->xn_SetPipelineStart(depth);
      e->xn_SetBufferSize(batch);
      clients.ku_append(e);
    }
    return new xn_ClientArrayEnum(&clients, nullptr);
  }

  static std::vector<int> walk(xn_ClientArrayEnum* a, bool bulk) {
    std::vector<int> out;
    if (!a->first()) return out;
    out.push_back(a->cref());
    if (!bulk) {
      while (a->next()) out.push_back(a->cref());
      return out;
    }
    std::vector<db_Cref> buf(128);  // room for every max below
    for (int max = 1;; max = max % 97 + 7) {
      int n = a->fillCrefs(buf.data(), max);
      out.insert(out.end(), buf.begin(), buf.begin() + n);
      if (n < max) break;
    }
    EXPECT_EQ(a->fillCrefs(buf.data(), 5), 0);
    return out;
  }
};

TEST_F(ClientArrayPipelineModel, EveryDepthYieldsWhatDepthOneYields) {
  ReportCapture reports;
  for (int servers : {1, 3}) {
    for (int batch : {3, 64}) {
      std::vector<int> expected;
      {
        ku_VecT<xn_ClientEnum*> clients;
        xn_ClientArrayEnum* a = array(servers, 1, batch, clients);
        ASSERT_NE(a, nullptr);
        expected = walk(a, false);
        delete a;
      }
      EXPECT_EQ(expected.size(), static_cast<size_t>(1500 * servers));
      for (int depth : {1, 4, 9}) {
        for (bool bulk : {false, true}) {
          SCOPED_TRACE(testing::Message() << servers << " servers, batch " << batch << ", depth " << depth
                                          << (bulk ? ", bulk" : ", next()"));
          ku_VecT<xn_ClientEnum*> clients;
          xn_ClientArrayEnum* a = array(servers, depth, batch, clients);
          ASSERT_NE(a, nullptr);
          std::vector<int> got = walk(a, bulk);
          EXPECT_FALSE(a->failed());
          delete a;
          if (servers > 1) {
            std::vector<int> want = expected;
            std::sort(want.begin(), want.end());
            std::sort(got.begin(), got.end());
            EXPECT_EQ(got, want);
          } else {
            EXPECT_EQ(got, expected);
          }
        }
      }
    }
  }
  EXPECT_EQ(reports.messageTags(), "");
  EXPECT_EQ(reports.errorTags(), "");
}

}  // namespace
