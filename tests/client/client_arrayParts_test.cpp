// xn_ClientArrayEnum handing out parts as connections come free
// (xn_SetNextPart): the bytes of a connection that moves on to its next part,
// against scripted servers; and walks over the real server loop that give
// every cref of the range exactly once, over 1 to 8 connections, with parts
// that end early, a create refused in the middle and a kill in the middle.
#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "client/xn_client.h"
#include "kernel/kt_asyncProcessBox.h"
#include "kernel/ku_err.h"
#include "protocol/xn_protocol.h"
#include "tests/client/xn_clientScript.h"
#include "tests/support/xn_bytes.h"
#include "tests/support/xn_scriptedServer.h"
#include "tests/support/xn_serverThread.h"

namespace {

using xnt::Bytes;
using xnt::closed;
using xnt::finish;
using xnt::openClient;
using xnt::opened;
using xnt::ReportCapture;
using xnt::requests;
using xnt::ScriptedServer;
namespace wire = xnt::wire;

const char kProtocolText[] =
    "Protocol error between client and server.  Please see qorDisk server's log file for details";

// The move to the part first..last: destroy, create and the batch requests
// behind it, in one write.
Bytes moveTo(int first, int last, int requestsBehind, int wanted) {
  return Bytes()
      .raw(wire::destroy(0))
      .raw(wire::create("range", 0, Bytes().i32(first).i32(last)))
      .raw(requests(requestsBehind, 0, wanted));
}

// Hands out the parts given, in order, to whichever client asks; `exact`:
// it says each part's crefs.
struct Parts {
  std::deque<std::pair<int, int>> left;
  bool exact = false;
  std::vector<int> askedBy;
  xn_ClientArrayEnum::xn_NextPart source() {
    return [this](int client, std::vector<int>* params, long long* crefs) {
      askedBy.push_back(client);
      if (left.empty()) return false;
      *params = {left.front().first, left.front().second};
      *crefs = exact ? std::max(0LL, static_cast<long long>(left.front().second) - left.front().first + 1) : -1;
      left.pop_front();
      return true;
    };
  }
};

std::vector<int> walkAll(xn_ClientArrayEnum& a) {
  std::vector<int> seen;
  for (short ok = a.first(); ok; ok = a.next()) seen.push_back(a.cref());
  return seen;
}

// Without the part's crefs known, the empty batch ends it: then the destroy,
// the create of the next part and its request leave in one write, and the
// walk goes on with the next part's batches on the same connection and slot.
TEST(ClientArrayParts, AConnectionMovesOnAtItsPartsEmptyBatch) {
  ReportCapture reports;
  ScriptedServer srv;
  opened(srv, "range", 0)
      .expect(wire::requestCrefs(0, 2))
      .sendAndFlush(wire::batch({1, 2}))
      .expect(wire::requestCrefs(0, 2))
      .sendAndFlush(wire::batch({}))
      .expect(moveTo(10, 11, 1, 2), "destroy, create and request at once")
      .sendAndFlush(Bytes().raw(wire::ok()).raw(wire::okSlot(0)).raw(wire::batch({10, 11})))
      .expect(wire::requestCrefs(0, 2))
      .sendAndFlush(wire::batch({}));
  closed(srv);
  srv.start();
  ku_VecT<xn_ClientEnum*> clients;
  clients.ku_append(openClient(srv, "range", 1, 2));
  Parts parts;
  parts.left = {{10, 11}};
  {
    xn_ClientArrayEnum arr(&clients, nullptr);
    arr.xn_SetNextPart(ku_str("range"), parts.source());
    EXPECT_EQ(walkAll(arr), (std::vector<int>{1, 2, 10, 11}));
    EXPECT_FALSE(arr.failed());
  }
  finish(srv);
  EXPECT_EQ(srv.restOfStream(), "");
  EXPECT_EQ(parts.askedBy, (std::vector<int>{0, 0}));
  EXPECT_EQ(reports.messageTags(), "");
  EXPECT_EQ(reports.errorTags(), "");
}

// With the part's crefs known (3, batches of 2), the part asks for two
// batches only, and the move leaves with the first batch, before the
// part's last crefs are in: the replies still due are walked first, then
// the destroy's and the create's, then the next part's. The last part asks
// once more, for the empty batch that ends the walk.
TEST(ClientArrayParts, AKnownPartMovesOnOnceItsCrefsAreAskedFor) {
  ReportCapture reports;
  ScriptedServer srv;
  opened(srv, "range", 0)
      .expect(requests(2, 0, 2), "two requests for three crefs")
      .sendAndFlush(wire::batch({1, 2}))
      .expect(moveTo(4, 5, 1, 2), "the move, with the first batch")
      .sendAndFlush(Bytes().raw(wire::batch({3})).raw(wire::ok()).raw(wire::okSlot(0)).raw(wire::batch({4, 5})))
      .expect(wire::requestCrefs(0, 2), "the last part's request for its end")
      .sendAndFlush(wire::batch({}));
  closed(srv);
  srv.start();
  ku_VecT<xn_ClientEnum*> clients;
  clients.ku_append(openClient(srv, "range", 3, 2));
  Parts parts;
  parts.exact = true;
  parts.left = {{4, 5}};
  {
    xn_ClientArrayEnum arr(&clients, nullptr);
    arr.xn_SetNextPart(ku_str("range"), parts.source());
    arr.xn_SetPartCrefs(0, 3);
    EXPECT_EQ(walkAll(arr), (std::vector<int>{1, 2, 3, 4, 5}));
    EXPECT_FALSE(arr.failed());
  }
  finish(srv);
  EXPECT_EQ(srv.restOfStream(), "");
  EXPECT_EQ(reports.messageTags(), "");
  EXPECT_EQ(reports.errorTags(), "");
}

// What the server answers to the move instead of its two replies: the walk
// ends with that failure, and the connection is dropped, not destroyed.
TEST(ClientArrayParts, AMoveTheServerRefusesEndsTheWalk) {
  struct Case {
    const char* what;
    Bytes answer;
    std::string text;
  };
  const std::string refused = "range: cannot read the parameter 'last'";
  const Case cases[] = {
      {"the create refused", Bytes().raw(wire::ok()).raw(wire::error(refused)), refused},
      {"the destroy refused", Bytes().raw(wire::error("Enumerator slot 0 is not allocated")),
       "Enumerator slot 0 is not allocated"},
      {"another slot", Bytes().raw(wire::ok()).raw(wire::okSlot(1)), kProtocolText},
      {"a parent request for the destroy", Bytes().raw(wire::parentRequest(20)), kProtocolText},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    ReportCapture reports;
    ScriptedServer srv;
    opened(srv, "range", 0)
        .expect(wire::requestCrefs(0, 2))
        .sendAndFlush(wire::batch({}))
        .expect(moveTo(3, 4, 1, 2))
        .sendAndFlush(c.answer)
        .readToEnd();
    srv.start();
    ku_VecT<xn_ClientEnum*> clients;
    clients.ku_append(openClient(srv, "range", 1, 2));
    Parts parts;
    parts.left = {{3, 4}};
    {
      xn_ClientArrayEnum arr(&clients, nullptr);
      arr.xn_SetNextPart(ku_str("range"), parts.source());
      EXPECT_EQ(walkAll(arr), std::vector<int>{});
      EXPECT_TRUE(arr.failed());
      EXPECT_EQ(arr.failedClient(), 0);
      ASSERT_EQ(reports.messages().size(), 1u);
      EXPECT_EQ(reports.messages()[0].tag, "xnServerError");
      EXPECT_NE(reports.messages()[0].text.find(c.text), std::string::npos) << reports.messages()[0].text;
    }
    finish(srv);
    EXPECT_EQ(srv.restOfStream(), "");
    EXPECT_EQ(reports.errorTags(), "");
  }
}

// --- Over the real server loop ---

class ClientArrayPartsLoop : public testing::Test {
 protected:
  static void SetUpTestSuite() { server_ = new xnt_ServerThread(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // A client of range first..last (its create done), `depth` batches of
  // `batch` ahead.
  static xn_ClientEnum* rangeClient(int first, int last, int depth, int batch) {
    auto* c = new xn_ClientEnum(xn_connectToService(ku_str(server_->address().c_str())), nullptr, ku_str("range"));
    c->stream->writeInt(first);
    c->stream->writeInt(last);
    c->xn_DoneClientInfo();
    c->xn_SetPipelineDepth(depth);
    c->xn_SetBufferSize(batch);
    return c;
  }

  inline static xnt_ServerThread* server_ = nullptr;
};

// first..last cut into `count` parts of the sizes given in turn (0: an
// empty part), the last one taking what is left.
std::deque<std::pair<int, int>> cut(int first, int last, std::vector<int> const& sizes, int count) {
  std::deque<std::pair<int, int>> out;
  int at = first;
  for (int k = 0; k < count; ++k) {
    int size = k + 1 == count ? last - at + 1 : std::min(sizes[static_cast<size_t>(k) % sizes.size()], last - at + 1);
    out.emplace_back(at, at + size - 1);
    at += size;
  }
  return out;
}

// Every cref of 1..5000 exactly once, whatever the connections, the depth
// and the parts: parts smaller than a batch, of one cref, empty, and ones
// of many batches; with the parts' crefs known and not.
TEST_F(ClientArrayPartsLoop, EveryCrefOnceOverOneToEightConnections) {
  ReportCapture reports;
  const int last = 5000;
  const std::vector<int> sizes = {1, 0, 7, 300, 13, 0, 999, 2};
  for (int connections = 1; connections <= 8; ++connections) {
    for (int depth : {1, 4, 64}) {
      for (bool exact : {false, true}) {
        SCOPED_TRACE(testing::Message() << connections << " connections, depth " << depth << (exact ? ", exact" : ""));
        auto all = cut(1, last, sizes, 40);
        ku_VecT<xn_ClientEnum*> clients;
        Parts parts;
        parts.exact = exact;
        for (int c = 0; c < connections; ++c) {
          clients.ku_append(rangeClient(all.front().first, all.front().second, depth, 10));
          parts.left.push_back(all.front());
          all.pop_front();
        }
        std::vector<std::pair<int, int>> firsts(parts.left.begin(), parts.left.end());
        parts.left = all;
        std::vector<int> seen;
        {
          xn_ClientArrayEnum arr(&clients, nullptr);
          arr.xn_SetNextPart(ku_str("range"), parts.source());
          for (int c = 0; c < connections && exact; ++c) {
            auto const& f = firsts[static_cast<size_t>(c)];
            arr.xn_SetPartCrefs(c, std::max(0, f.second - f.first + 1));
          }
          seen = walkAll(arr);
          EXPECT_FALSE(arr.failed()) << arr.failedText().str();
          for (int c = 0; c < connections; ++c) EXPECT_TRUE(arr.clientDone(c));
        }
        std::sort(seen.begin(), seen.end());
        ASSERT_EQ(seen.size(), static_cast<size_t>(last));
        for (int k = 0; k < last; ++k) ASSERT_EQ(seen[static_cast<size_t>(k)], k + 1);
        EXPECT_TRUE(parts.left.empty());
      }
    }
  }
  EXPECT_EQ(reports.messageTags(), "");
  EXPECT_EQ(reports.errorTags(), "");
}

// A part the server cannot create (a parameter too many: its marker is not
// where the factory stopped) ends the walk with the server's text; a kill
// given while a connection moves on ends it with no message. Either way
// no cref comes twice, and the array's end drops what is still due.
TEST_F(ClientArrayPartsLoop, ACreateRefusedOrAKillInTheMiddle) {
  for (bool kill : {false, true}) {
    SCOPED_TRACE(kill ? "kill" : "refused");
    ReportCapture reports;
    kt_asyncProcessBox box;
    ku_VecT<xn_ClientEnum*> clients;
    for (int c = 0; c < 3; ++c) clients.ku_append(rangeClient(c * 100 + 1, c * 100 + 100, 4, 10));
    int given = 0;
    std::vector<int> seen;
    {
      xn_ClientArrayEnum arr(&clients, &box);
      arr.xn_SetNextPart(ku_str("range"), [&](int, std::vector<int>* params, long long* crefs) {
        ++given;
        *crefs = -1;
        const int from = 1000 + given * 100;
        *params = {from, from + 99};
        if (given == 4) {
          if (kill) {
            box.kt_asyncKill();
          } else {
            params->push_back(7);
          }
        }
        return given <= 6;
      });
      seen = walkAll(arr);
      EXPECT_EQ(arr.failed(), !kill);
    }
    std::vector<int> sorted = seen;
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(std::adjacent_find(sorted.begin(), sorted.end()), sorted.end());
    if (kill) {
      EXPECT_EQ(reports.messageTags(), "");
    } else {
      ASSERT_EQ(reports.messages().size(), 1u);
      EXPECT_NE(
          reports.messages()[0].text.find("Protocol error: Failed to read magic number initializing enumerator range"),
          std::string::npos)
          << reports.messages()[0].text;
    }
    EXPECT_EQ(reports.errorTags(), "");
  }
}

}  // namespace
