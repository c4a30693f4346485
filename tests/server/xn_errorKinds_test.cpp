// The kinds of the server's failures: the server tells them apart by the
// kind its raise gave, whatever the words, and a client reads the kind of an
// error reply from the opening the server gives its text.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "protocol/xn_errorReply.h"
#include "protocol/xn_protocol.h"
#include "server/xn_metrics.h"
#include "tests/support/xn_wireTest.h"

namespace {

using xnt::Bytes;

int beInt(std::string const& b, size_t at, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return n == 2 ? static_cast<int16_t>(v) : static_cast<int32_t>(v);
}

// The text of the error reply that comes next; "" with a failure otherwise.
std::string errorReplyText(xnt_WireClient& c) {
  std::string head = c.expect(6);
  if (head.size() != 6 || beInt(head, 0, 2) != XN_REPLY_ERROR) {
    ADD_FAILURE() << "no error reply: " << xnt::hex(head);
    return std::string();
  }
  int n = beInt(head, 2, 4);
  return n > 0 ? c.expect(static_cast<size_t>(n)) : std::string();
}

// Waits (within a bound) until the server has counted one more error reply
// under `tag`: it counts after the reply has left.
bool countedOneMore(xn_metrics const& was, int tag) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < until) {
    if (xn_serverMetrics().errorReplies[tag] > was.errorReplies[tag]) return true;
    std::this_thread::yield();
  }
  return false;
}

class ErrorKindsWireTest : public xnt_WireTest {};

// An error an enumerator raises is counted as the enumerator's, an exception
// it throws as an exception: by the kind, even when the raised text has the
// very words the server gives exceptions.
TEST_F(ErrorKindsWireTest, AnEnumeratorsErrorIsNoExceptionWhateverItsWords) {
  struct Case {
    const char* factory;
    int tag;
    std::string text;
  } cases[] = {
      {"failInExceptionWords", xn_errEnumerator, "The enumerator threw nothing: it raised at cref 2"},
      {"throwAt", xn_errException, "The enumerator threw std::runtime_error: throwAt: reached cref 2"},
  };
  int slot = 0;
  for (const Case& k : cases) {
    SCOPED_TRACE(k.factory);
    ASSERT_TRUE(exchange(xnt::createRequest(k.factory, 0, Bytes().i32(1).i32(9).i32(2)), Bytes().s16(1).i32(slot)));
    xn_metrics was = xn_serverMetrics();
    ASSERT_TRUE(c.send(xnt::batchRequest(slot, 20)));
    EXPECT_EQ(errorReplyText(c), k.text);
    EXPECT_TRUE(countedOneMore(was, k.tag)) << xn_errorTagName(k.tag);
    xn_metrics now = xn_serverMetrics();
    for (int t = 0; t < xn_kErrorTags; ++t) {
      if (t == k.tag) continue;
      EXPECT_EQ(now.errorReplies[t], was.errorReplies[t]) << xn_errorTagName(t);
    }
    ++slot;
  }
}

// What the client makes of the texts the real server sends.
TEST_F(ErrorKindsWireTest, TheServersTextsReadAsTheirKinds) {
  struct Case {
    const char* what;
    Bytes request;
    ku_errKind kind;
  } cases[] = {
      // A parameter more than the factory reads stands where the marker should.
      {"a create it could not read", xnt::createRequest("range", 0, Bytes().i32(1).i32(9).i32(5)),
       ku_errKind::badRequest},
      {"an enumerator's error", xnt::createRequest("failCreate", 0, Bytes().i32(4)), ku_errKind::failed},
      {"an unknown request", Bytes().s16(99), ku_errKind::unimplemented},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    xnt_WireClient fresh;
    ASSERT_TRUE(fresh.connect(server->address())) << fresh.error();
    ASSERT_TRUE(fresh.send(k.request));
    std::string text = errorReplyText(fresh);
    EXPECT_EQ(std::string(ku_errKindName(xn_errorReplyKind(text))), ku_errKindName(k.kind)) << text;
  }
}

TEST(ErrorReplyKind, TheOpeningsTheServerGivesItsTexts) {
  struct Case {
    std::string text;
    ku_errKind kind;
  } cases[] = {
      {XN_UNKNOWN_REQUEST_TEXT, ku_errKind::unimplemented},
      {"Protocol error: XN_CLIENT_CREATE_ENUM", ku_errKind::badRequest},
      {"Protocol error: Failed to read magic number initializing enumerator range", ku_errKind::badRequest},
      {"Protocol error or connection closed by client", ku_errKind::badRequest},
      {"Protocol error: unknown request and more", ku_errKind::badRequest},
      {XN_AUTH_REQUIRED_TEXT, ku_errKind::unauthenticated},
      {"authentication failed: e=invalid-proof", ku_errKind::unauthenticated},
      {"authentication failed: ", ku_errKind::unauthenticated},
      // The words alone, not where the server puts them, are nothing.
      {"range: Failed to read magic number from the disk", ku_errKind::failed},
      {"range: Protocol error on the disk", ku_errKind::failed},
      {"authentication failedness", ku_errKind::failed},
      {"protocol error: in lower case", ku_errKind::failed},
      {"", ku_errKind::failed},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(std::string(ku_errKindName(xn_errorReplyKind(c.text))), ku_errKindName(c.kind)) << c.text;
  }
}

}  // namespace
