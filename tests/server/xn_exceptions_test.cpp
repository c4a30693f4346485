// C++ exceptions out of factories and served enumerators: each ends its
// request with one error reply that names it; the connection goes on while
// the stream is in step and ends where it is not; the server serves on.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "kernel/ko_File.h"
#include "kernel/ko_memFile.h"
#include "protocol/xn_protocol.h"
#include "server/xn_connect.h"
#include "server/xn_remoteParentEnum.h"
#include "server/xn_service.h"
#include "tests/support/xn_bytes.h"
#include "tests/support/xn_testFactories.h"
#include "tests/support/xn_wireClient.h"
#include "tests/support/xn_wireTest.h"

using namespace xnt;

namespace {

// Makes factories and served enumerators throw C++ exceptions and compares the replies byte for
// byte with the one error expected. Whether the connection goes on depends on the stream: once the
// request and any exchange about the client's parent have been read to their end, the next request
// can be served; otherwise the connection closes. An exception that escapes a request's handler
// closes it too. The Exceptions tests talk to the fixture's server over the wire, while the last
// test calls serve() on one connection in its own thread, with a parent stream that breaks at a
// chosen byte.
const char kCreateThrew[] = "The factory of enumerator 'throwCreate' threw std::runtime_error: boom";

class Exceptions : public xnt_WireTest {
 protected:
  ::testing::AssertionResult create(std::string const& name, int hasParent, std::string const& params, int slot) {
    return exchange(createRequest(name, hasParent, params), slotReply(slot));
  }
};

TEST_F(Exceptions, FactoryThatThrowsIsOneErrorReplyAndTakesNoSlot) {
  EXPECT_TRUE(exchange(createRequest("throwCreate", 0, Bytes().i32(7)), errorReply(kCreateThrew)));
  // With a parent: the proxy made for it goes with the failed create.
  EXPECT_TRUE(exchange(createRequest("throwCreate", 1, Bytes().i32(7)), errorReply(kCreateThrew)));
  // Slot 0 is still free, so neither failed create kept one.
  EXPECT_TRUE(create("range", 0, Bytes().i32(1).i32(2), 0));
  EXPECT_TRUE(exchange(batchRequest(0, 5), batchReply({1, 2})));
}

struct MarkerCase {
  const char* what;
  std::string request;
  bool endWrites;  // the client ends its stream after the request
};

TEST_F(Exceptions, FactoryThatThrowsWithoutTheMarkerEndsTheConnectionWithItsOwnText) {
  // The head stops before the parameter and the marker, so each case can break what follows. In
  // the third case the factory reads the marker as its parameter, and nothing is left where the
  // marker belongs.
  const Bytes head = Bytes().s16(XN_CLIENT_CREATE_ENUM).str("throwCreate").s16(0);
  const MarkerCase cases[] = {
      {"wrong marker", Bytes(head).i32(1).i32(XN_CLIENT_INFO_MAGIC + 1), false},
      {"stream ends before the marker", Bytes(head).i32(1), true},
      {"the marker taken for the parameter", Bytes(head).i32(XN_CLIENT_INFO_MAGIC), true},
  };
  for (auto const& k : cases) {
    SCOPED_TRACE(k.what);
    xnt_WireClient p;
    ASSERT_TRUE(p.connect(server->address())) << p.error();
    p.send(k.request);
    // Tells the server that no more bytes will come; without it the server could wait for the rest
    // of the request.
    if (k.endWrites) p.shutdownWrite();
    std::string reply = errorReply(kCreateThrew);
    EXPECT_EQ(hex(p.expect(reply.size())), hex(reply));
    EXPECT_TRUE(p.expectClosed());
  }
}

struct ThrowCase {
  const char* name;
  std::string text;
};

TEST_F(Exceptions, EnumeratorThatThrowsInABatchOrASkipLeavesTheSlotUsable) {
  const ThrowCase cases[] = {
      {"throwAt", "The enumerator threw std::runtime_error: throwAt: reached cref 4"},
      {"throwBadAlloc", "The enumerator threw std::bad_alloc"},
  };
  for (auto const& k : cases) {
    SCOPED_TRACE(k.name);
    xnt_WireClient p;
    ASSERT_TRUE(p.connect(server->address())) << p.error();
    auto exchangeOn = [&p](std::string const& request, std::string const& reply) {
      p.send(request);
      // Only as many bytes as expected are read, so surplus bytes of one reply would show up as a
      // mismatch in the next.
      return hex(p.expect(reply.size())) == hex(reply);
    };
    ASSERT_TRUE(exchangeOn(createRequest(k.name, 0, Bytes().i32(1).i32(10).i32(4)), slotReply(0)));
    // The range has moved onto 4 when it throws: the walk goes on after it.
    EXPECT_TRUE(exchangeOn(batchRequest(0, 5), errorReply(k.text)));
    EXPECT_TRUE(exchangeOn(batchRequest(0, 5), batchReply({5, 6, 7, 8, 9})));
    // The walk has reached 9, so this skip goes back to 4 and throws there; the hint batch after
    // it therefore begins at 5 again.
    EXPECT_TRUE(exchangeOn(skipRequest(0, 4), errorReply(k.text)));
    EXPECT_TRUE(exchangeOn(hintRequest(0, 2), batchReply({5, 6}).ints({-1, -1}).ints({-1, -1}).ints({-1, -1})));
    EXPECT_TRUE(exchangeOn(browseRequest(0), okReply().i32(0)));
    EXPECT_TRUE(exchangeOn(destroyRequest(0), okReply()));
  }
}

TEST_F(Exceptions, ThrowAfterAParentExchangeKeepsTheStreamInStep) {
  ASSERT_TRUE(create("parentThrowAt", 1, Bytes().i32(3), 0));
  // To fill the batch the server first asks the client for parent crefs, so what comes back here
  // is a parent request and not yet a batch.
  EXPECT_TRUE(exchange(batchRequest(0, 10), parentRequest(20)));
  EXPECT_TRUE(exchange(parentAnswer(0, {1, 2, 3, 4}),
                       errorReply("The enumerator threw std::runtime_error: parentThrowAt: reached cref 3")));
  // The proxy stands on 3; the next batch goes on from there.
  EXPECT_TRUE(exchange(batchRequest(0, 10), parentRequest(20)));
  // Cref 4 came with the first answer and is still held by the proxy. The batch wants 10, so the
  // server asks again, and the empty answer ends it with 4 alone.
  EXPECT_TRUE(exchange(parentAnswer(0, {}), batchReply({4})));
  EXPECT_TRUE(exchange(destroyRequest(0), okReply()));
}

// isBrowse runs under the same capture as the other enumerator calls: its
// exception is an error reply, and neither this connection nor another is lost.
TEST_F(Exceptions, ThrowInIsBrowseIsAnErrorReplyAndEveryConnectionGoesOn) {
  // Another connection with work in progress all along.
  xnt_WireClient other;
  ASSERT_TRUE(other.connect(server->address())) << other.error();
  std::string otherSlot = slotReply(0);
  other.send(createRequest("range", 0, Bytes().i32(1).i32(6)));
  ASSERT_EQ(hex(other.expect(otherSlot.size())), hex(otherSlot));
  std::string firstBatch = batchReply({1, 2, 3});
  other.send(batchRequest(0, 3));
  ASSERT_EQ(hex(other.expect(firstBatch.size())), hex(firstBatch));

  ASSERT_TRUE(create("throwBrowse", 0, "", 0));
  EXPECT_TRUE(exchange(batchRequest(0, 2), batchReply({1, 2})));
  EXPECT_TRUE(exchange(browseRequest(0), errorReply("The enumerator threw std::logic_error: no browse here")));
  EXPECT_TRUE(exchange(batchRequest(0, 2), batchReply({3})));
  EXPECT_TRUE(exchange(destroyRequest(0), okReply()));

  std::string secondBatch = batchReply({4, 5, 6});
  other.send(batchRequest(0, 3));
  EXPECT_EQ(hex(other.expect(secondBatch.size())), hex(secondBatch));
}

// The out-of-step path below the wire: a parent proxy whose stream throws in
// the middle of its exchange, as a failed allocation for the client's answer
// would. The request then ends its connection.

// Memory holding the client's answers, whose reads throw once `limit` bytes
// have been delivered.
class BreakingStream : public ko_memFile {
 public:
  BreakingStream(std::string input, size_t limit, std::function<void()> fail)
      : ko_memFile(std::move(input)), limit_(limit), fail_(std::move(fail)) {}

 protected:
  long rawRead(void* dst, size_t max) override {
    // fail_ has to throw. Past this check delivered_ is below limit_, so the subtraction can't
    // wrap and a larger read is cut at the limit: with a limit of 50, 50 bytes arrive and the next
    // read throws.
    if (delivered_ >= limit_) fail_();
    long k = ko_memFile::rawRead(dst, std::min(max, limit_ - delivered_));
    if (k > 0) delivered_ += static_cast<size_t>(k);
    return k;
  }

 private:
  size_t limit_;
  std::function<void()> fail_;
  size_t delivered_ = 0;
};

struct BreakCase {
  const char* what;
  size_t limit;  // bytes of the answer delivered before the throw
  std::function<void()> fail;
  std::string text;
};

TEST(OutOfStep, ThrowInsideAParentExchangeEndsTheConnection) {
  xnt_registerTestEnums();
  const std::string answer = parentAnswer(0, iota(1, 20));
  const BreakCase cases[] = {
      {"before the answer's code", 0, [] { throw std::bad_alloc(); }, "The enumerator threw std::bad_alloc"},
      {"in the middle of the answer's crefs", 2 + 4 + 4 + 10 * 4, [] { throw std::runtime_error("stream broke"); },
       "The enumerator threw std::runtime_error: stream broke"},
  };
  ku_str why;
  std::unique_ptr<ko_listener> listener(ko_listener::open("127.0.0.1:0", &why));
  ASSERT_TRUE(listener) << why.str();
  for (auto const& k : cases) {
    SCOPED_TRACE(k.what);
    std::string address = "127.0.0.1:" + std::to_string(listener->port());
    std::unique_ptr<ko_File> client(ko_File::connectTcp(address.c_str(), &why));
    ASSERT_TRUE(client) << why.str();
    std::unique_ptr<ko_File> served(listener->accept(10 * 1000 * 1000));
    ASSERT_TRUE(served);
    client->setIdleLimit(10 * 1000 * 1000);

    BreakingStream parentStream(answer, k.limit, k.fail);
    xn_connect connection(xn_theService);
    xn_remoteParentEnum* proxy = new xn_remoteParentEnum(&parentStream, &connection);
    xn_Enum* echo = xn_theService->xn_createEnumByName(&connection, proxy, nullptr, "parentEcho");
    ASSERT_NE(echo, nullptr);
    connection.slots.ku_put(0) = new xn_enumController(echo, proxy);

    std::string request = batchRequest(0, 20);
    ASSERT_TRUE(client->writeBytes(request.data(), request.size()) && client->flush());
    EXPECT_TRUE(connection.serve(served.get())) << "the connection ends";
    EXPECT_TRUE(connection.outOfStep);
    EXPECT_EQ(hex(parentStream.output()), hex(parentRequest(20)));
    served->close();
    std::string reply = errorReply(k.text);
    std::string got(reply.size(), '\0');
    ASSERT_TRUE(client->readBytes(&got[0], got.size()));
    EXPECT_EQ(hex(got), hex(reply));
    char more = 0;
    EXPECT_FALSE(client->readBytes(&more, 1)) << "nothing after the one error reply";
  }
}

}  // namespace
