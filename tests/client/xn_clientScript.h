// The pieces every scripted-server test of a client enumerator begins and
// ends with: the opening and closing exchanges of a script, the batch
// requests sent back to back, a client with its handshake done, and the
// check that a script ran to its end as written.
#pragma once

#include <gtest/gtest.h>

#include "client/xn_client.h"
#include "protocol/xn_protocol.h"
#include "tests/support/xn_bytes.h"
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

}  // namespace xnt
