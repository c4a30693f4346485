// The listing of a server's enumerators through the real programs: xnwalk
// --list against xnserve, as text and as JSON; the checks of a walk's
// enumerator and parameters before any create, from version 2 of the listing
// (names and shapes) and from version 1 (counts); servers that grant less,
// or have no listing, walked as before; and the listing exchanges in
// docs/protocol.md against a real xnserve.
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

int lineCount(std::string const& text) {
  int n = 0;
  for (char c : text) n += c == '\n';
  return n;
}

// xnserve's built-in enumerators as --list prints them.
const char* const kBuiltinLines[] = {
    "browse                            a browse marker",
    "hintRange         first last      first..last with the hints frag c/1000, conf c%1000, map c%7",
    "list              count crefs...  the crefs given, sorted and each once",
    "range             first last      the crefs first..last, both included",
    "rangeAndParent    first last      the crefs of first..last that the parent holds",
    "rangeMinusParent  first last      first..last without the crefs of the parent (ascending)",
    "rangeOrParent     first last      the crefs of first..last and of the parent, each once",
};

// With --bench-enums and the example plugin: two more, in the order of names.
const char kFullListing[] =
    "browse                             a browse marker\n"
    "busyRange         first last ns    first..last, spending ns nanoseconds of CPU on each cref\n"
    "evens             first last       the even crefs of first..last\n"
    "hintRange         first last       first..last with the hints frag c/1000, conf c%1000, map c%7\n"
    "list              count crefs...   the crefs given, sorted and each once\n"
    "range             first last       the crefs first..last, both included\n"
    "rangeAndParent    first last       the crefs of first..last that the parent holds\n"
    "rangeMinusParent  first last       first..last without the crefs of the parent (ascending)\n"
    "rangeOrParent     first last       the crefs of first..last and of the parent, each once\n"
    "stride            first last step  every step-th cref of first..last, from first\n";

TEST(ToolsListing, ListPrintsNamesParametersAndDescriptionsAligned) {
  xnt_Server full;
  ASSERT_TRUE(full.start({"--bench-enums", "--load", XNT_PLUGIN_PATH})) << full.error();
  auto one = xnt_run(xnwalkPath(), {"--server", full.address(), "--list"}, kRunMs);
  EXPECT_EQ(xnt_exitCode(one.status), 0) << one.err;
  EXPECT_EQ(one.out, kFullListing);
  EXPECT_EQ(one.err, "");

  // With several servers each line names its server; each server's columns
  // are its own.
  xnt_Server plain;
  ASSERT_TRUE(plain.start()) << plain.error();
  auto two = xnt_run(xnwalkPath(), {"--list", "--server", plain.address(), "--server", full.address()}, kRunMs);
  EXPECT_EQ(xnt_exitCode(two.status), 0) << two.err;
  std::string expected;
  // The plain server was named first on this command line, so its lines come first. Column widths
  // are worked out per server: the longest parameters are 14 characters here (count crefs...) and
  // 15 on the full server (first last step), so the descriptions start one column apart.
  for (const char* line : kBuiltinLines) expected += plain.address() + " " + line + "\n";
  std::istringstream lines(kFullListing);
  for (std::string line; std::getline(lines, line);) expected += full.address() + " " + line + "\n";
  EXPECT_EQ(two.out, expected);

  auto withEnum = xnt_run(xnwalkPath(), {"--server", full.address(), "--list", "range"}, kRunMs);
  // Status 2 goes with what xnwalk itself turns down, here a contradiction in its arguments; a
  // server that fails or cannot be reached gives 1 in the tests below.
  EXPECT_EQ(xnt_exitCode(withEnum.status), 2);
  EXPECT_EQ(withEnum.err, "xnwalk: --list takes no enumerator (see xnwalk --help)\n");
}

TEST(ToolsListing, ListAsJsonIsOneObjectPerServer) {
  xnt_Server server;
  ASSERT_TRUE(server.start()) << server.error();
  auto r = xnt_run(xnwalkPath(), {"--server", server.address(), "--list", "--format", "json"}, kRunMs);
  EXPECT_EQ(xnt_exitCode(r.status), 0) << r.err;
  EXPECT_EQ(lineCount(r.out), 1) << r.out;
  const std::string head = "{\"server\":\"" + server.address() + "\",\"version\":2,\"enumerators\":[";
  EXPECT_EQ(r.out.compare(0, head.size(), head), 0) << r.out;
  // The entries are searched for one at a time, which leaves their order open. list has a null
  // parameterCount because its number of parameters depends on the count given, while browse has a
  // true 0 and an empty array.
  for (const char* entry :
       {"{\"name\":\"browse\",\"shape\":\"fixed\",\"parameterCount\":0,\"parameters\":[],"
        "\"description\":\"a browse marker\"}",
        "{\"name\":\"list\",\"shape\":\"counted\",\"parameterCount\":null,\"parameters\":[\"count\",\"crefs\"],"
        "\"description\":\"the crefs given, sorted and each once\"}",
        "{\"name\":\"range\",\"shape\":\"fixed\",\"parameterCount\":2,\"parameters\":[\"first\",\"last\"],"
        "\"description\":\"the crefs first..last, both included\"}"}) {
    EXPECT_NE(r.out.find(entry), std::string::npos) << entry << "\n" << r.out;
  }
  EXPECT_EQ(r.out.substr(r.out.size() - 3), "]}\n");

  // Names and texts a server chose are escaped; a v1 server's entries have
  // no shape. One line per server, in the order given.
  xnt::ScriptedServer odd;
  odd.handshake()
      .expect(wire::listOffer(), "offer")
      .sendAndFlush(wire::listGrant(2))
      .expect(wire::listEnums(), "listing")
      .sendAndFlush(
          wire::enumListV2({{"q\"uote", 1, 0, {"back\\slash"}, std::string("tab\there \x01 caf\xc3\xa9 \xff")},
                            {"free", -1, -1, {}, ""}}))
      .readToEnd();
  odd.start();
  xnt::ScriptedServer old;
  old.handshake()
      .expect(wire::listOffer(), "offer")
      .sendAndFlush(wire::listGrant(1))
      .expect(wire::listEnums(), "listing")
      .sendAndFlush(wire::enumList({{"range", 2}}))
      .readToEnd();
  old.start();
  auto both = xnt_run(xnwalkPath(), {"--list", "--format", "json", "-s", odd.address(), "-s", old.address()}, kRunMs);
  EXPECT_EQ(xnt_exitCode(both.status), 0) << both.err;
  // In the description the tab and the byte 01 become the escapes u0009 and u0001, the valid
  // two-byte UTF-8 letter stays as it is, and the lone byte ff, which is not UTF-8, becomes the
  // replacement character ufffd. free was sent with -1 for count and shape, which gives null for
  // both.
  EXPECT_EQ(both.out,
            "{\"server\":\"" + odd.address() +
                "\",\"version\":2,\"enumerators\":[{\"name\":\"q\\\"uote\",\"shape\":\"fixed\",\"parameterCount\":1,"
                "\"parameters\":[\"back\\\\slash\"],\"description\":\"tab\\u0009here \\u0001 caf\xc3\xa9 \\ufffd\"},"
                "{\"name\":\"free\",\"shape\":null,\"parameterCount\":null,\"parameters\":[],\"description\":\"\"}]}\n"
                "{\"server\":\"" +
                old.address() +
                "\",\"version\":1,\"enumerators\":[{\"name\":\"range\",\"shape\":null,\"parameterCount\":2,"
                "\"parameters\":[],\"description\":\"\"}]}\n");
  ASSERT_TRUE(odd.join());
  ASSERT_TRUE(old.join());
  // matched and report are read after join, when the script has played to its end; a readToEnd
  // script gets there once xnwalk closes the connection.
  EXPECT_TRUE(odd.matched()) << odd.report();
  EXPECT_TRUE(old.matched()) << old.report();

  auto csv = xnt_run(xnwalkPath(), {"--server", server.address(), "--list", "--format", "csv"}, kRunMs);
  EXPECT_EQ(xnt_exitCode(csv.status), 2);
  EXPECT_EQ(csv.out, "");
}

// A server that grants version 1 only, and one from before the negotiation
// that lists on a new connection: their counts are what --list can say.
TEST(ToolsListing, AServerOfVersion1ListsItsCounts) {
  // One list serves both servers below: -1 prints as not declared, and 1 takes the singular. The
  // names are padded to range, the longest, and two spaces.
  const auto v1 = wire::enumList({{"list", -1}, {"range", 2}, {"z", 1}});
  const std::string text =
      "list   (not declared)\n"
      "range  (2 parameters)\n"
      "z      (1 parameter)\n";
  xnt::ScriptedServer grantsOne;
  grantsOne.handshake()
      .expect(wire::listOffer(), "offer")
      .sendAndFlush(wire::listGrant(1))
      .expect(wire::listEnums(), "listing")
      .sendAndFlush(v1)
      .readToEnd();
  grantsOne.start();
  auto r = xnt_run(xnwalkPath(), {"--list", "--server", grantsOne.address()}, kRunMs);
  EXPECT_EQ(xnt_exitCode(r.status), 0) << r.err;
  EXPECT_EQ(r.out, text);
  ASSERT_TRUE(grantsOne.join());
  EXPECT_TRUE(grantsOne.matched()) << grantsOne.report();

  xnt::ScriptedServer beforeOffers;
  // The offer is answered as an unknown request, which ends that connection, so xnwalk must
  // connect again; there it asks for the listing straight away, as a second offer would fail the
  // same way.
  beforeOffers.handshake()
      .expect(wire::listOffer(), "offer")
      .sendAndFlush(wire::unknownRequest())
      .acceptNext()
      .handshake()
      .expect(wire::listEnums(), "listing on a new connection")
      .sendAndFlush(v1)
      .readToEnd();
  beforeOffers.start();
  auto again = xnt_run(xnwalkPath(), {"--list", "--server", beforeOffers.address()}, kRunMs);
  EXPECT_EQ(xnt_exitCode(again.status), 0) << again.err;
  EXPECT_EQ(again.out, text);
  ASSERT_TRUE(beforeOffers.join());
  EXPECT_TRUE(beforeOffers.matched()) << beforeOffers.report();
}

TEST(ToolsListing, ListOfAServerWithoutTheListingIsOneLineAndStatus1) {
  xnt::ScriptedServer none;
  // Both the offer and the bare listing request are unknown to this server, so after the second
  // refusal xnwalk has no other way to ask.
  none.handshake()
      .expect(wire::listOffer(), "offer")
      .sendAndFlush(wire::unknownRequest())
      .acceptNext()
      .handshake()
      .expect(wire::listEnums(), "listing")
      .sendAndFlush(wire::unknownRequest())
      .close();
  none.start();
  xnt_Server good;
  ASSERT_TRUE(good.start()) << good.error();
  // The other server is still listed.
  auto r = xnt_run(xnwalkPath(), {"--list", "--server", none.address(), "--server", good.address()}, kRunMs);
  // One server that cannot be listed makes the status 1, though the lines of the other are still
  // printed.
  EXPECT_EQ(xnt_exitCode(r.status), 1);
  EXPECT_EQ(r.err, "xnwalk: " + none.address() + ": the server does not list its enumerators\n");
  // The spaces around range keep rangeAndParent and its like from satisfying this search.
  EXPECT_NE(r.out.find(good.address() + " range "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find(none.address()), std::string::npos) << r.out;
  ASSERT_TRUE(none.join());
  EXPECT_TRUE(none.matched()) << none.report();

  // A server that cannot be reached: the kernel's reason, in one line.
  int port = -1;
  {
    ku_str why;
    // The kernel picks a free port for this listener, which closes at the end of the block. The
    // port is read out first, and the address made from it then has nobody listening, so the
    // connection is refused.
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

// What xnwalk refuses before any create, from a real xnserve's listing.
TEST(ToolsListing, AWalkThatDoesNotFitIsRefusedBeforeAnyCreate) {
  xnt_Server server;
  ASSERT_TRUE(server.start({"--bench-enums", "--load", XNT_PLUGIN_PATH})) << server.error();
  const std::string at = server.address();
  struct Case {
    std::vector<std::string> walk;
    std::string message;  // the whole line after "xnwalk: "
  };
  // The first four cases fail by name and the rest by parameters, and the name is looked at first:
  // Range comes with no parameters and is still told by its name. Swapped letters or a different
  // case earn a suggestion, nothingLikeIt gets none. In list 3 1 2 the 3 is the count and 1 2 are
  // the crefs, so 3 is set against 2. A count of -1 fits no number of crefs, not even none.
  const Case cases[] = {
      {{"rnage", "1", "2"}, "no enumerator 'rnage' on " + at + " (did you mean 'range'? see --list)"},
      {{"Range"}, "no enumerator 'Range' on " + at + " (did you mean 'range'? see --list)"},
      {{"evnes", "1", "2"}, "no enumerator 'evnes' on " + at + " (did you mean 'evens'? see --list)"},
      {{"nothingLikeIt"}, "no enumerator 'nothingLikeIt' on " + at + " (see --list)"},
      {{"range", "1"}, at + ": range takes 2 parameters (first last): got 1"},
      {{"range", "1", "2", "3"}, at + ": range takes 2 parameters (first last): got 3"},
      {{"browse", "7"}, at + ": browse takes no parameters: got 1"},
      {{"busyRange", "1", "2"}, at + ": busyRange takes 3 parameters (first last ns): got 2"},
      {{"evens", "1", "2", "3"}, at + ": evens takes 2 parameters (first last): got 3"},
      {{"--hints", "hintRange"}, at + ": hintRange takes 2 parameters (first last): got 0"},
      {{"list", "3", "1", "2"}, at + ": list takes a count, then that many crefs: got count 3 and 2 crefs"},
      {{"list", "1", "1", "2"}, at + ": list takes a count, then that many crefs: got count 1 and 2 crefs"},
      {{"list", "-1"}, at + ": list takes a count, then that many crefs: got count -1 and 0 crefs"},
      {{"list"}, at + ": list takes a count, then that many crefs: got no count"},
  };
  for (auto const& k : cases) {
    std::vector<std::string> args = {"--server", at};
    args.insert(args.end(), k.walk.begin(), k.walk.end());
    auto r = xnt_run(xnwalkPath(), args, kRunMs);
    EXPECT_EQ(xnt_exitCode(r.status), 2) << k.message << ": " << r.err;
    EXPECT_EQ(r.err, "xnwalk: " + k.message + "\n");
    EXPECT_EQ(r.out, "");
  }
  // What fits walks.
  auto evens = xnt_run(xnwalkPath(), {"--server", at, "evens", "1", "6"}, kRunMs);
  EXPECT_EQ(xnt_exitCode(evens.status), 0) << evens.err;
  EXPECT_EQ(evens.out, "2\n4\n6\n");
  auto list = xnt_run(xnwalkPath(), {"--server", at, "list", "2", "9", "4"}, kRunMs);
  EXPECT_EQ(xnt_exitCode(list.status), 0) << list.err;
  EXPECT_EQ(list.out, "4\n9\n");
  auto empty = xnt_run(xnwalkPath(), {"--server", at, "list", "0"}, kRunMs);
  // A count of 0 with no crefs fits, unlike list with no count above; an empty walk is a success
  // with no output.
  EXPECT_EQ(xnt_exitCode(empty.status), 0) << empty.err;
  EXPECT_EQ(empty.out, "");
}

// The shapes a server declares are its own: a counted enumerator of other
// names, an undeclared one. Only the offer and the listing reach the server.
TEST(ToolsListing, AServersOwnShapesAreCheckedAsItDeclaresThem) {
  // The two numbers after a name give its parameter count and its shape: 1 and 0 is one fixed
  // parameter, -1 and 1 a count followed by that many values, -1 and -1 nothing declared.
  const auto listing = wire::enumListV2(
      {{"pairs", -1, 1, {"n", "values"}, "n values"}, {"free", -1, -1, {}, ""}, {"pick", 1, 0, {"which"}, ""}});
  struct Case {
    std::vector<std::string> walk;
    std::string message;  // after "xnwalk: ADDR: "
  };
  // The messages are put together from the names the server declared, n and values in place of
  // count and crefs. With 2 7 the n is 2 and one value follows, so it does not fit.
  const Case cases[] = {
      {{"pairs", "2", "7"}, "pairs takes a n, then that many values: got n 2 and 1 values"},
      {{"pick"}, "pick takes 1 parameter (which): got 0"},
  };
  for (auto const& k : cases) {
    SCOPED_TRACE(k.message);
    xnt::ScriptedServer srv;
    srv.handshake()
        .expect(wire::listOffer(), "offer")
        .sendAndFlush(wire::listGrant(2))
        .expect(wire::listEnums(), "listing")
        .sendAndFlush(listing)
        .readToEnd();
    srv.start();
    std::vector<std::string> args = {"--server", srv.address()};
    args.insert(args.end(), k.walk.begin(), k.walk.end());
    auto r = xnt_run(xnwalkPath(), args, kRunMs);
    EXPECT_EQ(xnt_exitCode(r.status), 2) << r.err;
    EXPECT_EQ(r.err, "xnwalk: " + srv.address() + ": " + k.message + "\n");
    ASSERT_TRUE(srv.join());
    EXPECT_TRUE(srv.matched()) << srv.report();
    // Equal bytes show that nothing, a create above all, was sent after the listing request; hex
    // keeps a difference readable in the failure message.
    EXPECT_EQ(xnt::hex(srv.receivedAfterHandshake()),
              xnt::hex(std::string(wire::listOffer()) + std::string(wire::listEnums())));
  }
  // An enumerator that declares nothing is the server's to judge.
  xnt::ScriptedServer srv;
  // The parameter 5 goes out in the create unchecked. The first batch brings the cref 5, the empty
  // one marks the end, and xnwalk then destroys the slot before it closes the connection.
  srv.handshake()
      .expect(wire::listOffer(), "offer")
      .sendAndFlush(wire::listGrant(2))
      .expect(wire::listEnums(), "listing")
      .sendAndFlush(listing)
      .expect(wire::create("free", 0, xnt::Bytes().i32(5)), "create")
      .sendAndFlush(wire::okSlot(0))
      .expect(wire::requestCrefs(0, 20), "batch")
      .sendAndFlush(wire::batch({5}))
      .expect(wire::requestCrefs(0, 20), "end")
      .sendAndFlush(wire::batch({}))
      .expect(wire::destroy(0), "destroy")
      .sendAndFlush(wire::ok())
      .readToEnd();
  srv.start();
  auto r = xnt_run(xnwalkPath(), {"--server", srv.address(), "--pipeline", "1", "free", "5"}, kRunMs);
  EXPECT_EQ(xnt_exitCode(r.status), 0) << r.err;
  EXPECT_EQ(r.out, "5\n");
  ASSERT_TRUE(srv.join());
  EXPECT_TRUE(srv.matched()) << srv.report();
}

// Two servers of version 1, the second of which declares another count:
// neither gets a create, and the line names the second in today's words.
TEST(ToolsListing, ARefusalOfAnyServerStopsTheWholeWalk) {
  xnt::ScriptedServer agrees;
  agrees.handshake()
      .expect(wire::listOffer(), "offer")
      .sendAndFlush(wire::listGrant(1))
      .expect(wire::listEnums(), "listing")
      .sendAndFlush(wire::enumList({{"range", 2}}))
      .readToEnd();
  agrees.start();
  xnt::ScriptedServer differs;
  differs.handshake()
      .expect(wire::listOffer(), "offer")
      .sendAndFlush(wire::listGrant(1))
      .expect(wire::listEnums(), "listing")
      .sendAndFlush(wire::enumList({{"other", -1}, {"range", 3}}))
      .readToEnd();
  differs.start();
  // The server that agrees is named first: if xnwalk created on each server as soon as that one's
  // listing fitted, a create would turn up among its bytes below.
  auto r =
      xnt_run(xnwalkPath(),
              {"--server", agrees.address(), "--server", differs.address(), "--split", "range", "1", "100"}, kRunMs);
  EXPECT_EQ(xnt_exitCode(r.status), 2) << r.err;
  // Version 1 gives no parameter names, so the message has the two counts only, without the names
  // in brackets that version 2 allows.
  EXPECT_EQ(r.err, "xnwalk: " + differs.address() + ": range takes 3 parameters, 2 given\n");
  EXPECT_EQ(lineCount(r.err), 1);
  EXPECT_EQ(r.out, "");
  ASSERT_TRUE(agrees.join());
  ASSERT_TRUE(differs.join());
  EXPECT_TRUE(agrees.matched()) << agrees.report();
  EXPECT_TRUE(differs.matched()) << differs.report();
  // The offer and the listing, and nothing else, reached either server.
  for (auto const* srv : {&agrees, &differs}) {
    EXPECT_EQ(xnt::hex(srv->receivedAfterHandshake()),
              xnt::hex(std::string(wire::listOffer()) + std::string(wire::listEnums())));
  }
}

TEST(ToolsListing, AServerSilentOnTheOfferEndsTheWalkAtTheTimeout) {
  xnt::ScriptedServer silent;
  // The gate holds the connection open without an answer, so the walk can end by its timeout alone
  // and not by a closed connection.
  silent.handshake().expect(wire::listOffer(), "offer").waitGate().close();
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
      .expect(wire::listOffer(), "offer")
      .sendAndFlush(wire::unknownRequest())
      // It ends each connection; the listing comes on a new one, then the walk.
      .acceptNext()
      .handshake()
      .expect(wire::listEnums(), "listing")
      .sendAndFlush(wire::unknownRequest())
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
  // Without a listing there is nothing to check the walk against, so it goes ahead, and the two
  // refusals are not mentioned on standard error. The same server would make --list fail with
  // status 1.
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(old.join());
  EXPECT_TRUE(old.matched()) << old.report();
}

// The turns of the block between "<!-- TAG -->" and "<!-- /TAG -->" in
// docs/protocol.md: lines "C hex..  note" and "S hex..  note".
std::vector<std::pair<char, std::string>> documentedTurns(std::string const& tag) {
  // A file that does not open makes the first getline fail, so the result is empty, just as for a
  // tag that is not in it; callers check for that.
  std::ifstream in(std::string(QORXN_SOURCE_DIR) + "/docs/protocol.md");
  std::vector<std::pair<char, std::string>> turns;
  bool inBlock = false;
  for (std::string line; std::getline(in, line);) {
    if (line == "<!-- " + tag + " -->") {
      inBlock = true;
      continue;
    }
    if (line == "<!-- /" + tag + " -->") break;
    // Lines in the block that do not start with C or S and a space, such as fences and remarks,
    // are passed over.
    if (!inBlock || line.size() < 3 || (line[0] != 'C' && line[0] != 'S') || line[1] != ' ') continue;
    // Two spaces in a row start the note, so the bytes must be parted by single ones: in 'C 00 07
    // ask' the pair is found at 7, and substr(2, 5) gives '00 07'. Without a note the rest of the
    // line is taken.
    size_t note = line.find("  ", 2);
    std::istringstream words(line.substr(2, note == std::string::npos ? std::string::npos : note - 2));
    std::string bytes;
    // Each word is one byte in hex, so ff becomes 255 and is stored as a char; a word that is not
    // hex makes stoi throw, which fails the test.
    for (std::string word; words >> word;) bytes += static_cast<char>(std::stoi(word, nullptr, 16));
    // Lines in a row from the same side are one turn, so a long message may be split over lines.
    // The turns therefore alternate, and a block of one request and one reply has exactly two,
    // which the test below relies on for the indexes 0 and 1.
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
  // An empty block would let the loop check nothing and pass. A fatal failure ends this function
  // only, and the calling test goes on.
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
  // Surplus bytes from the exchange would be read here ahead of the reply, so this also shows that
  // the documented turns were complete.
  EXPECT_EQ(xnt::hex(listing.expect(6)), xnt::hex(xnt::slotReply(0)));

  // Version 2: the offer, its grant and the listing with signatures; the
  // connection goes on there too.
  xnt_WireClient signed2;
  ASSERT_TRUE(signed2.connect(server.address())) << signed2.error();
  playDocumented("listing v2 exchange", signed2);
  signed2.send(xnt::createRequest("range", 0, xnt::Bytes().i32(1).i32(2)));
  // Slot 0 again while the first connection is open and has its own slot 0, so slots are numbered
  // per connection.
  EXPECT_EQ(xnt::hex(signed2.expect(6)), xnt::hex(xnt::slotReply(0)));

  // A client that offers version 1 alone sees the listing of version 1, byte
  // for byte as recorded.
  auto v1 = documentedTurns("listing exchange");
  ASSERT_EQ(v1.size(), 2u);
  xnt_WireClient old;
  ASSERT_TRUE(old.connect(server.address())) << old.error();
  const std::string grant1 = wire::listGrant(1);
  // The offer is built by hand to name version 1, since the listOffer of the scripts can be
  // granted version 2.
  ASSERT_TRUE(old.send(xnt::Bytes().s16(XN_CLIENT_EXTENSIONS).i32(1).str("list").i32(1)));
  EXPECT_EQ(xnt::hex(old.expect(grant1.size())), xnt::hex(grant1));
  ASSERT_TRUE(old.send(v1[0].second));
  // The documented exchange has no offer before the request; after an offer of version 1 the same
  // request must bring the same bytes.
  EXPECT_EQ(xnt::hex(old.expect(v1[1].second.size())), xnt::hex(v1[1].second));

  // A server without the extension answers the listing as any unknown code,
  // which this one does for a code it does not know either.
  auto unknown = documentedTurns("unknown listing");
  ASSERT_EQ(unknown.size(), 2u);
  xnt_WireClient other;
  ASSERT_TRUE(other.connect(server.address())) << other.error();
  ASSERT_TRUE(other.send(xnt::Bytes().s16(7)));
  EXPECT_EQ(xnt::hex(other.expect(unknown[1].second.size())), xnt::hex(unknown[1].second));
  // The connection ends after the answer to an unknown code, which is why the old servers in the
  // scripts above take the next request on a new one.
  EXPECT_TRUE(other.expectClosed());
  // The documented request cannot be sent here, as this xnserve knows the listing and would answer
  // it. Code 7 took its place, and the document's own request is checked against the listing code
  // instead.
  EXPECT_EQ(xnt::hex(unknown[0].second), xnt::hex(xnt::Bytes().s16(XN_CLIENT_LIST_ENUMS)));
}

}  // namespace
