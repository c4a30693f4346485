// The programs' --no-compress: xnwalk offers nothing (a scripted server
// sees its listing right after the handshake), and xnserve grants nothing
// (a client that offers packing gets counted ints); by default both pack.
#include <gtest/gtest.h>

#include <string>

#include "protocol/xn_protocol.h"
#include "tests/support/xn_bytes.h"
#include "tests/support/xn_scriptedServer.h"
#include "tests/support/xn_wireClient.h"
#include "tests/tools/xn_toolProcess.h"

namespace {

using xnt::Bytes;
namespace wire = xnt::wire;

const int kRunMs = 30000;

TEST(ToolsNoCompress, XnwalkOffersNothing) {
  xnt::ScriptedServer srv;
  // No offer of packing: xnwalk offers only the listing's versions, lists the
  // enumerators, then walks on the same connection.
  srv.bareHandshake()
      .expect(wire::listOffer(), "the offer of the listing, right after the handshake")
      .sendAndFlush(wire::listGrant(1))
      .expect(wire::listEnums(), "the listing")
      .sendAndFlush(wire::enumList({{"range", 2}}))
      .expect(wire::create("range", 0, Bytes().i32(1).i32(3)), "create")
      .sendAndFlush(wire::okSlot(0))
      .expect(wire::requestCrefs(0, 20))
      .sendAndFlush(wire::batch({1, 2, 3}))
      .expect(wire::requestCrefs(0, 20))
      .sendAndFlush(wire::batch({}))
      .expect(wire::destroy(0), "destroy")
      .sendAndFlush(wire::ok())
      .readToEnd();
  srv.start();
  // --pipeline 1: one request at a time, as the script answers them.
  auto r = xnt_run(xnt_toolPath("xnwalk"),
                   {"--server", srv.address(), "--no-compress", "--pipeline", "1", "range", "1", "3"}, kRunMs);
  EXPECT_EQ(xnt_exitCode(r.status), 0) << r.err;
  EXPECT_EQ(r.out, "1\n2\n3\n");
  ASSERT_TRUE(srv.join());
  EXPECT_TRUE(srv.matched()) << srv.report();
}

TEST(ToolsNoCompress, XnserveGrantsNothingAndWalksStayWhole) {
  for (bool off : {false, true}) {
    SCOPED_TRACE(off ? "xnserve --no-compress" : "xnserve");
    xnt_Server server;
    ASSERT_TRUE(off ? server.start({"--no-compress"}) : server.start()) << server.error();
    xnt_WireClient c;
    ASSERT_TRUE(c.connect(server.address())) << c.error();
    c.send(Bytes().s16(XN_CLIENT_EXTENSIONS).i32(1).str("packed").i32(1));
    Bytes granted =
        off ? Bytes().s16(XN_REPLY_OK).i32(0) : Bytes().s16(XN_REPLY_OK).i32(1).str("packed").i32(1).i32(-1);
    EXPECT_EQ(xnt::hex(c.expect(granted.bytes().size())), xnt::hex(granted));
    c.send(xnt::createRequest("range", 0, Bytes().i32(5).i32(6)));
    EXPECT_EQ(xnt::hex(c.expect(6)), xnt::hex(Bytes().s16(XN_REPLY_OK).i32(0)));
    c.send(xnt::batchRequest(0, 20));
    // Two crefs: counted ints, or a Stream VByte block of 5 and 1.
    Bytes batch =
        off ? Bytes().s16(XN_REPLY_OK).counted({5, 6})
            : Bytes().s16(XN_REPLY_OK).raw(std::string("\x02", 1)).i32(2).i32(3).raw(std::string("\x00\x05\x01", 3));
    EXPECT_EQ(xnt::hex(c.expect(batch.bytes().size())), xnt::hex(batch));
    c.close();
    // xnwalk walks either server whole.
    auto r = xnt_run(xnt_toolPath("xnwalk"), {"--server", server.address(), "--count", "range", "1", "100000"}, kRunMs);
    EXPECT_EQ(xnt_exitCode(r.status), 0) << r.err;
    EXPECT_EQ(r.out, "100000\n");
  }
}

}  // namespace
