// The server loop serves connections independently, in both serving modes:
// a request that waits for its peer never holds another connection, a client
// that pipelines without pause gives way to the others, the code of one
// request at a time runs by default (destructors of clients included) and
// of several with more serving threads, a throwing service costs only its
// connection, a stop cuts the waits short, and the cap on requests in
// progress bounds those that compute, not those that wait.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cerrno>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "kernel/ko_File.h"
#include "kernel/ko_serveGate.h"
#include "kernel/ko_service.h"
#include "kernel/ku_assert.h"
#include "tests/support/xn_bytes.h"

using xnt::Bytes;
using xnt::hex;

namespace {

const char* const kService = "ko-test-service";
constexpr long kPeerWaitUs = 20L * 1000000L;

// Requests inside the code of the "busy" service at once, and the most seen.
std::atomic<int> busyInside{0};
std::atomic<int> busyMostInside{0};

// The "meet" service: a request waits (in its code, not on its stream) until
// `meetWanted` requests are inside at once, or a while has passed.
std::mutex meetLock;
std::condition_variable meetChanged;
int meetInside = 0;
int meetWanted = 2;

// The "hold" request: its code blocks until the test lets it go.
std::mutex holdLock;
std::condition_variable holdChanged;
bool holdInside = false;
bool holdReleased = false;

// Host code that ran without the serve turn in the default mode: every
// serve and destructor of a client looks.
std::atomic<int> turnlessHostCalls{0};
// Touched by the same code with no lock of its own: in the default mode the
// turn is what keeps those apart, and the race detector sees it when not.
long hostState = 0;

void noteHostCall() {
  if (ko_serveThreads() != 1) return;
  if (!ko_holdsServeTurn()) ++turnlessHostCalls;
  ++hostState;
}

// Each request is an int n, answered with n + 1 (the stream's own waits in between).
// n == 13 throws; n == 1000 spends a while in the service code; n == 1002
// is followed by a short and does the same (a request of 6 bytes, which the
// stream's buffers do not hold a whole number of); n == 2000 meets; n == 3000
// holds.
class ModeClient : public ko_client {
 public:
  ~ModeClient() override { noteHostCall(); }
  bool serve(ko_File* stream) override {
    noteHostCall();
    int n = 0;
    if (!stream->readInt(n)) return false;
    if (n == 13) throw std::runtime_error("thirteen");
    if (n == 1000) busy();
    if (n == 1002) {
      short pad = 0;
      if (!stream->readInt(pad)) return false;
      busy();
    }
    int answer = n + 1;
    if (n == 2000) answer = meet() ? 1 : 0;
    if (n == 3000) hold();
    stream->writeInt(answer);
    stream->flush();
    return false;
  }

 private:
  static void busy() {
    int now = ++busyInside;
    int most = busyMostInside.load();
    while (now > most && !busyMostInside.compare_exchange_weak(most, now)) {
    }
    // Work with no system call, long enough for another request to show up inside.
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(200);
    while (std::chrono::steady_clock::now() < until) {
    }
    --busyInside;
  }
  static void hold() {
    std::unique_lock<std::mutex> lk(holdLock);
    holdInside = true;
    holdChanged.notify_all();
    holdChanged.wait(lk, [] { return holdReleased; });
    holdInside = false;
    holdChanged.notify_all();
  }
  static bool meet() {
    std::unique_lock<std::mutex> lk(meetLock);
    ++meetInside;
    meetChanged.notify_all();
    bool met = meetChanged.wait_for(lk, std::chrono::seconds(20), [] { return meetInside >= meetWanted; });
    return met;
  }
};

class ModeFunction : public ko_service {
 public:
  ModeFunction() : ko_service("modes", "1") {}
  bool serve(ko_File* stream) override {
    ko_registerClient(stream, new ModeClient, ko_dedicatedService);
    return false;
  }
};

bool send(ko_File* f, std::string const& bytes) { return f->writeBytes(bytes.data(), bytes.size()) && f->flush(); }

std::string readExactly(ko_File* f, size_t n) {
  std::string s(n, '\0');
  if (n && !f->readBytes(&s[0], n)) return "<read failed>";
  return s;
}

// The server closed the stream with no further byte.
bool ended(ko_File* f) {
  char c;
  return !f->readBytes(&c, 1) && f->lastError() == 0;
}

// Collects the kernel's errors raised on any thread while it lives.
class ErrorCapture {
 public:
  ErrorCapture() {
    previous_ = ku_setErrorSink([this](ku_msgProj, ku_str const& tag, ku_str const& text) {
      std::lock_guard<std::mutex> g(m_);
      lines_.push_back(tag.str() + ": " + text.str());
    });
  }
  ~ErrorCapture() { ku_setErrorSink(previous_); }
  std::vector<std::string> lines() {
    std::lock_guard<std::mutex> g(m_);
    return lines_;
  }

 private:
  ku_reportSink previous_;
  std::mutex m_;
  std::vector<std::string> lines_;
};

class ServeModes : public ::testing::TestWithParam<int> {
 protected:
  static void SetUpTestSuite() {
    static ModeFunction modes;
    ko_registerServFunc(&modes);
    ko_setServiceAddress("127.0.0.1:0");
    ASSERT_TRUE(ko_registerService(kService));
  }

  void SetUp() override {
    ko_setServeThreads(GetParam());
    start();
  }
  void TearDown() override {
    stop();
    ko_setServeThreads(1);
    ko_setIdleLimit(30L * 1000000L);
    ko_setMaxRequestsInProgress(1024);
    ko_setStopGrace(5L * 1000000L);
  }

  void start() {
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

  static std::unique_ptr<ko_File> peer() {
    ku_str reason;
    std::unique_ptr<ko_File> f(ko_File::connectTcp(ku_str("127.0.0.1:" + std::to_string(ko_servicePort())), &reason));
    EXPECT_TRUE(f) << reason.c_str();
    if (!f) return f;
    f->setIdleLimit(kPeerWaitUs);
    EXPECT_TRUE(send(f.get(), Bytes().str(kService).str("modes").str("1")));
    EXPECT_EQ(hex(readExactly(f.get(), 2)), hex(Bytes().s16(1)));
    return f;
  }

  // A peer whose handshake must be answered within waitUs (and every later read too); null if not.
  static std::unique_ptr<ko_File> boundedPeer(long waitUs) {
    ku_str reason;
    std::unique_ptr<ko_File> f(ko_File::connectTcp(ku_str("127.0.0.1:" + std::to_string(ko_servicePort())), &reason));
    EXPECT_TRUE(f) << reason.c_str();
    if (!f) return f;
    f->setIdleLimit(waitUs);
    EXPECT_TRUE(send(f.get(), Bytes().str(kService).str("modes").str("1")));
    std::string answer = readExactly(f.get(), 2);
    EXPECT_EQ(hex(answer), hex(Bytes().s16(1))) << "no handshake answer within " << waitUs / 1000 << " ms";
    if (answer != Bytes().s16(1).bytes()) f.reset();
    return f;
  }

  static void expectAnswer(ko_File* f, int request, int answer) {
    ASSERT_TRUE(send(f, Bytes().i32(request)));
    EXPECT_EQ(hex(readExactly(f, 4)), hex(Bytes().i32(answer))) << "request " << request;
  }

  std::thread loop_;
  int rc_ = -2;
};

TEST_P(ServeModes, ARequestWaitingForItsPeerHoldsNoOtherConnection) {
  std::unique_ptr<ko_File> stalled = peer();
  std::unique_ptr<ko_File> other = peer();
  ASSERT_TRUE(stalled && other);
  // Half a request: the server waits for the rest on that stream.
  ASSERT_TRUE(send(stalled.get(), Bytes().s16(0)));
  for (int i = 100; i < 150; ++i) expectAnswer(other.get(), i, i + 1);
  // Still waiting, and still in step: the rest of its request is answered.
  ASSERT_TRUE(send(stalled.get(), Bytes().s16(7)));
  EXPECT_EQ(hex(readExactly(stalled.get(), 4)), hex(Bytes().i32(8)));
}

TEST_P(ServeModes, OneRequestAtATimeRunsItsCodeInTheDefaultMode) {
  busyInside = 0;
  busyMostInside = 0;
  const int kPeers = 4;
  std::vector<std::thread> peers;
  for (int p = 0; p < kPeers; ++p) {
    peers.emplace_back([] {
      std::unique_ptr<ko_File> f = peer();
      ASSERT_TRUE(f);
      for (int i = 0; i < 40; ++i) expectAnswer(f.get(), 1000, 1001);
    });
  }
  for (auto& t : peers) t.join();
  if (GetParam() == 1) {
    EXPECT_EQ(busyMostInside.load(), 1);
  }
  EXPECT_LE(busyMostInside.load(), GetParam());
}

TEST_P(ServeModes, RequestsRunAtTheSameTimeWithMoreServingThreads) {
  if (GetParam() < 2) GTEST_SKIP() << "one request at a time";
  {
    std::lock_guard<std::mutex> g(meetLock);
    meetInside = 0;
    meetWanted = 2;
  }
  std::unique_ptr<ko_File> a = peer();
  std::unique_ptr<ko_File> b = peer();
  ASSERT_TRUE(a && b);
  // Each answers 1 only once both are inside their code together.
  ASSERT_TRUE(send(a.get(), Bytes().i32(2000)));
  ASSERT_TRUE(send(b.get(), Bytes().i32(2000)));
  EXPECT_EQ(hex(readExactly(a.get(), 4)), hex(Bytes().i32(1)));
  EXPECT_EQ(hex(readExactly(b.get(), 4)), hex(Bytes().i32(1)));
}

TEST_P(ServeModes, AServiceThatThrowsLosesOnlyItsConnection) {
  ErrorCapture errors;
  std::unique_ptr<ko_File> thrower = peer();
  std::unique_ptr<ko_File> other = peer();
  ASSERT_TRUE(thrower && other);
  expectAnswer(other.get(), 1, 2);
  ASSERT_TRUE(send(thrower.get(), Bytes().i32(13)));
  EXPECT_TRUE(ended(thrower.get()));
  expectAnswer(other.get(), 2, 3);
  std::unique_ptr<ko_File> later = peer();
  ASSERT_TRUE(later);
  expectAnswer(later.get(), 3, 4);
  std::vector<std::string> lines = errors.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("koServeException"), std::string::npos) << lines[0];
  EXPECT_NE(lines[0].find("thirteen"), std::string::npos) << lines[0];
}

TEST_P(ServeModes, AStopCutsShortARequestThatWaitsForItsPeer) {
  stop();
  // Far beyond the test's patience: only the stop can end the wait.
  ko_setIdleLimit(3600L * 1000000L);
  start();
  std::unique_ptr<ko_File> stalled = peer();
  ASSERT_TRUE(stalled);
  ASSERT_TRUE(send(stalled.get(), Bytes().s16(0)));
  // The server is inside the request once a second connection is answered
  // after it (in the default mode the stalled one took its turn first).
  std::unique_ptr<ko_File> other = peer();
  ASSERT_TRUE(other);
  expectAnswer(other.get(), 5, 6);
  stop();
  // In parallel mode the stalled request may not have read its bytes yet
  // when the stop closes it: the close then resets the connection.
  char c;
  EXPECT_FALSE(stalled->readBytes(&c, 1));
  EXPECT_TRUE(stalled->lastError() == 0 || stalled->lastError() == ECONNRESET) << stalled->lastError();
}

TEST_P(ServeModes, BeyondTheCapReadyConnectionsWaitTheirTurn) {
  // With one turn a request that computes holds every other anyway.
  if (GetParam() < 2) GTEST_SKIP() << "one request at a time";
  stop();
  ko_setMaxRequestsInProgress(2);
  start();
  ErrorCapture errors;
  {
    std::lock_guard<std::mutex> g(meetLock);
    meetInside = 0;
    meetWanted = 3;
  }
  std::unique_ptr<ko_File> first = peer();
  std::unique_ptr<ko_File> second = peer();
  ASSERT_TRUE(first && second);
  // Both requests of the cap are inside their code, waiting for a third...
  ASSERT_TRUE(send(first.get(), Bytes().i32(2000)));
  ASSERT_TRUE(send(second.get(), Bytes().i32(2000)));
  {
    std::unique_lock<std::mutex> lk(meetLock);
    ASSERT_TRUE(meetChanged.wait_for(lk, std::chrono::seconds(20), [] { return meetInside >= 2; }));
  }
  // ...so a third connection is not even taken up...
  ku_str reason;
  std::unique_ptr<ko_File> third(ko_File::connectTcp(ku_str("127.0.0.1:" + std::to_string(ko_servicePort())), &reason));
  ASSERT_TRUE(third) << reason.c_str();
  third->setIdleLimit(kPeerWaitUs);
  ASSERT_TRUE(send(third.get(), Bytes().str(kService).str("modes").str("1")));
  EXPECT_FALSE(third->waitForInput(200 * 1000)) << "served beyond the cap";
  // ...until they are let go.
  {
    std::lock_guard<std::mutex> g(meetLock);
    meetWanted = 2;
    meetChanged.notify_all();
  }
  EXPECT_EQ(hex(readExactly(first.get(), 4)), hex(Bytes().i32(1)));
  EXPECT_EQ(hex(readExactly(second.get(), 4)), hex(Bytes().i32(1)));
  EXPECT_EQ(hex(readExactly(third.get(), 2)), hex(Bytes().s16(1)));
  expectAnswer(third.get(), 9, 10);
  int waitingReports = 0;
  for (std::string const& line : errors.lines()) {
    if (line.find("koRequestsWaiting") != std::string::npos) ++waitingReports;
  }
  EXPECT_EQ(waitingReports, 1);
}

TEST_P(ServeModes, RequestsWaitingForTheirPeersLeaveTheCapToOthers) {
  stop();
  ko_setMaxRequestsInProgress(4);
  start();
  const int kWaiting = 20;
  std::vector<std::unique_ptr<ko_File>> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.push_back(peer());
    ASSERT_TRUE(waiting.back());
    // Half a request: each holds a request open, waiting for the rest.
    ASSERT_TRUE(send(waiting.back().get(), Bytes().s16(0)));
  }
  // Five times the cap wait, and a new client is still taken up and served.
  std::unique_ptr<ko_File> fresh = boundedPeer(5L * 1000000L);
  ASSERT_TRUE(fresh);
  for (int i = 100; i < 300; ++i) expectAnswer(fresh.get(), i, i + 1);
  // The waiting ones are still in step.
  for (int i = 0; i < kWaiting; ++i) {
    ASSERT_TRUE(send(waiting[static_cast<size_t>(i)].get(), Bytes().s16(static_cast<short>(100 + i))));
    EXPECT_EQ(hex(readExactly(waiting[static_cast<size_t>(i)].get(), 4)), hex(Bytes().i32(101 + i)))
        << "waiting client " << i;
  }
}

// The greedy client writes requests without pause in writes of some 64 KB,
// each ending in the middle of a request, and each request takes the server
// a while: its input never runs out, and every refill of the server's
// buffer ends in the middle of a request.
TEST_P(ServeModes, AClientThatPipelinesWithoutPauseGivesWayToOthers) {
  std::unique_ptr<ko_File> greedy = peer();
  ASSERT_TRUE(greedy);
  const int fd = greedy->fd();
  const std::string request = Bytes().i32(1002).s16(0);
  std::string stream;
  for (int i = 0; i < 10924; ++i) stream += request;
  std::atomic<bool> going{true};
  std::mutex lock;
  std::condition_variable changed;
  long repliesRead = 0;  // guarded by `lock`
  std::thread writer([&] {
    size_t offset = 0;
    while (going.load()) {
      ssize_t n = ::send(fd, stream.data() + offset % request.size(), 65534, MSG_NOSIGNAL);
      if (n <= 0) break;
      offset += static_cast<size_t>(n);
    }
  });
  std::thread reader([&] {
    char buffer[4096];
    for (;;) {
      ssize_t n = recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      std::lock_guard<std::mutex> g(lock);
      repliesRead += n;
      changed.notify_all();
    }
  });
  {
    std::unique_lock<std::mutex> lk(lock);
    EXPECT_TRUE(changed.wait_for(lk, std::chrono::seconds(20), [&] { return repliesRead >= 40; }));
  }
  // A probe comes while the greedy one is being served, and is answered
  // while that one never stops.
  std::unique_ptr<ko_File> probe = boundedPeer(2L * 1000000L);
  if (probe) expectAnswer(probe.get(), 7, 8);
  {
    // And the greedy one is still served after it.
    std::unique_lock<std::mutex> lk(lock);
    long seen = repliesRead;
    EXPECT_TRUE(changed.wait_for(lk, std::chrono::seconds(20), [&] { return repliesRead > seen; }));
  }
  going.store(false);
  shutdown(fd, SHUT_RDWR);
  writer.join();
  reader.join();
}

// Host code that does not return keeps a stop no longer than the stop grace,
// and the next run serves as before (with a new gate, in the default mode:
// the thread left behind still holds its turn).
TEST_P(ServeModes, AStopLeavesBehindHostCodeThatDoesNotReturn) {
  stop();
  ko_setStopGrace(100L * 1000L);
  start();
  {
    std::lock_guard<std::mutex> g(holdLock);
    holdInside = false;
    holdReleased = false;
  }
  std::unique_ptr<ko_File> held = peer();
  std::unique_ptr<ko_File> idle = peer();
  ASSERT_TRUE(held && idle);
  ASSERT_TRUE(send(held.get(), Bytes().i32(3000)));
  {
    std::unique_lock<std::mutex> lk(holdLock);
    ASSERT_TRUE(holdChanged.wait_for(lk, std::chrono::seconds(20), [] { return holdInside; }));
  }
  // Returns although the request never ends (a hang here is the fault).
  stop();
  // The idle connection was closed; the held one is left as it is.
  EXPECT_TRUE(ended(idle.get()));
  start();
  std::unique_ptr<ko_File> later = peer();
  ASSERT_TRUE(later);
  expectAnswer(later.get(), 5, 6);
  stop();
  // Let go, the thread left behind finds its run over and ends.
  {
    std::unique_lock<std::mutex> lk(holdLock);
    holdReleased = true;
    holdChanged.notify_all();
    EXPECT_TRUE(holdChanged.wait_for(lk, std::chrono::seconds(20), [] { return !holdInside; }));
  }
  EXPECT_EQ(hex(readExactly(held.get(), 4)), hex(Bytes().i32(3001)));
}

// Connections close while others make requests: every client's destructor
// and serve runs in the serve turn in the default mode.
TEST_P(ServeModes, ClientsEndInsideTheServeTurn) {
  if (GetParam() != 1) GTEST_SKIP() << "the turn orders host code only one request at a time";
  turnlessHostCalls = 0;
  const int kWalkers = 4;
  const int kClosing = 60;
  std::atomic<bool> walking{true};
  std::vector<std::thread> walkers;
  for (int w = 0; w < kWalkers; ++w) {
    walkers.emplace_back([&walking, w] {
      std::unique_ptr<ko_File> f = peer();
      ASSERT_TRUE(f);
      for (int i = 10000 * (w + 1); walking.load(); ++i) expectAnswer(f.get(), i, i + 1);
    });
  }
  for (int i = 0; i < kClosing; ++i) {
    std::unique_ptr<ko_File> f = peer();
    ASSERT_TRUE(f);
    expectAnswer(f.get(), 100 + i, 101 + i);
  }
  walking.store(false);
  for (auto& t : walkers) t.join();
  // Once the loop has ended, every client is gone, the last ones at the stop.
  stop();
  EXPECT_EQ(turnlessHostCalls.load(), 0);
}

INSTANTIATE_TEST_SUITE_P(Modes, ServeModes, ::testing::Values(1, 4), [](::testing::TestParamInfo<int> const& param) {
  return param.param == 1 ? std::string("OneAtATime") : std::string("Parallel");
});

// The gate alone: turns are granted in order, and a wait gives the turn away.
TEST(ServeGate, AYieldingHolderLetsTheNextOneIn) {
  ko_serveGateSetTurns(1);
  std::mutex m;
  std::condition_variable cv;
  int stage = 0;
  std::thread holder([&] {
    ko_serveTurn turn;
    ko_serveYield yield;
    std::unique_lock<std::mutex> lk(m);
    stage = 1;
    cv.notify_all();
    cv.wait(lk, [&] { return stage == 2; });
  });
  {
    std::unique_lock<std::mutex> lk(m);
    cv.wait(lk, [&] { return stage == 1; });
  }
  {
    // Taken while the holder yields; it takes the turn back once this one goes.
    ko_serveTurn turn;
    EXPECT_TRUE(ko_holdsServeTurn());
    std::lock_guard<std::mutex> lk(m);
    stage = 2;
    cv.notify_all();
  }
  holder.join();
  EXPECT_FALSE(ko_holdsServeTurn());
}

TEST(ServeGate, AThreadWithoutATurnGivesNothingAway) {
  ko_serveGateSetTurns(1);
  {
    ko_serveYield yield;
    EXPECT_FALSE(ko_holdsServeTurn());
  }
  ko_serveTurn turn;
  EXPECT_TRUE(ko_holdsServeTurn());
}

}  // namespace
