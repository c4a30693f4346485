// The server loop on a thread of this process, with small test service
// functions, driven by scripted peers on loopback that check exact bytes.
#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/ko_File.h"
#include "kernel/ko_service.h"
#include "kernel/ku_assert.h"
#include "kernel/ku_errHdlr.h"
#include "tests/support/xn_bytes.h"

using xnt::Bytes;
using xnt::hex;

namespace {

const char* const kService = "ko-test-service";
constexpr long kPeerWaitUs = 20L * 1000000L;

// What the kernel did with the test's clients, for waits from the test thread.
class Journal {
 public:
  void clientDeleted() { bump(deleted_); }
  void served() { bump(serves_); }
  int deleted() {
    std::lock_guard<std::mutex> g(m_);
    return deleted_;
  }
  int serves() {
    std::lock_guard<std::mutex> g(m_);
    return serves_;
  }
  bool waitDeleted(int atLeast) {
    std::unique_lock<std::mutex> lk(m_);
    return cv_.wait_for(lk, std::chrono::seconds(20), [&] { return deleted_ >= atLeast; });
  }

 private:
  void bump(int& field) {
    std::lock_guard<std::mutex> g(m_);
    ++field;
    cv_.notify_all();
  }
  std::mutex m_;
  std::condition_variable cv_;
  int deleted_ = 0;
  int serves_ = 0;
};

Journal journal;

// One request is an int n: n >= 0 gets n + 1; -1 gets 0 and ends the connection.
// On a failed read it returns false: the kernel must see for itself that the peer is gone.
class EchoClient : public ko_client {
 public:
  ~EchoClient() override { journal.clientDeleted(); }
  bool serve(ko_File* stream) override {
    journal.served();
    int n = 0;
    if (!stream->readInt(n)) return false;
    stream->writeInt(n < 0 ? 0 : n + 1);
    stream->flush();
    return n < 0;
  }
};

class EchoFunction : public ko_service {
 public:
  EchoFunction() : ko_service("echo", "1") {}
  bool serve(ko_File* stream) override {
    ko_registerClient(stream, new EchoClient, ko_dedicatedService);
    return false;
  }
};

// Answers one int with its double and is done with the connection.
class OneShotFunction : public ko_service {
 public:
  OneShotFunction() : ko_service("oneshot", "1") {}
  bool serve(ko_File* stream) override {
    int n = 0;
    if (stream->readInt(n)) {
      stream->writeInt(2 * n);
      stream->flush();
    }
    return true;
  }
};

// Keeps the connection (false) but hands it to nobody: the kernel must close it.
class NoClientFunction : public ko_service {
 public:
  NoClientFunction() : ko_service("noclient", "1") {}
  bool serve(ko_File*) override { return false; }
};

std::string hello(std::string const& service, std::string const& function, std::string const& version) {
  return Bytes().str(service).str(function).str(version);
}

std::string refusal(std::string const& reason) { return Bytes().s16(0).str(reason); }

std::string readExactly(ko_File* f, size_t n) {
  std::string s(n, '\0');
  if (n && !f->readBytes(&s[0], n)) return "<read failed>";
  return s;
}

bool send(ko_File* f, std::string const& bytes) { return f->writeBytes(bytes.data(), bytes.size()) && f->flush(); }

// The server closed the stream with no further byte.
bool ended(ko_File* f) {
  char c;
  return !f->readBytes(&c, 1) && f->lastError() == 0;
}

bool eventually(std::function<bool()> pred) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Captures kernel errors raised on any thread while it lives.
class ErrorCapture {
 public:
  ErrorCapture() {
    previous_ = ku_setErrorSink([this](ku_msgProj project, ku_str const& tag, ku_str const& text) {
      std::lock_guard<std::mutex> g(m_);
      projects_.push_back(project);
      tags_.push_back(tag.str());
      texts_.push_back(text.str());
    });
  }
  ~ErrorCapture() { ku_setErrorSink(previous_); }
  std::vector<std::string> tags() {
    std::lock_guard<std::mutex> g(m_);
    return tags_;
  }
  std::vector<std::string> texts() {
    std::lock_guard<std::mutex> g(m_);
    return texts_;
  }
  std::vector<int> projects() {
    std::lock_guard<std::mutex> g(m_);
    return projects_;
  }

 private:
  ku_reportSink previous_;
  std::mutex m_;
  std::vector<int> projects_;
  std::vector<std::string> tags_, texts_;
};

class KoServerLoop : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    static EchoFunction echo;
    static OneShotFunction oneshot;
    static NoClientFunction noclient;
    ko_registerServFunc(&echo);
    ko_registerServFunc(&oneshot);
    ko_registerServFunc(&noclient);
    ko_setServiceAddress("127.0.0.1:0");
    ASSERT_TRUE(ko_registerService(kService));
    ASSERT_GT(ko_servicePort(), 0);
  }

  void SetUp() override { start(); }
  void TearDown() override {
    stop();
    ko_setIdleLimit(30L * 1000000L);
  }

  void start() {
    ASSERT_FALSE(loop_.joinable());
    rc_ = -2;
    loop_ = std::thread([this] { rc_ = ko_runServices(); });
  }
  void stop() {
    if (!loop_.joinable()) return;
    ko_stopServices();
    loop_.join();
    EXPECT_EQ(rc_, 0);
    EXPECT_EQ(ko_connectionCount(), 0);
  }

  static std::string address() { return "127.0.0.1:" + std::to_string(ko_servicePort()); }

  // A plain TCP peer whose reads give up after a generous wait.
  static std::unique_ptr<ko_File> peer() {
    ku_str reason;
    std::unique_ptr<ko_File> f(ko_File::connectTcp(ku_str(address()), &reason));
    EXPECT_TRUE(f) << reason.c_str();
    if (f) f->setIdleLimit(kPeerWaitUs);
    return f;
  }

  // A peer past the handshake of the echo function, its client registered.
  static std::unique_ptr<ko_File> echoPeer() {
    std::unique_ptr<ko_File> f = peer();
    if (!f) return f;
    EXPECT_TRUE(send(f.get(), hello(kService, "echo", "1") + std::string(Bytes().i32(0))));
    EXPECT_EQ(hex(readExactly(f.get(), 6)), hex(Bytes().s16(1).i32(1)));
    return f;
  }

  std::thread loop_;
  int rc_ = -2;
};

TEST_F(KoServerLoop, AcceptsTheHandshakeAndServesEachRequest) {
  std::unique_ptr<ko_File> f = peer();
  ASSERT_TRUE(f);
  ASSERT_TRUE(send(f.get(), hello(kService, "echo", "1")));
  EXPECT_EQ(hex(readExactly(f.get(), 2)), hex(Bytes().s16(1)));
  int before = journal.serves();
  ASSERT_TRUE(send(f.get(), Bytes().i32(5)));
  EXPECT_EQ(hex(readExactly(f.get(), 4)), hex(Bytes().i32(6)));
  EXPECT_EQ(journal.serves(), before + 1);
}

// Answers one int multiplied by its factor, and is done with the connection.
class ScaleFunction : public ko_service {
 public:
  explicit ScaleFunction(int factor) : ko_service("scale", "1"), factor_(factor) {}
  bool serve(ko_File* stream) override {
    int n = 0;
    if (stream->readInt(n)) {
      stream->writeInt(factor_ * n);
      stream->flush();
    }
    return true;
  }

 private:
  int factor_;
};

TEST_F(KoServerLoop, ALaterFunctionOfTheSameNameAndVersionTakesThePlace) {
  static ScaleFunction doubler(2), tripler(3);
  stop();
  ko_registerServFunc(&doubler);
  ko_registerServFunc(&tripler);  // a host's wrapper in front of a library's service
  start();
  std::unique_ptr<ko_File> f = peer();
  ASSERT_TRUE(f);
  ASSERT_TRUE(send(f.get(), hello(kService, "scale", "1") + std::string(Bytes().i32(7))));
  EXPECT_EQ(hex(readExactly(f.get(), 6)), hex(Bytes().s16(1).i32(21)));
}

TEST_F(KoServerLoop, PipelinedRequestsInOneWriteAreAllServed) {
  std::unique_ptr<ko_File> f = peer();
  ASSERT_TRUE(f);
  int before = journal.serves();
  // The handshake and three requests arrive together: all but the first wait in
  // the stream's buffer, where epoll cannot see them.
  ASSERT_TRUE(send(f.get(), hello(kService, "echo", "1") + std::string(Bytes().i32(10).i32(20).i32(30))));
  EXPECT_EQ(hex(readExactly(f.get(), 14)), hex(Bytes().s16(1).i32(11).i32(21).i32(31)));
  EXPECT_EQ(journal.serves(), before + 3);
  ASSERT_TRUE(send(f.get(), Bytes().i32(1).i32(2).i32(-1).i32(99)));
  EXPECT_EQ(hex(readExactly(f.get(), 12)), hex(Bytes().i32(2).i32(3).i32(0)));
  EXPECT_TRUE(ended(f.get())) << "the request after the final one is never served";
}

TEST_F(KoServerLoop, RefusalsCarryTheirReasonAndClose) {
  struct Case {
    const char* what;
    std::string bytes;
    std::string reason;
  } cases[] = {
      {"wrong service", hello("nope", "echo", "1"), "unknown service 'nope'"},
      {"empty service", hello("", "echo", "1"), "unknown service ''"},
      {"unknown function", hello(kService, "nosuch", "1"), "unknown service function 'nosuch'"},
      {"wrong version", hello(kService, "echo", "2"), "service function 'echo' has no version '2'"},
      {"absurd length", Bytes().i32(5000), "handshake text too long (5000 bytes)"},
      {"absurd length later", Bytes().str(kService).i32(0x7fffffff), "handshake text too long (2147483647 bytes)"},
      {"negative length", Bytes().i32(-7), "malformed handshake (text length -7)"},
      {"longest text", hello(std::string(4096, 'x'), "echo", "1"), "unknown service '" + std::string(4096, 'x') + "'"},
      {"one byte over", Bytes().i32(4097), "handshake text too long (4097 bytes)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<ko_File> f = peer();
    ASSERT_TRUE(f);
    ASSERT_TRUE(send(f.get(), c.bytes));
    std::string expected = refusal(c.reason);
    EXPECT_EQ(hex(readExactly(f.get(), expected.size())), hex(expected)) << c.reason;
    EXPECT_TRUE(ended(f.get()));
  }
}

TEST_F(KoServerLoop, ClientWhoseServeReturnsTrueIsDeletedAndItsStreamClosed) {
  std::unique_ptr<ko_File> f = echoPeer();
  ASSERT_TRUE(f);
  int deleted = journal.deleted();
  ASSERT_TRUE(send(f.get(), Bytes().i32(-1)));
  EXPECT_EQ(hex(readExactly(f.get(), 4)), hex(Bytes().i32(0)));
  EXPECT_TRUE(ended(f.get()));
  EXPECT_TRUE(journal.waitDeleted(deleted + 1));
  EXPECT_TRUE(eventually([] { return ko_connectionCount() == 0; }));
}

TEST_F(KoServerLoop, PeerHangUpDeletesTheClient) {
  int deleted = journal.deleted();
  {
    std::unique_ptr<ko_File> f = echoPeer();
    ASSERT_TRUE(f);
    EXPECT_TRUE(eventually([] { return ko_connectionCount() == 1; }));
  }
  EXPECT_TRUE(journal.waitDeleted(deleted + 1));
  EXPECT_TRUE(eventually([] { return ko_connectionCount() == 0; }));
}

TEST_F(KoServerLoop, ServiceFunctionThatKeepsNoClientHasItsConnectionClosed) {
  std::unique_ptr<ko_File> f = peer();
  ASSERT_TRUE(f);
  ASSERT_TRUE(send(f.get(), hello(kService, "noclient", "1")));
  EXPECT_EQ(hex(readExactly(f.get(), 2)), hex(Bytes().s16(1)));
  EXPECT_TRUE(ended(f.get()));

  f = peer();
  ASSERT_TRUE(f);
  ASSERT_TRUE(send(f.get(), hello(kService, "oneshot", "1") + std::string(Bytes().i32(21))));
  EXPECT_EQ(hex(readExactly(f.get(), 6)), hex(Bytes().s16(1).i32(42)));
  EXPECT_TRUE(ended(f.get()));
}

TEST_F(KoServerLoop, SeveralConnectionsAtOnce) {
  std::vector<std::unique_ptr<ko_File>> peers;
  for (int i = 0; i < 5; ++i) {
    peers.push_back(echoPeer());
    ASSERT_TRUE(peers.back());
  }
  EXPECT_TRUE(eventually([] { return ko_connectionCount() == 5; }));
  for (int round = 0; round < 3; ++round) {
    for (int i = 4; i >= 0; --i) ASSERT_TRUE(send(peers[static_cast<size_t>(i)].get(), Bytes().i32(100 * i + round)));
    for (int i = 0; i < 5; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(hex(readExactly(peers[static_cast<size_t>(i)].get(), 4)), hex(Bytes().i32(100 * i + round + 1)));
    }
  }
}

TEST_F(KoServerLoop, StopClosesEveryConnectionAndTheLoopRunsAgain) {
  int deleted = journal.deleted();
  std::unique_ptr<ko_File> a = echoPeer();
  std::unique_ptr<ko_File> b = echoPeer();
  ASSERT_TRUE(a && b);
  std::thread stopper([] { ko_stopServices(); });
  stopper.join();
  loop_.join();
  EXPECT_EQ(rc_, 0);
  EXPECT_EQ(ko_connectionCount(), 0);
  EXPECT_EQ(journal.deleted(), deleted + 2);
  EXPECT_TRUE(ended(a.get()));
  EXPECT_TRUE(ended(b.get()));

  start();
  std::unique_ptr<ko_File> c = echoPeer();
  ASSERT_TRUE(c);
  ASSERT_TRUE(send(c.get(), Bytes().i32(8)));
  EXPECT_EQ(hex(readExactly(c.get(), 4)), hex(Bytes().i32(9)));
}

void stopFromSignal(int) { ko_stopServices(); }

TEST_F(KoServerLoop, StopsFromASignalHandler) {
  std::unique_ptr<ko_File> a = echoPeer();
  ASSERT_TRUE(a);
  struct sigaction sa {
  }, old;
  sa.sa_handler = stopFromSignal;
  sigemptyset(&sa.sa_mask);
  sigaction(SIGUSR1, &sa, &old);
  raise(SIGUSR1);
  loop_.join();
  sigaction(SIGUSR1, &old, nullptr);
  EXPECT_EQ(rc_, 0);
  EXPECT_TRUE(ended(a.get()));
  start();
}

TEST_F(KoServerLoop, AStopBeforeTheLoopBeginsIsNotLost) {
  stop();
  ko_stopServices();
  start();
  loop_.join();
  EXPECT_EQ(rc_, 0);
  start();
  std::unique_ptr<ko_File> a = echoPeer();
  ASSERT_TRUE(a) << "the stop was used up by the run it ended";
}

TEST_F(KoServerLoop, IdleLimitDropsAStalledPeerAndTheNextIsServed) {
  ko_setIdleLimit(100 * 1000);
  // Stalls in the middle of a request...
  std::unique_ptr<ko_File> midRequest = echoPeer();
  ASSERT_TRUE(midRequest);
  ASSERT_TRUE(send(midRequest.get(), Bytes().s16(0)));
  // ...and in the middle of the handshake (no answer is due then).
  std::unique_ptr<ko_File> midHandshake = peer();
  ASSERT_TRUE(midHandshake);
  ASSERT_TRUE(send(midHandshake.get(), Bytes().i32(10).raw("ko")));
  std::unique_ptr<ko_File> next = echoPeer();
  ASSERT_TRUE(next);
  ASSERT_TRUE(send(next.get(), Bytes().i32(41)));
  EXPECT_EQ(hex(readExactly(next.get(), 4)), hex(Bytes().i32(42)));
  EXPECT_TRUE(ended(midRequest.get()));
  EXPECT_TRUE(ended(midHandshake.get()));
}

TEST_F(KoServerLoop, ClientHandedOverFromAnotherThreadIsServed) {
  std::unique_ptr<ko_listener> l(ko_listener::open("127.0.0.1:0", nullptr));
  ASSERT_TRUE(l);
  std::unique_ptr<ko_File> mine(ko_File::connectTcp(ku_str("127.0.0.1:" + std::to_string(l->port())), nullptr));
  ASSERT_TRUE(mine);
  mine->setIdleLimit(kPeerWaitUs);
  ko_File* theirs = l->accept(kPeerWaitUs);
  ASSERT_TRUE(theirs);
  int deleted = journal.deleted();
  ko_registerClient(theirs, new EchoClient, ko_dedicatedService);
  ASSERT_TRUE(send(mine.get(), Bytes().i32(3).i32(-1)));
  EXPECT_EQ(hex(readExactly(mine.get(), 8)), hex(Bytes().i32(4).i32(0)));
  EXPECT_TRUE(ended(mine.get()));
  EXPECT_TRUE(journal.waitDeleted(deleted + 1));
}

TEST_F(KoServerLoop, ConnectToServiceRunsTheHandshake) {
  ErrorCapture errors;
  std::unique_ptr<ko_File> f(ko_connectToService(ku_str(address()), kService, "echo", "1"));
  ASSERT_TRUE(f);
  EXPECT_LT(f->idleLimit(), 0) << "the caller's stream has no idle limit";
  ASSERT_TRUE(f->writeInt(1));
  ASSERT_TRUE(f->flush());
  int v = 0;
  ASSERT_TRUE(f->readInt(v));
  EXPECT_EQ(v, 2);
  EXPECT_TRUE(errors.tags().empty());

  EXPECT_EQ(ko_connectToService(ku_str(address()), "nope", "echo", "1"), nullptr);
  EXPECT_EQ(ko_connectToService(ku_str(address()), kService, "echo", "9"), nullptr);
  std::vector<std::string> tags = errors.tags();
  std::vector<std::string> texts = errors.texts();
  ASSERT_EQ(tags.size(), 2u);
  EXPECT_EQ(tags[0], "koServiceRefused");
  EXPECT_EQ(texts[0], "Service nope at " + address() + " refused the connection: unknown service 'nope'");
  EXPECT_EQ(tags[1], "koServiceRefused");
  EXPECT_EQ(texts[1], std::string("Service ") + kService + " at " + address() +
                          " refused the connection: service function 'echo' has no version '9'");
  EXPECT_EQ(errors.projects(), std::vector<int>({0, 0}));
}

// What the client makes of each refusal a server may send, read from a
// listener that answers the handshake with the given bytes.
TEST(KoConnect, RefusalReasonsAsTheClientReadsThem) {
  struct Case {
    const char* what;
    std::string answer;
    std::string reason;
  } cases[] = {
      {"a reason", Bytes().s16(0).str("busy"), "busy"},
      {"the empty text", Bytes().s16(0).i32(-1), "no reason given"},
      {"a zero length", Bytes().s16(0).i32(0), "no reason given"},
      {"a negative length", Bytes().s16(0).i32(-5), "unreadable reason (a text of -5 bytes)"},
      {"over the limit", Bytes().s16(0).i32(65537), "unreadable reason (a text of 65537 bytes)"},
      {"no length", Bytes().s16(0), "no reason given (the server closed the connection)"},
      {"cut short", Bytes().s16(0).i32(10).raw("abc"), "unreadable reason (the server closed the connection)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::unique_ptr<ko_listener> l(ko_listener::open("127.0.0.1:0", nullptr));
    ASSERT_TRUE(l);
    std::string server = "127.0.0.1:" + std::to_string(l->port());
    std::string handshake = hello(kService, "echo", "1");
    std::thread peer([&] {
      std::unique_ptr<ko_File> f(l->accept(kPeerWaitUs));
      if (!f) return;
      f->setIdleLimit(kPeerWaitUs);
      // Reads the whole handshake first, so that closing cannot reset the answer away.
      std::string got(handshake.size(), '\0');
      if (!f->readBytes(&got[0], got.size())) return;
      f->writeBytes(c.answer.data(), c.answer.size());
      f->flush();
    });
    ErrorCapture errors;
    EXPECT_EQ(ko_connectToService(ku_str(server), kService, "echo", "1"), nullptr);
    peer.join();
    ASSERT_EQ(errors.tags(), std::vector<std::string>({"koServiceRefused"}));
    EXPECT_EQ(errors.texts()[0],
              std::string("Service ") + kService + " at " + server + " refused the connection: " + c.reason);
  }
}

int closedPort() {
  std::unique_ptr<ko_listener> l(ko_listener::open("127.0.0.1:0", nullptr));
  return l ? l->port() : -1;
}

TEST(KoConnect, ClosedPortRaisesConnectErrorAndGivesNull) {
  ErrorCapture errors;
  int port = closedPort();
  ASSERT_GT(port, 0);
  std::string server = "127.0.0.1:" + std::to_string(port);
  EXPECT_EQ(ko_connectToService(ku_str(server), kService, "echo", "1"), nullptr);
  ASSERT_EQ(errors.tags(), std::vector<std::string>({"koConnectError"}));
  EXPECT_EQ(errors.texts()[0], "Cannot connect to " + server + ": Connection refused");
  EXPECT_EQ(errors.projects(), std::vector<int>({0}));
}

TEST(KoConnect, SilentServerTimesOutTheHandshake) {
  ErrorCapture errors;
  std::unique_ptr<ko_listener> l(ko_listener::open("127.0.0.1:0", nullptr));
  ASSERT_TRUE(l);
  std::string server = "127.0.0.1:" + std::to_string(l->port());
  ko_setConnectTimeout(200 * 1000);
  // The listener's backlog completes the connection; nobody ever answers.
  EXPECT_EQ(ko_connectToService(ku_str(server), kService, "echo", "1"), nullptr);
  ko_setConnectTimeout(10L * 1000000L);
  ASSERT_EQ(errors.tags(), std::vector<std::string>({"koConnectError"}));
  EXPECT_EQ(errors.texts()[0], "Cannot connect to " + server + ": no handshake answer: no answer within 200 ms");
}

TEST(KoConnect, HandledRaiseThrowsAfterEverythingIsReleased) {
  int port = closedPort();
  ASSERT_GT(port, 0);
  std::string text;
  ku_sysErrors().ku_pushConHdlr([&](ku_msgProj, ku_str const&, ku_str const& t) {
    text = t.str();
    ku_sysErrors().ku_errHandled();
  });
  int depth = ku_sysErrors().ku_depth();
  EXPECT_THROW(ko_connectToService(ku_str("127.0.0.1:" + std::to_string(port)), kService, "echo", "1"),
               PROTECTEXCEPTION);
  EXPECT_EQ(ku_sysErrors().ku_depth(), depth - 1) << "the kernel popped the handler";
  EXPECT_NE(text.find("Connection refused"), std::string::npos) << text;
}

// Runs in a fresh process: there, nothing is bound yet. Exits 0 when all went as expected.
[[noreturn]] void registerOnTakenPort(std::string const& address) {
  std::string tag, text;
  ku_setErrorSink([&](ku_msgProj, ku_str const& t, ku_str const& m) {
    tag = t.str();
    text = m.str();
  });
  bool ok = ko_runServices() == -1;
  ko_setServiceAddress(ku_str(address));
  ok = ok && !ko_registerService("taken");
  ok = ok && ko_servicePort() == -1;
  ok = ok && text == "Cannot listen on " + address + ": bind: Address already in use";
  std::fprintf(stderr, "%s: %s\n", tag.c_str(), text.c_str());
  std::exit(ok ? 0 : 1);
}

TEST(KoServiceDeathTest, TakenPortFailsWithListenError) {
  // Re-executed, not forked: this process may have bound its service address already.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::unique_ptr<ko_listener> taken(ko_listener::open("127.0.0.1:0", nullptr));
  ASSERT_TRUE(taken);
  std::string address = "127.0.0.1:" + std::to_string(taken->port());
  EXPECT_EXIT(registerOnTakenPort(address), ::testing::ExitedWithCode(0), "^koListenError: Cannot listen on");
}

}  // namespace
