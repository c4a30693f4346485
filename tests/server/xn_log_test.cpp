// The event log of a real server loop: a connection is opened and closed
// with its counts, its bytes and why it ended, and at debug every request is
// logged with its kind, slot, enumerator, crefs and error text, all under the
// connection's id and the client's address.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/ko_File.h"
#include "kernel/ko_log.h"
#include "kernel/ko_service.h"
#include "tests/support/xn_wireTest.h"

namespace {

using xnt::Bytes;

// The events the sink hands over on the loop's threads. Set up before the
// client connects: the loop may accept it at once.
class EventTrap {
 public:
  // The old threshold is read before it is lowered to debug, since the destructor has to put it
  // back. The sink captures `this` and runs on the loop's threads, so the trap must stay alive and
  // in place while events can come.
  EventTrap() {
    previousLevel_ = ko_logThreshold();
    ko_setLogLevel(ko_logDebug);
    ko_setLogSink([this](ko_logEvent const& e) {
      std::lock_guard<std::mutex> guard(lock_);
      events_.push_back(e);
      changed_.notify_all();
    });
  }
  // The sink goes first because it captures `this`; the level follows once no new event is meant
  // for this trap.
  ~EventTrap() {
    ko_setLogSink(ko_logSink());
    ko_setLogLevel(previousLevel_);
  }
  // Every event of `peer` so far, once one named `name` has come (or the bound passed).
  std::vector<ko_logEvent> until(std::string const& peer, std::string const& name) {
    // A unique_lock, because the wait must release the mutex for the sink to append.
    std::unique_lock<std::mutex> guard(lock_);
    // The predicate scans the whole vector, so an event that came before this call counts too. The
    // wait's result is dropped: after 20 seconds the caller gets what there is, and its own checks
    // on size or last event fail.
    changed_.wait_for(guard, std::chrono::seconds(20), [&] {
      for (auto const& e : events_) {
        if (e.peer == peer && e.event == name) return true;
      }
      return false;
    });
    // Copied while the lock is still held, as the sink may append at the same time. The events
    // keep the order in which they arrived.
    std::vector<ko_logEvent> out;
    for (auto const& e : events_) {
      if (e.peer == peer) out.push_back(e);
    }
    return out;
  }

 private:
  ko_logLevel previousLevel_;
  std::mutex lock_;
  std::condition_variable changed_;
  // Holds the events of every connection, also one of an earlier test that is still closing; that
  // is why until() filters by peer.
  std::vector<ko_logEvent> events_;
};

std::string localAddress(ko_File* f) {
  struct sockaddr_in addr {};
  socklen_t len = sizeof addr;
  if (getsockname(f->fd(), reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) return std::string();
  char host[INET_ADDRSTRLEN] = "";
  inet_ntop(AF_INET, &addr.sin_addr, host, sizeof host);
  return std::string(host) + ":" + std::to_string(ntohs(addr.sin_port));
}

// If a name came twice in one event, the later value would win.
std::map<std::string, std::string> fieldsOf(ko_logEvent const& e) {
  std::map<std::string, std::string> out;
  for (auto const& f : e.fields) out[f.name] = f.value;
  return out;
}

class LogWireTest : public xnt_ServerSuite {};

TEST_F(LogWireTest, AWalkIsLoggedRequestByRequestUnderOneConnection) {
  // Raw, for the client's own address before the handshake.
  EventTrap trap;
  xnt_WireClient c;
  ASSERT_TRUE(c.connectRaw(server->address())) << c.error();
  // Taken now, because after close() there is no socket left to ask.
  std::string peer = localAddress(c.file());
  ASSERT_FALSE(peer.empty());
  // Kept as a string, since its size is part of the expected "bytesIn" below.
  std::string handshake = Bytes().str(xn_findServiceName().str()).str("XnEnumerator").str("4");
  ASSERT_TRUE(c.send(handshake));
  ASSERT_EQ(xnt::hex(c.expect(2)), xnt::hex(Bytes().s16(1)));

  // The range is 1 to 30. The first batch takes 1 to 20, and the skip to 25 leaves 25 itself as
  // the next cref, so the second batch of 20 gets only 25 to 30 and logs 6 crefs, the number
  // delivered and not the number asked for. A failed create has no "slot" field, and a batch on an
  // empty slot has no "enum".
  struct Step {
    Bytes request;
    Bytes reply;
    std::map<std::string, std::string> fields;  // of its "request" event, "us" and its number aside
  } steps[] = {
      {xnt::createRequest("range", 0, Bytes().i32(1).i32(30)),
       xnt::slotReply(0),
       {{"kind", "create"}, {"slot", "0"}, {"enum", "range"}}},
      {xnt::batchRequest(0, 20),
       xnt::batchReply({1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19, 20}),
       {{"kind", "batch"}, {"slot", "0"}, {"enum", "range"}, {"crefs", "20"}}},
      {xnt::skipRequest(0, 25), xnt::okReply().s16(1), {{"kind", "skip"}, {"slot", "0"}, {"enum", "range"}}},
      {xnt::batchRequest(0, 20),
       xnt::batchReply({25, 26, 27, 28, 29, 30}),
       {{"kind", "batch"}, {"slot", "0"}, {"enum", "range"}, {"crefs", "6"}}},
      {xnt::browseRequest(0), xnt::okReply().i32(0), {{"kind", "isBrowse"}, {"slot", "0"}, {"enum", "range"}}},
      {xnt::createRequest("nosuch", 0),
       xnt::errorReply("No enumerator named 'nosuch' is registered"),
       {{"kind", "create"}, {"enum", "nosuch"}, {"error", "No enumerator named 'nosuch' is registered"}}},
      {xnt::batchRequest(4, 1),
       xnt::errorReply("Enumerator slot 4 is out of range"),
       {{"kind", "batch"}, {"slot", "4"}, {"error", "Enumerator slot 4 is out of range"}}},
      {xnt::destroyRequest(0), xnt::okReply(), {{"kind", "destroy"}, {"slot", "0"}, {"enum", "range"}}},
  };
  // Each reply is read in full before the next request leaves, so a wrong answer is reported at
  // its own step.
  for (auto const& step : steps) {
    ASSERT_TRUE(c.send(step.request));
    std::string reply = step.reply;
    ASSERT_EQ(xnt::hex(c.expect(reply.size())), xnt::hex(reply));
  }
  c.close();
  std::vector<ko_logEvent> events = trap.until(peer, "closed");

  // "opened", one event for each of the eight steps, and "closed": ten in all. An ASSERT, because
  // the indexing below relies on it.
  ASSERT_EQ(events.size(), 2 + sizeof steps / sizeof steps[0]);
  uint64_t conn = events.front().conn;
  EXPECT_NE(conn, 0u);
  for (auto const& e : events) {
    EXPECT_EQ(e.conn, conn) << e.event;
    EXPECT_EQ(e.peer, peer) << e.event;
  }
  EXPECT_EQ(events.front().event, "opened");
  EXPECT_EQ(events.front().level, ko_logInfo);
  for (size_t i = 0; i < sizeof steps / sizeof steps[0]; ++i) {
    // Index 0 is "opened", so step i is event i + 1.
    ko_logEvent const& e = events[i + 1];
    EXPECT_EQ(e.event, "request");
    EXPECT_EQ(e.level, ko_logDebug);
    auto fields = fieldsOf(e);
    // The duration differs from run to run, so it is only checked to be there and not negative. It
    // is then erased, so that the comparison of the whole map below also catches a field nobody
    // expected.
    ASSERT_EQ(fields.count("us"), 1u) << i;
    EXPECT_GE(std::stoll(fields["us"]), 0) << i;
    fields.erase("us");
    // Each request is numbered on its connection, in order.
    EXPECT_EQ(fields["request"], std::to_string(i + 1)) << i;
    fields.erase("request");
    EXPECT_EQ(fields, steps[i].fields) << "step " << i;
  }
  ko_logEvent const& closed = events.back();
  EXPECT_EQ(closed.event, "closed");
  EXPECT_EQ(closed.level, ko_logInfo);
  auto fields = fieldsOf(closed);
  // Failed requests count as requests too: eight in all, two of them answered with an error, the
  // unknown name and slot 4.
  EXPECT_EQ(fields["requests"], "8");
  EXPECT_EQ(fields["errorReplies"], "2");
  EXPECT_EQ(fields["why"], "peer left");
  // Every byte of the handshake and of the requests, and of the answers.
  size_t in = handshake.size();
  // The two bytes of the short that accepts the handshake.
  size_t out = 2;
  for (auto const& step : steps) {
    in += std::string(step.request).size();
    out += std::string(step.reply).size();
  }
  EXPECT_EQ(fields["bytesIn"], std::to_string(in));
  EXPECT_EQ(fields["bytesOut"], std::to_string(out));
}

// In the first two cases the client keeps its socket open, so the "closed" event can only come
// from the server ending the connection. In the third the client leaves, and an error reply alone
// must not have ended it.
TEST_F(LogWireTest, WhyAConnectionEndedIsLogged) {
  struct Case {
    const char* name;
    Bytes sent;  // after the handshake
    const char* why;
    long requests;
    long errorReplies;
  } cases[] = {
      {"an unknown request", Bytes().s16(99), "protocol error", 1, 1},
      {"a create without its marker", Bytes().s16(XN_CLIENT_CREATE_ENUM).str("range").s16(0).i32(1).i32(2).i32(7),
       "protocol error", 1, 1},
      {"a destroy, then the peer leaves", xnt::destroyRequest(3), "peer left", 1, 1},
  };
  for (auto const& k : cases) {
    EventTrap trap;
    xnt_WireClient c;
    ASSERT_TRUE(c.connectRaw(server->address())) << c.error();
    std::string peer = localAddress(c.file());
    ASSERT_TRUE(c.send(Bytes().str(xn_findServiceName().str()).str("XnEnumerator").str("4")));
    ASSERT_EQ(c.expect(2).size(), 2u);
    ASSERT_TRUE(c.send(k.sent));
    // The reply is read before closing, so the request has been answered by the time the server
    // sees the peer go.
    if (std::string(k.why) == "peer left") {
      std::string reply = xnt::errorReply("Enumerator slot 3 is out of range");
      ASSERT_EQ(xnt::hex(c.expect(reply.size())), xnt::hex(reply));
      c.close();
    }
    auto events = trap.until(peer, "closed");
    ASSERT_FALSE(events.empty()) << k.name;
    auto fields = fieldsOf(events.back());
    EXPECT_EQ(events.back().event, "closed") << k.name;
    EXPECT_EQ(fields["why"], k.why) << k.name;
    EXPECT_EQ(fields["requests"], std::to_string(k.requests)) << k.name;
    EXPECT_EQ(fields["errorReplies"], std::to_string(k.errorReplies)) << k.name;
  }
}

// Each case sets one limit to 150 ms and gives the other -1, so the logged reason must name the
// limit that was set.
TEST_F(LogWireTest, APeerThatStallsIsLoggedWithTheLimitThatEndedIt) {
  struct Case {
    long idleUs;
    long requestUs;
    const char* why;
  } cases[] = {
      {150 * 1000, -1, "idle limit"},
      {-1, 150 * 1000, "request limit"},
  };
  for (auto const& k : cases) {
    ko_setIdleLimit(k.idleUs);
    ko_setRequestLimit(k.requestUs);
    EventTrap trap;
    xnt_WireClient c;
    // Results are kept in variables and not asserted here: an ASSERT would return before the
    // limits are restored, and the later tests would run with 150 ms.
    bool connected = c.connect(server->address());
    std::string peer = connected ? localAddress(c.file()) : std::string();
    // Half a batch request, then nothing.
    bool sent = connected && c.send(Bytes().s16(XN_CLIENT_REQUEST_CREFS).i32(0));
    auto events = trap.until(peer, "closed");
    // Put back before the first ASSERT, whatever happened above.
    ko_setIdleLimit(30L * 1000000L);
    ko_setRequestLimit(60L * 1000000L);
    ASSERT_TRUE(connected) << c.error();
    ASSERT_TRUE(sent);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().event, "closed");
    EXPECT_EQ(fieldsOf(events.back())["why"], k.why);
  }
}

// Creating "throwBrowse" succeeds; the exception comes only from the later isBrowse call. The
// destroy that follows is answered OK, which shows that the enumerator kept its slot.
TEST_F(LogWireTest, AnExceptionOfAnEnumeratorIsLoggedWithItsRequest) {
  EventTrap trap;
  xnt_WireClient c;
  ASSERT_TRUE(c.connect(server->address())) << c.error();
  std::string peer = localAddress(c.file());
  ASSERT_TRUE(c.send(xnt::createRequest("throwBrowse", 0)));
  ASSERT_EQ(xnt::hex(c.expect(6)), xnt::hex(xnt::slotReply(0)));
  // Its isBrowse throws: the reply says so, and the connection goes on.
  std::string reply = xnt::errorReply("The enumerator threw std::logic_error: no browse here");
  ASSERT_TRUE(c.send(xnt::browseRequest(0)));
  ASSERT_EQ(xnt::hex(c.expect(reply.size())), xnt::hex(reply));
  ASSERT_TRUE(c.send(xnt::destroyRequest(0)));
  ASSERT_EQ(xnt::hex(c.expect(2)), xnt::hex(xnt::okReply()));
  c.close();
  auto events = trap.until(peer, "closed");
  std::vector<std::string> names;
  for (auto const& e : events) names.push_back(e.event);
  EXPECT_EQ(names, (std::vector<std::string>{"opened", "request", "request", "request", "closed"}));
  // The comparison above does not stop the test, so the size is asserted before events[2] and
  // events[4] are used.
  ASSERT_EQ(events.size(), 5u);
  auto request = fieldsOf(events[2]);
  EXPECT_EQ(request["kind"], "isBrowse");
  EXPECT_NE(request["error"].find("no browse here"), std::string::npos) << request["error"];
  auto closed = fieldsOf(events[4]);
  EXPECT_EQ(closed["requests"], "3");
  EXPECT_EQ(closed["errorReplies"], "1");
}

TEST_F(LogWireTest, ARefusedHandshakeIsLoggedWithItsReason) {
  EventTrap trap;
  xnt_WireClient c;
  ASSERT_TRUE(c.connectRaw(server->address())) << c.error();
  std::string peer = localAddress(c.file());
  ASSERT_TRUE(c.send(Bytes().str("wrong").str("XnEnumerator").str("4")));
  // Reads until the server ends the stream. A refusal is longer than the two bytes that accept a
  // handshake.
  EXPECT_TRUE(c.readAll().size() > 2);
  auto events = trap.until(peer, "closed");
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[1].event, "refused");
  EXPECT_EQ(fieldsOf(events[1])["reason"], "unknown service 'wrong'");
  EXPECT_EQ(fieldsOf(events[2])["why"], "refused");
  // The handshake itself is not counted as a request.
  EXPECT_EQ(fieldsOf(events[2])["requests"], "0");
}

}  // namespace
