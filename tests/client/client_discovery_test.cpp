// xn_listServerEnums: against the real server loop, against a scripted server
// without the extension, and against scripted answers that are not a listing.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "client/xn_client.h"
#include "client/xn_discovery.h"
#include "protocol/xn_protocol.h"
#include "tests/support/xn_bytes.h"
#include "tests/support/xn_scriptedServer.h"
#include "tests/support/xn_serverThread.h"

namespace {

using xnt::Bytes;
using xnt::ReportCapture;
using xnt::ScriptedServer;
namespace wire = xnt::wire;

// Microseconds, so ten seconds. The test of a silent server uses a much shorter bound of its own.
const long kTimeoutUs = 10L * 1000 * 1000;

// Lists over a fresh connection and then walks over the same one, which shows that the listing
// leaves the stream at a clean boundary.
TEST(ClientListing, ARealServerListsAndTheConnectionWalksOn) {
  xnt_ServerThread server;
  ko_File* f = xn_connectToService(ku_str(server.address().c_str()));
  ASSERT_NE(f, nullptr);
  xn_enumList list = xn_listServerEnums(f, kTimeoutUs);
  ASSERT_EQ(list.status, xn_listListed) << list.failure.str();
  EXPECT_EQ(xn_declaredParamCount(list, "range"), 2);
  EXPECT_EQ(xn_declaredParamCount(list, "browse"), 0);
  // The helper gives -1 for a count that is not fixed and also for a name that is not listed. Only
  // find() tells the two apart: it returns an entry for "failCreate" and null for "nosuch".
  EXPECT_EQ(xn_declaredParamCount(list, "list"), -1);
  ASSERT_NE(list.find("failCreate"), nullptr);
  EXPECT_EQ(list.find("failCreate")->paramCount, -1);
  EXPECT_EQ(list.find("nosuch"), nullptr);
  EXPECT_EQ(xn_declaredParamCount(list, "nosuch"), -1);
  // Strictly ascending, so duplicates are ruled out too.
  for (size_t i = 1; i < list.enums.size(); ++i) EXPECT_LT(list.enums[i - 1].name.str(), list.enums[i].name.str());

  // The same connection then carries a walk.
  xn_Enum* e = nullptr;
  {
    // The enumerator takes over the stream here: the test frees the enumerator with xn_kEnum at
    // the end and does not touch f again.
    xn_ClientEnum* c = new xn_ClientEnum(f, nullptr, "range");
    f->writeInt(4);
    f->writeInt(6);
    c->xn_DoneClientInfo();
    e = c;
  }
  std::vector<int> crefs;
  for (short ok = e->first(); ok; ok = e->next()) crefs.push_back(e->cref());
  EXPECT_EQ(crefs, (std::vector<int>{4, 5, 6}));
  xn_kEnum(e);
}

// An older server answers the request with its unknown-request error and closes. That exact answer
// means unsupported; other errors count as failures, as the table further down shows.
TEST(ClientListing, AServerWithoutTheExtensionIsUnsupportedNotFailed) {
  ScriptedServer srv;
  srv.handshake().expect(wire::listEnums(), "listing").sendAndFlush(wire::unknownRequest()).close();
  srv.start();
  // In place before the connection is opened, so that an error raised at any point of the exchange
  // is caught.
  ReportCapture reports;
  std::unique_ptr<ko_File> f(xn_connectToService(ku_str(srv.address())));
  ASSERT_NE(f, nullptr);
  xn_enumList list = xn_listServerEnums(f.get(), kTimeoutUs);
  EXPECT_EQ(list.status, xn_listUnsupported);
  EXPECT_EQ(list.failure.str(), "Protocol error: unknown request");
  EXPECT_TRUE(list.enums.empty());
  // With an empty list the count reads as not known, the same as for a name that is missing.
  EXPECT_EQ(xn_declaredParamCount(list, "range"), -1);
  // Nothing is raised: the result says it all.
  EXPECT_EQ(reports.errorTags(), "");
  ASSERT_TRUE(srv.join());
  EXPECT_TRUE(srv.matched()) << srv.report();
  EXPECT_EQ(xnt::hex(srv.receivedAfterHandshake()), "58 4c");
}

// The names arrive out of alphabetical order and must stay so: the client neither sorts them nor
// refuses them.
TEST(ClientListing, AListingIsTakenAsTheServerGivesIt) {
  ScriptedServer srv;
  srv.handshake()
      .expect(wire::listEnums(), "listing")
      .sendAndFlush(wire::enumList({{"zeta", 1}, {"alpha", -1}, {"mid", 0}}))
      .readToEnd();
  srv.start();
  std::unique_ptr<ko_File> f(xn_connectToService(ku_str(srv.address())));
  ASSERT_NE(f, nullptr);
  xn_enumList list = xn_listServerEnums(f.get(), kTimeoutUs);
  ASSERT_EQ(list.status, xn_listListed) << list.failure.str();
  ASSERT_EQ(list.enums.size(), 3u);
  EXPECT_EQ(list.enums[0].name.str(), "zeta");
  EXPECT_EQ(list.enums[0].paramCount, 1);
  EXPECT_EQ(list.enums[1].name.str(), "alpha");
  EXPECT_EQ(list.enums[1].paramCount, -1);
  EXPECT_EQ(xn_declaredParamCount(list, "mid"), 0);
  // The script reads until the client closes, so this has to come before the join.
  f->close();
  ASSERT_TRUE(srv.join());
  EXPECT_TRUE(srv.matched()) << srv.report();
  // The request alone, and nothing after it.
  EXPECT_EQ(xnt::hex(srv.receivedAfterHandshake()), "58 4c");
}

// Each reply is followed by a close, so an answer that is too short shows up at once as a lost
// connection and not as a time-out.
TEST(ClientListing, AnswersThatAreNoListingFailWithTheirReason) {
  struct Case {
    const char* what;
    std::string reply;  // then the server closes
    const char* failure;
    // The class of the failure, which a caller can act on without parsing the text.
    ku_errKind kind;
  };
  // The kind follows from the whole text of an error: the refusal for users counts as
  // unauthenticated only when nothing stands before it. For the numbers, a count of -1 is valid
  // for an entry but not for the listing, -2 is valid for neither, and 65537 is one more than the
  // limit.
  const Case cases[] = {
      {"closed without a reply", "", "the server closed the connection", ku_errKind::disconnected},
      {"another error", wire::error("not today"), "the server refused the listing: not today", ku_errKind::failed},
      {"the refusal of a server with users", wire::error(XN_AUTH_REQUIRED_TEXT),
       "the server refused the listing: authentication required: this server admits users only (see --user)",
       ku_errKind::unauthenticated},
      // Its words inside another text are not it.
      {"its words in another text", wire::error(std::string("disk: ") + XN_AUTH_REQUIRED_TEXT),
       "the server refused the listing: disk: authentication required: this server admits users only (see --user)",
       ku_errKind::failed},
      {"a parent request", wire::parentRequest(20), "a protocol error: the status 2 in reply to the listing",
       ku_errKind::protocol},
      {"a negative count", Bytes().s16(1).i32(-1), "a protocol error: a listing of -1 enumerators",
       ku_errKind::protocol},
      {"a count past the limit", Bytes().s16(1).i32(XN_MAX_LISTED_ENUMS + 1),
       "a protocol error: a listing of 65537 enumerators", ku_errKind::protocol},
      // A huge count costs nothing until its entries come; these never do.
      {"fewer entries than counted", Bytes().s16(1).i32(XN_MAX_LISTED_ENUMS).str("a").i32(1),
       "the server closed the connection", ku_errKind::disconnected},
      {"a count below -1", wire::enumList({{"odd", -2}}), "a protocol error: odd takes -2 parameters",
       ku_errKind::protocol},
      {"a name past the string limit", Bytes().s16(1).i32(1).i32(XN_MAX_STRING_LENGTH + 1),
       "a protocol error: a text longer than allowed", ku_errKind::protocol},
      {"half an entry", Bytes().s16(1).i32(1).str("range").raw(std::string(2, '\0')),
       "the server closed the connection", ku_errKind::disconnected},
  };
  for (auto const& k : cases) {
    SCOPED_TRACE(k.what);
    ScriptedServer srv;
    srv.handshake().expect(wire::listEnums(), "listing");
    // An empty reply stands for no reply, so the server closes right after reading the request.
    if (!k.reply.empty()) srv.sendAndFlush(k.reply);
    srv.close();
    srv.start();
    std::unique_ptr<ko_File> f(xn_connectToService(ku_str(srv.address())));
    ASSERT_NE(f, nullptr);
    xn_enumList list = xn_listServerEnums(f.get(), kTimeoutUs);
    EXPECT_EQ(list.status, xn_listFailed);
    EXPECT_EQ(list.failure.str(), k.failure);
    // Compared by name, so that a mismatch prints two readable words.
    EXPECT_STREQ(ku_errKindName(list.failureKind), ku_errKindName(k.kind));
    EXPECT_TRUE(list.enums.empty());
    ASSERT_TRUE(srv.join());
    EXPECT_TRUE(srv.matched()) << srv.report();
  }
}

// The server reads the request and then holds the connection open at its gate, so nothing but the
// client's own bound can end the call: 200 * 1000 microseconds, reported as 0.2 s.
TEST(ClientListing, ASilentServerFailsAtTheTimeOut) {
  ScriptedServer srv;
  srv.handshake().expect(wire::listEnums(), "listing").waitGate().close();
  srv.start();
  std::unique_ptr<ko_File> f(xn_connectToService(ku_str(srv.address())));
  ASSERT_NE(f, nullptr);
  xn_enumList list = xn_listServerEnums(f.get(), 200 * 1000);
  // Opened only after the call has returned, since an earlier release would close the connection
  // and turn the time-out into a disconnect. It must still come before the join, because the
  // server thread waits at the gate.
  srv.openGate();
  EXPECT_EQ(list.status, xn_listFailed);
  EXPECT_EQ(list.failure.str(), "no answer within 0.2 s");
  EXPECT_EQ(list.streamError, ETIMEDOUT);
  EXPECT_EQ(list.failureKind, ku_errKind::timeout);
  ASSERT_TRUE(srv.join());
  EXPECT_TRUE(srv.matched()) << srv.report();
}

// A null stream gives a failed result with a reason; no server is needed for it.
TEST(ClientListing, NoStreamIsAFailure) {
  xn_enumList list = xn_listServerEnums(nullptr, kTimeoutUs);
  EXPECT_EQ(list.status, xn_listFailed);
  EXPECT_EQ(list.failure.str(), "no connection");
}

}  // namespace
