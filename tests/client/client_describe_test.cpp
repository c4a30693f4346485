// xn_describeServerEnums: the listing's version 2 (the signatures) against the
// real server loop, the versions a server grants, a server from before the
// negotiation, and the limits a client holds an entry to.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/xn_client.h"
#include "client/xn_discovery.h"
#include "protocol/xn_protocol.h"
#include "tests/support/xn_bytes.h"
#include "tests/support/xn_scriptedServer.h"
#include "tests/support/xn_serverThread.h"

namespace {

using xnt::Bytes;
using xnt::ScriptedServer;
namespace wire = xnt::wire;

// Ten seconds, in microseconds. The servers below answer or close long before that, so a listing
// that runs into this bound has gone wrong.
const long kTimeoutUs = 10L * 1000 * 1000;

// The stream is described first and then handed to an enumerator. The walk at the end comes out
// right only if the listing took exactly its own bytes off the stream, neither leaving some behind
// nor reading too far.
TEST(ClientDescribe, ARealServerGivesEachSignatureAndTheConnectionWalksOn) {
  xnt_ServerThread server;
  ko_File* f = xn_connectToService(ku_str(server.address().c_str()));
  ASSERT_NE(f, nullptr);
  xn_enumCatalog c = xn_describeServerEnums(f, kTimeoutUs);
  ASSERT_EQ(c.status, xn_listListed) << c.failure;
  EXPECT_EQ(c.version, 2);
  const xn_enumEntry* range = c.find("range");
  ASSERT_NE(range, nullptr);
  EXPECT_EQ(range->paramCount, 2);
  EXPECT_EQ(range->shape, XN_SHAPE_FIXED);
  EXPECT_EQ(range->params, (std::vector<std::string>{"first", "last"}));
  EXPECT_EQ(range->description, "the crefs first..last, both included");
  const xn_enumEntry* list = c.find("list");
  ASSERT_NE(list, nullptr);
  // A count of -1 means the number of values is not fixed. The counted shape explains why: the
  // first name stands for the count sent ahead, the second for the values that follow it.
  EXPECT_EQ(list->paramCount, -1);
  EXPECT_EQ(list->shape, XN_SHAPE_COUNTED);
  EXPECT_EQ(list->params, (std::vector<std::string>{"count", "crefs"}));
  const xn_enumEntry* browse = c.find("browse");
  ASSERT_NE(browse, nullptr);
  EXPECT_EQ(browse->shape, XN_SHAPE_FIXED);
  EXPECT_TRUE(browse->params.empty());
  // Registered with no signature: only what version 1 says.
  const xn_enumEntry* plain = c.find("failCreate");
  ASSERT_NE(plain, nullptr);
  EXPECT_EQ(plain->shape, XN_SHAPE_UNDECLARED);
  EXPECT_EQ(plain->paramCount, -1);
  EXPECT_TRUE(plain->params.empty());
  EXPECT_EQ(plain->description, "");
  // Neighbours are compared with a strict less-than, so a name listed twice fails here as well as
  // one out of order.
  for (size_t i = 1; i < c.enums.size(); ++i) EXPECT_LT(c.enums[i - 1].name, c.enums[i].name);

  xn_Enum* e = nullptr;
  {
    // The parameters go straight onto the stream between the constructor and xn_DoneClientInfo, in
    // the order of the signature: first, then last.
    xn_ClientEnum* walk = new xn_ClientEnum(f, nullptr, "range");
    f->writeInt(4);
    f->writeInt(6);
    walk->xn_DoneClientInfo();
    e = walk;
  }
  std::vector<int> crefs;
  for (short ok = e->first(); ok; ok = e->next()) crefs.push_back(e->cref());
  EXPECT_EQ(crefs, (std::vector<int>{4, 5, 6}));
  xn_kEnum(e);
}

// What each kind of server makes of the offer, and what the client sent it.
TEST(ClientDescribe, TheListingIsInTheVersionGranted) {
  // Two entries that differ in shape: "pairs" takes a counted list (count -1, shape 1, two names),
  // "one" a single fixed parameter (shape 0, one name).
  const auto v2 = wire::enumListV2({{"pairs", -1, 1, {"n", "values"}, "pairs of crefs"}, {"one", 1, 0, {"x"}, ""}});
  struct Case {
    const char* what;
    Bytes grant;
    Bytes listing;
    int version;
    int shapeOfFirst;
  };
  // A grant of 1 and a grant of 0 must end alike, as version 1 with the shape undeclared. Version
  // 1 carries a name and a count and nothing more, so there is no shape to report.
  const Case cases[] = {
      {"version 2", wire::listGrant(2), v2, 2, XN_SHAPE_COUNTED},
      {"version 1", wire::listGrant(1), wire::enumList({{"pairs", -1}, {"one", 1}}), 1, XN_SHAPE_UNDECLARED},
      // Granted nothing of "list": the listing answered unoffered, version 1.
      {"no grant", wire::listGrant(0), wire::enumList({{"pairs", -1}, {"one", 1}}), 1, XN_SHAPE_UNDECLARED},
  };
  for (auto const& k : cases) {
    SCOPED_TRACE(k.what);
    ScriptedServer srv;
    srv.handshake()
        .expect(wire::listOffer(), "offer")
        .sendAndFlush(k.grant)
        .expect(wire::listEnums(), "listing")
        .sendAndFlush(k.listing)
        .readToEnd();
    srv.start();
    // No enumerator takes this stream over, so the test owns it and frees it itself.
    std::unique_ptr<ko_File> f(xn_connectToService(ku_str(srv.address())));
    ASSERT_NE(f, nullptr);
    xn_enumCatalog c = xn_describeServerEnums(f.get(), kTimeoutUs);
    ASSERT_EQ(c.status, xn_listListed) << c.failure;
    EXPECT_EQ(c.version, k.version);
    ASSERT_EQ(c.enums.size(), 2u);
    EXPECT_EQ(c.enums[0].name, "pairs");
    EXPECT_EQ(c.enums[0].shape, k.shapeOfFirst);
    // The count is in both versions, so this holds whichever listing was sent.
    EXPECT_EQ(c.enums[1].paramCount, 1);
    if (k.version == 2) {
      EXPECT_EQ(c.enums[0].params, (std::vector<std::string>{"n", "values"}));
      EXPECT_EQ(c.enums[0].description, "pairs of crefs");
      EXPECT_EQ(c.enums[1].params, (std::vector<std::string>{"x"}));
    } else {
      EXPECT_TRUE(c.enums[0].params.empty());
    }
    // The script ends by reading until the client closes, so the stream is closed before the join.
    // In the other order the server would still be reading.
    f->close();
    ASSERT_TRUE(srv.join());
    EXPECT_TRUE(srv.matched()) << srv.report();
    // Compared byte by byte: the offer and one listing request, whatever was granted. A grant of 0
    // brings no second offer and no repeated request.
    EXPECT_EQ(xnt::hex(srv.receivedAfterHandshake()),
              xnt::hex(std::string(wire::listOffer()) + std::string(wire::listEnums())));
  }
}

// The error reply to the offer gets a status of its own, apart from xn_listFailed, and the
// server's text is kept as the reason. A caller can so tell an older server from a broken
// connection.
TEST(ClientDescribe, AServerWithoutTheNegotiationIsToldApart) {
  ScriptedServer srv;
  srv.handshake().expect(wire::listOffer(), "offer").sendAndFlush(wire::unknownRequest()).close();
  srv.start();
  std::unique_ptr<ko_File> f(xn_connectToService(ku_str(srv.address())));
  ASSERT_NE(f, nullptr);
  xn_enumCatalog c = xn_describeServerEnums(f.get(), kTimeoutUs);
  EXPECT_EQ(c.status, xn_listNoExtensions);
  EXPECT_EQ(c.failure, "Protocol error: unknown request");
  EXPECT_TRUE(c.enums.empty());
  ASSERT_TRUE(srv.join());
  EXPECT_TRUE(srv.matched()) << srv.report();

  // A null stream is accepted and reported as an ordinary failure, not as a server without the
  // negotiation.
  xn_enumCatalog none = xn_describeServerEnums(nullptr, kTimeoutUs);
  EXPECT_EQ(none.status, xn_listFailed);
  EXPECT_EQ(none.failure, "no connection");
}

// One entry of version 2 after its name and count, as a server sends it.
Bytes entry(int shape, std::vector<std::string> const& names, std::string const& description) {
  // The number of names is taken from the vector, so it agrees with what follows. Cases that need
  // a false number, such as -1 names or two announced and one sent, build their bytes by hand.
  Bytes b = Bytes().i32(shape).i32(static_cast<int>(names.size()));
  for (auto const& n : names) b.str(n);
  return b.str(description);
}

// Each case sends a listing of one entry, either exactly at a limit, one step past it, or at odds
// with itself, and checks the exact reason given.
TEST(ClientDescribe, AnEntryPastTheLimitsIsAProtocolError) {
  const std::string longest(XN_MAX_PARAM_NAME, 'p');
  std::vector<std::string> most;
  for (int i = 0; i < XN_MAX_SIGNATURE_PARAMS; ++i) most.push_back("p" + std::to_string(i));
  // One name more than allowed: with a limit of 64 this makes 65, the number the expected text
  // quotes.
  std::vector<std::string> tooMany = most;
  tooMany.push_back("extra");
  const std::string widest(XN_MAX_ENUM_DESCRIPTION, 'd');
  struct Case {
    const char* what;
    int count;
    Bytes rest;           // the entry after its name "e" and count
    const char* failure;  // empty: the listing is taken
  };
  // A refused entry is consistent apart from the fault it tests, so that no other check can answer
  // first. The 65 names, for instance, come with a count of 65. The rules shown are: fixed needs
  // as many names as the count, counted needs two names and a count of -1, and undeclared allows
  // no names.
  const Case cases[] = {
      {"names at the limit", 1, entry(0, {longest}, ""), ""},
      {"as many names as allowed", XN_MAX_SIGNATURE_PARAMS, entry(0, most, ""), ""},
      {"a description at the limit", 0, entry(0, {}, widest), ""},
      {"a name too long", 1, entry(0, {longest + "p"}, ""),
       "a protocol error: a parameter name of 65 bytes (at most 64) for e"},
      {"too many names", XN_MAX_SIGNATURE_PARAMS + 1, entry(0, tooMany, ""),
       "a protocol error: 65 parameter names (at most 64) for e"},
      {"a description too long", 0, entry(0, {}, widest + "d"),
       "a protocol error: a description of 257 bytes (at most 256) for e"},
      {"an empty name", 1, entry(0, {""}, ""), "a protocol error: an empty parameter name for e"},
      {"a negative name length", 1, Bytes().i32(0).i32(1).i32(-5),
       "a protocol error: a parameter name of length -5 for e"},
      {"a negative count of names", 0, Bytes().i32(0).i32(-1),
       "a protocol error: -1 parameter names (at most 64) for e"},
      {"an unknown shape", 0, entry(2, {}, ""), "a protocol error: the shape 2 for e"},
      {"fixed names other than the count", 2, entry(0, {"a"}, ""),
       "a protocol error: 1 parameter names for e of shape 0 and count 2"},
      {"counted with one name", -1, entry(1, {"n"}, ""),
       "a protocol error: 1 parameter names for e of shape 1 and count -1"},
      {"counted with a count", 2, entry(1, {"n", "v"}, ""),
       "a protocol error: 2 parameter names for e of shape 1 and count 2"},
      {"undeclared with names", 1, entry(-1, {"a"}, ""),
       "a protocol error: 1 parameter names for e of shape -1 and count 1"},
      {"cut off in the names", 2, Bytes().i32(0).i32(2).str("a"), "the server closed the connection"},
  };
  for (auto const& k : cases) {
    SCOPED_TRACE(k.what);
    ScriptedServer srv;
    // The listing is the status 1, one entry, the name "e", the count and then the rest of the
    // case. Closing right after it lets the entry cut off in its names end as a closed connection
    // instead of waiting for the time-out.
    srv.handshake()
        .expect(wire::listOffer(), "offer")
        .sendAndFlush(wire::listGrant(2))
        .expect(wire::listEnums(), "listing")
        .sendAndFlush(Bytes().s16(1).i32(1).str("e").i32(k.count).raw(k.rest))
        .close();
    srv.start();
    std::unique_ptr<ko_File> f(xn_connectToService(ku_str(srv.address())));
    ASSERT_NE(f, nullptr);
    xn_enumCatalog c = xn_describeServerEnums(f.get(), kTimeoutUs);
    // Wrapped in a string to test the characters; the field itself is a pointer.
    if (std::string(k.failure).empty()) {
      ASSERT_EQ(c.status, xn_listListed) << c.failure;
      ASSERT_EQ(c.enums.size(), 1u);
      EXPECT_EQ(c.enums[0].name, "e");
    } else {
      EXPECT_EQ(c.status, xn_listFailed);
      EXPECT_EQ(c.failure, k.failure);
      // A bad entry voids the whole listing, so a caller finds no half-read entry.
      EXPECT_TRUE(c.enums.empty());
    }
    ASSERT_TRUE(srv.join());
  }
}

}  // namespace
