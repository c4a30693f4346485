// Hostile sizes on the wire: a string length, a list count, a parent
// answer's count and a batch's wanted count of 2147483647 (and other counts
// far beyond what follows them). Each gets an error reply, a closed
// connection or a reply that holds only what really exists, and the
// server's memory does not jump: it follows the bytes that arrived and the
// crefs that exist, never the count claimed.
#include <gtest/gtest.h>

#include <climits>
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

// More than this much growth of the server's VmRSS over one request is a jump.
const long kJumpKb = 64 * 1024;
// Beyond this the watch kills the server, so that a runaway allocation
// fails the test instead of the machine.
const long kRunawayKb = 512 * 1024;

// Polls a server's VmRSS while a case runs; kills the server on a runaway.
class RssWatch {
 public:
  explicit RssWatch(xnt_FaultHost& host) : host_(host), base_(host.rssKb()), peak_(base_) {
    thread_ = std::thread([this] {
      while (!stop_.load()) {
        long rss = xnt_processRssKb(host_.pid());
        if (rss > peak_.load()) peak_.store(rss);
        if (rss - base_ > kRunawayKb) {
          runaway_.store(true);
          ::kill(host_.pid(), SIGKILL);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    });
  }
  ~RssWatch() { stop(); }
  void stop() {
    stop_.store(true);
    if (thread_.joinable()) thread_.join();
  }
  long growthKb() const { return peak_.load() - base_; }
  bool runaway() const { return runaway_.load(); }
  long baseKb() const { return base_; }

 private:
  xnt_FaultHost& host_;
  long base_;
  std::atomic<long> peak_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> runaway_{false};
  std::thread thread_;
};

struct HostileCase {
  const char* label;
  bool handshake;     // false: the hostile bytes are the handshake itself
  std::string setup;  // requests answered before the hostile bytes
  std::string setupReply;
  std::string hostile;   // sent, then the client's side of the stream ends
  bool endAfter;         // end the client's side after the hostile bytes
  std::string expected;  // the server's exact answer
  bool closes;           // the server then closes the connection
};

std::string createRange(int first, int last) {
  return Bytes().s16(XN_CLIENT_CREATE_ENUM).str("range").s16(0).i32(first).i32(last).i32(XN_CLIENT_INFO_MAGIC);
}

std::vector<HostileCase> hostileCases() {
  std::string slot0 = Bytes().s16(XN_REPLY_OK).i32(0);
  std::vector<int> thousand, hints;
  for (int c = 1; c <= 1000; ++c) thousand.push_back(c);
  Bytes hintBatch;
  hintBatch.s16(XN_REPLY_OK).i32(300);
  for (int c = 1; c <= 300; ++c) hintBatch.i32(c);
  for (int c = 1; c <= 300; ++c) hintBatch.i32(c / 1000);
  for (int c = 1; c <= 300; ++c) hintBatch.i32(c % 1000);
  for (int c = 1; c <= 300; ++c) hintBatch.i32(c % 7);
  return {
      {"nameLengthMax", true, "", "", Bytes().s16(XN_CLIENT_CREATE_ENUM).i32(INT_MAX).raw("range"), true,
       Bytes().s16(XN_REPLY_ERROR).str("Protocol error: XN_CLIENT_CREATE_ENUM"), true},
      {"nameLengthOneMebibyteThreeBytesSent", true, "", "", Bytes().s16(XN_CLIENT_CREATE_ENUM).i32(1 << 20).raw("ran"),
       true, Bytes().s16(XN_REPLY_ERROR).str("Protocol error: XN_CLIENT_CREATE_ENUM"), true},
      {"listCountMax", true, "", "",
       Bytes().s16(XN_CLIENT_CREATE_ENUM).str("list").s16(0).i32(INT_MAX).i32(XN_CLIENT_INFO_MAGIC), false,
       Bytes().s16(XN_REPLY_ERROR).str("list: the count 2147483647 is not within 0 to 16777216"), false},
      {"listCountAtItsLimitThreeCrefsSent", true, "", "",
       Bytes().s16(XN_CLIENT_CREATE_ENUM).str("list").s16(0).i32(16 * 1024 * 1024).i32(1).i32(2).i32(3), true,
       Bytes().s16(XN_REPLY_ERROR).str("Protocol error: Failed to read magic number initializing enumerator list"),
       true},
      {"parentAnswerCountMax", true,
       Bytes().s16(XN_CLIENT_CREATE_ENUM).str("parentEcho").s16(1).i32(XN_CLIENT_INFO_MAGIC), slot0,
       Bytes()
           .s16(XN_CLIENT_REQUEST_CREFS)
           .i32(0)
           .i32(20)
           .s16(XN_CLIENT_PARENT_CREFS)
           .i32(0)
           .i32(INT_MAX)
           .i32(1)
           .i32(2)
           .i32(3),
       true,
       Bytes()
           .s16(XN_REPLY_PARENT_CREFS)
           .i32(20)
           .s16(XN_REPLY_ERROR)
           .str("Protocol error: a parent answer of 2147483647 crefs, where 20 were asked for"),
       true},
      {"wantedMaxOfAThousandCrefs", true, createRange(1, 1000), slot0,
       Bytes().s16(XN_CLIENT_REQUEST_CREFS).i32(0).i32(INT_MAX), false, Bytes().s16(XN_REPLY_OK).counted(thousand),
       false},
      {"hintWantedMaxOfThreeHundredCrefs", true,
       Bytes().s16(XN_CLIENT_CREATE_ENUM).str("hintRange").s16(0).i32(1).i32(300).i32(XN_CLIENT_INFO_MAGIC), slot0,
       Bytes().s16(XN_CLIENT_REQUEST_HINT_CREFS).i32(0).i32(INT_MAX), false, hintBatch, false},
      {"handshakeTextLengthMax", false, "", "", Bytes().i32(INT_MAX).raw("qorD"), false,
       Bytes().s16(0).str("handshake text too long (2147483647 bytes)"), true},
  };
}

class HostileSize : public ::testing::TestWithParam<HostileCase> {
 protected:
  static void SetUpTestSuite() {
    host_ = new xnt_FaultHost;
    ASSERT_TRUE(host_->start()) << host_->error();
  }
  static void TearDownTestSuite() {
    // A clean stop (under LeakSanitizer: nothing of the hostile requests leaked).
    if (host_ != nullptr && host_->running()) {
      EXPECT_EQ(host_->stop(), 0);
    }
    delete host_;
    host_ = nullptr;
  }
  static xnt_FaultHost* host_;
};

xnt_FaultHost* HostileSize::host_ = nullptr;

TEST_P(HostileSize, AnsweredWithoutAMemoryJump) {
  HostileCase const& hc = GetParam();
  ASSERT_NE(host_, nullptr);
  ASSERT_TRUE(host_->running());
  xnt_WireClient c;
  ASSERT_TRUE(hc.handshake ? c.connect(host_->address()) : c.connectRaw(host_->address())) << c.error();
  if (!hc.setup.empty()) {
    ASSERT_TRUE(c.send(hc.setup));
    ASSERT_EQ(xnt::hex(c.expect(hc.setupReply.size())), xnt::hex(hc.setupReply));
  }
  RssWatch watch(*host_);
  ASSERT_TRUE(c.send(hc.hostile));
  if (hc.endAfter) c.shutdownWrite();
  std::string answer = c.expect(hc.expected.size());
  EXPECT_EQ(xnt::hex(answer.substr(0, 64)), xnt::hex(hc.expected.substr(0, 64)));
  EXPECT_TRUE(answer == hc.expected) << answer.size() << " bytes of " << hc.expected.size();
  if (hc.closes) {
    EXPECT_TRUE(c.expectClosed());
  } else {
    // The connection goes on: the next request is served.
    std::string refusal = Bytes().s16(XN_REPLY_ERROR).str("Enumerator slot 7 is out of range");
    ASSERT_TRUE(c.send(Bytes().s16(XN_CLIENT_IS_BROWSE).i32(7)));
    EXPECT_EQ(xnt::hex(c.expect(refusal.size())), xnt::hex(refusal));
  }
  watch.stop();
  EXPECT_FALSE(watch.runaway());
  EXPECT_LE(watch.growthKb(), kJumpKb);
  std::printf("%s: server VmRSS %ld KiB before, peak %ld KiB while answering\n", hc.label, watch.baseKb(),
              watch.baseKb() + watch.growthKb());
  // The server serves the next client.
  std::unique_ptr<xn_ClientEnum> e(xnt_openClient(host_->address(), "range", {5, 9}));
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(xnt_walkAll(e.get()), (std::vector<int>{5, 6, 7, 8, 9}));
}

INSTANTIATE_TEST_SUITE_P(Sizes, HostileSize, ::testing::ValuesIn(hostileCases()),
                         [](::testing::TestParamInfo<HostileCase> const& param) {
                           return std::string(param.param.label);
                         });

// A batch request for 2147483647 crefs of an enumerator that really has that
// many: the reply may carry only part of them (a shorter batch does not end
// a walk), or be refused, but one request of 14 bytes must not make the
// server build gigabytes before it writes a byte.
TEST(HostileBatch, WantedMaxOfTwoBillionCrefsDoesNotMakeTheServerJump) {
  xnt_FaultHost host;
  ASSERT_TRUE(host.start()) << host.error();
  xnt_WireClient c;
  ASSERT_TRUE(c.connect(host.address())) << c.error();
  ASSERT_TRUE(c.send(createRange(0, INT_MAX - 1)));
  ASSERT_EQ(xnt::hex(c.expect(6)), xnt::hex(Bytes().s16(XN_REPLY_OK).i32(0)));
  RssWatch watch(host);
  ASSERT_TRUE(c.send(Bytes().s16(XN_CLIENT_REQUEST_CREFS).i32(0).i32(INT_MAX)));
  std::string head = c.expect(6);
  watch.stop();
  std::printf("wanted 2147483647 of 2147483647 crefs: server VmRSS %ld KiB before, peak %ld KiB%s\n", watch.baseKb(),
              watch.baseKb() + watch.growthKb(), watch.runaway() ? " (killed: runaway allocation)" : "");
  EXPECT_FALSE(watch.runaway()) << "the server's memory ran away on one batch request";
  EXPECT_LE(watch.growthKb(), kJumpKb);
}

}  // namespace
