// Sockets on loopback: addresses, listener and connect, Nagle off, waits,
// the idle limit, and peers that go away.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "kernel/ko_File.h"
#include "tests/support/xn_bytes.h"

using xnt::Bytes;

namespace {

constexpr long kLongWaitUs = 20L * 1000000L;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A connected pair over loopback: `client` from connectTcp, `server` from accept.
struct Pair {
  std::unique_ptr<ko_listener> listener;
  std::unique_ptr<ko_File> client;
  std::unique_ptr<ko_File> server;
};

void connectPair(Pair* p) {
  ku_str reason;
  p->listener.reset(ko_listener::open("127.0.0.1:0", &reason));
  ASSERT_TRUE(p->listener) << reason.c_str();
  ASSERT_GT(p->listener->port(), 0);
  p->client.reset(ko_File::connectTcp(ku_str("127.0.0.1:" + std::to_string(p->listener->port())), &reason));
  ASSERT_TRUE(p->client) << reason.c_str();
  p->server.reset(p->listener->accept(kLongWaitUs));
  ASSERT_TRUE(p->server);
}

bool noDelay(int fd) {
  int value = 0;
  socklen_t len = sizeof value;
  return getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &value, &len) == 0 && value != 0;
}

}  // namespace

TEST(KoAddress, ParsesTheThreeFormsAndRejectsTheRest) {
  struct Case {
    const char* text;
    bool ok;
    const char* host;
    int port;
  } cases[] = {
      {"example.org:81", true, "example.org", 81},
      {"example.org", true, "example.org", 7300},
      {"127.0.0.1:0", true, "127.0.0.1", 0},
      {"[::1]:9000", true, "::1", 9000},
      {"[fe80::1]", true, "fe80::1", 7300},
      {":65535", true, "", 65535},
      {"", false, "", 0},
      {"host:", false, "", 0},
      {"host:65536", false, "", 0},
      {"host:12a", false, "", 0},
      {"host:-1", false, "", 0},
      {"::1", false, "", 0},
      {"[::1", false, "", 0},
      {"[]:80", false, "", 0},
      {"[::1]80", false, "", 0},
      {"[::1]:", false, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    ku_str host("unchanged");
    int port = -5;
    EXPECT_EQ(ko_parseAddress(c.text, 7300, &host, &port), c.ok);
    if (c.ok) {
      EXPECT_EQ(host.str(), c.host);
      EXPECT_EQ(port, c.port);
    } else {
      EXPECT_EQ(host.str(), "unchanged");
      EXPECT_EQ(port, -5);
    }
  }
}

TEST(KoFile, ConnectsOnLoopbackWithNagleOff) {
  Pair p;
  connectPair(&p);
  EXPECT_TRUE(noDelay(p.client->fd()));
  EXPECT_TRUE(noDelay(p.server->fd()));
  ASSERT_TRUE(p.client->writeInt(static_cast<short>(-3)));
  ASSERT_TRUE(p.client->writeInt(123456789));
  ASSERT_TRUE(p.client->flush());
  std::string got(6, '\0');
  ASSERT_TRUE(p.server->readBytes(&got[0], got.size()));
  EXPECT_EQ(xnt::hex(got), xnt::hex(Bytes().s16(-3).i32(123456789)));
}

TEST(KoFile, LargeTransferBothWays) {
  Pair p;
  connectPair(&p);
  std::vector<int> values(700000);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int>(i * 7919u - 3);
  std::thread writer([&] {
    EXPECT_TRUE(p.client->writeInts(values.data(), static_cast<int>(values.size())));
    EXPECT_TRUE(p.client->flush());
  });
  std::vector<int> back(values.size());
  EXPECT_TRUE(p.server->readInts(back.data(), static_cast<int>(back.size())));
  writer.join();
  EXPECT_EQ(back, values);
}

TEST(KoFile, WaitForInputTimesOutThenSeesDataAndHangUp) {
  Pair p;
  connectPair(&p);
  EXPECT_FALSE(p.server->waitForInput(1000)) << "nothing was sent";
  EXPECT_FALSE(p.server->waitForInput(0));
  p.client->writeInt(1);
  p.client->writeInt(2);
  ASSERT_TRUE(p.client->flush());
  ASSERT_TRUE(p.server->waitForInput(kLongWaitUs));
  int v = 0;
  ASSERT_TRUE(p.server->readInt(v));
  // The second int came in the same refill: ready without asking the socket.
  EXPECT_TRUE(p.server->hasBufferedInput());
  EXPECT_TRUE(p.server->waitForInput(0));
  ASSERT_TRUE(p.server->readInt(v));
  EXPECT_EQ(v, 2);
  // A hang-up counts as input; the read then fails as an end of stream.
  p.client->close();
  EXPECT_TRUE(p.server->waitForInput(kLongWaitUs));
  EXPECT_FALSE(p.server->readInt(v));
  EXPECT_EQ(p.server->lastError(), 0);
}

// A long wait is one blocking receive with the socket's receive time-out:
// when it passes, the stream is as before and nothing is lost; a read with no
// limit afterwards still waits as long as it takes, past that time-out; and
// an int cut in two by the network arrives whole.
TEST(KoFile, LongWaitsTimeOutCleanlyAndLaterReadsWaitOnPastThem) {
  Pair p;
  connectPair(&p);
  const long kTimedWaitUs = 250 * 1000;
  EXPECT_FALSE(p.server->waitForInput(kTimedWaitUs)) << "nothing was sent";
  EXPECT_FALSE(p.server->readFailed());
  EXPECT_FALSE(p.server->hasBufferedInput());
  // Half an int, then the rest: the wait takes the half, the read the rest.
  ASSERT_TRUE(p.client->writeInt(static_cast<short>(0x0102)));
  ASSERT_TRUE(p.client->flush());
  ASSERT_TRUE(p.server->waitForInput(kTimedWaitUs));
  ASSERT_TRUE(p.client->writeInt(static_cast<short>(0x0304)));
  ASSERT_TRUE(p.client->flush());
  int v = 0;
  ASSERT_TRUE(p.server->readInt(v));
  EXPECT_EQ(v, 0x01020304);
  // The socket keeps the wait's time-out; a read with no limit of its own
  // outlasts it. (The peer writes late so that the read meets the time-out;
  // it passes however the two meet.)
  EXPECT_FALSE(p.server->waitForInput(kTimedWaitUs));
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::microseconds(2 * kTimedWaitUs));
    p.client->writeInt(7);
    p.client->flush();
  });
  ASSERT_TRUE(p.server->readInt(v));
  EXPECT_EQ(v, 7);
  late.join();
  // Without a limit the wait has none either; a hang-up ends it.
  p.client->close();
  EXPECT_TRUE(p.server->waitForInput(-1));
  EXPECT_FALSE(p.server->readInt(v));
  EXPECT_EQ(p.server->lastError(), 0);
}

TEST(KoFile, IdleLimitEndsAReadThatWaitsTooLong) {
  Pair p;
  connectPair(&p);
  p.server->setIdleLimit(50 * 1000);
  // Half an int, then silence.
  ASSERT_TRUE(p.client->writeInt(static_cast<short>(0)));
  ASSERT_TRUE(p.client->flush());
  int v = 0;
  EXPECT_FALSE(p.server->readInt(v));
  EXPECT_EQ(p.server->lastError(), ETIMEDOUT);
  EXPECT_TRUE(p.server->readFailed());
}

TEST(KoFile, IdleLimitEndsAWriteToAPeerThatStopsReading) {
  Pair p;
  connectPair(&p);
  p.server->setIdleLimit(100 * 1000);
  std::string block(1 << 20, 'w');
  bool failed = false;
  // The socket buffers take a few MiB at most; then the peer's silence is the limit.
  for (int i = 0; i < 1024 && !failed; ++i) failed = !p.server->writeBytes(block.data(), block.size());
  EXPECT_TRUE(failed);
  EXPECT_EQ(p.server->lastError(), ETIMEDOUT);
}

TEST(KoFile, WriteToAClosedPeerFailsWithoutSigpipe) {
  // The default disposition would end this process if a SIGPIPE were raised.
  struct sigaction old;
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, &old);
  Pair p;
  connectPair(&p);
  p.server.reset();
  bool failed = false;
  for (int i = 0; i < 1000 && !failed; ++i) {
    p.client->writeInt(i);
    failed = !p.client->flush();
  }
  EXPECT_TRUE(failed);
  EXPECT_TRUE(p.client->writeFailed());
  EXPECT_TRUE(p.client->lastError() == EPIPE || p.client->lastError() == ECONNRESET) << p.client->lastError();
  sigaction(SIGPIPE, &old, nullptr);
}

TEST(KoFile, ConnectGivesClearReasons) {
  int port = 0;
  {
    std::unique_ptr<ko_listener> l(ko_listener::open("127.0.0.1:0", nullptr));
    ASSERT_TRUE(l);
    port = l->port();
  }
  ku_str reason;
  std::unique_ptr<ko_File> f(ko_File::connectTcp(ku_str("127.0.0.1:" + std::to_string(port)), &reason));
  EXPECT_FALSE(f);
  EXPECT_NE(lower(reason.str()).find("connection refused"), std::string::npos) << reason.c_str();

  f.reset(ko_File::connectTcp("host:port", &reason));
  EXPECT_FALSE(f);
  EXPECT_NE(reason.str().find("malformed address 'host:port'"), std::string::npos) << reason.c_str();
  EXPECT_FALSE(ko_File::connectTcp("::1", nullptr)) << "no reason asked for, none written";
}

TEST(KoListener, TakenPortAndAcceptTimeOut) {
  ku_str reason;
  std::unique_ptr<ko_listener> first(ko_listener::open("127.0.0.1:0", &reason));
  ASSERT_TRUE(first) << reason.c_str();
  std::unique_ptr<ko_listener> second(ko_listener::open(ku_str("127.0.0.1:" + std::to_string(first->port())), &reason));
  EXPECT_FALSE(second);
  EXPECT_NE(lower(reason.str()).find("address already in use"), std::string::npos) << reason.c_str();
  std::unique_ptr<ko_File> none(first->accept(2000));
  EXPECT_FALSE(none);
}

// A stall in the middle of a read: the handler is asked at every request
// limit, and the read waits on while it says so; the bytes that then come
// complete the item. When it says no, the read fails with ETIMEDOUT.
TEST(KoFile, StallHandlerDecidesWhetherAReadWaitsOn) {
  for (bool waitsOn : {true, false}) {
    SCOPED_TRACE(waitsOn);
    Pair p;
    connectPair(&p);
    int asked = 0;
    p.client->setRequestLimit(20 * 1000);
    p.client->setStallHandler([&] {
      ++asked;
      if (!waitsOn) return false;
      // The rest of the int arrives after the second stall.
      if (asked == 2) {
        p.server->writeBytes("\x02\x03", 2);
        p.server->flush();
      }
      return true;
    });
    p.server->writeBytes("\x00\x01", 2);
    p.server->flush();
    int value = 0;
    EXPECT_EQ(p.client->readInt(value), waitsOn);
    if (waitsOn) {
      EXPECT_EQ(value, 0x00010203);
      EXPECT_EQ(asked, 2);
    } else {
      EXPECT_EQ(asked, 1);
      EXPECT_EQ(p.client->lastError(), ETIMEDOUT);
    }
  }
}

// After a kill, waits end at once: a read fails with ECANCELED, and
// waitForInput reports input so that the read that follows fails.
TEST(KoFile, AKillEndsEveryWait) {
  Pair p;
  connectPair(&p);
  kt_asyncProcessBox box;
  p.client->setKillBox(&box);
  EXPECT_FALSE(p.client->waitForInput(1000));
  std::thread killer([&] { box.kt_asyncKill(); });
  EXPECT_TRUE(p.client->waitForInput(-1));  // no limit: only the kill ends it
  killer.join();
  EXPECT_TRUE(p.client->killRequested());
  int value = 0;
  EXPECT_FALSE(p.client->readInt(value));
  EXPECT_EQ(p.client->lastError(), ECANCELED);
}
