// What xnwalk makes of a server it should not trust: texts with control
// characters, a destroy the server refuses, a listing past every bound, and a
// skip whose reply breaks off. Each against a scripted server, exact bytes.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "protocol/xn_protocol.h"
#include "tests/support/xn_bytes.h"
#include "tests/support/xn_scriptedServer.h"
#include "tests/tools/xn_toolProcess.h"

namespace {

namespace wire = xnt::wire;
using xnt::Bytes;

const int kRunMs = 120000;
const std::vector<std::string> kNoServersVariable = {"XN_SERVERS"};

// The common options go first and the test's own words after them. With --pipeline 1 the requests
// come one at a time, which the scripts rely on: they answer each request before they expect the
// next.
xnt_RunResult walk(xnt::ScriptedServer const& srv, std::vector<std::string> args) {
  std::vector<std::string> all = {"--pipeline", "1", "-s", srv.address()};
  all.insert(all.end(), args.begin(), args.end());
  return xnt_run(xnt_toolPath("xnwalk"), all, kRunMs, kNoServersVariable);
}

// The listing, the create of "range 1 3" and its first batch.
xnt::ScriptedServer& walkedToFirstBatch(xnt::ScriptedServer& srv) {
  // Returns the server it was given, so that a test chains its own ending onto this shared
  // opening. The batch already holds all of 1 to 3, yet the walk asks once more, since an empty
  // batch is what ends it; both callers script that second request.
  return srv.handshake()
      .expect(wire::listOffer(), "offer")
      .sendAndFlush(wire::listGrant(1))
      .expect(wire::listEnums(), "listing")
      .sendAndFlush(wire::enumList({{"range", 2}}))
      .expect(wire::create("range", 0, Bytes().i32(1).i32(3)), "create")
      .sendAndFlush(wire::okSlot(0))
      .expect(wire::requestCrefs(0, 20), "first batch")
      .sendAndFlush(wire::batch({1, 2, 3}));
}

// The error text carries a raw escape byte and a raw bell; the walk has to fail and print both
// spelled out.
TEST(ToolsServerTexts, ControlCharactersInAServerTextNeverReachTheTerminal) {
  xnt::ScriptedServer srv;
  walkedToFirstBatch(srv)
      .expect(wire::requestCrefs(0, 20), "second batch")
      .sendAndFlush(wire::error("disk \x1b[2Jgone\x07"))
      .readToEnd();
  srv.start();
  auto r = walk(srv, {"range", "1", "3"});
  ASSERT_TRUE(srv.join());
  EXPECT_EQ(xnt_exitCode(r.status), 1) << r.err;
  EXPECT_EQ(r.err.find('\x1b'), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find('\x07'), std::string::npos) << r.err;
  // Each doubled backslash is one printed backslash, so the escape byte shows as four characters.
  // Without this check, a message dropped altogether would pass the two above.
  EXPECT_NE(r.err.find("disk \\x1b[2Jgone\\x07"), std::string::npos) << r.err;
}

// All three crefs are printed before the destroy is refused, so just the exit code and the error
// line tell of the failure.
TEST(ToolsServerTexts, ADestroyTheServerRefusesFailsTheWalk) {
  xnt::ScriptedServer srv;
  walkedToFirstBatch(srv)
      .expect(wire::requestCrefs(0, 20), "the end")
      .sendAndFlush(wire::batch({}))
      .expect(wire::destroy(0), "destroy")
      .sendAndFlush(wire::error("slot busy"))
      .readToEnd();
  srv.start();
  auto r = walk(srv, {"range", "1", "3"});
  ASSERT_TRUE(srv.join());
  // An exit code of 1 could also come from an exchange that went astray earlier, so the script
  // itself is checked too.
  EXPECT_TRUE(srv.matched()) << srv.report();
  EXPECT_EQ(r.out, "1\n2\n3\n");
  EXPECT_EQ(xnt_exitCode(r.status), 1) << r.err;
  EXPECT_EQ(r.err, "xnwalk: " + srv.address() + ": the enumerator was not destroyed: slot busy\n");
}

// The first batch ends at 3, so a skip to 50 can't be met from memory and has to go to the server.
TEST(ToolsServerTexts, ASkipWhoseReplyBreaksOffFailsTheWalk) {
  xnt::ScriptedServer srv;
  srv.handshake()
      .expect(wire::listOffer(), "offer")
      .sendAndFlush(wire::listGrant(1))
      .expect(wire::listEnums(), "listing")
      .sendAndFlush(wire::enumList({{"range", 2}}))
      .expect(wire::create("range", 0, Bytes().i32(1).i32(100)), "create")
      .sendAndFlush(wire::okSlot(0))
      .expect(wire::requestCrefs(0, 20), "first batch")
      .sendAndFlush(wire::batch({1, 2, 3}))
      .expect(wire::skipTo(0, 50), "skip")
      .sendAndFlush(Bytes().s16(1))  // OK, then no found flag
      .close();
  srv.start();
  auto r = walk(srv, {"--skip-to", "50", "range", "1", "100"});
  ASSERT_TRUE(srv.join());
  EXPECT_EQ(xnt_exitCode(r.status), 1) << "a walk cut short never looks complete: " << r.err;
  EXPECT_NE(r.err.find("xnwalk: "), std::string::npos) << r.err;
}

TEST(ToolsServerTexts, AListingPastItsBoundsIsOneClearLine) {
  struct Case {
    const char* what;
    Bytes reply;
    std::string message;
  };
  // 300 names of 16 KiB: each within a text's limit, 4.7 MiB in all.
  Bytes wide = Bytes().s16(1).i32(300);
  // The names alone come to 300 * 16384 = 4915200 bytes, past the 4194304 of the bound.
  for (int i = 0; i < 300; ++i) wide.str(std::string(16 * 1024, static_cast<char>('a' + i % 26))).i32(0);
  // The first reply gives a count one past the limit and no entries at all, so the walk has to
  // refuse it on the count alone.
  const Case cases[] = {
      {"too many entries", Bytes().s16(1).i32(XN_MAX_LISTED_ENUMS + 1),
       "a protocol error: a listing of " + std::to_string(XN_MAX_LISTED_ENUMS + 1) + " enumerators"},
      {"too many bytes", wide, "a protocol error: a listing of more than 4 MiB"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    xnt::ScriptedServer srv;
    srv.handshake()
        .expect(wire::listOffer(), "offer")
        .sendAndFlush(wire::listGrant(1))
        .expect(wire::listEnums(), "listing")
        .sendAndFlush(c.reply)
        .readToEnd();
    srv.start();
    auto r = walk(srv, {"--list"});
    ASSERT_TRUE(srv.join());
    EXPECT_EQ(xnt_exitCode(r.status), 1) << r.err;
    EXPECT_EQ(r.err, "xnwalk: " + srv.address() + ": " + c.message + "\n");
  }
}

}  // namespace
