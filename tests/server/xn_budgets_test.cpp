// What one connection may spend, and the parent answers the server refuses:
// each over-budget request and each refused answer is one error reply that
// says why, and the connection (with its other slots) goes on with correct
// walks.
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kernel/ko_log.h"
#include "kernel/ko_memoryBudget.h"
#include "kernel/ko_service.h"
#include "protocol/xn_protocol.h"
#include "server/xn_metrics.h"
#include "tests/support/xn_bytes.h"
#include "tests/support/xn_wireClient.h"
#include "tests/support/xn_wireTest.h"

using namespace xnt;

namespace {

// Waits (within a bound) until `done` holds: the server counts and releases
// after its reply has left, so a client that has the reply may be ahead.
template <class Done>
bool settle(Done done) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// A figure of this process's /proc status ("VmRSS", "VmHWM"), in bytes; -1 if absent.
long long procStatusBytes(const char* key) {
  std::ifstream status("/proc/self/status");
  std::string line;
  std::string prefix = std::string(key) + ":";
  while (std::getline(status, line)) {
    if (line.compare(0, prefix.size(), prefix) != 0) continue;
    std::istringstream in(line.substr(prefix.size()));
    long long kb = -1;
    in >> kb;
    return kb < 0 ? -1 : kb * 1024;
  }
  return -1;
}

// Starts the peak RSS over from the RSS of now; false where the system cannot.
bool resetPeakRss() {
  std::ofstream clear("/proc/self/clear_refs");
  clear << "5";
  clear.flush();
  return static_cast<bool>(clear);
}

struct SlotCap {
  explicit SlotCap(int n) { ko_setMaxSlots(n); }
  ~SlotCap() { ko_setMaxSlots(1024); }
};

struct MemoryBudgets {
  MemoryBudgets(long long connection, long long server)
      : connection_(ko_maxConnectionMemory()), server_(ko_maxMemory()) {
    if (connection > 0) ko_setMaxConnectionMemory(connection);
    if (server > 0) ko_setMaxMemory(server);
  }
  ~MemoryBudgets() {
    ko_setMaxConnectionMemory(connection_);
    ko_setMaxMemory(server_);
  }
  long long connection_;
  long long server_;
};

class Budgets : public xnt_WireTest {
 protected:
  void SetUp() override {
    // No connection of an earlier test holds memory any more.
    ASSERT_TRUE(settle([] { return ko_serverLoopMetrics().connectionsOpen == 0; }));
    xnt_WireTest::SetUp();
  }

  ::testing::AssertionResult create(std::string const& name, int hasParent, std::string const& params, int slot) {
    return exchange(createRequest(name, hasParent, params), slotReply(slot));
  }
  // A parent walk of slot `slot` (a parentEcho) that yields exactly `crefs`.
  ::testing::AssertionResult walkParent(int slot, std::vector<int> const& crefs) {
    ::testing::AssertionResult r = exchange(batchRequest(slot, 100), parentRequest(20));
    if (!r) return r;
    r = exchange(parentAnswer(slot, crefs), parentRequest(20));
    if (!r) return r;
    return exchange(parentAnswer(slot, {}), batchReply(crefs));
  }
};

// ---- parent answers held to the slot and the count that asked ----

struct AnswerCase {
  const char* what;
  std::string request;  // a batch or skip of slot 0, which asks its parent for 20
  std::string answer;
  std::string text;
};

TEST_F(Budgets, AParentAnswerBeyondItsAskOrForAnotherSlotIsRefusedInStep) {
  ASSERT_TRUE(create("parentEcho", 1, "", 0));
  ASSERT_TRUE(create("parentEcho", 1, "", 1));
  const AnswerCase cases[] = {
      {"one more than asked", batchRequest(0, 50), parentAnswer(0, iota(1, 21)),
       "Protocol error: a parent answer of 21 crefs, where 20 were asked for"},
      {"far more than asked", batchRequest(0, 50), parentAnswer(0, iota(1, 300000)),
       "Protocol error: a parent answer of 300000 crefs, where 20 were asked for"},
      {"far more, in a skip", skipRequest(0, 5), parentAnswer(0, iota(1, 5000)),
       "Protocol error: a parent answer of 5000 crefs, where 20 were asked for"},
      {"for the other proxy", batchRequest(0, 50), parentAnswer(1, {7, 8}),
       "Protocol error: a parent answer for slot 1 in a request of slot 0"},
      {"for the other proxy, in a skip", skipRequest(0, 5), parentAnswer(1, iota(1, 20)),
       "Protocol error: a parent answer for slot 1 in a request of slot 0"},
      {"for the other proxy and too many", batchRequest(0, 50), parentAnswer(1, iota(1, 21)),
       "Protocol error: a parent answer of 21 crefs, where 20 were asked for"},
  };
  for (auto const& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_TRUE(exchange(k.request, parentRequest(20)));
    EXPECT_TRUE(exchange(k.answer, errorReply(k.text)));
    // In step: the next request gets its own reply.
    EXPECT_TRUE(exchange(browseRequest(0), okReply().i32(0)));
  }
  // The other proxy took nothing from the answers meant for slot 0, and both walk right.
  EXPECT_TRUE(walkParent(1, {3, 4, 5}));
  EXPECT_TRUE(walkParent(0, iota(1, 20)));
}

TEST_F(Budgets, AnAnswerOfExactlyTheAskIsTaken) {
  ASSERT_TRUE(create("parentEcho", 1, "", 0));
  EXPECT_TRUE(exchange(batchRequest(0, 50), parentRequest(20)));
  EXPECT_TRUE(exchange(parentAnswer(0, iota(1, 20)), parentRequest(20)));
  EXPECT_TRUE(exchange(parentAnswer(0, {}), batchReply(iota(1, 20))));
}

// A hundred million crefs claimed and sent: read and dropped, never held.
TEST_F(Budgets, AHugeParentAnswerCostsTheServerNoMemory) {
  const int kCrefs = 100 * 1000 * 1000;
  ASSERT_TRUE(create("parentEcho", 1, "", 0));
  ASSERT_TRUE(exchange(batchRequest(0, 50), parentRequest(20)));
  long long before = procStatusBytes("VmRSS");
  ASSERT_GT(before, 0);
  bool peak = resetPeakRss();
  ASSERT_TRUE(c.send(Bytes().s16(XN_CLIENT_PARENT_CREFS).i32(0).i32(kCrefs)));
  const int kPiece = 256 * 1024;
  // One piece sent again and again: the client side allocates nothing as it goes.
  const std::string piece = Bytes().ints(iota(1, kPiece));
  int sent = 0;
  for (; kCrefs - sent >= kPiece; sent += kPiece) ASSERT_TRUE(c.send(piece));
  ASSERT_TRUE(c.send(piece.substr(0, static_cast<size_t>(kCrefs - sent) * 4)));
  std::string reply = errorReply("Protocol error: a parent answer of 100000000 crefs, where 20 were asked for");
  c.setTimeout(60L * 1000 * 1000);
  EXPECT_EQ(hex(c.expect(reply.size())), hex(reply));
  long long after = procStatusBytes(peak ? "VmHWM" : "VmRSS");
  EXPECT_LT(after - before, 64LL * 1024 * 1024) << "from " << before << " to " << after;
  EXPECT_TRUE(walkParent(0, {1, 2}));
}

// ---- isBrowse under capture ----

struct BrowseCase {
  const char* factory;
  std::string text;
  int tag;
};

TEST_F(Budgets, IsBrowseThatThrowsOrRaisesIsAnErrorReplyAndTheSlotGoesOn) {
  const BrowseCase cases[] = {
      {"throwBrowse", "The enumerator threw std::logic_error: no browse here", xn_errException},
      {"raiseBrowse", "raiseBrowse: no browse here", xn_errEnumerator},
  };
  for (auto const& k : cases) {
    SCOPED_TRACE(k.factory);
    long long errorsBefore = xn_serverMetrics().errorReplies[k.tag];
    ASSERT_TRUE(create(k.factory, 0, "", 0));
    EXPECT_TRUE(exchange(batchRequest(0, 2), batchReply({1, 2})));
    EXPECT_TRUE(exchange(browseRequest(0), errorReply(k.text)));
    EXPECT_TRUE(exchange(batchRequest(0, 2), batchReply({3})));
    EXPECT_TRUE(exchange(browseRequest(0), errorReply(k.text)));
    EXPECT_TRUE(exchange(destroyRequest(0), okReply()));
    EXPECT_TRUE(settle([&] { return xn_serverMetrics().errorReplies[k.tag] == errorsBefore + 2; }));
  }
}

// ---- slots ----

TEST_F(Budgets, CreatesBeyondTheSlotBudgetAreRefusedAndServedSlotsGoOn) {
  SlotCap cap(3);
  xn_metrics before = xn_serverMetrics();
  for (int slot = 0; slot < 3; ++slot)
    ASSERT_TRUE(create("range", 0, Bytes().i32(10 * slot + 1).i32(10 * slot + 3), slot));
  const std::string refused = errorReply("the connection's slot budget of 3 enumerators is spent");
  // Refused whatever the factory read: its parameters are read, so the stream stays in step.
  EXPECT_TRUE(exchange(createRequest("range", 0, Bytes().i32(1).i32(2)), refused));
  EXPECT_TRUE(exchange(createRequest("list", 0, Bytes().counted({9, 8, 7})), refused));
  EXPECT_TRUE(exchange(batchRequest(1, 5), batchReply({11, 12, 13})));
  EXPECT_TRUE(exchange(destroyRequest(1), okReply()));
  EXPECT_TRUE(create("list", 0, Bytes().counted({9, 8, 7}), 1));
  EXPECT_TRUE(exchange(batchRequest(1, 5), batchReply({7, 8, 9})));
  EXPECT_TRUE(exchange(batchRequest(2, 5), batchReply({21, 22, 23})));
  EXPECT_TRUE(settle([&] {
    xn_metrics m = xn_serverMetrics();
    return m.budgetExceeded[xn_budgetSlots] == before.budgetExceeded[xn_budgetSlots] + 2 &&
           m.errorReplies[xn_errResource] == before.errorReplies[xn_errResource] + 2;
  }));
}

TEST_F(Budgets, ACreateTakesTheLowestFreeSlot) {
  const int kSlots = 40;
  for (int slot = 0; slot < kSlots; ++slot) ASSERT_TRUE(create("range", 0, Bytes().i32(slot).i32(slot), slot));
  for (int slot : {30, 7, 19}) ASSERT_TRUE(exchange(destroyRequest(slot), okReply()));
  for (int slot : {7, 19, 30, kSlots, kSlots + 1}) EXPECT_TRUE(create("range", 0, Bytes().i32(1).i32(2), slot));
  EXPECT_TRUE(exchange(batchRequest(19, 5), batchReply({1, 2})));
  EXPECT_TRUE(exchange(batchRequest(20, 5), batchReply({20})));
}

// ---- memory ----

struct MemoryCase {
  const char* what;
  std::string request;
};

TEST_F(Budgets, RequestsBeyondTheConnectionsMemoryAreRefusedAndTheRestGoesOn) {
  MemoryBudgets budgets(1 << 20, 0);
  ASSERT_TRUE(create("holdBytes", 0, Bytes().i32(700 * 1024), 0));
  ASSERT_TRUE(create("hintRange", 0, Bytes().i32(1).i32(1000000), 1));
  ASSERT_TRUE(create("parentEcho", 1, "", 2));
  xn_metrics before = xn_serverMetrics();
  const std::string spent = errorReply("the connection's memory budget of 1 MiB is spent");
  // Each would need more than the 324 KiB left; each fits once slot 0 is gone.
  const MemoryCase cases[] = {
      {"a factory's charge", createRequest("holdBytes", 0, Bytes().i32(400 * 1024))},
      {"a list being read", createRequest("list", 0, Bytes().counted(iota(1, 100000)))},
      {"a full hint batch", hintRequest(1, XN_MAX_BATCH_CREFS)},
  };
  for (auto const& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_TRUE(exchange(k.request, spent));
    // The connection goes on.
    EXPECT_TRUE(exchange(browseRequest(0), okReply().i32(0)));
  }
  // Its slots too: nothing of their walks was lost.
  EXPECT_TRUE(exchange(batchRequest(0, 5), batchReply({1, 2, 3})));
  EXPECT_TRUE(exchange(batchRequest(0, 5), batchReply({})));
  EXPECT_TRUE(
      exchange(hintRequest(1, 3), okReply().counted({1, 2, 3}).ints({0, 0, 0}).ints({1, 2, 3}).ints({1, 2, 3})));
  EXPECT_TRUE(walkParent(2, {5, 6}));
  EXPECT_TRUE(settle([&] {
    xn_metrics m = xn_serverMetrics();
    return m.budgetExceeded[xn_budgetConnectionMemory] == before.budgetExceeded[xn_budgetConnectionMemory] + 3 &&
           m.errorReplies[xn_errResource] == before.errorReplies[xn_errResource] + 3;
  }));
  // Freed by a destroy, the memory is the connection's again.
  ASSERT_TRUE(exchange(destroyRequest(0), okReply()));
  EXPECT_TRUE(create("holdBytes", 0, Bytes().i32(400 * 1024), 0));
  EXPECT_TRUE(create("list", 0, Bytes().counted(iota(1, 50000)), 3));
  std::string hints = okReply().counted({4, 5}).ints({0, 0}).ints({4, 5}).ints({4, 5});
  EXPECT_TRUE(exchange(hintRequest(1, 2), hints));
}

// The proxy's buffer is charged as well: an answer the budget cannot hold is
// read and dropped, and the request ends with the budget's text.
TEST_F(Budgets, AParentAnswerTheBudgetCannotHoldIsDroppedInStep) {
  MemoryBudgets budgets(1 << 20, 0);
  ASSERT_TRUE(create("parentEcho", 1, "", 0));
  // All but 40 bytes: room for a batch of 5, not for the 20 crefs of an answer.
  ASSERT_TRUE(create("holdBytes", 0, Bytes().i32((1 << 20) - 40), 1));
  EXPECT_TRUE(exchange(batchRequest(0, 5), parentRequest(20)));
  EXPECT_TRUE(exchange(parentAnswer(0, iota(1, 20)), errorReply("the connection's memory budget of 1 MiB is spent")));
  EXPECT_TRUE(exchange(browseRequest(0), okReply().i32(0)));
  ASSERT_TRUE(exchange(destroyRequest(1), okReply()));
  EXPECT_TRUE(exchange(batchRequest(0, 5), parentRequest(20)));
  EXPECT_TRUE(exchange(parentAnswer(0, iota(21, 40)), batchReply(iota(21, 25))));
}

TEST_F(Budgets, TheServersMemoryIsSharedByItsConnectionsAndComesBackOnClose) {
  ASSERT_TRUE(settle([] { return ko_memoryBudgetMetrics().held == 0; }));
  const long long kBudget = 1 << 20;
  MemoryBudgets budgets(0, kBudget);
  ASSERT_TRUE(create("holdBytes", 0, Bytes().i32(600 * 1024), 0));
  EXPECT_TRUE(settle([] { return xn_serverMetrics().memoryHeld == 600 * 1024; }));
  xnt_WireClient second;
  ASSERT_TRUE(second.connect(server->address())) << second.error();
  const std::string spent = errorReply("the server's memory budget of 1 MiB is spent");
  ASSERT_TRUE(second.send(createRequest("holdBytes", 0, Bytes().i32(600 * 1024))));
  EXPECT_EQ(hex(second.expect(spent.size())), hex(spent));
  ASSERT_TRUE(second.send(createRequest("range", 0, Bytes().i32(1).i32(2))));
  EXPECT_EQ(hex(second.expect(6)), hex(slotReply(0)));
  // The first connection's close returns its memory to the server.
  c.close();
  ASSERT_TRUE(settle([] { return ko_memoryBudgetMetrics().held == 0; }));
  ASSERT_TRUE(second.send(createRequest("holdBytes", 0, Bytes().i32(600 * 1024))));
  EXPECT_EQ(hex(second.expect(6)), hex(slotReply(1)));
  std::string batch = batchReply({1, 2, 3});
  ASSERT_TRUE(second.send(batchRequest(1, 5)));
  EXPECT_EQ(hex(second.expect(batch.size())), hex(batch));
}

// One warning when a budget bites, however often it bites within a second.
TEST_F(Budgets, ABudgetThatBitesIsLoggedAtMostOnceASecond) {
  SlotCap cap(1);
  std::mutex lock;
  std::vector<ko_logEvent> events;  // under lock
  ko_logSink previous = ko_setLogSink([&](ko_logEvent const& e) {
    std::lock_guard<std::mutex> guard(lock);
    if (e.event == "budgetSpent") events.push_back(e);
  });
  auto logged = [&] {
    std::lock_guard<std::mutex> guard(lock);
    return events.size();
  };
  const std::string refused = errorReply("the connection's slot budget of 1 enumerators is spent");
  ASSERT_TRUE(create("range", 0, Bytes().i32(1).i32(2), 0));
  // Refused until one line is logged (an earlier test may have logged less than a second ago).
  EXPECT_TRUE(
      settle([&] { return exchange(createRequest("range", 0, Bytes().i32(1).i32(2)), refused) && logged() > 0; }));
  auto first = std::chrono::steady_clock::now();
  for (int i = 0; i < 20; ++i) EXPECT_TRUE(exchange(createRequest("range", 0, Bytes().i32(1).i32(2)), refused));
  bool withinASecond = std::chrono::steady_clock::now() - first < std::chrono::milliseconds(900);
  ko_setLogSink(previous);
  std::lock_guard<std::mutex> guard(lock);
  ASSERT_FALSE(events.empty());
  if (withinASecond) {
    EXPECT_EQ(events.size(), 1u);
  }
  EXPECT_EQ(events[0].level, ko_logWarn);
  bool named = false;
  for (auto const& f : events[0].fields) named = named || (f.name == "budget" && f.value == "slots");
  EXPECT_TRUE(named);
}

}  // namespace
