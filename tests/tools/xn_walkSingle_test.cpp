// xn_singleWalk: one server's client walked as an xn_serverWalk, over a real
// server loop. Its batches count as xnwalk's summary has always counted
// them: a batch the walk stood at the start of, where a skip straight after
// first() decides where the walk starts.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/support/xn_faultSupport.h"
#include "tests/support/xn_scriptedServer.h"
#include "tests/support/xn_serverThread.h"
#include "tools/xn_walkSingle.h"

namespace {

// The crefs 1..100 in batches of 10, skipped to `skipTo` after first() when
// it is above 0: the crefs walked and the batches counted.
struct SkipCase {
  int skipTo;
  int crefs;
  long long batches;
};

TEST(WalkSingle, CountsTheBatchesItStoodAtTheStartOf) {
  xnt::ReportCapture reports;
  xnt_ServerThread server;
  const SkipCase cases[] = {
      {0, 100, 10},  // no skip: every batch
      {1, 100, 10},  // a skip that stays on the first cref keeps its batch
      {5, 96, 9},    // into the middle of the batch held: it does not count
      {35, 66, 7},   // beyond it: the skip's reply, 35 to 44, counts
      {95, 6, 1},    // to the last crefs, one batch of them
      {101, 0, 0},   // past the end
  };
  for (SkipCase const& c : cases) {
    SCOPED_TRACE("--skip-to " + std::to_string(c.skipTo));
    xn_ClientEnum* client = xnt_openClient(server.address(), "range", {1, 100});
    ASSERT_NE(client, nullptr);
    client->xn_SetBufferSize(10);
    xn_singleWalk walk(client);
    EXPECT_EQ(walk.clientCount(), 1);
    EXPECT_EQ(walk.client(0), client);
    EXPECT_EQ(walk.client(1), nullptr);
    EXPECT_EQ(walk.currentClient(), -1);
    int crefs = 0;
    short ok = walk.first();
    if (ok && c.skipTo > 0) ok = walk.skipCref(c.skipTo);
    long long rest = 0;
    for (; ok; ok = walk.next()) {
      ASSERT_EQ(walk.currentClient(), 0);
      // Within a batch each cref comes from memory, one fewer left each time.
      if (rest > 0) {
        EXPECT_EQ(walk.batchRest(), rest - 1) << "cref " << walk.cref();
      }
      rest = walk.batchRest();
      EXPECT_GE(rest, 0);
      EXPECT_LT(rest, 10);
      ++crefs;
    }
    EXPECT_EQ(crefs, c.crefs);
    EXPECT_EQ(walk.batchesTaken(), c.batches);
    EXPECT_EQ(walk.currentClient(), -1);
    EXPECT_FALSE(walk.failed());
    EXPECT_EQ(walk.failedClient(), -1);
  }
}

// Taken in bulk, the first batch counts once the walk goes on from it, and
// a fill that ends short leaves the walk standing on no cref.
TEST(WalkSingle, AFillGoesOnFromTheFirstBatch) {
  xnt::ReportCapture reports;
  xnt_ServerThread server;
  xn_ClientEnum* client = xnt_openClient(server.address(), "range", {1, 25});
  ASSERT_NE(client, nullptr);
  client->xn_SetBufferSize(10);
  xn_singleWalk walk(client);
  ASSERT_EQ(walk.first(), 1);
  std::vector<int> rows(10);
  int got = 0;
  for (;;) {
    int want = static_cast<int>(walk.batchRest());
    if (want > 0) got += walk.fillCrefs(rows.data(), want);
    if (!walk.next()) break;
  }
  EXPECT_EQ(got, 22);  // 25 crefs, three of them stood on by first() and next()
  EXPECT_EQ(walk.batchesTaken(), 3);
  EXPECT_EQ(walk.currentClient(), -1);
}

}  // namespace
