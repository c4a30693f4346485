// Connections as a whole: the handshake, several clients, clients that go
// away, and the test host as a process of its own.
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <atomic>
#include <chrono>
#include <csignal>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/ko_service.h"
#include "protocol/xn_protocol.h"
#include "server/xn_server.h"
#include "tests/support/xn_bytes.h"
#include "tests/support/xn_hostProcess.h"
#include "tests/support/xn_serverThread.h"
#include "tests/support/xn_wireClient.h"

using namespace xnt;

namespace {

// Changed where the server makes and destroys enumerators and read by the test's own thread, hence
// atomic.
std::atomic<int> liveCounted{0};

// A range that counts its live instances.
class CountedRange : public xn_EnumDummy {
 public:
  // Sets the end of the range and leaves its start to the base class; the batch {0, 1, 2} expected
  // below relies on that start being 0.
  CountedRange() : xn_EnumDummy(nullptr, nullptr) {
    lastCref = 9;
    ++liveCounted;
  }
  ~CountedRange() override { --liveCounted; }
};

// The parent argument is ignored, so a create sent with the parent flag set yields the same range
// and asks the client for nothing.
xn_Enum* countedFactory(ko_client*, xn_Enum*, ko_File*) { return new CountedRange(); }

// Waits up to 30 s for `done`, checking it every millisecond.
template <class F>
bool eventually(F done) {
  // A steady clock, so that a change of the system time can neither cut the wait short nor stretch
  // it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!done()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

::testing::AssertionResult exchange(xnt_WireClient& c, std::string const& request, std::string const& reply) {
  if (!c.send(request)) return ::testing::AssertionFailure() << "the request could not be sent";
  // Reads just as many bytes as the expected reply has. Surplus bytes are not noticed here; they
  // would turn up at the front of the next exchange and fail that one.
  std::string got = c.expect(reply.size());
  if (got != reply) return ::testing::AssertionFailure() << "\nexpected " << hex(reply) << "\n     got " << hex(got);
  return ::testing::AssertionSuccess();
}

Bytes range(int first, int last) { return Bytes().i32(first).i32(last); }

class Connections : public ::testing::Test {
 protected:
  // One server serves the whole suite, so each test opens connections of its own and must not
  // count on a fresh server.
  static void SetUpTestSuite() {
    // Registered while no server loop runs.
    static std::once_flag once;
    // The suite's set-up runs again in the same process under --gtest_repeat, while a registration
    // outlives the suite; the flag keeps the name from being registered twice.
    std::call_once(once, [] { xn_RegisterServerEnum("xntCounted", countedFactory); });
    server = new xnt_ServerThread();
  }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  static xnt_ServerThread* server;
};

xnt_ServerThread* Connections::server = nullptr;

TEST_F(Connections, ClosingWithoutDestroyDestroysTheEnumerators) {
  xnt_WireClient c;
  ASSERT_TRUE(c.connect(server->address())) << c.error();
  ASSERT_TRUE(exchange(c, createRequest("xntCounted", 0), slotReply(0)));
  ASSERT_TRUE(exchange(c, createRequest("xntCounted", 1), slotReply(1)));
  ASSERT_TRUE(exchange(c, createRequest("xntCounted", 0), slotReply(2)));
  ASSERT_TRUE(exchange(c, batchRequest(0, 3), batchReply({0, 1, 2})));
  ASSERT_TRUE(exchange(c, destroyRequest(2), okReply()));
  // Three were created and slot 2 was destroyed, which leaves 2. No wait is needed because the
  // destroy was answered; the close below has no reply to read, so that count has to be polled.
  EXPECT_EQ(liveCounted.load(), 2);
  c.close();
  EXPECT_TRUE(eventually([] { return liveCounted.load() == 0; })) << liveCounted.load() << " still live";
}

TEST_F(Connections, TwoClientsServedAtOnce) {
  xnt_WireClient a, b;
  ASSERT_TRUE(a.connect(server->address())) << a.error();
  ASSERT_TRUE(b.connect(server->address())) << b.error();
  // Each connection has its own slot table.
  ASSERT_TRUE(exchange(a, createRequest("range", 0, range(1, 5)), slotReply(0)));
  ASSERT_TRUE(exchange(b, createRequest("range", 0, range(100, 104)), slotReply(0)));
  ASSERT_TRUE(exchange(b, createRequest("list", 0, Bytes().counted({9, 8})), slotReply(1)));
  // Both requests are on the wire before either reply is read.
  a.send(batchRequest(0, 3));
  b.send(batchRequest(0, 3));
  // 18 bytes are the status short (2), the count (4) and three crefs (12). The reply to b is read
  // first although a asked first, so b's answer may not depend on a's having been read.
  EXPECT_EQ(hex(b.expect(18)), hex(batchReply({100, 101, 102})));
  EXPECT_EQ(hex(a.expect(18)), hex(batchReply({1, 2, 3})));
  // Slot 1 exists in b's table alone: the same request is an error for a and a batch for b. The
  // list was sent as 9, 8 and comes back in ascending order.
  EXPECT_TRUE(exchange(a, batchRequest(1, 3), errorReply("Enumerator slot 1 is out of range")));
  EXPECT_TRUE(exchange(b, batchRequest(1, 3), batchReply({8, 9})));
  EXPECT_TRUE(exchange(a, batchRequest(0, 3), batchReply({4, 5})));
}

TEST_F(Connections, ClientGoneInTheMiddleOfARequest) {
  {
    xnt_WireClient c;
    ASSERT_TRUE(c.connect(server->address())) << c.error();
    ASSERT_TRUE(exchange(c, createRequest("range", 0, range(1, 5)), slotReply(0)));
    // The request breaks off after the slot number, before the wanted count, and the client goes
    // out of scope with the server still waiting for the rest.
    c.send(Bytes().s16(XN_CLIENT_REQUEST_CREFS).i32(0));
  }
  {
    xnt_WireClient c;
    ASSERT_TRUE(c.connect(server->address())) << c.error();
    // Here the create breaks off inside the factory's parameters: the list announces 1000 crefs
    // and sends none.
    c.send(Bytes().s16(XN_CLIENT_CREATE_ENUM).str("list").s16(0).i32(1000));
  }
  // A new connection shows that the two broken requests ended no more than their own connections.
  xnt_WireClient next;
  ASSERT_TRUE(next.connect(server->address())) << next.error();
  EXPECT_TRUE(exchange(next, createRequest("range", 0, range(1, 1)), slotReply(0)));
  EXPECT_TRUE(exchange(next, batchRequest(0, 1), batchReply({1})));
}

TEST_F(Connections, HandshakeWithTheRightNamesIsAccepted) {
  xnt_WireClient c;
  ASSERT_TRUE(c.connectRaw(server->address())) << c.error();
  // With connectRaw the test sends the handshake itself: service name, function and version as
  // three strings. Acceptance is the short 1 with no text after it, so the create can follow at
  // once.
  c.send(Bytes().str(xn_findServiceName().str()).str("XnEnumerator").str("4"));
  EXPECT_EQ(hex(c.expect(2)), hex(Bytes().s16(1)));
  EXPECT_TRUE(exchange(c, createRequest("range", 0, range(3, 3)), slotReply(0)));
}

// The reason is matched by a part that must occur in it, here the rejected value itself, so the
// rest of the wording may change without breaking the test.
struct RefusedCase {
  const char* what;
  std::string service, function, version;
  std::string reasonPart;
};

TEST_F(Connections, RefusedHandshakeGetsItsReason) {
  const RefusedCase cases[] = {
      {"wrong service name", "qorD-0.0-not", "XnEnumerator", "4", "qorD-0.0-not"},
      {"wrong function", xn_findServiceName().str(), "XnCounter", "4", "XnCounter"},
      {"wrong function version", xn_findServiceName().str(), "XnEnumerator", "3", "'3'"},
  };
  for (auto const& k : cases) {
    SCOPED_TRACE(k.what);
    // The bytes: the short 0, then the reason as a string, then the end.
    xnt_WireClient raw;
    ASSERT_TRUE(raw.connectRaw(server->address())) << raw.error();
    raw.send(Bytes().str(k.service).str(k.function).str(k.version));
    std::string got = raw.readAll();
    // Two bytes of status and four of length come before the text. The assertion must stop the
    // test on a shorter answer, since substr(6) would throw on it.
    ASSERT_GE(got.size(), 6u) << hex(got);
    EXPECT_EQ(hex(got.substr(0, 2)), hex(Bytes().s16(0)));
    std::string reason = got.substr(6);
    // The length must equal all that is left up to the end of the stream, so nothing may follow
    // the reason.
    EXPECT_EQ(hex(got.substr(2, 4)), hex(Bytes().i32(static_cast<int>(reason.size()))));
    EXPECT_NE(reason.find(k.reasonPart), std::string::npos) << reason;
    // Through the kernel's connect, the reason is raised and no stream is given.
    xnt_WireClient c;
    EXPECT_FALSE(c.connectAs(server->address(), k.service.c_str(), k.function.c_str(), k.version.c_str()));
    EXPECT_NE(c.error().find(k.reasonPart), std::string::npos) << c.error();
  }
}

TEST_F(Connections, ConnectToServiceUsesTheServiceNameAndFunction) {
  ko_File* f = xn_connectToService(server->address().c_str());
  ASSERT_NE(f, nullptr);
  std::string request = createRequest("range", 0, range(1, 2));
  f->writeBytes(request.data(), request.size());
  // Without the flush the request could stay in the file's buffer, and the reads below would wait
  // for a reply to something not yet sent.
  f->flush();
  // Both start at -1, a value neither check accepts, so a read that stores nothing cannot pass for
  // a good reply.
  short status = -1;
  int slot = -1;
  EXPECT_TRUE(f->readInt(status));
  EXPECT_TRUE(f->readInt(slot));
  EXPECT_EQ(status, XN_REPLY_OK);
  EXPECT_EQ(slot, 0);
  f->close();
  // The stream from xn_connectToService belongs to the caller, who closes it and then deletes it.
  delete f;
}

TEST(ServerThreadRuns, StartAndStopAgain) {
  xnt_ServerThread server(false);
  for (int run = 0; run < 3; ++run) {
    SCOPED_TRACE(run);
    server.start();
    EXPECT_TRUE(server.running());
    xnt_WireClient c;
    // The address is asked for again after each start, so the test does not need the same port to
    // come back.
    ASSERT_TRUE(c.connect(server.address())) << c.error();
    EXPECT_TRUE(exchange(c, createRequest("range", 0, range(run, run)), slotReply(0)));
    // The range holds the round's own number, so the rounds expect {0}, {1} and {2}, and a reply
    // of another round would not match.
    EXPECT_TRUE(exchange(c, batchRequest(0, 5), batchReply({run})));
    server.stop();
    EXPECT_FALSE(server.running());
    // The loop's connections ended with it.
    EXPECT_TRUE(c.expectClosed());
  }
}

TEST(HostProcess, ServesAndStopsCleanlyOnSigterm) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    xnt_HostProcess host;
    ASSERT_TRUE(host.start()) << host.error();
    xnt_WireClient a, b;
    ASSERT_TRUE(a.connect(host.address())) << a.error();
    ASSERT_TRUE(b.connect(host.address())) << b.error();
    EXPECT_TRUE(exchange(a, createRequest("range", 0, range(1, 3)), slotReply(0)));
    EXPECT_TRUE(exchange(b, createRequest("hintRange", 0, range(1000, 1000)), slotReply(0)));
    EXPECT_TRUE(exchange(a, batchRequest(0, 5), batchReply({1, 2, 3})));
    // A hint batch is a plain batch followed by one value per cref for each of the three hints.
    // For cref 1000 the last is 1000 % 7 = 6, as 7 * 142 = 994.
    EXPECT_TRUE(exchange(b, hintRequest(0, 5), batchReply({1000}).i32(1).i32(0).i32(1000 % 7)));
    EXPECT_TRUE(exchange(a, createRequest("failCreate", 0, Bytes().i32(12)), errorReply("factory refused: 12")));
    // Both clients are still connected when the signal is sent, so the host has to end without
    // waiting for them to leave.
    ASSERT_TRUE(host.kill(sig));
    int status = host.waitExit();
    ASSERT_NE(status, -1) << "the host did not end";
    // A process killed by the signal's default action has not exited in this sense, and its
    // WEXITSTATUS would mean nothing; this check tells a handled signal from a fatal one.
    EXPECT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

TEST(HostProcess, ListensWhereItIsTold) {
  xnt_HostProcess host;
  // Port 0 lets the system choose a free port, so the client has to take the real one from
  // host.address().
  ASSERT_TRUE(host.start({"--listen", "127.0.0.1:0"})) << host.error();
  xnt_WireClient c;
  ASSERT_TRUE(c.connect(host.address())) << c.error();
  EXPECT_TRUE(exchange(c, createRequest("browse", 0), slotReply(0)));
  EXPECT_TRUE(exchange(c, browseRequest(0), okReply().i32(1)));
}

}  // namespace
