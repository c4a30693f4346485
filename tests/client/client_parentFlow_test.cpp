// The client's side of the parent flow, against scripted servers that check
// and write exact bytes: the offer, the crefs sent within the credit, a skip
// that moves the parent, the end; a grant the client refuses; a server that
// does not know the extension.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "client/xn_client.h"
#include "enum/xn_enum.h"
#include "protocol/xn_extensions.h"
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
using xnt::ReportCapture;
using xnt::ScriptedServer;
namespace wire = xnt::wire;

Bytes offer() { return Bytes().s16(XN_CLIENT_EXTENSIONS).i32(1).str("parent-flow").i32(1); }
Bytes grant(std::string const& parameters) {
  return Bytes().s16(XN_REPLY_OK).i32(1).str("parent-flow").i32(1).str(parameters);
}
Bytes flow(int slot, std::vector<int> const& crefs) {
  return Bytes().s16(XN_CLIENT_PARENT_FLOW).i32(slot).counted(crefs);
}
Bytes done(int slot) { return Bytes().s16(XN_CLIENT_PARENT_DONE).i32(slot); }
Bytes credit(int n) { return Bytes().s16(XN_REPLY_PARENT_CREDIT).i32(n); }
Bytes skipTold(int target) { return Bytes().s16(XN_REPLY_PARENT_SKIP).i32(target); }
std::string operator+(Bytes const& a, Bytes const& b) { return std::string(a) + std::string(b); }

TEST(ClientParentFlow, TheParentFlowsWithinItsCreditAndFollowsASkip) {
  ReportCapture reports;
  xn_Enum* parent = xn_cEnumDummy(nullptr, 101, 110);
  ScriptedServer srv;
  srv.handshake()
      .expect(offer(), "the offer")
      .sendAndFlush(grant("window=4"))
      .expect(wire::create("rangeMinusParent", 1), "create")
      .sendAndFlush(wire::okSlot(0))
      // The window's worth goes before the first request, and no more.
      .expect(flow(0, {101, 102, 103, 104}) + wire::requestCrefs(0, 20), "the window, then the request")
      .sendAndFlush(credit(2))
      .expect(flow(0, {105, 106}), "two crefs for a credit of two")
      // The skip moves the parent: 107 and 108 never leave.
      .sendAndFlush(skipTold(109))
      .sendAndFlush(credit(4))
      .expect(flow(0, {109, 110}) + done(0), "the rest from the skip's target, then the end")
      .sendAndFlush(wire::batch({1, 2, 3}))
      .expect(wire::requestCrefs(0, 20), "the next batch")
      .sendAndFlush(wire::batch({}));
  closed(srv, 0);
  srv.start();
  xn_ClientEnum* e = openClient(srv, "rangeMinusParent", parent);
  EXPECT_EQ(e->xn_parentFlowWindow(), 4);
  std::vector<int> seen;
  for (short ok = e->first(); ok; ok = e->next()) seen.push_back(e->cref());
  EXPECT_EQ(seen, (std::vector<int>{1, 2, 3}));
  EXPECT_TRUE(e->xn_parentFlows());
  EXPECT_FALSE(e->failed());
  delete e;
  finish(srv);
  xn_kEnum(parent);
  EXPECT_EQ(reports.errorTags(), "");
}

// A credit the client never spent is a broken server: the stream ends.
TEST(ClientParentFlow, CreditBeyondTheWindowBreaksTheWalk) {
  ReportCapture reports;
  xn_Enum* parent = xn_cEnumDummy(nullptr, 1, 3);
  ScriptedServer srv;
  srv.handshake()
      .expect(offer())
      .sendAndFlush(grant("window=8"))
      .expect(wire::create("rangeMinusParent", 1))
      .sendAndFlush(wire::okSlot(0))
      .expect(flow(0, {1, 2, 3}) + done(0) + std::string(wire::requestCrefs(0, 20)))
      .sendAndFlush(credit(6))
      .readToEnd();
  srv.start();
  xn_ClientEnum* e = openClient(srv, "rangeMinusParent", parent);
  EXPECT_EQ(e->first(), 0);
  EXPECT_TRUE(e->failed());
  EXPECT_EQ(e->failedText().str(), "parent-flow: a credit of 6 crefs where 3 of the window of 8 were out");
  EXPECT_TRUE(e->xn_dead());
  delete e;
  finish(srv);
  xn_kEnum(parent);
}

// A grant the client cannot use is refused in a message that says why, and
// the parent is answered as asked: the base exchange, byte for byte.
TEST(ClientParentFlow, AGrantOfNoUsableWindowIsRefusedClearly) {
  struct Case {
    const char* parameters;
    const char* why;
  } cases[] = {
      {"window=0", "parent-flow: a window of 0 crefs (1 to 1048576)"},
      {"window=1048577", "parent-flow: a window of 1048577 crefs (1 to 1048576)"},
      {"window=99999999999", "parent-flow: the parameters 'window=99999999999' are not window=N"},
      {"", "parent-flow: the parameters '' are not window=N"},
      {"window=-4", "parent-flow: the parameters 'window=-4' are not window=N"},
  };
  for (auto const& k : cases) {
    ReportCapture reports;
    xn_Enum* parent = xn_cEnumDummy(nullptr, 2, 2);
    ScriptedServer srv;
    srv.handshake()
        .expect(offer())
        .sendAndFlush(grant(k.parameters))
        .expect(wire::create("rangeMinusParent", 1))
        .sendAndFlush(wire::okSlot(0))
        .expect(wire::requestCrefs(0, 20), "the base request, no flow before it")
        .sendAndFlush(wire::parentRequest(20))
        .expect(wire::parentAnswer(0, {2}), "the base answer")
        .sendAndFlush(wire::batch({1, 3}));
    closed(srv, 0);
    srv.start();
    xn_ClientEnum* e = openClient(srv, "rangeMinusParent", parent);
    EXPECT_EQ(e->xn_parentFlowWindow(), 0) << k.parameters;
    ASSERT_EQ(e->first(), 1);
    EXPECT_EQ(e->cref(), 1);
    EXPECT_FALSE(e->xn_parentFlows());
    delete e;
    finish(srv);
    xn_kEnum(parent);
    ASSERT_EQ(reports.messages().size(), 1u) << k.parameters;
    EXPECT_EQ(reports.messages()[0].tag, "xnParentFlowRefused");
    EXPECT_EQ(reports.messages()[0].text,
              std::string("the parent flow is refused: ") + k.why + "; the parent is answered as asked");
    EXPECT_EQ(reports.errorTags(), "") << k.parameters;
  }
}

// A server of the base protocol ends the connection on the offer: the client
// connects again and walks with the base exchange.
TEST(ClientParentFlow, AServerWithoutTheExtensionGetsTheBaseExchange) {
  ReportCapture reports;
  xn_Enum* parent = xn_cEnumDummy(nullptr, 2, 2);
  ScriptedServer srv;
  srv.handshake()
      .expect(offer())
      .sendAndFlush(Bytes().s16(XN_REPLY_ERROR).str(XN_UNKNOWN_REQUEST_TEXT))
      .acceptNext()
      .handshake()
      .expect(wire::create("rangeMinusParent", 1), "create on the new connection")
      .sendAndFlush(wire::okSlot(0))
      .expect(wire::requestCrefs(0, 20))
      .sendAndFlush(wire::parentRequest(20))
      .expect(wire::parentAnswer(0, {2}))
      .sendAndFlush(wire::batch({1}));
  closed(srv, 0);
  srv.start();
  xn_ClientEnum* e = openClient(srv, "rangeMinusParent", parent);
  ASSERT_EQ(e->first(), 1);
  EXPECT_EQ(e->cref(), 1);
  EXPECT_EQ(e->xn_parentFlowWindow(), 0);
  delete e;
  finish(srv);
  xn_kEnum(parent);
  EXPECT_EQ(reports.errorTags(), "");
}

// Turned off, for the process or for one enumerator: no offer, or no flow.
TEST(ClientParentFlow, TurnedOffTheParentIsAnsweredAsAsked) {
  ReportCapture reports;
  xn_Enum* parent = xn_cEnumDummy(nullptr, 2, 2);
  ScriptedServer srv;
  srv.handshake()
      .expect(offer())
      .sendAndFlush(grant("window=4"))
      .expect(wire::create("rangeMinusParent", 1))
      .sendAndFlush(wire::okSlot(0))
      .expect(wire::requestCrefs(0, 20), "no flow before the request")
      .sendAndFlush(wire::parentRequest(20))
      .expect(wire::parentAnswer(0, {2}))
      .sendAndFlush(wire::batch({1}));
  closed(srv, 0);
  srv.acceptNext()
      .handshake()
      .expect(wire::create("rangeMinusParent", 1), "no offer at all")
      .sendAndFlush(wire::okSlot(0));
  closed(srv, 0);
  srv.start();
  xn_ClientEnum* e = openClient(srv, "rangeMinusParent", parent);
  e->xn_SetParentFlow(false);
  ASSERT_EQ(e->first(), 1);
  delete e;
  xn_setParentFlow(false);
  xn_ClientEnum* off = openClient(srv, "rangeMinusParent", parent);
  xn_setParentFlow(true);
  delete off;
  finish(srv);
  xn_kEnum(parent);
  EXPECT_EQ(reports.errorTags(), "");
}

// A server that reads nothing while the parallel walk streams a large parent
// to it: what its socket cannot take waits in the client, and the walk takes
// the other server's crefs meanwhile (a walk held by its own sending would
// wait for the gate, which opens only after a minute).
TEST(ClientParentFlow, AServerThatDoesNotReadHoldsNoOtherServer) {
  ReportCapture reports;
  xnt_ServerThread fast;
  xn_Enum* slowParent = xn_cEnumDummy(nullptr, 1, 8000000);
  xn_Enum* fastParent = xn_cEnumDummy(nullptr, 1, 50000);
  ScriptedServer slow;
  slow.handshake()
      .expect(offer())
      .sendAndFlush(grant("window=1048576"))
      .expect(wire::create("rangeMinusParent", 1), "create")
      .sendAndFlush(wire::okSlot(0))
      .waitGate()
      .readToEnd();
  slow.start();
  ku_VecT<xn_ClientEnum*> clients;
  clients.ku_put(0) = openClient(slow, "rangeMinusParent", slowParent);
  {
    ko_File* f = xn_connectToService(ku_str(fast.address().c_str()));
    xn_ClientEnum* e = new xn_ClientEnum(f, fastParent, "rangeMinusParent");
    f->writeInt(1);
    f->writeInt(100000);
    e->xn_DoneClientInfo();
    e->xn_SetBufferSize(1000);
    clients.ku_put(1) = e;
  }
  auto* all = new xn_ClientArrayEnum(&clients, nullptr);
  auto started = std::chrono::steady_clock::now();
  long long seen = 0;
  for (short ok = all->first(); ok; ok = all->next()) {
    EXPECT_EQ(all->current, 1);
    if (++seen == 50000) break;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  EXPECT_EQ(seen, 50000);
  EXPECT_LT(seconds, 30.0) << "the walk waited for the server that reads nothing";
  EXPECT_FALSE(all->clients[0]->xn_dead());
  slow.openGate();
  delete all;
  slow.join();
  xn_kEnum(slowParent);
  xn_kEnum(fastParent);
}

}  // namespace
