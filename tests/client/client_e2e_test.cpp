// The client enumerators against the real server: the server loop on a thread
// of this process, and the test host as a separate process.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "client/xn_client.h"
#include "enum/xn_enum.h"
#include "protocol/xn_protocol.h"
#include "tests/support/xn_faultSupport.h"
#include "tests/support/xn_hostProcess.h"
#include "tests/support/xn_scriptedServer.h"
#include "tests/support/xn_serverThread.h"

namespace {

using xnt::ReportCapture;

// The parameter of the suite: each TEST_P below runs once against each kind.
enum ServerKind { kThread, kProcess };

// Gives the two runs readable names. The test library accepts only letters, digits and underscores
// here.
std::string kindName(const testing::TestParamInfo<ServerKind>& info) {
  return info.param == kThread ? "ServerThread" : "HostProcess";
}

// The tags of the client side's own errors (the in-process server may report
// kernel events of its own to the same sink).
std::string clientTags(const ReportCapture& reports) {
  // Joins the matching tags with single spaces in the order they were raised, for example
  // "xnServerError xnProtocolError". An empty result means the client side raised nothing.
  std::string out;
  for (auto& r : reports.errors()) {
    if (r.tag.compare(0, 2, "xn") == 0) out += (out.empty() ? "" : " ") + r.tag;
  }
  return out;
}

// Starts one server of the kind asked for and leaves its address in address_, so that the tests
// need not know which kind they talk to.
class ClientEndToEnd : public testing::TestWithParam<ServerKind> {
 protected:
  void SetUp() override {
    if (GetParam() == kThread) {
      thread_.reset(new xnt_ServerThread());
      address_ = thread_->address();
    } else {
      host_.reset(new xnt_HostProcess());
      // A fatal failure in SetUp keeps the test body from running, so no test tries to connect to
      // a host that did not start.
      ASSERT_TRUE(host_->start()) << host_->error();
      address_ = host_->address();
    }
  }
  void TearDown() override {
    thread_.reset();
    host_.reset();
  }

  // Declared first, so the capture is in place before a server starts and outlives both server
  // pointers.
  ReportCapture reports_;
  std::unique_ptr<xnt_ServerThread> thread_;
  std::unique_ptr<xnt_HostProcess> host_;
  std::string address_;
};

INSTANTIATE_TEST_SUITE_P(Servers, ClientEndToEnd, testing::Values(kThread, kProcess), kindName);

// A million crefs in batches of 20 and of 1000, plain and with hints, equal
// to the local walk of the same range.
TEST_P(ClientEndToEnd, MillionCrefWalksEqualTheLocalWalk) {
  // Mismatches are counted and checked once after the loop; an expectation per cref could print a
  // million messages.
  const int kLast = 1000000;
  for (int batch : {20, 1000}) {
    for (bool hints : {false, true}) {
      SCOPED_TRACE(testing::Message() << "batch " << batch << (hints ? " with hints" : " plain"));
      xn_Enum* local = xn_cEnumDummy(nullptr, 1, kLast);
      xn_ClientEnum* e = xnt_openClient(address_, hints ? "hintRange" : "range", {1, kLast}, hints);
      ASSERT_NE(e, nullptr);
      // Set before first(), so that the first batch already has this size.
      e->xn_SetBufferSize(batch);
      long n = 0, wrong = 0;
      short lr = local->first(), rr = e->first();
      while (lr && rr) {
        int c = local->cref();
        if (e->cref() != c) ++wrong;
        if (hints) {
          // The server derives the hints from the cref, so they can be computed again here: cref
          // 12345 must give 12, 345 and 4. Without hints all three read -1.
          if (e->fragIndex() != c / 1000 || e->confIndex() != c % 1000 || e->mapIndex() != c % 7) ++wrong;
        } else if (e->fragIndex() != -1 || e->confIndex() != -1 || e->mapIndex() != -1) {
          ++wrong;
        }
        ++n;
        lr = local->next();
        rr = e->next();
      }
      // The loop stops as soon as either walk ends. Equal results mean that both ended at the same
      // step, so neither has crefs left over.
      EXPECT_EQ(lr, rr);
      EXPECT_EQ(n, kLast);
      EXPECT_EQ(wrong, 0);
      EXPECT_EQ(e->bufCapacity, batch);
      xn_kEnum(local);
      delete e;
    }
  }
  EXPECT_EQ(clientTags(reports_), "");
}

// A local parent of 100,000 crefs subtracted on the server.
TEST_P(ClientEndToEnd, LocalParentIsSubtractedOnTheServer) {
  // The evens 2 to 200000 make 100,000 parent crefs. Taking them from 1 to 200000 leaves the odd
  // ones, kLast / 2 of them.
  const int kLast = 200000;
  std::vector<int> evens;
  for (int c = 2; c <= kLast; c += 2) evens.push_back(c);
  xn_Enum* parent = xn_cEnumArray(nullptr, evens.data(), static_cast<int>(evens.size()), 1, 0);
  xn_ClientEnum* e = xnt_openClient(address_, "rangeMinusParent", {1, kLast}, false, parent);
  ASSERT_NE(e, nullptr);
  // The model gets an array enumerator of its own over the same crefs, because both walks run side
  // by side and each moves its own position.
  xn_Enum* model = xn_cEnumSubtract(xn_cEnumDummy(nullptr, 1, kLast),
                                    xn_cEnumArray(nullptr, evens.data(), static_cast<int>(evens.size()), 1, 0));
  long n = 0, wrong = 0;
  short mr = model->first(), rr = e->first();
  while (mr && rr) {
    if (e->cref() != model->cref()) ++wrong;
    ++n;
    mr = model->next();
    rr = e->next();
  }
  EXPECT_EQ(mr, rr);
  EXPECT_EQ(n, kLast / 2);
  EXPECT_EQ(wrong, 0);
  // The parent was read to its end, so the server has had all of it.
  EXPECT_EQ(e->parentHasMore, 0);
  xn_krEnum(model);
  delete e;
  // Deleting the client enumerator does not free the local parent. The test does that itself,
  // after the enumerator that reads from it is gone.
  xn_kEnum(parent);
  EXPECT_EQ(clientTags(reports_), "");
}

// Random walks of next() and skipCref() over a remote list against a model:
// skips land inside the batch held and beyond it.
TEST_P(ClientEndToEnd, SkipsFollowTheModel) {
  // A fixed seed, so a failing step comes up again in the next run.
  std::mt19937 rng(20240611);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    std::set<int> picked;
    while (picked.size() < 3000) picked.insert(static_cast<int>(rng() % 60000) - 1000);
    std::vector<int> model(picked.begin(), picked.end());
    // The parameters of "list" are the count and then the crefs, here 3000 followed by 3000
    // distinct values in ascending order.
    std::vector<int> params{static_cast<int>(model.size())};
    params.insert(params.end(), model.begin(), model.end());
    xn_ClientEnum* e = xnt_openClient(address_, "list", params);
    ASSERT_NE(e, nullptr);
    // The rounds use batches of 1, 15, 30 and 45. With a batch of 1 a skip cannot be met by a
    // later cref of the batch held.
    e->xn_SetBufferSize(round == 0 ? 1 : round * 15);
    size_t pos = 0;
    short ok = e->first();
    ASSERT_EQ(ok, 1);
    int steps = 0;
    while (pos < model.size()) {
      ASSERT_EQ(e->cref(), model[pos]) << "step " << steps;
      ++steps;
      if (rng() % 3 == 0) {
        pos++;
        ok = e->next();
      } else {
        // Mostly ahead, at times behind the current cref.
        int target = model[pos] + static_cast<int>(rng() % 400) - 40;
        while (pos < model.size() && model[pos] < target) ++pos;
        // The target lies between 40 behind and 359 ahead of the current cref. If it is not ahead,
        // the model stays where it is, and skipCref must do the same and still return 1: at cref
        // 100 a target of 90 leaves 100 current.
        ok = e->skipCref(target);
      }
      ASSERT_EQ(ok, pos < model.size() ? 1 : 0) << "step " << steps;
    }
    // Past the end the cref reads 0. The list itself may contain 0, so the return value is what
    // tells the end.
    EXPECT_EQ(e->cref(), 0);
    delete e;
  }
  EXPECT_EQ(clientTags(reports_), "");
}

// Changing the size in the middle of a walk must neither lose nor repeat a cref, even while part
// of a batch is still unread.
TEST_P(ClientEndToEnd, BufferSizeChangesBetweenBatches) {
  xn_ClientEnum* e = xnt_openClient(address_, "range", {1, 10000});
  ASSERT_NE(e, nullptr);
  const int sizes[] = {1, 7, 1000, 3, 20};
  std::vector<int> seen;
  int k = 0;
  for (short ok = e->first(); ok; ok = e->next()) {
    seen.push_back(e->cref());
    // Happens at crefs 997, 1994 and so on up to 9970, ten times in all, so each of the five sizes
    // is set twice.
    if (seen.size() % 997 == 0) e->xn_SetBufferSize(sizes[k++ % 5]);
  }
  std::vector<int> all(10000);
  for (int i = 0; i < 10000; ++i) all[static_cast<size_t>(i)] = i + 1;
  EXPECT_EQ(seen, all);
  delete e;
  EXPECT_EQ(clientTags(reports_), "");
}

TEST_P(ClientEndToEnd, SeveralClientsOnOneServer) {
  struct Walker {
    xn_ClientEnum* e;
    int next;  // the cref expected next
    int last;
    bool hints;
    // Left out of the initializers below, so each walker starts as not done.
    bool done = false;
  };
  std::vector<Walker> walkers = {
      {xnt_openClient(address_, "range", {1, 5000}), 1, 5000, false},
      {xnt_openClient(address_, "range", {10001, 13000}), 10001, 13000, false},
      {xnt_openClient(address_, "hintRange", {500, 4000}, true), 500, 4000, true},
  };
  // All three walks are open before any of them goes on, so the server has to keep three positions
  // at the same time.
  for (auto& w : walkers) {
    ASSERT_NE(w.e, nullptr);
    ASSERT_EQ(w.e->first(), 1);
  }
  walkers[1].e->xn_SetBufferSize(7);
  long wrong = 0;
  // Takes one step of each unfinished walker per round. The loop ends with the first round that
  // finds them all done.
  for (bool any = true; any;) {
    any = false;
    for (auto& w : walkers) {
      if (w.done) continue;
      any = true;
      int c = w.e->cref();
      if (c != w.next) ++wrong;
      if (w.hints && (w.e->fragIndex() != c / 1000 || w.e->mapIndex() != c % 7)) ++wrong;
      // Counted up before next() is called, so a finished walker expects one past its last cref.
      // The check after the loop relies on this to prove that no cref is missing at the end.
      ++w.next;
      w.done = w.e->next() == 0;
    }
  }
  for (auto& w : walkers) {
    EXPECT_EQ(w.next, w.last + 1);
    delete w.e;
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(clientTags(reports_), "");
}

// The question may be put before a walk or during one. Asked at cref 1, it must leave the position
// alone, so that next() gives 2.
TEST_P(ClientEndToEnd, BrowseQuestion) {
  xn_ClientEnum* b = xnt_openClient(address_, "browse", {});
  xn_ClientEnum* r = xnt_openClient(address_, "range", {1, 3});
  ASSERT_NE(b, nullptr);
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(b->isBrowse(), 1);
  EXPECT_EQ(r->isBrowse(), 0);
  ASSERT_EQ(r->first(), 1);
  EXPECT_EQ(r->isBrowse(), 0);  // in the middle of a walk too
  EXPECT_EQ(r->next(), 1);
  EXPECT_EQ(r->cref(), 2);
  delete b;
  delete r;
  EXPECT_EQ(clientTags(reports_), "");
}

TEST_P(ClientEndToEnd, ServerErrorsReachTheClient) {
  {
    xn_ClientEnum* e = xnt_openClient(address_, "failCreate", {5});
    ASSERT_NE(e, nullptr);
    // A factory that refuses still leaves an object on the client side, with the slot -1 and the
    // server's text reported. It has to be deleted like any other.
    EXPECT_EQ(e->slot, -1);
    auto errs = reports_.errors();
    ASSERT_FALSE(errs.empty());
    EXPECT_EQ(errs[0].tag, "xnServerError");
    EXPECT_NE(errs[0].text.find("factory refused: 5"), std::string::npos) << errs[0].text;
    delete e;
  }
  // Empties the capture so that the exact list of tags below holds the errors of the second case
  // alone.
  reports_.clear();
  {
    xn_ClientEnum* e = xnt_openClient(address_, "failAt", {1, 100, 50});
    ASSERT_NE(e, nullptr);
    int n = 0;
    for (short ok = e->first(); ok; ok = e->next()) ++n;
    // With the default batch of 20 the client gets 1..20 and 21..40. The batch that meets 50 is
    // lost as a whole, so 41..49 do not arrive either.
    EXPECT_EQ(n, 40);  // two batches; the third meets cref 50
    EXPECT_EQ(e->cref(), 0);
    EXPECT_EQ(clientTags(reports_), "xnServerError xnProtocolError");
    auto errs = reports_.errors();
    ASSERT_FALSE(errs.empty());
    EXPECT_NE(errs[0].text.find("failAt: reached cref 50"), std::string::npos) << errs[0].text;
    delete e;
  }
}

// The host dies in the middle of a walk: the client raises and returns 0;
// nothing hangs or crashes.
TEST(ClientEndToEndProcess, ServerDiesInTheMiddleOfAWalk) {
  ReportCapture reports;
  xnt_HostProcess host;
  ASSERT_TRUE(host.start()) << host.error();
  xn_ClientEnum* e = xnt_openClient(host.address(), "range", {1, 1000000});
  ASSERT_NE(e, nullptr);
  long n = 0;
  short ok = e->first();
  // Stops after 1000 crefs with the walk still under way, far from the end of the range.
  for (; ok && n < 1000; ok = e->next()) ++n;
  ASSERT_TRUE(host.kill(SIGKILL));
  // Waits until the process is really gone, so that what follows reads from a dead server.
  EXPECT_NE(host.waitExit(), -1);
  // What the socket still holds is walked; then the walk fails and ends.
  for (; ok; ok = e->next()) ++n;
  EXPECT_LT(n, 1000000);
  EXPECT_EQ(e->next(), 0);
  EXPECT_EQ(e->cref(), 0);
  // The broken stream was dropped: the destroy sends nothing and warns of nothing.
  testing::internal::CaptureStderr();
  delete e;
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(err.find("WARNING: close client enum protocol error\n"), std::string::npos) << err;
  std::string tags = clientTags(reports);
  // The first 15 characters are exactly this tag. The check below rules out a server error, since
  // a killed host had no chance to send one.
  EXPECT_EQ(tags.substr(0, 15), "xnProtocolError");
  EXPECT_EQ(tags.find("xnServerError"), std::string::npos) << tags;
}

// ---------------------------------------------------------------------------
// The parallel enumerator over separate server processes.

class ClientArrayEndToEnd : public testing::Test {
 protected:
  // Returns void because the ASSERT macros need it. Hosts are appended, so address(i) belongs to
  // the i-th one started.
  void startHosts(int n) {
    for (int i = 0; i < n; ++i) {
      hosts_.emplace_back(new xnt_HostProcess());
      ASSERT_TRUE(hosts_.back()->start()) << hosts_.back()->error();
    }
  }
  std::string address(int i) const { return hosts_[static_cast<size_t>(i)]->address(); }

  ReportCapture reports_;
  std::vector<std::unique_ptr<xnt_HostProcess>> hosts_;
};

// One server needs several batches, one has nothing and one fits into a single batch, so the three
// finish at different times.
TEST_F(ClientArrayEndToEnd, ThreeServersFortyFiveNoneAndSeven) {
  startHosts(3);
  ku_VecT<xn_ClientEnum*> clients;
  clients.ku_append(xnt_openClient(address(0), "range", {1, 45}));
  clients.ku_append(xnt_openClient(address(1), "range", {1, 0}));  // an empty range
  clients.ku_append(xnt_openClient(address(2), "range", {1001, 1007}));
  for (int i = 0; i < 3; ++i) ASSERT_NE(clients.ku_at(i), nullptr);
  // The parallel enumerator takes over the clients; the test does not delete them.
  xn_ClientArrayEnum arr(&clients, nullptr);
  std::vector<int> crefs;
  std::vector<std::vector<int>> batchSizes(3);
  for (short ok = arr.first(); ok; ok = arr.next()) {
    // A position of 0 in the current client marks the first cref of a fresh batch, so a new
    // counter is opened there. For 45 crefs at 20 a batch this gives 20, 20 and 5.
    if (arr.clients[arr.current]->batchPos == 0) batchSizes[static_cast<size_t>(arr.current)].push_back(0);
    ++batchSizes[static_cast<size_t>(arr.current)].back();
    crefs.push_back(arr.cref());
  }
  EXPECT_EQ(batchSizes[0], (std::vector<int>{20, 20, 5}));
  EXPECT_EQ(batchSizes[1], (std::vector<int>{}));
  EXPECT_EQ(batchSizes[2], (std::vector<int>{7}));
  // Each server's crefs in its own order; the servers interleave by arrival.
  std::vector<int> fromFirst, fromThird;
  for (int c : crefs) (c > 1000 ? fromThird : fromFirst).push_back(c);
  std::vector<int> expectFirst(45), expectThird(7);
  for (int i = 0; i < 45; ++i) expectFirst[static_cast<size_t>(i)] = i + 1;
  for (int i = 0; i < 7; ++i) expectThird[static_cast<size_t>(i)] = 1001 + i;
  EXPECT_EQ(fromFirst, expectFirst);
  EXPECT_EQ(fromThird, expectThird);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(arr.doneFlags[i], 1);
  // Unlike a single client, which gives 0 after its end, the parallel one gives -1.
  EXPECT_EQ(arr.cref(), -1);
  EXPECT_EQ(reports_.messageTags(), "");
}

// Both servers send back the parent crefs they receive. If the merged result is 1..25 without gaps
// or repeats, each parent cref went to exactly one of them.
TEST_F(ClientArrayEndToEnd, SharedParentReachesTheServersInFullOnce) {
  startHosts(2);
  xnt::CountingRange parent(1, 25);
  ku_VecT<xn_ClientEnum*> clients;
  clients.ku_append(xnt_openClient(address(0), "parentEcho", {}, false, &parent));
  clients.ku_append(xnt_openClient(address(1), "parentEcho", {}, false, &parent));
  for (int i = 0; i < 2; ++i) ASSERT_NE(clients.ku_at(i), nullptr);
  std::vector<int> crefs;
  {
    // The block ends the enumerator before the counts are checked, so a stray read of the parent
    // during its destruction would show up too.
    xn_ClientArrayEnum arr(&clients, nullptr);
    for (short ok = arr.first(); ok; ok = arr.next()) crefs.push_back(arr.cref());
  }
  // Which server gets which part of the parent depends on timing, so only the sorted crefs can be
  // compared.
  std::sort(crefs.begin(), crefs.end());
  std::vector<int> all(25);
  for (int i = 0; i < 25; ++i) all[static_cast<size_t>(i)] = i + 1;
  EXPECT_EQ(crefs, all);
  EXPECT_EQ(parent.firsts, 1);
  // After first() gives 1, 24 calls bring 2..25 and one more finds the end. A second pass over the
  // parent would raise both counters.
  EXPECT_EQ(parent.nexts, 25);
  EXPECT_EQ(reports_.messageTags(), "");
}

// Hints are a matter of each client: the parallel enumerator must answer from the client that
// holds the current cref, and give -1 for the plain one.
TEST_F(ClientArrayEndToEnd, MixedPlainAndHintClients) {
  startHosts(2);
  ku_VecT<xn_ClientEnum*> clients;
  clients.ku_append(xnt_openClient(address(0), "hintRange", {1, 100}));
  clients.ku_append(xnt_openClient(address(1), "hintRange", {2001, 2100}, true));
  for (int i = 0; i < 2; ++i) ASSERT_NE(clients.ku_at(i), nullptr);
  xn_ClientArrayEnum arr(&clients, nullptr);
  int plain = 0, hinted = 0, wrong = 0;
  for (short ok = arr.first(); ok; ok = arr.next()) {
    int c = arr.cref();
    if (c <= 100) {
      ++plain;
      if (arr.fragIndex() != -1 || arr.confIndex() != -1 || arr.mapIndex() != -1) ++wrong;
    } else {
      ++hinted;
      if (arr.fragIndex() != c / 1000 || arr.confIndex() != c % 1000 || arr.mapIndex() != c % 7) ++wrong;
    }
  }
  EXPECT_EQ(plain, 100);
  EXPECT_EQ(hinted, 100);
  EXPECT_EQ(wrong, 0);
  EXPECT_EQ(reports_.messageTags(), "");
}

// Destroyed in the middle of a walk that shares a parent, the parallel
// enumerator has requests outstanding, whose answers may be crefs or parent
// requests: none is ever read as a destroy's reply, nothing is written to
// standard error and nothing is reported.
TEST_F(ClientArrayEndToEnd, DestroyedInTheMiddleOfASharedParentWalk) {
  startHosts(2);
  // The runs stop after 50, 87, 124, 161 and 198 crefs, so the destruction meets the exchange at
  // different points.
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    xnt::CountingRange parent(1, 1000000);
    ku_VecT<xn_ClientEnum*> clients;
    for (int i = 0; i < 2; ++i) {
      xn_ClientEnum* c = xnt_openClient(address(i), "rangeMinusParent", {1, 10000000}, false, &parent);
      ASSERT_NE(c, nullptr);
      clients.ku_append(c);
    }
    // Starts after the clients are open and lasts until the enumerator is destroyed, so the output
    // of the walk and of the destruction is caught.
    testing::internal::CaptureStderr();
    {
      xn_ClientArrayEnum arr(&clients, nullptr);
      int n = 0;
      for (short ok = arr.first(); ok && n < 50 + run * 37; ok = arr.next()) ++n;
      EXPECT_FALSE(arr.failed());
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(clientTags(reports_), "");
  }
}

TEST_F(ClientArrayEndToEnd, ServerErrorEndsTheWalk) {
  startHosts(2);
  ku_VecT<xn_ClientEnum*> clients;
  clients.ku_append(xnt_openClient(address(0), "range", {1, 1000}));
  clients.ku_append(xnt_openClient(address(1), "failAt", {1, 100, 30}));
  for (int i = 0; i < 2; ++i) ASSERT_NE(clients.ku_at(i), nullptr);
  xn_ClientArrayEnum arr(&clients, nullptr);
  int n = 0;
  for (short ok = arr.first(); ok; ok = arr.next()) ++n;
  // The failing server delivers at most its first batch of 20, since cref 30 falls into the
  // second. Even with all 1000 of the other one, the total stays at 1020.
  EXPECT_LT(n, 1100);
  EXPECT_EQ(arr.next(), 0);
  auto msgs = reports_.messages();
  // The failure is reported once for the whole enumerator, and the further call to next() adds
  // nothing.
  ASSERT_EQ(msgs.size(), 1u);
  EXPECT_EQ(msgs[0].tag, "xnServerError");
  EXPECT_NE(msgs[0].text.find("failAt: reached cref 30"), std::string::npos) << msgs[0].text;
}

}  // namespace
