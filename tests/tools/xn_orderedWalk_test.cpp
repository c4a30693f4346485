// xnwalk --ordered and --distinct over several xnserve processes.
#include <csignal>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/tools/xn_toolProcess.h"

namespace {

const int kRunMs = 120000;

std::vector<int> twice(int lo, int hi) {
  std::vector<int> v;
  for (int c = lo; c <= hi; ++c) v.insert(v.end(), {c, c});
  return v;
}

std::vector<int> once(int lo, int hi) {
  std::vector<int> v;
  for (int c = lo; c <= hi; ++c) v.push_back(c);
  return v;
}

class ToolsOrderedWalk : public testing::Test {
 protected:
  void SetUp() override {
    for (auto& s : servers_) {
      s.reset(new xnt_Server());
      ASSERT_TRUE(s->start({"--bench-enums"})) << s->error();
    }
  }
  // xnwalk with a --server for each of the first n servers, then args.
  xnt_RunResult walk(size_t n, std::vector<std::string> const& args) {
    std::vector<std::string> all;
    for (size_t i = 0; i < n; ++i) all.insert(all.end(), {"--server", servers_[i]->address()});
    all.insert(all.end(), args.begin(), args.end());
    return xnt_run(xnt_toolPath("xnwalk"), all, kRunMs);
  }
  std::unique_ptr<xnt_Server> servers_[3];
};

// The same walks in ascending order, whatever order the batches arrive in:
// a range split over three servers; a range each of two servers holds (every
// cref twice, or once with --distinct); a skip before the walk.
TEST_F(ToolsOrderedWalk, TheServersMergedInAscendingOrder) {
  struct Case {
    size_t servers;
    std::vector<std::string> args;
    std::vector<int> crefs;
  };
  const Case cases[] = {
      {3, {"--ordered", "--split", "--batch", "7", "range", "1", "3000"}, once(1, 3000)},
      {2, {"--ordered", "--batch", "3", "range", "-5", "20"}, twice(-5, 20)},
      {3, {"--distinct", "--batch", "4", "list", "4", "9", "3", "-1", "3"}, {-1, 3, 9}},
      {2, {"--ordered", "--skip-to", "15", "--batch", "4", "range", "1", "20"}, twice(15, 20)},
      {3, {"--distinct", "--skip-to", "900", "--split", "range", "1", "1000"}, once(900, 1000)},
      {1, {"--distinct", "range", "1", "5"}, once(1, 5)},
  };
  for (auto const& k : cases) {
    std::string line;
    for (auto const& a : k.args) line += a + " ";
    SCOPED_TRACE(line);
    auto r = walk(k.servers, k.args);
    EXPECT_EQ(xnt_exitCode(r.status), 0) << r.err;
    EXPECT_EQ(xnt_intsOf(r.out), k.crefs);
    EXPECT_EQ(r.err, "");
  }
  auto count = walk(3, {"--ordered", "--count", "--batch", "100", "range", "1", "1000"});
  EXPECT_EQ(xnt_exitCode(count.status), 0) << count.err;
  EXPECT_EQ(count.out, "3000\n");
  EXPECT_NE(count.err.find("3000 crefs from 3 servers in 30 batches"), std::string::npos) << count.err;
}

// A server killed in the middle of an ordered walk: status 1 and one line
// that names it.
TEST_F(ToolsOrderedWalk, AServerKilledInTheMiddleIsNamed) {
  xnt_Program w;
  ASSERT_TRUE(w.start(xnt_toolPath("xnwalk"), {"--ordered", "--server", servers_[0]->address(), "--server",
                                               servers_[1]->address(), "busyRange", "1", "100000000", "1000"}));
  ASSERT_TRUE(w.waitForOutput(100, kRunMs)) << w.err();
  ASSERT_TRUE(servers_[1]->program().signal(SIGKILL));
  int status = w.wait(kRunMs);
  EXPECT_EQ(xnt_exitCode(status), 1) << w.err();
  EXPECT_EQ(w.err().find("xnwalk: " + servers_[1]->address() + ": the "), 0u) << w.err();
  EXPECT_EQ(w.err().find('\n'), w.err().size() - 1) << w.err();
}

}  // namespace
