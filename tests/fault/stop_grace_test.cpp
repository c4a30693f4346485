// A server whose host code never returns still ends on SIGTERM: the loop
// waits for the request in progress no longer than the stop grace, leaves
// the blocked thread behind, and the process exits 0, in both serving modes.
#include <gtest/gtest.h>

#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <string>

#include "tests/support/xn_hostProcess.h"
#include "tests/support/xn_wireClient.h"

namespace {

const int kBoundMs = 20000;

// Reads the host's standard error until `line` shows or boundMs pass.
bool waitForText(int fd, std::string const& text, int boundMs, std::string* seen) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
  for (;;) {
    if (seen->find(text) != std::string::npos) return true;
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

INSTANTIATE_TEST_SUITE_P(Modes, StopGrace, ::testing::Values(1, 4),
                         [](::testing::TestParamInfo<int> const& info) {
                           return info.param == 1 ? std::string("OneAtATime") : std::string("Parallel");
                         });

}  // namespace
