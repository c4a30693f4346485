// xnwalk's hint about a parameter count follows what kind of refusal the
// server sent (a create it could not read), not the words of its text.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/xn_bytes.h"
#include "tests/support/xn_scriptedServer.h"
#include "tests/tools/xn_toolProcess.h"

namespace {

namespace wire = xnt::wire;
using xnt::Bytes;

const int kRunMs = 120000;
const char kHint[] =
    " (the server's enumerator takes another number of parameters than the 2 given, or has no such name)";

TEST(ToolsWalkErrorKinds, TheParameterHintFollowsACreateTheServerCouldNotRead) {
  struct Case {
    const char* what;
    std::string text;
    bool hint;
  } cases[] = {
      {"the server's own words", "Protocol error: Failed to read magic number initializing enumerator range", true},
      {"other words of the same kind", "Protocol error: the create ran past its parameters", true},
      {"the words in a factory's refusal", "range: Failed to read magic number from the disk", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    xnt::ScriptedServer srv;
    srv.handshake()
        .expect(wire::listOffer(), "offer")
        .sendAndFlush(wire::listGrant(1))
        .expect(wire::listEnums(), "listing")
        .sendAndFlush(wire::enumList({{"range", -1}}))
        .expect(wire::create("range", 0, Bytes().i32(1).i32(3)), "create")
        .sendAndFlush(wire::error(c.text))
        .readToEnd();
    srv.start();
    auto r = xnt_run(xnt_toolPath("xnwalk"), {"-s", srv.address(), "range", "1", "3"}, kRunMs, {"XN_SERVERS"});
    ASSERT_TRUE(srv.join());
    EXPECT_TRUE(srv.matched()) << srv.report();
    EXPECT_EQ(xnt_exitCode(r.status), 1) << r.err;
    EXPECT_EQ(r.err, "xnwalk: " + srv.address() + ": " + c.text + (c.hint ? kHint : "") + "\n");
  }
}

}  // namespace

namespace {

// --list says what to do about a server that admits users only by the kind
// of its refusal, and passes any other text on as it came.
TEST(ToolsWalkErrorKinds, AListingRefusedForWantOfAUserIsToldByItsKind) {
  const std::string required = "authentication required: this server admits users only (see --user)";
  struct Case {
    const char* what;
    std::string text;
    bool wantsUser;
  } cases[] = {
      {"the refusal of a server with users", required, true},
      {"its words inside another text", "disk: " + required, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    xnt::ScriptedServer srv;
    srv.handshake()
        .expect(wire::listOffer(), "offer")
        .sendAndFlush(wire::listGrant(1))
        .expect(wire::listEnums(), "listing")
        .sendAndFlush(wire::error(c.text))
        .readToEnd();
    srv.start();
    auto r = xnt_run(xnt_toolPath("xnwalk"), {"-s", srv.address(), "--list"}, kRunMs, {"XN_SERVERS"});
    ASSERT_TRUE(srv.join());
    EXPECT_EQ(xnt_exitCode(r.status), 1) << r.err;
    EXPECT_EQ(r.err, c.wantsUser ? "xnwalk: " + srv.address() + " requires a user (give --user)\n"
                                 : "xnwalk: " + srv.address() + ": the server refused the listing: " + c.text + "\n");
  }
}

}  // namespace

namespace {

// A walk's create refused for want of a user says what to do by the kind of
// the refusal; the same words inside a factory's text are passed on as they came.
TEST(ToolsWalkErrorKinds, ACreateRefusedForWantOfAUserIsToldByItsKind) {
  const std::string required = "authentication required: this server admits users only (see --user)";
  struct Case {
    const char* what;
    std::string text;
    bool wantsUser;
  } cases[] = {
      {"the refusal of a server with users", required, true},
      {"its words inside a factory's text", "range: " + required, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    xnt::ScriptedServer srv;
    srv.handshake()
        .expect(wire::listOffer(), "offer")
        .sendAndFlush(wire::listGrant(1))
        .expect(wire::listEnums(), "listing")
        .sendAndFlush(wire::enumList({{"range", 2}}))
        .expect(wire::create("range", 0, Bytes().i32(1).i32(3)), "create")
        .sendAndFlush(wire::error(c.text))
        .readToEnd();
    srv.start();
    auto r = xnt_run(xnt_toolPath("xnwalk"), {"-s", srv.address(), "range", "1", "3"}, kRunMs, {"XN_SERVERS"});
    ASSERT_TRUE(srv.join());
    EXPECT_EQ(xnt_exitCode(r.status), 1) << r.err;
    EXPECT_EQ(r.err, c.wantsUser ? "xnwalk: " + srv.address() + " requires a user (give --user)\n"
                                 : "xnwalk: " + srv.address() + ": " + c.text + "\n");
  }
}

}  // namespace
