// The pieces every scripted-server test of a client enumerator begins and
// ends with: the opening and closing exchanges of a script, the batch
// requests sent back to back, a client with its handshake done, and the
// check that a script ran to its end as written; and the fixture that
// puts them together (ClientScriptTest).
#pragma once

#include <gtest/gtest.h>

#include "client/xn_client.h"
#include "protocol/xn_protocol.h"
#include "tests/support/xn_bytes.h"
#include "tests/support/xn_scriptTest.h"
#include "tests/support/xn_scriptedServer.h"

namespace xnt {

// The usual opening: handshake, the create request of `name` with no
// parameters, and the slot.
inline ScriptedServer& opened(ScriptedServer& srv, const char* name, int slot, int hasParent = 0) {
  return srv.handshake().expect(wire::create(name, hasParent), "create").sendAndFlush(wire::okSlot(slot));
}

// The usual ending: the destroy request, its reply, and the close.
inline ScriptedServer& closed(ScriptedServer& srv, int slot = 0) {
  return srv.expect(wire::destroy(slot), "destroy").sendAndFlush(wire::ok()).readToEnd();
}

// `n` batch requests back to back, as one expect.
inline Bytes requests(int n, int slot, int wanted, bool hints = false) {
  Bytes b;
  for (int k = 0; k < n; ++k) b.raw(hints ? wire::requestHints(slot, wanted) : wire::requestCrefs(slot, wanted));
  return b;
}

// A client of `name` on `srv` whose handshake is done.
template <class E = xn_ClientEnum>
E* openClient(ScriptedServer& srv, const char* name, xn_Enum* parent = nullptr) {
  E* e = new E(xn_connectToService(ku_str(srv.address())), parent, ku_str(name));
  e->xn_DoneClientInfo();
  return e;
}

// And one that asks `depth` batches of `batch` crefs ahead.
template <class E = xn_ClientEnum>
E* openClient(ScriptedServer& srv, const char* name, int depth, int batch, xn_Enum* parent = nullptr) {
  E* e = openClient<E>(srv, name, parent);
  e->xn_SetPipelineDepth(depth);
  e->xn_SetPipelineStart(depth);
  e->xn_SetBufferSize(batch);
  return e;
}

// The script ended, and every step of it matched.
inline void finish(ScriptedServer& srv) {
  ASSERT_TRUE(srv.join()) << "the script did not end";
  EXPECT_TRUE(srv.matched()) << srv.report();
}

// A client enumerator against one scripted server:
//
//   class Walks : public xnt::ClientScriptTest {};
//   TEST_F(Walks, OneBatch) {
//     scriptOpened("range", 0).expect(wire::requestCrefs(0, 20)).sendAndFlush(wire::batch({4}));
//     scriptClosed(0);
//     xn_ClientEnum* e = open("range");
//     EXPECT_EQ(e->first(), 1);
//     finishClean();  // destroys the client, then checks the script
//   }
//
// The fixture owns the client open() gives; finishClean() (or closeClient()
// before it) destroys it, and so does the end of the test.
class ClientScriptTest : public ScriptTest {
 protected:
  ~ClientScriptTest() override { closeClient(); }

  // The usual opening and ending of the script (opened(), closed()).
  ScriptedServer& scriptOpened(const char* name, int slot, int hasParent = 0) {
    return opened(script(), name, slot, hasParent);
  }
  void scriptClosed(int slot = 0) { closed(script(), slot); }

  // Starts the server and connects the client under test (its handshake
  // done); one client per test.
  template <class E = xn_ClientEnum>
  E* open(const char* name, xn_Enum* parent = nullptr) {
    start();
    E* e = openClient<E>(script(), name, parent);
    client_ = e;
    return e;
  }
  template <class E = xn_ClientEnum>
  E* open(const char* name, int depth, int batch, xn_Enum* parent = nullptr) {
    start();
    E* e = openClient<E>(script(), name, depth, batch, parent);
    client_ = e;
    return e;
  }
  // Destroys the client now (its destroy exchange runs).
  void closeClient() { xn_kEnum(client_); }

  void finishClean() { finishReporting(""); }
  void finishReporting(std::string const& errorTags) {
    closeClient();
    ScriptTest::finishReporting(errorTags);
  }

 private:
  xn_Enum* client_ = nullptr;
};

}  // namespace xnt
