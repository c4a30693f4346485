// The deepest pipeline with large batches against the real server loop: the
// replies asked for are far more than the sockets hold, so the server stops
// on a full socket with requests of ours still unread while we send more.
// The walk, a skip beyond every batch in flight, the end and a destroy in
// the middle all come through with the crefs of depth 1.
#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include "client/xn_client.h"
#include "kernel/ku_err.h"
#include "tests/support/xn_scriptedServer.h"
#include "tests/support/xn_serverThread.h"
#include "tests/support/xn_wireTest.h"

namespace {

using xnt::ReportCapture;

const int kDepth = xn_ClientEnum::xn_kMaxPipelineDepth;
// 8 KB a reply: a full pipeline asks for 4 MB at the deepest.
const int kBatch = 2048;

class ClientDeepPipeline : public xnt_ServerSuite {
 protected:
  // range lo..hi, no time-out: a wait that never ends is a hang, not a
  // time-out raised.
  xn_ClientEnum* open(int lo, int hi) {
    ko_File* f = xn_connectToService(ku_str(server->address()));
    if (f == nullptr) return nullptr;
    auto* e = new xn_ClientEnum(f, nullptr, ku_str("range"));
    f->writeInt(lo);
    f->writeInt(hi);
    e->xn_DoneClientInfo();
    e->xn_SetPipelineDepth(kDepth);
    e->xn_SetBufferSize(kBatch);
    return e;
  }

  // fillCrefs up to `count` crefs, which must go on from `next` one by one;
  // returns how many came.
  static long fill(xn_ClientEnum* e, int& next, long count) {
    std::vector<db_Cref> buf(100000);
    long got = 0;
    while (got < count) {
      int want = static_cast<int>(std::min<long>(count - got, static_cast<long>(buf.size())));
      int n = e->fillCrefs(buf.data(), want);
      for (int k = 0; k < n; ++k) {
        if (buf[static_cast<size_t>(k)] != next) {
          ADD_FAILURE() << "cref " << buf[static_cast<size_t>(k)] << " where " << next << " was due";
          return got;
        }
        ++next;
      }
      got += n;
      if (n < want) break;
    }
    return got;
  }
};

TEST_F(ClientDeepPipeline, WalkSkipBeyondTheBatchesInFlightAndEnd) {
  ASSERT_GE(kDepth, 64);
  ReportCapture reports;
  const int last = 2500000;
  xn_ClientEnum* e = open(1, last);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->first(), 1);
  ASSERT_EQ(e->cref(), 1);
  int next = 2;
  EXPECT_EQ(fill(e, next, 300000), 300000);
  // More than a whole pipeline ahead: every batch in flight is read first.
  int target = e->cref() + kDepth * kBatch + 100000;
  ASSERT_EQ(e->skipCref(target), 1);
  EXPECT_EQ(e->cref(), target);
  next = target + 1;
  EXPECT_EQ(fill(e, next, last), last - target);
  EXPECT_EQ(next, last + 1);
  EXPECT_EQ(e->next(), 0);
  EXPECT_FALSE(e->failed()) << e->failedTag().c_str();
  delete e;
  EXPECT_EQ(reports.errorTags(), "");
}

// The destroy goes out behind a full pipeline whose replies the server cannot
// all write yet; it reads and drops them, then its own answer.
TEST_F(ClientDeepPipeline, DestroyBehindAFullPipelineOfLargeReplies) {
  ReportCapture reports;
  xn_ClientEnum* e = open(1, 4 * kDepth * kBatch);
  ASSERT_NE(e, nullptr);
  ASSERT_EQ(e->first(), 1);
  int next = 2;
  EXPECT_EQ(fill(e, next, 3 * kBatch), 3 * kBatch);
  EXPECT_FALSE(e->failed());
  delete e;
  EXPECT_EQ(reports.errorTags(), "");
  // The server is free for the next connection.
  xn_ClientEnum* again = open(5, 6);
  ASSERT_NE(again, nullptr);
  ASSERT_EQ(again->first(), 1);
  EXPECT_EQ(again->cref(), 5);
  delete again;
}

}  // namespace
