// The idle limit is a window in which the peer must make progress, so a peer
// that trickles its bytes is cut off like one that stops.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "kernel/ko_File.h"

namespace {

struct Pair {
  std::unique_ptr<ko_listener> listener;
  std::unique_ptr<ko_File> server, client;
};

Pair connectedPair() {
  Pair p;
  ku_str reason;
  p.listener.reset(ko_listener::open("127.0.0.1:0", &reason));
  EXPECT_TRUE(p.listener) << reason.str();
  p.client.reset(ko_File::connectTcp(ku_str("127.0.0.1:").append(ku_str(p.listener->port())), &reason));
  EXPECT_TRUE(p.client) << reason.str();
  p.server.reset(p.listener->accept(5 * 1000 * 1000));
  EXPECT_TRUE(p.server);
  return p;
}

TEST(IdleWindow, TricklingPeerIsCutOffAtTheLimit) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.server && p.client);
  const long limitUs = 600 * 1000;
  p.server->setIdleLimit(limitUs);
  std::atomic<bool> stop{false};
  std::thread drip([&] {
    // One byte every third of the limit: each wait alone is shorter than it.
    for (int i = 0; i < 20 && !stop.load(); ++i) {
      if (!p.client->writeBytes("x", 1) || !p.client->flush()) break;
      std::this_thread::sleep_for(std::chrono::microseconds(limitUs / 3));
    }
  });
  char buf[20];
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(p.server->readBytes(buf, sizeof buf));
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(p.server->lastError(), ETIMEDOUT);
  // Cut off after one window, long before the 20 bytes could have arrived.
  EXPECT_LT(took, std::chrono::microseconds(limitUs * 20 / 3 / 2));
  stop.store(true);
  drip.join();
  p.client->close();
}

TEST(IdleWindow, SteadyPeerKeepsGoingPastTheLimit) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.server && p.client);
  const long limitUs = 300 * 1000;
  p.server->setIdleLimit(limitUs);
  const size_t chunk = ko_File::kIdleProgressBytes;
  const int chunks = 6;
  std::thread feed([&] {
    std::string block(chunk, 'y');
    for (int i = 0; i < chunks; ++i) {
      p.client->writeBytes(block.data(), block.size());
      p.client->flush();
      std::this_thread::sleep_for(std::chrono::microseconds(limitUs / 2));
    }
  });
  // One read of all of it takes about three limits, with progress in each window.
  std::string all(chunk * chunks, '\0');
  EXPECT_TRUE(p.server->readBytes(&all[0], all.size()));
  EXPECT_EQ(all, std::string(chunk * chunks, 'y'));
  feed.join();
}

TEST(IdleWindow, RestartGivesAFreshWindow) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.server && p.client);
  const long limitUs = 200 * 1000;
  p.server->setIdleLimit(limitUs);
  // Idle longer than the limit before the request: that time does not count.
  std::this_thread::sleep_for(std::chrono::microseconds(limitUs * 2));
  p.server->restartIdleWindow();
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::microseconds(limitUs / 4));
    p.client->writeInt(7);
    p.client->flush();
  });
  int v = 0;
  EXPECT_TRUE(p.server->readInt(v));
  EXPECT_EQ(v, 7);
  late.join();
}

}  // namespace
