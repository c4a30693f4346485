// The budgets of the server loop on the wire: a handshake that holds no
// thread and has a deadline, the caps on connections, the idle time-out
// between requests, and the request deadline. The loop runs on a thread of
// this process, in both serving modes; scripted peers on loopback check
// exact bytes, and the loop's log says why each connection closed.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/ko_File.h"
#include "kernel/ko_log.h"
#include "kernel/ko_service.h"
#include "kernel/ku_assert.h"
#include "tests/support/xn_bytes.h"

using xnt::Bytes;
using xnt::hex;

namespace {

// The same announced service as the loop's other tests in this program: the
// address is bound once per process.
const char* const kService = "ko-test-service";
constexpr long kPeerWaitUs = 20L * 1000000L;

// One request is an int n: n >= 0 gets n + 1; -1 gets 0 and ends the connection.
class EchoClient : public ko_client {
 public:
  bool serve(ko_File* stream) override {
    int n = 0;
    if (!stream->readInt(n)) return false;
    stream->writeInt(n < 0 ? 0 : n + 1);
    stream->flush();
    return n < 0;
  }
};

class EchoFunction : public ko_service {
 public:
  EchoFunction() : ko_service("budget-echo", "1") {}
  bool serve(ko_File* stream) override {
    ko_registerClient(stream, new EchoClient, ko_dedicatedService);
    return false;
  }
};

// One request is an int n: the server then asks n times (the int i, flushed)
// and waits for each answer (an int) before the next, as a server asks its
// client for a parent's crefs; then it replies with the sum of the answers.
class ExchangeClient : public ko_client {
 public:
  bool serve(ko_File* stream) override {
    int n = 0;
    if (!stream->readInt(n)) return false;
    int sum = 0;
    for (int i = 0; i < n; ++i) {
      int answer = 0;
      if (!stream->writeInt(i) || !stream->flush() || !stream->readInt(answer)) return true;
      sum += answer;
    }
    stream->writeInt(sum);
    stream->flush();
    return false;
  }
};

class ExchangeFunction : public ko_service {
 public:
  ExchangeFunction() : ko_service("budget-exchange", "1") {}
  bool serve(ko_File* stream) override {
    ko_registerClient(stream, new ExchangeClient, ko_dedicatedService);
    return false;
  }
};

std::string hello(std::string const& function) { return Bytes().str(kService).str(function).str("1"); }

bool send(ko_File* f, std::string const& bytes) { return f->writeBytes(bytes.data(), bytes.size()) && f->flush(); }

std::string readExactly(ko_File* f, size_t n) {
  std::string s(n, '\0');
  if (n && !f->readBytes(&s[0], n)) return "<read failed>";
  return s;
}

// The server closed the stream with no further byte (a reset counts: a
// peer that sent after the close gets one).
bool closedUnanswered(ko_File* f) {
  char c;
  return !f->readBytes(&c, 1) && (f->lastError() == 0 || f->lastError() == ECONNRESET);
}

bool eventually(std::function<bool()> pred) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!pred()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// The loop's "closed" events while it lives: the why of each, by connection.
class CloseLog {
 public:
  CloseLog() {
    oldLevel_ = ko_logThreshold();
    ko_setLogLevel(ko_logInfo);
    old_ = ko_setLogSink([this](ko_logEvent const& e) {
      std::lock_guard<std::mutex> guard(lock_);
      if (e.event == "budget") budgets_.push_back(field(e, "budget"));
      if (e.event != "closed") return;
      whys_.push_back(field(e, "why"));
      changed_.notify_all();
    });
  }
  ~CloseLog() {
    ko_setLogSink(old_);
    ko_setLogLevel(oldLevel_);
  }
  // Waits up to `ms` for `count` closes with this why.
  bool waitFor(std::string const& why, int count = 1, int ms = 20000) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, std::chrono::milliseconds(ms), [&] { return countLocked(why) >= count; });
  }
  int count(std::string const& why) {
    std::lock_guard<std::mutex> guard(lock_);
    return countLocked(why);
  }
  std::vector<std::string> budgets() {
    std::lock_guard<std::mutex> guard(lock_);
    return budgets_;
  }
  std::string dump() {
    std::lock_guard<std::mutex> guard(lock_);
    std::string out;
    for (auto const& w : whys_) out += w + "; ";
    return out;
  }

 private:
  static std::string field(ko_logEvent const& e, const char* name) {
    for (auto const& f : e.fields)
      if (f.name == name) return f.value;
    return std::string();
  }
  int countLocked(std::string const& why) {
    int n = 0;
    for (auto const& w : whys_) n += w == why ? 1 : 0;
    return n;
  }
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> whys_;
  std::vector<std::string> budgets_;
  ko_logSink old_;
  ko_logLevel oldLevel_;
};

// Serving threads of the loop: one (requests one at a time) or four.
class KoBudgets : public ::testing::TestWithParam<int> {
 protected:
  static void SetUpTestSuite() {
    static EchoFunction echo;
    static ExchangeFunction exchange;
    ko_registerServFunc(&echo);
    ko_registerServFunc(&exchange);
    ko_setServiceAddress("127.0.0.1:0");
    ASSERT_TRUE(ko_registerService(kService));
    ASSERT_GT(ko_servicePort(), 0);
  }

  void SetUp() override { ko_setServeThreads(GetParam()); }
  void TearDown() override {
    stop();
    ko_setServeThreads(1);
    ko_setMaxRequestsInProgress(1024);
    ko_setHandshakeTimeout(10L * 1000000L);
    ko_setMaxConnections(10000);
    ko_setMaxConnectionsPerPeer(0);
    ko_setIdleTimeout(0);
    ko_setRequestDeadline(60L * 1000000L);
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

  static std::unique_ptr<ko_File> peer() {
    ku_str reason;
    std::unique_ptr<ko_File> f(ko_File::connectTcp(ku_str(address()), &reason));
    EXPECT_TRUE(f) << reason.c_str();
    if (f) f->setIdleLimit(kPeerWaitUs);
    return f;
  }

  // A peer past the handshake of `function`, its first request answered.
  static std::unique_ptr<ko_File> servedPeer(std::string const& function = "budget-echo") {
    std::unique_ptr<ko_File> f = peer();
    if (!f) return f;
    EXPECT_TRUE(send(f.get(), hello(function)));
    EXPECT_EQ(hex(readExactly(f.get(), 2)), hex(Bytes().s16(1)));
    return f;
  }

  std::thread loop_;
  int rc_ = -2;
};

// Peers that stop in the middle of their handshake hold no thread of the
// loop: with every request thread's worth of them stalled, the next peer is
// served at once (it would otherwise wait for the idle limit), and a
// handshake that came in pieces brings the requests sent with its last piece.
TEST_P(KoBudgets, StalledHandshakesHoldNoThread) {
  ko_setMaxRequestsInProgress(4);
  start();
  std::vector<std::unique_ptr<ko_File>> stalled;
  for (int i = 0; i < 16; ++i) {
    stalled.push_back(peer());
    ASSERT_TRUE(stalled.back());
    ASSERT_TRUE(send(stalled.back().get(), Bytes().i32(100).raw("ko")));
  }
  ASSERT_TRUE(eventually([] { return ko_connectionCount() == 16; }));
  std::unique_ptr<ko_File> f = peer();
  ASSERT_TRUE(f);
  std::string bytes = hello("budget-echo");
  // The handshake in three pieces, the last with two requests behind it.
  ASSERT_TRUE(send(f.get(), bytes.substr(0, 3)));
  ASSERT_TRUE(send(f.get(), bytes.substr(3, 10)));
  ASSERT_TRUE(send(f.get(), bytes.substr(13) + std::string(Bytes().i32(41).i32(7))));
  EXPECT_EQ(hex(readExactly(f.get(), 10)), hex(Bytes().s16(1).i32(42).i32(8)));
  // The stalled ones are still there, unanswered.
  EXPECT_EQ(ko_connectionCount(), 17);
}

// A peer that trickles its handshake, a byte at a time, is closed unanswered
// at the handshake deadline, counted from its accept.
TEST_P(KoBudgets, TrickledHandshakeIsClosedAtItsDeadline) {
  ko_setHandshakeTimeout(400 * 1000);
  CloseLog log;
  long long before = ko_serverLoopMetrics().closedHandshakeDeadline;
  start();
  std::unique_ptr<ko_File> f = peer();
  ASSERT_TRUE(f);
  std::string bytes = Bytes().str(std::string(200, 's')).str("budget-echo").str("1");
  auto opened = std::chrono::steady_clock::now();
  size_t sent = 0;
  // A byte every 20 ms: the idle limit (30 s) never passes.
  for (; sent < bytes.size() && !log.waitFor("handshake deadline", 1, 20); ++sent) {
    if (!send(f.get(), bytes.substr(sent, 1))) break;
  }
  ASSERT_TRUE(log.waitFor("handshake deadline")) << log.dump();
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - opened).count();
  EXPECT_LT(sent, bytes.size()) << "the whole handshake was trickled in before the deadline";
  EXPECT_GE(ms, 400.0);
  EXPECT_TRUE(closedUnanswered(f.get()));
  EXPECT_EQ(ko_serverLoopMetrics().closedHandshakeDeadline, before + 1);
  // Logged once a second at most: the run just before may have logged it.
  for (std::string const& budget : log.budgets()) EXPECT_EQ(budget, "handshake_deadline");
}

// Beyond a cap a connection is accepted, refused with the cap's reason, and
// closed; the client's connect reports the reason. A place given back is
// taken up again.
TEST_P(KoBudgets, EachCapRefusesWithItsReason) {
  struct Case {
    const char* what;
    int maxConnections;
    int perPeer;
    std::string reason;
    long long ko_loopMetrics::*counter;
  } cases[] = {
      {"in all", 2, 0, "too many connections (limit 2)", &ko_loopMetrics::refusedMaxConnections},
      {"per peer", 10000, 2, "too many connections from 127.0.0.1 (limit 2)",
       &ko_loopMetrics::refusedMaxConnectionsPerPeer},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.what);
    ko_setMaxConnections(c.maxConnections);
    ko_setMaxConnectionsPerPeer(c.perPeer);
    start();
    CloseLog log;
    long long before = ko_serverLoopMetrics().*c.counter;
    std::unique_ptr<ko_File> a = servedPeer();
    std::unique_ptr<ko_File> b = servedPeer();
    ASSERT_TRUE(a && b);
    // The refusal comes at once, before the peer has sent anything, and
    // stays readable after the handshake the peer sends then.
    std::unique_ptr<ko_File> over = peer();
    ASSERT_TRUE(over);
    std::string refusal = Bytes().s16(0).str(c.reason);
    EXPECT_EQ(hex(readExactly(over.get(), refusal.size())), hex(refusal));
    ASSERT_TRUE(send(over.get(), hello("budget-echo")));
    EXPECT_TRUE(closedUnanswered(over.get()));
    EXPECT_EQ(ko_serverLoopMetrics().*c.counter, before + 1);

    std::vector<std::string> tags, texts;
    ku_reportSink old = ku_setErrorSink([&](ku_msgProj, ku_str const& tag, ku_str const& text) {
      tags.push_back(tag.str());
      texts.push_back(text.str());
    });
    EXPECT_EQ(ko_connectToService(ku_str(address()), kService, "budget-echo", "1"), nullptr);
    ku_setErrorSink(old);
    ASSERT_EQ(tags, std::vector<std::string>({"koServiceRefused"}));
    EXPECT_EQ(texts[0],
              std::string("Service ") + kService + " at " + address() + " refused the connection: " + c.reason);

    // The held ones are served; one leaves, and its place is free again.
    ASSERT_TRUE(send(a.get(), Bytes().i32(1)));
    EXPECT_EQ(hex(readExactly(a.get(), 4)), hex(Bytes().i32(2)));
    a.reset();
    ASSERT_TRUE(eventually([] { return ko_connectionCount() == 1; }));
    std::unique_ptr<ko_File> again = servedPeer();
    ASSERT_TRUE(again);
    ASSERT_TRUE(send(again.get(), Bytes().i32(5)));
    EXPECT_EQ(hex(readExactly(again.get(), 4)), hex(Bytes().i32(6)));
    EXPECT_EQ(log.count("refused"), 2);
    b.reset();
    again.reset();
    stop();
  }
}

// A connection between requests is closed after the idle time-out; one in
// the middle of a long request is not, however long it takes.
TEST_P(KoBudgets, IdleTimeoutClosesIdleConnectionsOnly) {
  ko_setIdleTimeout(300 * 1000);
  CloseLog log;
  long long before = ko_serverLoopMetrics().closedIdleTimeout;
  start();
  std::unique_ptr<ko_File> busy = servedPeer();
  ASSERT_TRUE(busy);
  // Half a request: it is in progress from here on.
  ASSERT_TRUE(send(busy.get(), Bytes().s16(0)));
  std::unique_ptr<ko_File> idle = servedPeer();
  ASSERT_TRUE(idle);
  ASSERT_TRUE(send(idle.get(), Bytes().i32(1)));
  EXPECT_EQ(hex(readExactly(idle.get(), 4)), hex(Bytes().i32(2)));
  auto rested = std::chrono::steady_clock::now();
  ASSERT_TRUE(log.waitFor("idle timeout")) << log.dump();
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - rested).count();
  EXPECT_GE(ms, 300.0);
  EXPECT_TRUE(closedUnanswered(idle.get()));
  // The busy one began its request before the idle one rested: still served.
  ASSERT_TRUE(send(busy.get(), Bytes().s16(9)));
  EXPECT_EQ(hex(readExactly(busy.get(), 4)), hex(Bytes().i32(10)));
  EXPECT_EQ(log.count("idle timeout"), 1);
  EXPECT_EQ(ko_serverLoopMetrics().closedIdleTimeout, before + 1);
  // Now idle itself, it goes the same way.
  ASSERT_TRUE(log.waitFor("idle timeout", 2)) << log.dump();
  EXPECT_TRUE(closedUnanswered(busy.get()));
}

// A request whose peer answers the server's questions one at a time, slowly:
// every answer is progress and every question a flush, yet the request ends
// at its deadline. Requests that end in time each have a deadline of their own.
TEST_P(KoBudgets, TrickledExchangeEndsAtTheRequestDeadline) {
  ko_setRequestDeadline(800 * 1000);
  CloseLog log;
  long long before = ko_serverLoopMetrics().closedRequestDeadline;
  start();
  std::unique_ptr<ko_File> f = servedPeer("budget-exchange");
  ASSERT_TRUE(f);
  // Three requests of four questions each, answered 50 ms apart: each one
  // within the deadline, all of them together beyond it.
  for (int request = 0; request < 3; ++request) {
    SCOPED_TRACE(request);
    ASSERT_TRUE(send(f.get(), Bytes().i32(4)));
    for (int i = 0; i < 4; ++i) {
      ASSERT_EQ(hex(readExactly(f.get(), 4)), hex(Bytes().i32(i)));
      EXPECT_FALSE(log.waitFor("request deadline", 1, 50));
      ASSERT_TRUE(send(f.get(), Bytes().i32(1)));
    }
    EXPECT_EQ(hex(readExactly(f.get(), 4)), hex(Bytes().i32(4)));
  }
  // One request of 100 questions at the same pace.
  auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(send(f.get(), Bytes().i32(100)));
  int answered = 0;
  for (; answered < 100; ++answered) {
    std::string question = readExactly(f.get(), 4);
    if (question != std::string(Bytes().i32(answered))) break;
    log.waitFor("request deadline", 1, 50);
    if (!send(f.get(), Bytes().i32(1))) break;
  }
  ASSERT_TRUE(log.waitFor("request deadline")) << log.dump();
  double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count();
  EXPECT_LT(answered, 100);
  EXPECT_GE(ms, 800.0);
  EXPECT_TRUE(closedUnanswered(f.get()));
  EXPECT_EQ(ko_serverLoopMetrics().closedRequestDeadline, before + 1);
}

INSTANTIATE_TEST_SUITE_P(Modes, KoBudgets, ::testing::Values(1, 4), [](::testing::TestParamInfo<int> const& param) {
  return param.param == 1 ? std::string("OneAtATime") : std::string("FourThreads");
});

}  // namespace
