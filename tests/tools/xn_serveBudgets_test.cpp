// xnserve's budgets as an operator sets them: a create beyond --max-slots and
// a list beyond --max-connection-memory get error replies that name the
// budget, and the connection goes on; values the flags cannot take stop the
// program with a usage error.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/xn_protocol.h"
#include "tests/support/xn_bytes.h"
#include "tests/support/xn_wireClient.h"
#include "tests/tools/xn_toolProcess.h"

namespace {

using namespace xnt;

const int kRunMs = 120000;

TEST(ToolsServeBudgets, OverItsBudgetsARequestIsRefusedAndTheConnectionGoesOn) {
  xnt_Server server;
  ASSERT_TRUE(server.start({"--max-slots", "2", "--max-connection-memory", "64KiB", "--max-memory", "1G"}))
      << server.error();
  xnt_WireClient c;
  ASSERT_TRUE(c.connect(server.address())) << c.error();
  struct Step {
    std::string request;
    std::string reply;
  };
  const Step steps[] = {
      {createRequest("range", 0, Bytes().i32(1).i32(3)), slotReply(0)},
      {createRequest("list", 0, Bytes().counted(iota(1, 20000))),
       errorReply("the connection's memory budget of 64 KiB is spent")},
      {createRequest("list", 0, Bytes().counted({5, 4})), slotReply(1)},
      {createRequest("range", 0, Bytes().i32(1).i32(2)),
       errorReply("the connection's slot budget of 2 enumerators is spent")},
      {batchRequest(0, 10), batchReply({1, 2, 3})},
      {batchRequest(1, 10), batchReply({4, 5})},
  };
  for (auto const& s : steps) {
    ASSERT_TRUE(c.send(s.request));
    EXPECT_EQ(hex(c.expect(s.reply.size())), hex(s.reply));
  }
}

TEST(ToolsServeBudgets, FlagsTakeCountsAndByteSizesOnly) {
  const std::vector<std::string> refused[] = {
      {"--max-slots", "0"},
      {"--max-slots", "many"},
      {"--max-connection-memory", "0"},
      {"--max-connection-memory", "12k"},
      {"--max-memory", "1.5GiB"},
      {"--max-memory", ""},
  };
  for (auto const& args : refused) {
    auto r = xnt_run(xnt_toolPath("xnserve"), args, kRunMs);
    EXPECT_EQ(xnt_exitCode(r.status), 2) << args[0] << " " << args[1] << ": " << r.err;
    EXPECT_NE(r.err.find("xnserve: " + args[0] + ": "), std::string::npos) << r.err;
  }
}

}  // namespace
