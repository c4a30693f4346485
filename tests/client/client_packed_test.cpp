// Packed batches seen from the client: scripted servers check the offer and
// write packed replies byte for byte, whole and in pieces, well formed and
// broken, and a server without the negotiation is walked unpacked.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client/xn_client.h"
#include "client/xn_clientMerge.h"
#include "client/xn_credentials.h"
#include "protocol/xn_crefCodec.h"
#include "protocol/xn_extensions.h"
#include "tests/client/xn_clientScript.h"
#include "tests/support/xn_scriptedServer.h"

namespace {

using xnt::Bytes;
using xnt::closed;
using xnt::finish;
using xnt::ReportCapture;
using xnt::ScriptedServer;
namespace wire = xnt::wire;

// The block the codec writes for `values`.
std::string block(std::vector<int> const& values) {
  std::vector<uint8_t> out;
  xn_packInts(values.data(), static_cast<int>(values.size()), out);
  return std::string(out.begin(), out.end());
}
Bytes packedBatch(std::vector<int> const& crefs) { return Bytes().s16(1).raw(block(crefs)); }
Bytes packedHints(std::vector<int> const& crefs, std::vector<int> const& frag, std::vector<int> const& conf,
                  std::vector<int> const& map) {
  return Bytes().s16(1).raw(block(crefs)).raw(block(frag)).raw(block(conf)).raw(block(map));
}
// A block header written by hand: codec, count, length.
Bytes header(int codec, int count, int length) {
  return Bytes().raw(std::string(1, static_cast<char>(codec))).i32(count).i32(length);
}

// The handshake and a grant of packing, then the create of `name`.
ScriptedServer& openedPacked(ScriptedServer& srv, const char* name, int slot = 0) {
  return srv.bareHandshake()
      .expect(wire::offer({{"packed", 1}}), "the offer")
      .sendAndFlush(wire::grants({{"packed", 1}}))
      .expect(wire::create(name, 0), "create")
      .sendAndFlush(wire::okSlot(slot));
}

template <class E = xn_ClientEnum>
E* openPacked(ScriptedServer& srv, const char* name) {
  ko_File* f = xn_connectToService(ku_str(srv.address()));
  E* e = new E(f, nullptr, ku_str(name));
  e->xn_DoneClientInfo();
  return e;
}

std::vector<int> walkAll(xn_Enum& e) {
  std::vector<int> got;
  for (short ok = e.first(); ok; ok = e.next()) got.push_back(e.cref());
  return got;
}

std::string protocolText(const char* reason) {
  return ku_formatReport(ku_str("xnProtocolError"), {ku_str(std::string(": ") + reason)}).str();
}

TEST(ClientPacked, TheOfferTheGrantAndAPackedWalk) {
  ReportCapture reports;
  ScriptedServer srv;
  // The bytes of the offer, written out: "XE", one offer, "packed" v1.
  const std::string offerBytes = Bytes().s16(0x5845).i32(1).i32(6).raw("packed").i32(1);
  srv.bareHandshake()
      .expect(offerBytes, "the offer")
      .sendAndFlush(Bytes().s16(1).i32(1).i32(6).raw("packed").i32(1).i32(-1))
      .expect(wire::create("range", 0), "create")
      .sendAndFlush(wire::okSlot(0))
      .expect(wire::requestCrefs(0, 20))
      // 10..14 as a run, written out: codec 1, count 5, length 8, first, step.
      .sendAndFlush(Bytes().s16(1).raw(std::string("\x01", 1)).i32(5).i32(8).i32(10).i32(1))
      .expect(wire::requestCrefs(0, 20))
      .sendAndFlush(packedBatch({20, 19, 1000000, -5}))
      .expect(wire::requestCrefs(0, 20))
      .sendAndFlush(Bytes().s16(1).raw(header(0, 0, 0)));
  closed(srv);
  srv.start();
  xn_ClientEnum* c = openPacked(srv, "range");
  EXPECT_TRUE(c->xn_packed());
  EXPECT_EQ(walkAll(*c), (std::vector<int>{10, 11, 12, 13, 14, 20, 19, 1000000, -5}));
  EXPECT_FALSE(c->failed());
  xn_Enum* e = c;
  xn_kEnum(e);
  finish(srv);
  EXPECT_EQ(reports.errorTags(), "");
}

TEST(ClientPacked, APackedHintBatch) {
  ReportCapture reports;
  ScriptedServer srv;
  openedPacked(srv, "hintRange")
      .expect(wire::requestHints(0, 20))
      .sendAndFlush(packedHints({7, 8, 9}, {1, 1, 1}, {-1, 0, 70000}, {5, 4, 3}))
      .expect(wire::requestHints(0, 20))
      // The end: a block of no crefs and no hint columns after it.
      .sendAndFlush(Bytes().s16(1).raw(header(1, 0, 8)).i32(0).i32(0));
  closed(srv);
  srv.start();
  xn_ClientHintEnum* h = openPacked<xn_ClientHintEnum>(srv, "hintRange");
  std::vector<std::vector<int>> got;
  for (short ok = h->first(); ok; ok = h->next()) {
    got.push_back({h->cref(), h->fragIndex(), h->confIndex(), h->mapIndex()});
  }
  EXPECT_EQ(got, (std::vector<std::vector<int>>{{7, 1, -1, 5}, {8, 1, 0, 4}, {9, 1, 70000, 3}}));
  EXPECT_FALSE(h->failed());
  xn_Enum* e = h;
  xn_kEnum(e);
  finish(srv);
  EXPECT_EQ(reports.errorTags(), "");
}

// A server that grants nothing, and one that does not know the request:
// the walk is the base protocol's.
TEST(ClientPacked, WithoutAGrantTheWalkIsUnpacked) {
  {
    SCOPED_TRACE("nothing granted");
    ReportCapture reports;
    ScriptedServer srv;
    xnt::opened(srv, "range", 0).expect(wire::requestCrefs(0, 20)).sendAndFlush(wire::batch({1, 2}));
    srv.expect(wire::requestCrefs(0, 20)).sendAndFlush(wire::batch({}));
    closed(srv);
    srv.start();
    xn_ClientEnum* c = openPacked(srv, "range");
    EXPECT_FALSE(c->xn_packed());
    EXPECT_EQ(walkAll(*c), (std::vector<int>{1, 2}));
    xn_Enum* e = c;
    xn_kEnum(e);
    finish(srv);
    EXPECT_EQ(reports.errorTags(), "");
  }
  {
    SCOPED_TRACE("a server without the negotiation");
    ReportCapture reports;
    ScriptedServer srv;
    srv.bareHandshake()
        .expect(wire::offer({{"packed", 1}}), "the offer")
        .sendAndFlush(wire::unknownRequest())
        .acceptNext()
        // The new connection offers nothing.
        .bareHandshake()
        .expect(wire::create("range", 0), "create")
        .sendAndFlush(wire::okSlot(0))
        .expect(wire::requestCrefs(0, 20))
        .sendAndFlush(wire::batch({5, 6, 7}))
        .expect(wire::requestCrefs(0, 20))
        .sendAndFlush(wire::batch({}));
    closed(srv);
    srv.start();
    xn_ClientEnum* c = openPacked(srv, "range");
    EXPECT_FALSE(c->xn_packed());
    EXPECT_EQ(walkAll(*c), (std::vector<int>{5, 6, 7}));
    EXPECT_FALSE(c->failed());
    xn_Enum* e = c;
    xn_kEnum(e);
    finish(srv);
    EXPECT_EQ(reports.errorTags(), "");
  }
}

TEST(ClientPacked, TurnedOffTheClientOffersNothing) {
  for (bool processWide : {true, false}) {
    SCOPED_TRACE(processWide ? "xn_setCompression(false)" : "the connection's own choice");
    ReportCapture reports;
    ScriptedServer srv;
    srv.bareHandshake()
        .expect(wire::create("range", 0), "create, right after the handshake")
        .sendAndFlush(wire::okSlot(0))
        .expect(wire::requestCrefs(0, 20))
        .sendAndFlush(wire::batch({}));
    closed(srv);
    srv.start();
    ko_File* f = nullptr;
    if (processWide) {
      xn_setCompression(false);
      f = xn_connectToService(ku_str(srv.address()));
      xn_setCompression(true);
    } else {
      f = xn_connectToService(ku_str(srv.address()), xn_credentials{}, false);
    }
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->agreedFeatures(), 0u);
    xn_ClientEnum* c = new xn_ClientEnum(f, nullptr, "range");
    c->xn_DoneClientInfo();
    EXPECT_EQ(walkAll(*c), std::vector<int>{});
    xn_Enum* e = c;
    xn_kEnum(e);
    finish(srv);
    EXPECT_EQ(reports.errorTags(), "");
  }
}

// A packed reply that stops in the middle of a block's payload: each
// time-out raises and the wait goes on (the gate opens at the second); the
// block is then read whole. Without a handler's give-up no protocol error
// comes, and none names the block.
TEST(ClientPacked, ATimeOutInTheMiddleOfABlockRaisesAndWaitsOn) {
  ReportCapture reports;
  ScriptedServer srv;
  const std::string reply = packedBatch({7, 8, 300, 70000, 70001});
  openedPacked(srv, "range")
      .expect(wire::requestCrefs(0, 20))
      .sendAndFlush(reply.substr(0, 13))
      .waitGate()
      .sendAndFlush(reply.substr(13))
      .expect(wire::requestCrefs(0, 20))
      .sendAndFlush(Bytes().s16(1).raw(header(0, 0, 0)));
  closed(srv);
  srv.start();
  int timeouts = 0;
  reports.setOnError([&](const ReportCapture::Report& r) {
    if (r.tag == "xnTimeoutError" && ++timeouts == 2) srv.openGate();
  });
  xn_ClientEnum* c = openPacked(srv, "range");
  c->xn_SetTimeout(1);
  std::vector<int> got = walkAll(*c);
  reports.setOnError(nullptr);
  EXPECT_EQ(got, (std::vector<int>{7, 8, 300, 70000, 70001}));
  EXPECT_FALSE(c->failed());
  xn_Enum* e = c;
  xn_kEnum(e);
  finish(srv);
  EXPECT_EQ(reports.errorTags(), "xnTimeoutError xnTimeoutError");
}

// Replies the codec refuses, each the first batch reply of a walk; the
// server then closes. Cut short: the stream ends inside the block.
struct Broken {
  const char* what;
  bool hints;
  std::string reply;
  const char* reason;
};

std::vector<Broken> brokenReplies() {
  std::string run5 = Bytes().raw(header(1, 5, 8)).i32(1).i32(1);
  return {
      {"a header cut short", false, Bytes().s16(1).raw(header(2, 5, 10).bytes().substr(0, 6)), XN_BLOCK_CUT_SHORT},
      {"a payload cut short", false, Bytes().s16(1).raw(header(2, 5, 10)).raw(std::string("\x00\x00\x01", 3)),
       XN_BLOCK_CUT_SHORT},
      {"a raw payload cut short", false, Bytes().s16(1).raw(header(0, 3, 12)).i32(1).i32(2), XN_BLOCK_CUT_SHORT},
      {"an unknown codec", false, Bytes().s16(1).raw(header(5, 1, 4)).i32(1), XN_BLOCK_UNKNOWN_CODEC},
      {"more crefs than asked for", false, Bytes().s16(1).raw(header(1, 21, 8)).i32(1).i32(1), XN_BLOCK_BAD_COUNT},
      {"a negative count", false, Bytes().s16(1).raw(header(1, -1, 8)).i32(1).i32(1), XN_BLOCK_BAD_COUNT},
      {"a run of another length", false, Bytes().s16(1).raw(header(1, 5, 9)).i32(1).i32(1).raw("x"),
       XN_BLOCK_BAD_LENGTH},
      // Control 0x55: four values of 2 bytes each, in a payload of 5 value bytes.
      {"control bytes beyond the payload", false,
       Bytes().s16(1).raw(header(2, 4, 6)).raw(std::string("\x55\x01\x02\x03\x04\x05", 6)), XN_BLOCK_TOO_FEW_VALUES},
      {"a hint column of another count", true, Bytes().s16(1).raw(run5).raw(block({1, 2, 3, 4})),
       XN_BLOCK_COUNTS_DIFFER},
      {"a hint column of a larger count", true, Bytes().s16(1).raw(run5).raw(block({1, 2, 3, 4, 5, 6})),
       XN_BLOCK_COUNTS_DIFFER},
      {"a hint column of an unknown codec", true,
       Bytes().s16(1).raw(run5).raw(block({1, 2, 3, 4, 5})).raw(header(9, 5, 20)), XN_BLOCK_UNKNOWN_CODEC},
  };
}

TEST(ClientPacked, ABrokenBlockIsAProtocolErrorNamingItsReason) {
  for (Broken const& k : brokenReplies()) {
    SCOPED_TRACE(k.what);
    ReportCapture reports;
    ScriptedServer srv;
    const char* name = k.hints ? "hintRange" : "range";
    openedPacked(srv, name)
        .expect(k.hints ? wire::requestHints(0, 20) : wire::requestCrefs(0, 20))
        .sendAndFlush(k.reply)
        .close();
    srv.start();
    xn_ClientEnum* c = k.hints ? openPacked<xn_ClientHintEnum>(srv, name) : openPacked(srv, name);
    EXPECT_EQ(c->first(), 0);
    EXPECT_TRUE(c->failed());
    EXPECT_EQ(c->failedTag().str(), "xnProtocolError");
    EXPECT_EQ(c->failedText().str(), protocolText(k.reason));
    EXPECT_TRUE(c->xn_dead());
    ASSERT_FALSE(reports.errors().empty());
    EXPECT_EQ(reports.errors()[0].text, protocolText(k.reason));
    xn_Enum* e = c;
    xn_kEnum(e);
    finish(srv);
  }
}

// The parallel walk and the merge read the same replies through their
// reply readers: the same reasons, sent as messages under xnServerError.
TEST(ClientPacked, TheParallelWalkAndTheMergeNameTheReasonToo) {
  for (bool merge : {false, true}) {
    for (Broken const& k : brokenReplies()) {
      SCOPED_TRACE(std::string(merge ? "merge: " : "parallel: ") + k.what);
      if (merge && k.hints) continue;  // the merge walks crefs alone
      ReportCapture reports;
      ScriptedServer srv;
      const char* name = k.hints ? "hintRange" : "range";
      openedPacked(srv, name)
          .expect(k.hints ? wire::requestHints(0, 20) : wire::requestCrefs(0, 20))
          .sendAndFlush(k.reply)
          .close();
      srv.start();
      ku_VecT<xn_ClientEnum*> clients;
      clients.ku_append(k.hints ? openPacked<xn_ClientHintEnum>(srv, name) : openPacked(srv, name));
      std::string text = "Protocol error between client and server: " + std::string(k.reason);
      if (merge) {
        xn_ClientMergeEnum m(&clients, nullptr, false);
        EXPECT_EQ(m.first(), 0);
        EXPECT_TRUE(m.failed());
        EXPECT_NE(m.failedText().str().find(text), std::string::npos) << m.failedText().str();
      } else {
        xn_ClientArrayEnum arr(&clients, nullptr);
        EXPECT_EQ(arr.first(), 0);
        EXPECT_TRUE(arr.failed());
        EXPECT_NE(arr.failedText().str().find(text), std::string::npos) << arr.failedText().str();
      }
      finish(srv);
      EXPECT_EQ(reports.messageTags(), "xnServerError");
    }
  }
}

// Packed replies one byte at a time, and in pieces that cut headers and
// values: the parallel walk and the merge park them and have every value.
TEST(ClientPacked, RepliesInPiecesReachTheReaders) {
  std::vector<int> crefs;
  // Ascending (the merge's rule), with differences of one to three bytes.
  for (int i = 0, v = -100; i < 3000; ++i) crefs.push_back(v += 1 + (i % 7) * (i % 7) * 3000);
  std::vector<int> frag(crefs.size(), -1), conf, map;
  for (int v : crefs) {
    conf.push_back(v % 1000);
    map.push_back(-v);
  }
  const std::string plain = packedBatch(crefs), hinted = packedHints(crefs, frag, conf, map);
  for (size_t piece : {size_t(1), size_t(5), size_t(4099)}) {
    for (int kind = 0; kind < 3; ++kind) {
      const bool hints = kind == 1, merge = kind == 2;
      SCOPED_TRACE((merge ? "merge" : hints ? "hints" : "plain") + std::string(", pieces of ") + std::to_string(piece));
      ReportCapture reports;
      ScriptedServer srv;
      const char* name = hints ? "hintRange" : "range";
      const std::string& reply = hints ? hinted : plain;
      openedPacked(srv, name).expect(hints ? wire::requestHints(0, 4000) : wire::requestCrefs(0, 4000));
      // Bytewise pieces only over a short head: the whole reply so would take long.
      size_t at = 0;
      for (; at < reply.size() && at < (piece == 1 ? 64 : reply.size()); at += piece) {
        srv.sendAndFlush(reply.substr(at, piece));
      }
      if (at < reply.size()) srv.sendAndFlush(reply.substr(at));
      srv.expect(hints ? wire::requestHints(0, 4000) : wire::requestCrefs(0, 4000))
          .sendAndFlush(Bytes().s16(1).raw(header(0, 0, 0)));
      closed(srv);
      srv.start();
      ku_VecT<xn_ClientEnum*> clients;
      xn_ClientEnum* c = hints ? openPacked<xn_ClientHintEnum>(srv, name) : openPacked(srv, name);
      c->xn_SetBufferSize(4000);
      clients.ku_append(c);
      std::vector<std::vector<int>> got;
      if (merge) {
        xn_ClientMergeEnum m(&clients, nullptr, false);
        for (short ok = m.first(); ok; ok = m.next()) got.push_back({m.cref()});
        EXPECT_FALSE(m.failed()) << m.failedText().str();
      } else {
        xn_ClientArrayEnum arr(&clients, nullptr);
        for (short ok = arr.first(); ok; ok = arr.next()) {
          if (hints) {
            got.push_back({arr.cref(), arr.fragIndex(), arr.confIndex(), arr.mapIndex()});
          } else {
            got.push_back({arr.cref()});
          }
        }
        EXPECT_FALSE(arr.failed()) << arr.failedText().str();
      }
      std::vector<std::vector<int>> want;
      for (size_t i = 0; i < crefs.size(); ++i) {
        if (hints) {
          want.push_back({crefs[i], frag[i], conf[i], map[i]});
        } else {
          want.push_back({crefs[i]});
        }
      }
      EXPECT_EQ(got, want);
      finish(srv);
      EXPECT_EQ(reports.errorTags() + reports.messageTags(), "");
    }
  }
}

}  // namespace
