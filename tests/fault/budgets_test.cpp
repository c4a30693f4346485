// The budgets of a server facing many or slow peers, on a real server
// process: a flood of connections that each send one byte of their handshake
// holds out nobody, and a client that answers its parent requests one cref
// at a time holds its request no longer than the request deadline.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "client/xn_client.h"
#include "protocol/xn_protocol.h"
#include "tests/support/xn_bytes.h"
#include "tests/support/xn_faultSupport.h"
#include "tests/support/xn_wireClient.h"

namespace {

using xnt::Bytes;

double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

// A plain socket connected to 127.0.0.1:port, or -1.
int connectLoopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

class ManyHandshakes : public ::testing::TestWithParam<int> {};

// 1100 connections that each send one byte of their handshake and stop:
// more than the server's request threads (1024), and none of them holds one.
// Another client's walk is served at once, while all of them are still open
// (their handshake deadline, a minute here, is far off).
TEST_P(ManyHandshakes, OneByteEachDoesNotHoldOutAWalk) {
  const int kStalled = 1100;
  struct rlimit files {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
  // This process and the server (which inherits the limit) each hold one
  // descriptor per connection, and a reserve besides.
  const rlim_t kWanted = 2 * kStalled + 256;
  if (files.rlim_cur < kWanted) {
    if (files.rlim_max != RLIM_INFINITY && files.rlim_max < kWanted)
      GTEST_SKIP() << "the descriptor limit is " << files.rlim_max;
    struct rlimit raised = files;
    raised.rlim_cur = kWanted;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &raised), 0);
  }
  xnt_FaultHost host;
  ASSERT_TRUE(host.start({"--threads", std::to_string(GetParam()), "--handshake-timeout-ms", "60000"})) << host.error();
  std::vector<int> stalled;
  for (int i = 0; i < kStalled; ++i) {
    int fd = connectLoopback(host.port());
    ASSERT_GE(fd, 0) << "connection " << i;
    stalled.push_back(fd);
    char first = 0;
    ASSERT_EQ(send(fd, &first, 1, MSG_NOSIGNAL), 1);
  }
  // The server has them all before the walk begins.
  for (int waited = 0; host.fdCount() < kStalled && waited < 30000; waited += 10)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_GE(host.fdCount(), kStalled);

  auto began = std::chrono::steady_clock::now();
  std::vector<int> crefs;
  xnt_mustFinishWithin(120, "a walk beside 1100 stalled handshakes", [&] {
    std::unique_ptr<xn_ClientEnum> e(xnt_openClient(host.address(), "range", {1, 200}));
    ASSERT_NE(e, nullptr);
    crefs = xnt_walkAll(e.get());
  });
  double ms = msSince(began);
  EXPECT_EQ(crefs, xnt::iota(1, 200));
  EXPECT_LT(ms, 10000.0) << "the walk waited for the stalled handshakes";
  EXPECT_GE(host.fdCount(), kStalled) << "the stalled connections were dropped, not outlasted";
  for (int fd : stalled) ::close(fd);
  EXPECT_EQ(host.stop(), 0);
  std::printf("%d one-byte handshakes held open; a walk of 200 crefs beside them took %.0f ms\n", kStalled, ms);
}

INSTANTIATE_TEST_SUITE_P(Modes, ManyHandshakes, ::testing::Values(1, 4),
                         [](::testing::TestParamInfo<int> const& param) {
                           return param.param == 1 ? std::string("OneAtATime") : std::string("FourThreads");
                         });

// A client that answers every parent request with one cref, a tenth of a
// second apart: each answer is progress and each request a flush, so neither
// the idle limit nor the request limit ends it; the request deadline does.
TEST(RequestDeadline, EndsATrickledParentExchange) {
  const int kDeadlineMs = 1500;
  xnt_FaultHost host;
  ASSERT_TRUE(host.start(
      {"--request-deadline-ms", std::to_string(kDeadlineMs), "--idle-limit-ms", "5000", "--request-limit-ms", "5000"}))
      << host.error();
  xnt_WireClient c;
  ASSERT_TRUE(c.connect(host.address())) << c.error();
  ASSERT_TRUE(c.send(xnt::createRequest("parentEcho", 1)));
  ASSERT_EQ(xnt::hex(c.expect(6)), xnt::hex(xnt::slotReply(0)));
  auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(c.send(xnt::batchRequest(0, 1000)));
  const std::string question = xnt::parentRequest(1000);
  int answered = 0;
  std::string last;
  for (; answered < 1000; ++answered) {
    last = c.expect(question.size());
    if (last.size() < 2 || last.substr(0, 2) != question.substr(0, 2)) break;
    // The pace of the trickle.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (!c.send(xnt::parentAnswer(0, {answered + 1}))) break;
  }
  // Whatever the server managed to say, then the end.
  c.readAll();
  double ms = msSince(began);
  EXPECT_LT(answered, 1000) << "the trickled request ran to its end";
  EXPECT_GE(ms, kDeadlineMs * 0.9);
  EXPECT_LT(ms, kDeadlineMs + 3000.0) << "the request outlived its deadline";
  // The server goes on serving others.
  std::vector<int> crefs;
  xnt_mustFinishWithin(60, "a walk after the deadline", [&] {
    std::unique_ptr<xn_ClientEnum> e(xnt_openClient(host.address(), "range", {1, 5}));
    ASSERT_NE(e, nullptr);
    crefs = xnt_walkAll(e.get());
  });
  EXPECT_EQ(crefs, xnt::iota(1, 5));
  EXPECT_EQ(host.stop(), 0);
  std::printf("trickled parent exchange: %d answers, ended after %.0f ms (request deadline %d ms)\n", answered, ms,
              kDeadlineMs);
}

}  // namespace
