// A server whose host code never returns still ends on SIGTERM: the loop
// waits for the request in progress no longer than the stop grace, leaves
// the blocked threads behind, and the process exits 0, in both serving
// modes, and when two requests deadlock over a host lock held across a
// stream read one at a time.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>

#include "protocol/xn_protocol.h"
#include "tests/support/xn_bytes.h"
#include "tests/support/xn_hostProcess.h"
#include "tests/support/xn_wireClient.h"

namespace {

using xnt::Bytes;

const int kBoundMs = 20000;

int occurrences(std::string const& in, std::string const& text) {
  int n = 0;
  for (size_t at = in.find(text); at != std::string::npos; at = in.find(text, at + 1)) ++n;
  return n;
}

// Reads the host's standard error until `text` has shown `times` times in
// all, or boundMs pass.
bool waitForText(int fd, std::string const& text, int boundMs, std::string* seen, int times = 1) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
  for (;;) {
    if (occurrences(*seen, text) >= times) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    struct pollfd p {};
    p.fd = fd;
    p.events = POLLIN;
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buffer[512];
    ssize_t n = read(fd, buffer, sizeof buffer);
    if (n <= 0) return false;
    seen->append(buffer, static_cast<size_t>(n));
  }
}

class StopGrace : public ::testing::TestWithParam<int> {};

TEST_P(StopGrace, AHostBlockedForEverStillExitsOnSigterm) {
  xnt_HostProcess host;
  ASSERT_TRUE(host.start({"--threads", std::to_string(GetParam()), "--stop-grace-ms", "300"}, 30000, nullptr, true))
      << host.error();
  xnt_WireClient client;
  ASSERT_TRUE(client.connect(host.address())) << client.error();
  ASSERT_TRUE(client.send(xnt::createRequest("blockForever", 0)));
  std::string seen;
  ASSERT_TRUE(waitForText(host.stderrFd(), "blockForever: inside", kBoundMs, &seen)) << seen;
  ASSERT_TRUE(host.kill(SIGTERM));
  int status = host.waitExit(kBoundMs);
  ASSERT_NE(status, -1) << "still running " << kBoundMs << " ms after SIGTERM";
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // The connection that was never answered is left as it was: the process's end closes it.
  EXPECT_EQ(client.readAll(), "");
}

// One request holds the host's lock while it waits for its parameter; the
// next, holding the turn, blocks on that lock; the parameter comes, and the
// first cannot get the turn back.
TEST(StopGraceOneAtATime, TwoRequestsDeadlockedOverAHostLockStillExitOnSigterm) {
  xnt_HostProcess host;
  ASSERT_TRUE(host.start({"--threads", "1", "--stop-grace-ms", "300"}, 30000, nullptr, true)) << host.error();
  std::string seen;
  xnt_WireClient holder;
  ASSERT_TRUE(holder.connect(host.address())) << holder.error();
  ASSERT_TRUE(holder.send(Bytes().s16(XN_CLIENT_CREATE_ENUM).str("lockedRead").s16(0)));
  ASSERT_TRUE(waitForText(host.stderrFd(), "lockedRead: locked", kBoundMs, &seen)) << seen;
  xnt_WireClient blocked;
  ASSERT_TRUE(blocked.connect(host.address())) << blocked.error();
  ASSERT_TRUE(blocked.send(xnt::createRequest("lockedRead", 0, Bytes().i32(10))));
  ASSERT_TRUE(waitForText(host.stderrFd(), "lockedRead: waiting for the lock", kBoundMs, &seen, 2)) << seen;
  ASSERT_TRUE(holder.send(Bytes().i32(10).i32(XN_CLIENT_INFO_MAGIC)));
  ASSERT_TRUE(host.kill(SIGTERM));
  int status = host.waitExit(kBoundMs);
  ASSERT_NE(status, -1) << "still running " << kBoundMs << " ms after SIGTERM";
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, StopGrace, ::testing::Values(1, 4), [](::testing::TestParamInfo<int> const& param) {
  return param.param == 1 ? std::string("OneAtATime") : std::string("Parallel");
});

}  // namespace
