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

namespace {

// The request limit bounds the whole wait of one exchange step, so a peer
// that keeps every idle window alive is still cut off.
TEST(RequestLimit, ATricklerThatKeepsTheIdleWindowAliveIsCutOff) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.server && p.client);
  const long stepUs = 600 * 1000;
  const int chunks = 20;
  p.server->setIdleLimit(300 * 1000);
  p.server->setRequestLimit(stepUs);
  p.server->startRequest();
  std::atomic<int> sent{0};
  std::atomic<bool> stop{false};
  std::thread drip([&] {
    // A chunk that restarts the idle window every half window.
    std::string block(ko_File::kIdleProgressBytes, 'z');
    for (int i = 0; i < chunks && !stop.load(); ++i) {
      if (!p.client->writeBytes(block.data(), block.size()) || !p.client->flush()) break;
      sent.store(i + 1);
      std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
  });
  std::string all(ko_File::kIdleProgressBytes * chunks, '\0');
  EXPECT_FALSE(p.server->readBytes(&all[0], all.size()));
  int sentWhenCut = sent.load();
  EXPECT_EQ(p.server->lastError(), ETIMEDOUT);
  EXPECT_LT(sentWhenCut, chunks) << "the trickler delivered it all before the limit";
  stop.store(true);
  drip.join();
  p.client->close();
}

TEST(RequestLimit, EachFlushStartsANewStep) {
  Pair p = connectedPair();
  ASSERT_TRUE(p.server && p.client);
  const long stepUs = 400 * 1000;
  p.server->setRequestLimit(stepUs);
  p.server->startRequest();
  // Two answers, each late by most of a step: together they exceed one.
  std::thread late([&] {
    for (int i = 1; i <= 2; ++i) {
      int asked = 0;
      if (!p.client->readInt(asked)) return;
      std::this_thread::sleep_for(std::chrono::microseconds(stepUs * 3 / 5));
      p.client->writeInt(asked * 10);
      p.client->flush();
    }
  });
  for (int i = 1; i <= 2; ++i) {
    ASSERT_TRUE(p.server->writeInt(i) && p.server->flush());
    int v = 0;
    EXPECT_TRUE(p.server->readInt(v)) << "answer " << i;
    EXPECT_EQ(v, i * 10);
  }
  late.join();
}

}  // namespace
