// The listing of a server's enumerators through the real programs: xnwalk
// --list against xnserve, the refusal of a walk whose parameter count a server
// declares otherwise, a server without the listing walked as before, and the
// listing exchange in docs/protocol.md against a real xnserve.
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/ko_File.h"
#include "protocol/xn_protocol.h"
#include "tests/support/xn_bytes.h"
#include "tests/support/xn_scriptedServer.h"
#include "tests/support/xn_wireClient.h"
#include "tests/tools/xn_toolProcess.h"

namespace {

namespace wire = xnt::wire;

const int kRunMs = 120000;

std::string xnwalkPath() { return xnt_toolPath("xnwalk"); }

// The bytes a scripted server read after the three handshake strings of its
// first connection.
std::string afterHandshake(xnt::ScriptedServer const& srv) {
  std::string all = srv.received();
  // The default offer of extensions, which handshake() answers, comes first.
  size_t skip = xnt::wire::offer({{"packed", 1}}).bytes().size();
  for (auto const& s : srv.handshakeStrings()) skip += 4 + s.size();
  return skip <= all.size() ? all.substr(skip) : std::string();
}

int lineCount(std::string const& text) {
  int n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

const char kBuiltinListing[] =
    "browse 0\n"
    "busyRange 3\n"
    "evens 2\n"
    "hintRange 2\n"
    "list ?\n"
    "range 2\n"
    "rangeAndParent 2\n"
    "rangeMinusParent 2\n"
    "rangeOrParent 2\n"
    "stride 3\n";

TEST(ToolsListing, ListPrintsEachServersEnumeratorsAndTheirCounts) {
  xnt_Server full;
  ASSERT_TRUE(full.start({"--bench-enums", "--load", XNT_PLUGIN_PATH})) << full.error();
  auto one = xnt_run(xnwalkPath(), {"--server", full.address(), "--list"}, kRunMs);
  EXPECT_EQ(xnt_exitCode(one.status), 0) << one.err;
  EXPECT_EQ(one.out, kBuiltinListing);
  EXPECT_EQ(one.err, "");

  // With several servers each line names its server.
  xnt_Server plain;
  ASSERT_TRUE(plain.start()) << plain.error();
  auto two = xnt_run(xnwalkPath(), {"--list", "--server", plain.address(), "--server", full.address()}, kRunMs);
  EXPECT_EQ(xnt_exitCode(two.status), 0) << two.err;
  std::string expected;
  for (const char* line : {"browse 0", "hintRange 2", "list ?", "range 2", "rangeAndParent 2", "rangeMinusParent 2",
                           "rangeOrParent 2"}) {
    expected += plain.address() + " " + line + "\n";
  }
  std::istringstream lines(kBuiltinListing);
  for (std::string line; std::getline(lines, line);) expected += full.address() + " " + line + "\n";
  EXPECT_EQ(two.out, expected);

  auto withEnum = xnt_run(xnwalkPath(), {"--server", full.address(), "--list", "range"}, kRunMs);
  EXPECT_EQ(xnt_exitCode(withEnum.status), 2);
  EXPECT_EQ(withEnum.err, "xnwalk: --list takes no enumerator (see xnwalk --help)\n");
}

TEST(ToolsListing, ListOfAServerWithoutTheListingIsOneLineAndStatus1) {
  xnt::ScriptedServer old;
  old.handshake().expect(wire::listEnums(), "listing").sendAndFlush(wire::unknownRequest()).close();
  old.start();
  xnt_Server good;
  ASSERT_TRUE(good.start()) << good.error();
  // The other server is still listed.
  auto r = xnt_run(xnwalkPath(), {"--list", "--server", old.address(), "--server", good.address()}, kRunMs);
  EXPECT_EQ(xnt_exitCode(r.status), 1);
  EXPECT_EQ(r.err, "xnwalk: " + old.address() + ": the server does not list its enumerators\n");
  EXPECT_NE(r.out.find(good.address() + " range 2\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(old.address()), std::string::npos) << r.out;
  ASSERT_TRUE(old.join());
  EXPECT_TRUE(old.matched()) << old.report();

  // A server that cannot be reached: the kernel's reason, in one line.
  int port = -1;
  {
    ku_str why;
    std::unique_ptr<ko_listener> l(ko_listener::open("127.0.0.1:0", &why));
    ASSERT_TRUE(l) << why.str();
    port = l->port();
  }
  std::string gone = "127.0.0.1:" + std::to_string(port);
  auto unreachable = xnt_run(xnwalkPath(), {"--list", "--server", gone}, kRunMs);
  EXPECT_EQ(xnt_exitCode(unreachable.status), 1);
  EXPECT_EQ(lineCount(unreachable.err), 1) << unreachable.err;
  EXPECT_EQ(unreachable.err.find("xnwalk: Cannot connect to " + gone), 0u) << unreachable.err;
  EXPECT_EQ(unreachable.out, "");
}

TEST(ToolsListing, AWalkWithAnotherCountIsRefusedBeforeAnyCreate) {
  xnt_Server server;
  ASSERT_TRUE(server.start({"--bench-enums", "--load", XNT_PLUGIN_PATH})) << server.error();
  struct Case {
    std::vector<std::string> walk;
    std::string message;
  };
  const Case cases[] = {
      {{"range", "1"}, "range takes 2 parameters, 1 given"},
      {{"range", "1", "2", "3"}, "range takes 2 parameters, 3 given"},
      {{"browse", "7"}, "browse takes 0 parameters, 1 given"},
      {{"busyRange", "1", "2"}, "busyRange takes 3 parameters, 2 given"},
      {{"evens", "1", "2", "3"}, "evens takes 2 parameters, 3 given"},
      {{"--hints", "hintRange"}, "hintRange takes 2 parameters, 0 given"},
  };
  for (auto const& k : cases) {
    std::vector<std::string> args = {"--server", server.address()};
    args.insert(args.end(), k.walk.begin(), k.walk.end());
    auto r = xnt_run(xnwalkPath(), args, kRunMs);
    EXPECT_EQ(xnt_exitCode(r.status), 2) << k.message << ": " << r.err;
    EXPECT_EQ(r.err, "xnwalk: " + server.address() + ": " + k.message + "\n");
    EXPECT_EQ(r.out, "");
  }
  // The counts that match walk; so does an enumerator without a declared count.
  auto evens = xnt_run(xnwalkPath(), {"--server", server.address(), "evens", "1", "6"}, kRunMs);
  EXPECT_EQ(xnt_exitCode(evens.status), 0) << evens.err;
  EXPECT_EQ(evens.out, "2\n4\n6\n");
  auto list = xnt_run(xnwalkPath(), {"--server", server.address(), "list", "2", "9", "4"}, kRunMs);
  EXPECT_EQ(xnt_exitCode(list.status), 0) << list.err;
  EXPECT_EQ(list.out, "4\n9\n");
}

// Two servers, the second of which declares another count: neither gets a
// create, and the line names the second.
TEST(ToolsListing, ARefusalOfAnyServerStopsTheWholeWalk) {
  xnt::ScriptedServer agrees;
  agrees.handshake().expect(wire::listEnums(), "listing").sendAndFlush(wire::enumList({{"range", 2}})).readToEnd();
  agrees.start();
  xnt::ScriptedServer differs;
  differs.handshake()
      .expect(wire::listEnums(), "listing")
      .sendAndFlush(wire::enumList({{"other", -1}, {"range", 3}}))
      .readToEnd();
  differs.start();
  auto r = xnt_run(xnwalkPath(), {"--server", agrees.address(), "--server", differs.address(), "--split", "range", "1",
                                  "100"},
                   kRunMs);
  EXPECT_EQ(xnt_exitCode(r.status), 2) << r.err;
  EXPECT_EQ(r.err, "xnwalk: " + differs.address() + ": range takes 3 parameters, 2 given\n");
  EXPECT_EQ(lineCount(r.err), 1);
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(agrees.join());
  ASSERT_TRUE(differs.join());
  EXPECT_TRUE(agrees.matched()) << agrees.report();
  EXPECT_TRUE(differs.matched()) << differs.report();
  // The listing and nothing else reached either server.
  EXPECT_EQ(xnt::hex(afterHandshake(agrees)), "58 4c");
  EXPECT_EQ(xnt::hex(afterHandshake(differs)), "58 4c");
}

TEST(ToolsListing, AServerSilentOnTheListingEndsTheWalkAtTheTimeout) {
  xnt::ScriptedServer silent;
  silent.handshake().expect(wire::listEnums(), "listing").waitGate().close();
  silent.start();
  auto r = xnt_run(xnwalkPath(), {"--timeout", "0.5", "--server", silent.address(), "range", "1", "3"}, kRunMs);
  silent.openGate();
  EXPECT_EQ(xnt_exitCode(r.status), 1) << r.err;
  EXPECT_EQ(r.err, "xnwalk: no answer from " + silent.address() + " within 0.5 s\n");
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(silent.join());
  EXPECT_TRUE(silent.matched()) << silent.report();
}

TEST(ToolsListing, AServerWithoutTheListingIsWalkedAsBefore) {
  xnt::ScriptedServer old;
  old.handshake()
      .expect(wire::listEnums(), "listing")
      .sendAndFlush(wire::unknownRequest())
      // It ends that connection; the walk comes on a new one.
      .acceptNext()
      .handshake()
      .expect(wire::create("range", 0, xnt::Bytes().i32(1).i32(3)), "create")
      .sendAndFlush(wire::okSlot(0))
      .expect(wire::requestCrefs(0, 20), "first batch")
      .sendAndFlush(wire::batch({1, 2, 3}))
      .expect(wire::requestCrefs(0, 20), "second batch")
      .sendAndFlush(wire::batch({}))
      .expect(wire::destroy(0), "destroy")
      .sendAndFlush(wire::ok())
      .readToEnd();
  old.start();
  // One batch request at a time, the exchange the script plays.
  auto r = xnt_run(xnwalkPath(), {"--server", old.address(), "--pipeline", "1", "range", "1", "3"}, kRunMs);
  EXPECT_EQ(xnt_exitCode(r.status), 0) << r.err;
  EXPECT_EQ(r.out, "1\n2\n3\n");
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(old.join());
  EXPECT_TRUE(old.matched()) << old.report();
}

// The turns of the block between "<!-- TAG -->" and "<!-- /TAG -->" in
// docs/protocol.md: lines "C hex..  note" and "S hex..  note".
std::vector<std::pair<char, std::string>> documentedTurns(std::string const& tag) {
  std::ifstream in(std::string(QORXN_SOURCE_DIR) + "/docs/protocol.md");
  std::vector<std::pair<char, std::string>> turns;
  bool inBlock = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "<!-- " + tag + " -->") {
      inBlock = true;
      continue;
    }
    if (line == "<!-- /" + tag + " -->") break;
    if (!inBlock || line.size() < 3 || (line[0] != 'C' && line[0] != 'S') || line[1] != ' ') continue;
    size_t note = line.find("  ", 2);
    std::istringstream words(line.substr(2, note == std::string::npos ? std::string::npos : note - 2));
    std::string bytes;
    for (std::string word; words >> word;) bytes += static_cast<char>(std::stoi(word, nullptr, 16));
    if (!turns.empty() && turns.back().first == line[0]) {
      turns.back().second += bytes;
    } else {
      turns.emplace_back(line[0], bytes);
    }
  }
  return turns;
}

// Plays the client's turns of a documented block and checks that the server's
// turns are exactly what comes back.
void playDocumented(std::string const& tag, xnt_WireClient& c) {
  auto turns = documentedTurns(tag);
  ASSERT_FALSE(turns.empty()) << "no block " << tag << " in docs/protocol.md";
  for (auto const& t : turns) {
    if (t.first == 'C') {
      ASSERT_TRUE(c.send(t.second));
    } else {
      EXPECT_EQ(xnt::hex(c.expect(t.second.size())), xnt::hex(t.second)) << tag;
    }
  }
}

TEST(ToolsProtocolDoc, TheListingExchangesAreTheRealOnes) {
  xnt_Server server;
  ASSERT_TRUE(server.start()) << server.error();
  xnt_WireClient listing;
  ASSERT_TRUE(listing.connect(server.address())) << listing.error();
  playDocumented("listing exchange", listing);
  // And the connection goes on.
  listing.send(xnt::createRequest("range", 0, xnt::Bytes().i32(1).i32(2)));
  EXPECT_EQ(xnt::hex(listing.expect(6)), xnt::hex(xnt::slotReply(0)));

  // A server without the extension answers the listing as any unknown code,
  // which this one does for a code it does not know either.
  auto unknown = documentedTurns("unknown listing");
  ASSERT_EQ(unknown.size(), 2u);
  xnt_WireClient other;
  ASSERT_TRUE(other.connect(server.address())) << other.error();
  ASSERT_TRUE(other.send(xnt::Bytes().s16(7)));
  EXPECT_EQ(xnt::hex(other.expect(unknown[1].second.size())), xnt::hex(unknown[1].second));
  EXPECT_TRUE(other.expectClosed());
  EXPECT_EQ(xnt::hex(unknown[0].second), xnt::hex(xnt::Bytes().s16(XN_CLIENT_LIST_ENUMS)));
}

}  // namespace
