// The parent flow on the wire: a scripted client against the real server
// loop, exact bytes both ways: the grant, crefs sent ahead of need, credit
// coming back, a skip told to the client, the end of the parent, and every
// flow message the server refuses.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "protocol/xn_extensions.h"
#include "protocol/xn_protocol.h"
#include "server/xn_server.h"
#include "tests/support/xn_bytes.h"
#include "tests/support/xn_wireClient.h"
#include "tests/support/xn_wireTest.h"

using namespace xnt;

namespace {

Bytes offer(std::string const& name, int version) {
  return Bytes().s16(XN_CLIENT_EXTENSIONS).i32(1).str(name).i32(version);
}
Bytes flowGrant(int window) {
  return okReply().i32(1).str("parent-flow").i32(1).str("window=" + std::to_string(window));
}
Bytes flow(int slot, std::vector<int> const& crefs) {
  return Bytes().s16(XN_CLIENT_PARENT_FLOW).i32(slot).counted(crefs);
}
Bytes done(int slot) { return Bytes().s16(XN_CLIENT_PARENT_DONE).i32(slot); }
Bytes credit(int n) { return Bytes().s16(XN_REPLY_PARENT_CREDIT).i32(n); }
Bytes skipTold(int target) { return Bytes().s16(XN_REPLY_PARENT_SKIP).i32(target); }
// One turn of several messages.
std::string operator+(Bytes const& a, Bytes const& b) { return std::string(a) + std::string(b); }
std::string range(int first, int last) { return Bytes().i32(first).i32(last); }

// The window the server grants, for one test.
class Window {
 public:
  explicit Window(int window) : before_(xn_parentFlowWindow()) { xn_setParentFlowWindow(window); }
  ~Window() { xn_setParentFlowWindow(before_); }
  Window(const Window&) = delete;
  Window& operator=(const Window&) = delete;

 private:
  int before_;
};

class ParentFlow : public xnt_WireTest {
 protected:
  // The grant of a window of 8, then a create with a parent in slot 0.
  void grantAndCreate(std::string const& name, std::string const& params) {
    ASSERT_TRUE(exchange(offer("parent-flow", 1), flowGrant(8)));
    ASSERT_TRUE(exchange(createRequest(name, 1, params), slotReply(0)));
  }
  Window window_{8};
};

TEST_F(ParentFlow, TheGrantNamesTheWindow) {
  struct Case {
    int window;
    std::string answer;
  } cases[] = {
      {65536, flowGrant(65536)}, {1, flowGrant(1)}, {0, okReply().i32(0)},  // --no-parent-flow: never granted
  };
  for (auto const& k : cases) {
    Window w(k.window);
    xnt_WireClient fresh;
    ASSERT_TRUE(fresh.connect(server->address())) << fresh.error();
    fresh.send(offer("parent-flow", 1));
    EXPECT_EQ(hex(fresh.expect(k.answer.size())), hex(k.answer)) << "window " << k.window;
  }
  // Another version is not this one: nothing is granted.
  EXPECT_TRUE(exchange(offer("parent-flow", 2), okReply().i32(0)));
}

// Crefs sent before the request are walked; half the window comes back as
// credit once consumed, the rest before the server waits for more, and the
// end of the parent is its own message.
TEST_F(ParentFlow, CrefsAheadCreditBackAndTheEnd) {
  grantAndCreate("rangeMinusParent", range(1, 20));
  // No reply to a flow message.
  ASSERT_TRUE(c.send(flow(0, {2, 4, 6, 8, 10})));
  EXPECT_TRUE(c.quietFor(50000));
  EXPECT_TRUE(exchange(batchRequest(0, 20), credit(4) + credit(1)));
  EXPECT_TRUE(c.quietFor(50000)) << "the server waits for the parent";
  EXPECT_TRUE(exchange(flow(0, {12}), credit(1)));
  EXPECT_TRUE(exchange(done(0), batchReply({1, 3, 5, 7, 9, 11, 13, 14, 15, 16, 17, 18, 19, 20})));
  EXPECT_TRUE(exchange(batchRequest(0, 20), batchReply({})));
}

// A parent that is empty from the start: the end alone.
TEST_F(ParentFlow, AnEmptyParentIsTheEndAlone) {
  grantAndCreate("rangeMinusParent", range(1, 4));
  ASSERT_TRUE(c.send(done(0)));
  EXPECT_TRUE(exchange(batchRequest(0, 10), batchReply({1, 2, 3, 4})));
}

// The served enumerator skips its parent beyond all it holds: the client is
// told, and what it sent below the target before it knew is dropped (and
// credited back).
TEST_F(ParentFlow, ASkipIsToldAndCrefsBelowItAreDropped) {
  grantAndCreate("rangeAndParent", range(1, 100));
  ASSERT_TRUE(c.send(flow(0, {5})));
  EXPECT_TRUE(exchange(skipRequest(0, 50), skipTold(50) + credit(1)));
  EXPECT_TRUE(exchange(flow(0, {40, 60}), credit(1) + okReply().s16(1)));
  EXPECT_TRUE(exchange(batchRequest(0, 3), credit(1)));
  EXPECT_TRUE(exchange(done(0), batchReply({60})));
}

// A client that walks ahead sends its next requests before the crefs the
// server waits for: they are kept, and served in order once the crefs come.
TEST_F(ParentFlow, RequestsAheadOfTheCrefsWaitTheirTurn) {
  grantAndCreate("rangeMinusParent", range(1, 12));
  ASSERT_TRUE(c.send(flow(0, {2})));
  EXPECT_TRUE(exchange(
      std::string(batchRequest(0, 4)) + std::string(batchRequest(0, 4)) + std::string(batchRequest(0, 4)), credit(1)));
  EXPECT_TRUE(c.quietFor(50000)) << "the first request waits for the parent";
  // 6 and 7 are consumed by the second request, which credits them back
  // before it reads the end.
  EXPECT_TRUE(exchange(flow(0, {6, 7}) + done(0), std::string(batchReply({1, 3, 4, 5})) + std::string(credit(2)) +
                                                      std::string(batchReply({8, 9, 10, 11})) +
                                                      std::string(batchReply({12}))));
}

// Granted, but a slot that never flows keeps the base exchange, byte for byte.
TEST_F(ParentFlow, ASlotThatNeverFlowsIsAskedAsBefore) {
  grantAndCreate("rangeMinusParent", range(1, 5));
  EXPECT_TRUE(exchange(batchRequest(0, 10), parentRequest(20)));
  EXPECT_TRUE(exchange(parentAnswer(0, {2}), parentRequest(20)));
  EXPECT_TRUE(exchange(parentAnswer(0, {}), batchReply({1, 3, 4, 5})));
}

// Every flow message the server cannot take: one error reply, then the
// connection ends.
TEST_F(ParentFlow, RefusedFlowEndsTheConnectionWithItsReason) {
  struct Case {
    const char* what;
    std::string before;  // after the grant and the create
    std::string message;
    std::string text;
  } cases[] = {
      {"overrun", "", flow(0, iota(1, 9)), "Protocol error: 9 parent crefs overrun the window of 8 crefs (8 free)"},
      {"overrun after some", flow(0, iota(1, 5)), flow(0, iota(6, 9)),
       "Protocol error: 4 parent crefs overrun the window of 8 crefs (3 free)"},
      {"no crefs", "", Bytes().s16(XN_CLIENT_PARENT_FLOW).i32(0).i32(0), "Protocol error: a parent flow of 0 crefs"},
      {"negative", "", Bytes().s16(XN_CLIENT_PARENT_FLOW).i32(0).i32(-3), "Protocol error: a parent flow of -3 crefs"},
      {"after the end", done(0), flow(0, {1}), "Protocol error: parent crefs after the end of the parent"},
      {"unknown slot", "", flow(7, {1}), "Enumerator slot 7 is out of range"},
      {"cut short", "", Bytes().s16(XN_CLIENT_PARENT_FLOW).i32(0), "Protocol error: XN_CLIENT_PARENT_FLOW"},
  };
  for (auto const& k : cases) {
    xnt_WireClient w;
    ASSERT_TRUE(w.connect(server->address())) << w.error();
    w.send(offer("parent-flow", 1));
    std::string grant = flowGrant(8);
    EXPECT_EQ(hex(w.expect(grant.size())), hex(grant));
    w.send(createRequest("rangeMinusParent", 1, range(1, 10)));
    EXPECT_EQ(hex(w.expect(6)), hex(slotReply(0)));
    w.send(k.before + k.message);
    if (std::string(k.what) == "cut short") w.shutdownWrite();
    std::string want = errorReply(k.text);
    EXPECT_EQ(hex(w.expect(want.size())), hex(want)) << k.what;
    EXPECT_TRUE(w.expectClosed()) << k.what;
  }
}

// An overrun in the middle of a request: its error reply, and the end.
TEST_F(ParentFlow, AnOverrunInARequestEndsIt) {
  grantAndCreate("rangeMinusParent", range(1, 20));
  ASSERT_TRUE(c.send(flow(0, {2})));
  EXPECT_TRUE(exchange(batchRequest(0, 20), credit(1)));
  EXPECT_TRUE(exchange(flow(0, iota(3, 11)),
                       errorReply("Protocol error: 9 parent crefs overrun the window of 8 crefs (8 free)")));
  EXPECT_TRUE(c.expectClosed());
}

TEST_F(ParentFlow, FlowToASlotWithoutAParentIsRefused) {
  ASSERT_TRUE(exchange(offer("parent-flow", 1), flowGrant(8)));
  ASSERT_TRUE(exchange(createRequest("range", 0, range(1, 3)), slotReply(0)));
  EXPECT_TRUE(exchange(flow(0, {1}), errorReply("Enumerator slot 0 has no parent")));
  EXPECT_TRUE(c.expectClosed());
}

// Without the grant the codes are no requests.
TEST_F(ParentFlow, WithoutTheGrantTheCodesAreUnknown) {
  for (std::string const& m : {std::string(flow(0, {1})), std::string(done(0))}) {
    xnt_WireClient w;
    ASSERT_TRUE(w.connect(server->address())) << w.error();
    w.send(createRequest("rangeMinusParent", 1, range(1, 10)));
    EXPECT_EQ(hex(w.expect(6)), hex(slotReply(0)));
    w.send(m);
    std::string want = errorReply(XN_UNKNOWN_REQUEST_TEXT);
    EXPECT_EQ(hex(w.expect(want.size())), hex(want));
    EXPECT_TRUE(w.expectClosed());
  }
}

// The server asks for nothing in flow: a request that finds the ring empty
// waits, and goes on as the crefs come, one window at a time.
TEST_F(ParentFlow, AWindowOfOneWalksCrefByCref) {
  Window one(1);
  ASSERT_TRUE(exchange(offer("parent-flow", 1), flowGrant(1)));
  ASSERT_TRUE(exchange(createRequest("rangeMinusParent", 1, range(1, 6)), slotReply(0)));
  ASSERT_TRUE(c.send(flow(0, {2})));
  EXPECT_TRUE(exchange(batchRequest(0, 10), credit(1)));
  EXPECT_TRUE(exchange(flow(0, {4}), credit(1)));
  EXPECT_TRUE(exchange(done(0), batchReply({1, 3, 5, 6})));
}

// The turns of a recorded block of docs/protocol.md: "C hex..  note" and
// "S hex..  note" lines; consecutive lines of one direction are one turn.
std::vector<std::pair<char, std::string>> documentedTurns(std::string const& name) {
  std::ifstream in(std::string(QORXN_SOURCE_DIR) + "/docs/protocol.md");
  std::vector<std::pair<char, std::string>> turns;
  std::string line;
  bool inBlock = false;
  while (std::getline(in, line)) {
    if (line.find("<!-- " + name + " -->") != std::string::npos) inBlock = true;
    if (inBlock && line.find("<!-- /" + name + " -->") != std::string::npos) break;
    if (!inBlock || line.size() < 3 || (line[0] != 'C' && line[0] != 'S') || line[1] != ' ') continue;
    size_t note = line.find("  ", 2);
    std::istringstream words(line.substr(2, note == std::string::npos ? std::string::npos : note - 2));
    std::string word, bytes;
    while (words >> word) bytes += static_cast<char>(std::stoi(word, nullptr, 16));
    if (!turns.empty() && turns.back().first == line[0]) {
      turns.back().second += bytes;
    } else {
      turns.emplace_back(line[0], bytes);
    }
  }
  return turns;
}

// The documented exchange is what a server granting a window of 4 answers.
TEST_F(ParentFlow, TheDocumentedExchangeIsTheServersOwn) {
  Window four(4);
  auto turns = documentedTurns("parent-flow exchange");
  ASSERT_FALSE(turns.empty()) << "no block parent-flow exchange in docs/protocol.md";
  for (auto const& t : turns) {
    if (t.first == 'C') {
      ASSERT_TRUE(c.send(t.second));
    } else {
      EXPECT_EQ(hex(c.expect(t.second.size())), hex(t.second));
    }
  }
  EXPECT_TRUE(c.quietFor(50000)) << "nothing beyond the documented bytes";
}

}  // namespace
