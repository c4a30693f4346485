// One client that misbehaves costs only itself. Beside it a good client
// walks two million crefs in batches of 1000, to the end and in order, in
// both serving modes (the code of one request at a time, and of four at
// once). Each case shows by the order of events, not by the clock, that the
// walk ended while the bad client was still at it: its connection still
// open and unanswered, or its own walk still going on.
#include <gtest/gtest.h>

#include <sys/socket.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client/xn_client.h"
#include "kernel/ko_File.h"
#include "kernel/ko_service.h"
#include "protocol/xn_protocol.h"
#include "tests/support/xn_bytes.h"
#include "tests/support/xn_faultSupport.h"
#include "tests/support/xn_loggedHost.h"
#include "tests/support/xn_wireClient.h"

namespace {

using xnt::Bytes;

const int kWalkLast = 2000000;
const int kWalkBatch = 1000;
// Past this a walk or a wait is a hang, not a slow machine.
const int kHangSeconds = 300;
const long kHangMs = kHangSeconds * 1000L;

long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The good client: range 1..kWalkLast, to be walked in batches of kWalkBatch.
std::unique_ptr<xn_ClientEnum> openGood(std::string const& address) {
  std::unique_ptr<xn_ClientEnum> e(xnt_openClient(address, "range", {1, kWalkLast}));
  if (e) {
    e->xn_SetBufferSize(kWalkBatch);
    // A slow reply is no failure here; only the order of events is.
    e->xn_SetTimeout(kHangSeconds);
  }
  return e;
}

// "" when every cref came, in order; otherwise what went wrong.
std::string walkGood(xn_ClientEnum* e) {
  if (!e) return "no connection";
  if (e->slot != 0) return "no enumerator (slot " + std::to_string(e->slot) + ")";
  int expected = 1;
  for (short r = e->first(); r; r = e->next(), ++expected) {
    if (e->cref() != expected) {
      return "cref " + std::to_string(e->cref()) + " where " + std::to_string(expected) + " was due";
    }
  }
  if (expected != kWalkLast + 1) return "ended after " + std::to_string(expected - 1) + " crefs";
  return "";
}

// The good walk, on a thread of its own: a walk that does not end is a hang.
// Its milliseconds go to *ms, for the log.
std::string walkBeside(std::string const& address, long long* ms = nullptr) {
  std::string failure = "did not run";
  long long start = nowMs();
  xnt_mustFinishWithin(kHangSeconds, "the good client's walk", [&] {
    std::unique_ptr<xn_ClientEnum> e = openGood(address);
    failure = walkGood(e.get());
  });
  if (ms) *ms = nowMs() - start;
  return failure;
}

// The good walk on a thread that the test joins when it is done with the bad client.
class BackgroundWalk {
 public:
  explicit BackgroundWalk(std::string const& address)
      : thread_([this, address] {
          std::unique_ptr<xn_ClientEnum> e = openGood(address);
          std::string failure = walkGood(e.get());
          e.reset();
          std::lock_guard<std::mutex> guard(lock_);
          failure_ = failure;
          done_ = true;
          changed_.notify_all();
        }) {}
  ~BackgroundWalk() { join(); }
  bool done() const {
    std::lock_guard<std::mutex> guard(lock_);
    return done_;
  }
  // Waits up to ms for the walk to end; true when it has.
  bool waitDone(long ms) {
    std::unique_lock<std::mutex> lock(lock_);
    return changed_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return done_; });
  }
  // Waits for the end (a walk that does not end is a hang); "" when it was complete and in order.
  std::string join() {
    if (thread_.joinable()) {
      if (!waitDone(kHangMs)) {
        std::fprintf(stderr, "HANG: the good client's walk did not finish within %d s\n", kHangSeconds);
        std::abort();
      }
      thread_.join();
    }
    std::lock_guard<std::mutex> guard(lock_);
    return failure_;
  }

 private:
  mutable std::mutex lock_;
  std::condition_variable changed_;
  bool done_ = false;
  std::string failure_ = "did not end";
  std::thread thread_;
};

// What the server has done to a connection, seen without waiting and
// without taking anything from it.
enum class Seen { nothing, bytes, closed };
Seen peek(xnt_WireClient const& c) {
  if (c.file() == nullptr || c.file()->readFailed()) return Seen::closed;
  if (c.file()->hasBufferedInput()) return Seen::bytes;
  char byte = 0;
  ssize_t n = recv(c.file()->fd(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return Seen::bytes;
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return Seen::nothing;
  return Seen::closed;
}

const char* seenText(Seen s) {
  switch (s) {
    case Seen::nothing: return "open, nothing sent";
    case Seen::bytes: return "bytes sent";
    case Seen::closed: return "closed";
  }
  return "?";
}

// The server's error reply that ends a request whose fields stopped coming.
std::string cutReply(const char* request) { return xnt::errorReply(std::string("Protocol error: ") + request); }

// A client that stops somewhere and waits.
struct StallKind {
  const char* label;
  bool handshake;       // speaks the handshake first
  std::string setup;    // whole requests, answered before the stall
  size_t setupReply;    // bytes of their replies
  std::string stall;    // the bytes after which it stops (or stops reading)
  std::string dropped;  // what the server sends before it drops it at the idle limit
  bool reads;           // false: it never reads the replies that follow the stall
};

// A client that never reads: batches of this many crefs, far more of them
// than the socket buffers between it and the server hold.
const int kFloodBatch = 40000;
const int kFloodRequests = 400;

std::vector<StallKind> stallKinds() {
  std::string parentEcho = xnt::createRequest("parentEcho", 1);
  Bytes flood;
  for (int i = 0; i < kFloodRequests; ++i) flood.raw(xnt::batchRequest(0, kFloodBatch));
  std::string closedByClient = xnt::errorReply("Protocol error or connection closed by client");
  return {
      {"midHandshake", false, "", 0, Bytes().i32(5).raw("qo"), "", true},
      {"midRequest", true, xnt::createRequest("range", 0, Bytes().i32(1).i32(100)), 6,
       Bytes().s16(XN_CLIENT_REQUEST_CREFS).raw(std::string(2, '\0')), cutReply("XN_CLIENT_REQUEST_CREFS"), true},
      {"midParentAnswer", true, parentEcho + std::string(xnt::batchRequest(0, 20)), 6 + 6,
       Bytes().s16(XN_CLIENT_PARENT_CREFS).i32(0).i32(20).i32(1).i32(2), closedByClient, true},
      {"neverReading", true, xnt::createRequest("range", 0, Bytes().i32(1).i32(2000000000)), 6, flood, "", false},
  };
}

// Opens `c` as a client of kind k on `address` and leaves it stalled; "" or what failed.
std::string stall(StallKind const& k, std::string const& address, xnt_WireClient& c) {
  if (!(k.handshake ? c.connect(address) : c.connectRaw(address))) return "connect: " + c.error();
  c.setTimeout(kHangMs * 1000);
  if (!k.setup.empty()) {
    if (!c.send(k.setup)) return "the setup could not be sent";
    std::string got = c.expect(k.setupReply);
    if (got.size() != k.setupReply) return "setup replies: got " + xnt::hex(got);
  }
  if (!c.send(k.stall)) return "the stall could not be sent";
  return "";
}

// Reads what a client that never read was sent, up to the end of the
// stream: "" when it is a true beginning of the replies to its requests
// and shorter than all of them.
std::string checkFloodReplies(xnt_WireClient& c, long long* crefsRead) {
  ko_File* f = c.file();
  *crefsRead = 0;
  for (int request = 0; request < kFloodRequests; ++request) {
    short status = 0;
    int count = 0;
    if (!f->readInt(status)) return "";
    if (status != XN_REPLY_OK) return "reply " + std::to_string(request) + " has status " + std::to_string(status);
    if (!f->readInt(count)) return "";
    if (count != kFloodBatch) return "reply " + std::to_string(request) + " has " + std::to_string(count) + " crefs";
    for (int i = 1; i <= kFloodBatch; ++i) {
      int cref = 0;
      if (!f->readInt(cref)) return "";
      int due = request * kFloodBatch + i;
      if (cref != due) return "cref " + std::to_string(cref) + " where " + std::to_string(due) + " was due";
      ++*crefsRead;
    }
  }
  return "every reply came to a client that never read";
}

class OneBadClient : public ::testing::TestWithParam<int> {
 protected:
  // The host's settings, in the serving mode of the case.
  std::vector<std::string> args(std::vector<std::string> settings) const {
    settings.push_back("--threads");
    settings.push_back(std::to_string(GetParam()));
    return settings;
  }
  const char* mode() const { return GetParam() == 1 ? "one at a time" : "in parallel"; }
};

// Stalled clients of every kind.
struct Stallers {
  // A client that does not read costs the server the socket buffers' worth
  // of crefs (some 4 MiB); under the sanitizers, a quarter as many of them.
  static int each(StallKind const& k) { return k.reads || !xnt_anySanitizerBuild() ? 100 : 25; }

  std::vector<StallKind> kinds = stallKinds();
  std::vector<std::vector<std::unique_ptr<xnt_WireClient>>> clients;

  std::string open(std::string const& address) {
    clients.resize(kinds.size());
    for (size_t k = 0; k < kinds.size(); ++k) {
      for (int i = 0; i < each(kinds[k]); ++i) {
        clients[k].emplace_back(new xnt_WireClient);
        std::string failure = stall(kinds[k], address, *clients[k].back());
        if (!failure.empty()) return std::string(kinds[k].label) + " " + std::to_string(i) + ": " + failure;
      }
    }
    return "";
  }
  size_t count() const {
    size_t n = 0;
    for (auto const& v : clients) n += v.size();
    return n;
  }
};

TEST_P(OneBadClient, StalledClientsStillHoldTheirConnectionsWhenTheWalkEnds) {
  xnt_FaultHost host;
  // Limits far beyond the test: only the clients end their stalls.
  ASSERT_TRUE(host.start(args({"--idle-limit-ms", "60000", "--request-limit-ms", "120000"}))) << host.error();
  int fdsIdle = host.settledFdCount();
  xnt_ReportLog log;
  Stallers stallers;
  ASSERT_EQ(stallers.open(host.address()), "");
  int stalled = static_cast<int>(stallers.count());

  long long walkMs = 0;
  EXPECT_EQ(walkBeside(host.address(), &walkMs), "");

  // Every stalled client still holds its connection: the server holds one
  // descriptor for each (the good client's goes once the server has seen it
  // leave), and those that wait for an answer have not had one.
  EXPECT_EQ(host.waitFdsAtMost(fdsIdle + stalled, 60000), fdsIdle + stalled)
      << "stalled connections were dropped before the walk ended";
  for (size_t k = 0; k < stallers.kinds.size(); ++k) {
    if (!stallers.kinds[k].reads) continue;
    for (size_t i = 0; i < stallers.clients[k].size(); ++i) {
      Seen s = peek(*stallers.clients[k][i]);
      EXPECT_EQ(s, Seen::nothing) << stallers.kinds[k].label << " " << i << ": " << seenText(s);
    }
  }
  EXPECT_EQ(log.entries().size(), 0u) << log.dump();

  // They leave; the server lets go of each and serves on.
  stallers.clients.clear();
  EXPECT_EQ(host.waitFdsAtMost(fdsIdle, 60000), fdsIdle) << "connections left open";
  std::unique_ptr<xn_ClientEnum> later(xnt_openClient(host.address(), "range", {1, 77}));
  ASSERT_NE(later, nullptr);
  EXPECT_EQ(xnt_walkAll(later.get()), xnt::iota(1, 77));
  later.reset();
  EXPECT_EQ(host.stop(), 0);
  std::printf("%s: %d stalled clients held their connections while the walk of %d crefs took %lld ms\n", mode(),
              stalled, kWalkLast, walkMs);
}

TEST_P(OneBadClient, StalledClientsAreEachDroppedAtTheIdleLimit) {
  xnt_FaultHost host;
  ASSERT_TRUE(host.start(args({"--idle-limit-ms", "2000", "--request-limit-ms", "120000"}))) << host.error();
  int fdsIdle = host.settledFdCount();
  Stallers stallers;
  ASSERT_EQ(stallers.open(host.address()), "");
  int stalled = static_cast<int>(stallers.count());
  long long walkMs = 0;
  EXPECT_EQ(walkBeside(host.address(), &walkMs), "");

  // Without any help from the clients, the server lets go of every one.
  EXPECT_EQ(host.waitFdsAtMost(fdsIdle, static_cast<int>(kHangMs)), fdsIdle) << "stalled connections still held";
  long long floodCrefs = 0;
  for (size_t k = 0; k < stallers.kinds.size(); ++k) {
    StallKind const& kind = stallers.kinds[k];
    for (size_t i = 0; i < stallers.clients[k].size(); ++i) {
      xnt_WireClient& c = *stallers.clients[k][i];
      if (kind.reads) {
        ASSERT_EQ(xnt::hex(c.readAll()), xnt::hex(kind.dropped)) << kind.label << " " << i;
      } else {
        long long crefs = 0;
        ASSERT_EQ(checkFloodReplies(c, &crefs), "") << kind.label << " " << i;
        floodCrefs += crefs;
      }
      EXPECT_TRUE(c.expectClosed()) << kind.label << " " << i;
    }
  }
  EXPECT_EQ(walkBeside(host.address()), "");
  EXPECT_EQ(host.stop(), 0);
  std::printf(
      "%s: %d stalled clients dropped at the idle limit of 2 s; the walk took %lld ms; the clients that "
      "never read were sent %lld crefs in all\n",
      mode(), stalled, walkMs, floodCrefs);
}

// The parent of the late client's enumerator: the even crefs from 2 on, each
// one a millisecond late, so that every answer to the server's parent
// request (20 crefs) comes some 20 ms after the request.
class LateParent : public xn_Enum {
 public:
  LateParent() : xn_Enum(nullptr, nullptr, nullptr) {}
  short first() override {
    late();
    cur_ = 2;
    return 1;
  }
  short next() override {
    late();
    cur_ += 2;
    return 1;
  }
  int cref() override { return cur_; }
  short skipCref(int target) override {
    while (cur_ < target) next();
    return 1;
  }

 private:
  static void late() { std::this_thread::sleep_for(std::chrono::milliseconds(1)); }
  int cur_ = 0;
};

// Walks rangeMinusParent over 1..2000000000 with a LateParent (so the odd
// crefs, in order) on a thread of its own until told to stop; a walk far
// too long to end while the test runs.
class LateWalker {
 public:
  explicit LateWalker(std::string const& address) : thread_([this, address] { walk(address); }) {}
  ~LateWalker() { stop(); }

  // Waits until at least n crefs have come or the walk ended; the count.
  long waitWalked(long n) {
    std::unique_lock<std::mutex> lock(lock_);
    changed_.wait_for(lock, std::chrono::milliseconds(kHangMs), [&] { return walked_ >= n || ended_; });
    return walked_;
  }
  long walked() const {
    std::lock_guard<std::mutex> guard(lock_);
    return walked_;
  }
  // True when the walk ended without being told to.
  bool ended() const {
    std::lock_guard<std::mutex> guard(lock_);
    return ended_;
  }
  // Stops it; "" when every cref it met was the one due.
  std::string stop() {
    {
      std::lock_guard<std::mutex> guard(lock_);
      stopping_ = true;
    }
    if (thread_.joinable()) thread_.join();
    std::lock_guard<std::mutex> guard(lock_);
    return failure_;
  }

 private:
  void walk(std::string const& address) {
    LateParent parent;
    std::unique_ptr<xn_ClientEnum> e(xnt_openClient(address, "rangeMinusParent", {1, 2000000000}, false, &parent));
    std::string failure;
    if (!e || e->slot != 0) {
      failure = "no enumerator";
    } else {
      e->xn_SetBufferSize(20);
      e->xn_SetTimeout(kHangSeconds);
      int due = 1;
      for (short r = e->first(); r; r = e->next(), due += 2) {
        if (e->cref() != due) {
          failure = "cref " + std::to_string(e->cref()) + " where " + std::to_string(due) + " was due";
          break;
        }
        std::lock_guard<std::mutex> guard(lock_);
        ++walked_;
        changed_.notify_all();
        if (stopping_) break;
      }
    }
    e.reset();
    std::lock_guard<std::mutex> guard(lock_);
    failure_ = failure;
    if (!stopping_) ended_ = true;
    changed_.notify_all();
  }

  mutable std::mutex lock_;
  std::condition_variable changed_;
  long walked_ = 0;
  bool stopping_ = false;
  bool ended_ = false;
  std::string failure_;
  std::thread thread_;
};

TEST_P(OneBadClient, AClientThatAnswersItsParentLateWalksOnAfterTheWalk) {
  xnt_FaultHost host;
  ASSERT_TRUE(host.start(args({}))) << host.error();
  xnt_ReportLog log;
  LateWalker late(host.address());
  // Its first batch has come: the server is in its parent exchanges.
  ASSERT_GE(late.waitWalked(20), 20) << late.stop();

  long long walkMs = 0;
  EXPECT_EQ(walkBeside(host.address(), &walkMs), "");
  long walkedThen = late.walked();
  EXPECT_FALSE(late.ended()) << "the late client's walk ended before the good walk did: " << late.stop();
  // And it goes on: ten more batches, each cref the one due.
  EXPECT_GE(late.waitWalked(walkedThen + 200), walkedThen + 200) << "the late client's walk came to a halt";
  EXPECT_FALSE(late.ended());
  long walkedAll = late.walked();
  EXPECT_EQ(late.stop(), "");
  EXPECT_EQ(log.entries().size(), 0u) << log.dump();
  EXPECT_EQ(host.stop(), 0);
  std::printf("%s: the walk of %d crefs took %lld ms; the late client had walked %ld crefs by then, %ld in all\n",
              mode(), kWalkLast, walkMs, walkedThen, walkedAll);
}

// One byte of the request, then a wait of gapMs for the server, until the
// whole request is sent, the server has said something (or closed), or
// quit() is true. The count of bytes sent.
template <class Quit>
size_t trickle(xnt_WireClient& c, std::string const& request, int gapMs, Quit quit) {
  size_t sent = 0;
  while (sent < request.size() && peek(c) == Seen::nothing && !quit()) {
    if (!c.send(request.substr(sent, 1))) break;
    ++sent;
    c.quietFor(gapMs * 1000L);
  }
  return sent;
}

TEST_P(OneBadClient, ATricklerIsStillTricklingWhenTheWalkEnds) {
  xnt_FaultHost host;
  // Both limits beyond the walk: a byte every 200 ms moves too little to
  // open a new idle window, so only the limits' length keeps it going.
  ASSERT_TRUE(host.start(args({"--idle-limit-ms", "60000", "--request-limit-ms", "60000"}))) << host.error();
  xnt_WireClient trickler;
  ASSERT_TRUE(trickler.connect(host.address())) << trickler.error();
  trickler.setTimeout(kHangMs * 1000);
  // A list of 1024 crefs: over 4 KiB of request.
  std::vector<int> listed = xnt::iota(1, 1024);
  std::string request = xnt::createRequest("list", 0, Bytes().counted(listed));
  // The server is reading the request once its code and a little more are in.
  size_t sent = trickle(trickler, request.substr(0, 3), 200, [] { return false; });
  ASSERT_EQ(sent, 3u);

  long long walkStart = nowMs();
  BackgroundWalk walk(host.address());
  sent += trickle(trickler, request.substr(sent), 200, [&] { return walk.done(); });
  long long walkMs = nowMs() - walkStart;
  EXPECT_EQ(walk.join(), "");
  // The walk ended with the request still unsent and unanswered...
  EXPECT_LT(sent, request.size()) << "the trickler sent its whole request before the walk ended";
  Seen s = peek(trickler);
  EXPECT_EQ(s, Seen::nothing) << "the trickler: " << seenText(s);
  // ...and the connection is whole: the rest of the request is served, and more.
  ASSERT_TRUE(trickler.send(request.substr(sent)));
  EXPECT_EQ(xnt::hex(trickler.expect(6)), xnt::hex(xnt::slotReply(0)));
  std::string batch = xnt::batchReply(listed);
  ASSERT_TRUE(trickler.send(xnt::batchRequest(0, 2000)));
  EXPECT_EQ(xnt::hex(trickler.expect(batch.size())), xnt::hex(batch));
  trickler.close();
  EXPECT_EQ(host.stop(), 0);
  std::printf("%s: the walk of %d crefs took %lld ms; the trickler had sent %zu of its %zu bytes by then\n", mode(),
              kWalkLast, walkMs, sent, request.size());
}

TEST_P(OneBadClient, ATricklerIsCutAtTheRequestLimit) {
  xnt_FaultHost host;
  ASSERT_TRUE(host.start(args({"--idle-limit-ms", "60000", "--request-limit-ms", "1500"}))) << host.error();
  xnt_WireClient trickler;
  ASSERT_TRUE(trickler.connect(host.address())) << trickler.error();
  trickler.setTimeout(kHangMs * 1000);
  // A 4 KiB name at a byte every 100 ms: some seven minutes of request.
  std::string request = xnt::createRequest("x" + std::string(4095, 'y'), 0);
  size_t sent = trickle(trickler, request.substr(0, 3), 100, [] { return false; });
  ASSERT_EQ(sent, 3u);
  BackgroundWalk walk(host.address());
  xnt_mustFinishWithin(kHangSeconds, "a trickle that the request limit should cut",
                       [&] { sent += trickle(trickler, request.substr(sent), 100, [] { return false; }); });
  // The server gave up on it with bytes still to come: one error reply, then the end.
  EXPECT_LT(sent, request.size());
  EXPECT_EQ(xnt::hex(trickler.readAll()), xnt::hex(cutReply("XN_CLIENT_CREATE_ENUM")));
  EXPECT_TRUE(trickler.expectClosed());
  EXPECT_EQ(walk.join(), "");
  EXPECT_EQ(walkBeside(host.address()), "");
  EXPECT_EQ(host.stop(), 0);
  std::printf("%s: the trickler was cut at the request limit of 1.5 s after %zu of its %zu bytes\n", mode(), sent,
              request.size());
}

// Requests that wait for their peers do not use up the cap on requests in
// progress: it bounds requests that compute.
TEST_P(OneBadClient, RequestsWaitingForTheirPeersLeaveTheCapToTheWalk) {
  const int kCap = 4;
  const int kWaiting = 20;
  xnt_LoggedHost host;
  ASSERT_TRUE(host.start(
      args({"--max-requests", std::to_string(kCap), "--idle-limit-ms", "60000", "--request-limit-ms", "120000"})))
      << host.error();
  StallKind const kind = stallKinds()[2];
  ASSERT_STREQ(kind.label, "midParentAnswer");
  std::vector<std::unique_ptr<xnt_WireClient>> waiting;
  for (int i = 0; i < kWaiting; ++i) {
    waiting.emplace_back(new xnt_WireClient);
    std::string failure = stall(kind, host.address(), *waiting.back());
    ASSERT_EQ(failure, "") << "waiting client " << i;
  }
  // Five times the cap hold a request open in the middle of a parent
  // answer; a new client is taken up and walks.
  std::vector<int> crefs;
  xnt_mustFinishWithin(kHangSeconds, "the walk beside the waiting clients", [&] {
    std::unique_ptr<xn_ClientEnum> e(xnt_openClient(host.address(), "range", {1, 1000}));
    ASSERT_NE(e, nullptr);
    e->xn_SetTimeout(kHangSeconds);
    crefs = xnt_walkAll(e.get());
  });
  ASSERT_EQ(crefs.size(), 1000u);
  for (int i = 0; i < 1000; ++i) ASSERT_EQ(crefs[static_cast<size_t>(i)], i + 1);
  // None was dropped or answered to make room.
  for (int i = 0; i < kWaiting; ++i) {
    EXPECT_EQ(seenText(peek(*waiting[static_cast<size_t>(i)])), seenText(Seen::nothing)) << "waiting client " << i;
  }
  EXPECT_EQ(host.stop(), 0);
  std::printf("%s: with a cap of %d requests and %d waiting for their peers, a walk of 1000 crefs went through\n",
              mode(), kCap, kWaiting);
}

// Exchanges of a client whose factory and enumerator throw: each request
// that throws has one error reply, and the connection goes on. "" when
// every reply was the one due.
std::string throwingCycle(xnt_WireClient& c, int round) {
  struct Exchange {
    std::string request;
    std::string reply;
  };
  const Exchange exchanges[] = {
      {xnt::createRequest("throwCreate", 0, Bytes().i32(round)),
       xnt::errorReply("The factory of enumerator 'throwCreate' threw std::runtime_error: boom")},
      {xnt::createRequest("throwAt", 0, Bytes().i32(1).i32(10).i32(4)), xnt::slotReply(0)},
      {xnt::batchRequest(0, 5), xnt::errorReply("The enumerator threw std::runtime_error: throwAt: reached cref 4")},
      {xnt::batchRequest(0, 5), xnt::batchReply({5, 6, 7, 8, 9})},
      {xnt::destroyRequest(0), xnt::okReply()},
  };
  int step = 0;
  for (auto const& x : exchanges) {
    if (!c.send(x.request)) return "round " + std::to_string(round) + " step " + std::to_string(step) + ": send";
    std::string got = c.expect(x.reply.size());
    if (got != x.reply) {
      return "round " + std::to_string(round) + " step " + std::to_string(step) + ": " + xnt::hex(got) + " where " +
             xnt::hex(x.reply) + " was due";
    }
    ++step;
  }
  return "";
}

TEST_P(OneBadClient, ThrowingFactoriesAndEnumeratorsCostOnlyTheirRequests) {
  xnt_LoggedHost host;
  ASSERT_TRUE(host.start(args({}))) << host.error();
  // One thrower runs its rounds between the good client's batches, so that
  // they fall inside the walk; another runs them all along on its own.
  xnt_WireClient inStep;
  ASSERT_TRUE(inStep.connect(host.address())) << inStep.error();
  inStep.setTimeout(kHangMs * 1000);
  std::mutex m;
  bool walkDone = false;
  int alongRounds = 0;
  std::string alongFailure;
  std::thread along([&] {
    xnt_WireClient c;
    if (!c.connect(host.address())) {
      std::lock_guard<std::mutex> guard(m);
      alongFailure = "connect: " + c.error();
      return;
    }
    c.setTimeout(kHangMs * 1000);
    for (int round = 0;; ++round) {
      std::string failure = throwingCycle(c, round);
      std::lock_guard<std::mutex> guard(m);
      if (!failure.empty()) alongFailure = failure;
      if (!failure.empty() || walkDone) return;
      ++alongRounds;
    }
  });

  std::string failure;
  int inStepRounds = 0;
  xnt_mustFinishWithin(kHangSeconds, "the good client's walk beside throwing clients", [&] {
    std::unique_ptr<xn_ClientEnum> e = openGood(host.address());
    if (!e || e->slot != 0) {
      failure = "no enumerator";
      return;
    }
    int expected = 1;
    for (short r = e->first(); r; r = e->next(), ++expected) {
      if (e->cref() != expected) {
        failure = "cref " + std::to_string(e->cref()) + " where " + std::to_string(expected) + " was due";
        return;
      }
      // The good client holds a batch and has more to ask for.
      if (expected % 100000 == 1) {
        failure = throwingCycle(inStep, inStepRounds++);
        if (!failure.empty()) return;
      }
    }
    if (expected != kWalkLast + 1) failure = "ended after " + std::to_string(expected - 1) + " crefs";
  });
  {
    std::lock_guard<std::mutex> guard(m);
    walkDone = true;
  }
  along.join();
  EXPECT_EQ(failure, "");
  EXPECT_EQ(inStepRounds, kWalkLast / 100000);
  EXPECT_EQ(alongFailure, "");
  // The throwers' connections go on, and a new connection is served.
  ASSERT_TRUE(inStep.send(xnt::createRequest("range", 0, Bytes().i32(1).i32(3)).raw(xnt::batchRequest(0, 5))));
  EXPECT_EQ(xnt::hex(inStep.expect(6 + 2 + 4 + 12)), xnt::hex(xnt::slotReply(0).raw(xnt::batchReply({1, 2, 3}))));
  EXPECT_EQ(walkBeside(host.address()), "");
  inStep.close();
  EXPECT_EQ(host.stop(), 0);
  // Every exception ended its request, none a connection.
  EXPECT_EQ(host.countLines("koServeException"), 0) << host.stderrText();
  std::printf("%s: %d rounds of throwing requests between the good client's batches, %d beside them\n", mode(),
              inStepRounds, alongRounds);
}

INSTANTIATE_TEST_SUITE_P(Modes, OneBadClient, ::testing::Values(1, 4), [](::testing::TestParamInfo<int> const& param) {
  return param.param == 1 ? std::string("OneAtATime") : std::string("Parallel");
});

}  // namespace
