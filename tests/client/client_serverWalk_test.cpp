// xn_serverWalk: the parallel walk and the merge, each held only through the
// interface, over a real server loop, tell the same things with the same
// meaning: the clients, the one each cref came from, the batches taken, the
// servers done, and a failure.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/xn_client.h"
#include "client/xn_clientMerge.h"
#include "client/xn_serverWalk.h"
#include "tests/support/xn_faultSupport.h"
#include "tests/support/xn_scriptedServer.h"
#include "tests/support/xn_serverThread.h"

namespace {

using xnt::ReportCapture;

enum class Kind { parallel, merge };

const char* nameOf(Kind k) { return k == Kind::parallel ? "parallel walk" : "merge"; }

// One enumerator on the server per entry: its name and parameters.
struct Shard {
  const char* name;
  std::vector<int> params;
};

// The walk of `kind` over `shards`, in batches of `batch`; *clients the
// client enumerators it took, in order.
std::unique_ptr<xn_serverWalk> walkOver(Kind kind, std::string const& address, std::vector<Shard> const& shards,
                                        int batch, std::vector<xn_ClientEnum*>* clients) {
  ku_VecT<xn_ClientEnum*> handed;
  for (Shard const& s : shards) {
    xn_ClientEnum* c = xnt_openClient(address, s.name, s.params);
    if (c == nullptr) return nullptr;
    c->xn_SetBufferSize(batch);
    clients->push_back(c);
    handed.ku_append(c);
  }
  if (kind == Kind::merge) return std::unique_ptr<xn_serverWalk>(new xn_ClientMergeEnum(&handed, nullptr, false));
  return std::unique_ptr<xn_serverWalk>(new xn_ClientArrayEnum(&handed, nullptr));
}

class ServerWalk : public testing::TestWithParam<Kind> {
 protected:
  ReportCapture reports_;
  xnt_ServerThread server_;
};

// Three servers with 45, 0 and 7 crefs in batches of 20: every cref is told
// as coming from the client whose range holds it; the parallel walk gives
// the rest of each batch from memory, as many crefs as it said, from the
// same client (the merge says -1: it takes them from every batch in turn);
// at the end four batches were taken, every server is done and nothing
// failed.
TEST_P(ServerWalk, EachCrefIsToldWithTheClientItCameFrom) {
  const Kind kind = GetParam();
  SCOPED_TRACE(nameOf(kind));
  std::vector<xn_ClientEnum*> clients;
  std::unique_ptr<xn_serverWalk> walk = walkOver(
      kind, server_.address(), {{"range", {1, 45}}, {"range", {1000, 999}}, {"range", {100, 106}}}, 20, &clients);
  ASSERT_NE(walk, nullptr);
  ASSERT_EQ(walk->clientCount(), 3);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(walk->client(i), clients[static_cast<size_t>(i)]);
  EXPECT_EQ(walk->client(-1), nullptr);
  EXPECT_EQ(walk->client(3), nullptr);
  EXPECT_EQ(walk->currentClient(), -1);

  std::vector<int> perClient(3, 0);
  long long seenBatches = 0;
  long long restOfBatch = 0;  // crefs still due from memory in the batch stood in
  int batchClient = -1;
  int steps = 0;
  for (short ok = walk->first(); ok; ok = walk->next()) {
    ASSERT_LT(++steps, 100);
    const int cref = walk->cref();
    const int at = walk->currentClient();
    const int owner = cref <= 45 ? 0 : 2;
    ASSERT_EQ(at, owner) << "cref " << cref;
    ++perClient[static_cast<size_t>(at)];
    if (kind == Kind::merge) {
      EXPECT_EQ(walk->batchRest(), -1);
      continue;
    }
    if (walk->batchesTaken() != seenBatches) {
      // A new batch: the one before it was used up, as its rest said.
      EXPECT_EQ(restOfBatch, 0) << "cref " << cref;
      seenBatches = walk->batchesTaken();
      batchClient = at;
    } else {
      EXPECT_EQ(at, batchClient) << "cref " << cref;
      EXPECT_EQ(walk->batchRest(), restOfBatch - 1) << "cref " << cref;
    }
    restOfBatch = walk->batchRest();
    EXPECT_GE(restOfBatch, 0);
  }
  EXPECT_EQ(perClient, (std::vector<int>{45, 0, 7}));
  EXPECT_EQ(walk->currentClient(), -1);
  EXPECT_EQ(walk->batchesTaken(), 4);
  EXPECT_EQ(walk->skipRequests(), 0);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(walk->clientDone(i)) << "client " << i;
  EXPECT_FALSE(walk->failed());
  EXPECT_EQ(walk->failedClient(), -1);
}

// A server whose enumerator raises at cref 25 ends either walk with the same
// failure, told the same way: its client, the tag "xnServerError", the
// server's text, the server's address, and one kind for both.
TEST(ServerWalkFailure, IsToldAlikeByBothWalks) {
  ReportCapture reports;
  xnt_ServerThread server;
  std::vector<ku_errKind> kinds;
  for (Kind kind : {Kind::parallel, Kind::merge}) {
    SCOPED_TRACE(nameOf(kind));
    std::vector<xn_ClientEnum*> clients;
    std::unique_ptr<xn_serverWalk> walk =
        walkOver(kind, server.address(), {{"range", {1, 10}}, {"failAt", {11, 60, 25}}}, 5, &clients);
    ASSERT_NE(walk, nullptr);
    int crefs = 0;
    for (short ok = walk->first(); ok && crefs < 1000; ok = walk->next()) ++crefs;
    ASSERT_TRUE(walk->failed());
    EXPECT_EQ(walk->failedClient(), 1);
    EXPECT_EQ(walk->failedTag().str(), "xnServerError");
    EXPECT_NE(walk->failedText().str().find("failAt: reached cref 25"), std::string::npos) << walk->failedText().str();
    EXPECT_NE(walk->failedServer().str().find(std::to_string(server.port())), std::string::npos)
        << walk->failedServer().str();
    EXPECT_FALSE(walk->clientDone(1));
    kinds.push_back(walk->failedKind());
  }
  ASSERT_EQ(kinds.size(), 2u);
  EXPECT_EQ(kinds[0], kinds[1]);
}

// The merge's skip requests are counted through the interface; a skip far
// beyond the batches held asks each server once.
TEST(ServerWalkSkips, TheMergeCountsItsSkipRequests) {
  ReportCapture reports;
  xnt_ServerThread server;
  std::vector<xn_ClientEnum*> clients;
  std::unique_ptr<xn_serverWalk> walk =
      walkOver(Kind::merge, server.address(), {{"range", {1, 1000}}, {"range", {1, 1000}}}, 10, &clients);
  ASSERT_NE(walk, nullptr);
  ASSERT_EQ(walk->first(), 1);
  EXPECT_EQ(walk->skipRequests(), 0);
  ASSERT_EQ(walk->skipCref(900), 1);
  EXPECT_EQ(walk->cref(), 900);
  EXPECT_EQ(walk->skipRequests(), 2);
  EXPECT_GE(walk->currentClient(), 0);
}

INSTANTIATE_TEST_SUITE_P(Kinds, ServerWalk, testing::Values(Kind::parallel, Kind::merge),
                         [](testing::TestParamInfo<Kind> const& kind) {
                           return std::string(kind.param == Kind::parallel ? "Parallel" : "Merge");
                         });

}  // namespace
