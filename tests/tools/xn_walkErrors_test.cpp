// Errors that say what to do: a server named wrongly is a command-line
// mistake that says where it was named; the default server is named as the
// default; a walk that loses its server says how far it got and how to go on.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "kernel/ko_File.h"
#include "tests/support/xn_bytes.h"
#include "tests/support/xn_scriptedServer.h"
#include "tests/tools/xn_toolProcess.h"

namespace {

namespace wire = xnt::wire;
using xnt::Bytes;

const int kRunMs = 60000;

TEST(ToolsWalkErrors, AServerNamedWronglySaysWhereItWasNamed) {
  struct Case {
    std::vector<std::string> args;
    std::vector<std::string> env;
    int status;
    std::string line;
  } cases[] = {
      {{"-s", "127.0.0.1:abc", "range", "1", "3"},
       {"XN_SERVERS"},
       2,
       "xnwalk: --server: '127.0.0.1:abc' is not an address (HOST:PORT, HOST or [V6ADDR]:PORT) (see xnwalk --help)\n"},
      {{"range", "1", "3"},
       {"XN_SERVERS=A;B"},
       2,
       "xnwalk: XN_SERVERS: 'A;B' is not an address (HOST:PORT, HOST or [V6ADDR]:PORT) (its servers are separated by "
       "commas) (see xnwalk --help)\n"},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = xnt_run(xnt_toolPath("xnwalk"), c.args, kRunMs, c.env);
    EXPECT_EQ(xnt_exitCode(r.status), c.status);
    EXPECT_EQ(r.err, c.line);
  }
}

TEST(ToolsWalkErrors, TheDefaultServerIsNamedAsTheDefault) {
  // Nothing listens on the default port here (the test skips where something does).
  std::unique_ptr<ko_File> probe(ko_File::connectTcp("127.0.0.1:7300", nullptr));
  if (probe) GTEST_SKIP() << "something listens on 127.0.0.1:7300";
  auto r = xnt_run(xnt_toolPath("xnwalk"), {"--timeout", "2", "range", "1", "3"}, kRunMs, {"XN_SERVERS"});
  EXPECT_EQ(xnt_exitCode(r.status), 1);
  EXPECT_EQ(r.err,
            "xnwalk: Cannot connect to 127.0.0.1:7300: Connection refused (127.0.0.1:7300 is the default server: name "
            "one with -s, --servers-file or XN_SERVERS)\n");
}

TEST(ToolsWalkErrors, ALostServerSaysHowFarTheWalkGotAndHowToGoOn) {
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
      .expect(wire::requestCrefs(0, 20), "second batch")
      .close();
  srv.start();
  auto r =
      xnt_run(xnt_toolPath("xnwalk"), {"--pipeline", "1", "-s", srv.address(), "--format", "csv", "range", "1", "100"},
              kRunMs, {"XN_SERVERS"});
  ASSERT_TRUE(srv.join());
  EXPECT_EQ(xnt_exitCode(r.status), 1) << r.err;
  EXPECT_NE(r.err.find(" (after 3 crefs; resume with: xnwalk --skip-to 4 --pipeline 1 -s " + srv.address() +
                       " --format csv range 1 100)\n"),
            std::string::npos)
      << r.err;
}

}  // namespace
