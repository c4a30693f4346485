// The parent exchange: the server pulls a client's parent crefs in the middle
// of a batch or skip reply; and every way a parent answer can go wrong.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "client/xn_client.h"
#include "enum/xn_enum.h"
#include "protocol/xn_protocol.h"
#include "server/xn_server.h"
#include "tests/support/xn_bytes.h"
#include "tests/support/xn_wireClient.h"
#include "tests/support/xn_wireTest.h"

using namespace xnt;

namespace {

// Plays a client by hand against the real server: the tests send a request, answer the parent
// requests that come back in the middle of it, and compare the bytes of every reply. A request
// sent here with a parent stays open until the parent has given enough crefs or has ended, so the
// order of the exchanges in a test is part of what it checks.
class Parent : public xnt_WireTest {
 protected:
  ::testing::AssertionResult createWithParent(std::string const& name, std::string const& params, int slot) {
    // The 1 declares a parent, where the creates without one pass 0. The slot is not asked for: it
    // is the number the server is expected to hand out.
    return exchange(createRequest(name, 1, params), slotReply(slot));
  }
};

// The server asks for 20 at a time although the batch wants 50. The short answer of 5 does not end
// the parent: with 45 of 50 crefs in hand the server asks a fourth time, and only the empty answer
// completes the reply.
TEST_F(Parent, ParentOf45IsFetched20_20_5_0) {
  ASSERT_TRUE(createWithParent("parentEcho", "", 0));
  EXPECT_TRUE(exchange(batchRequest(0, 50), parentRequest(20)));
  EXPECT_TRUE(exchange(parentAnswer(0, iota(1, 20)), parentRequest(20)));
  EXPECT_TRUE(exchange(parentAnswer(0, iota(21, 40)), parentRequest(20)));
  EXPECT_TRUE(exchange(parentAnswer(0, iota(41, 45)), parentRequest(20)));
  EXPECT_TRUE(exchange(parentAnswer(0, {}), batchReply(iota(1, 45))));
  // Once an answer brought nothing, the proxy asks no more.
  EXPECT_TRUE(exchange(batchRequest(0, 50), batchReply({})));
}

// With a larger most, the exchanges of one request grow from 20, doubling,
// and every request starts at 20 again.
TEST_F(Parent, ExchangesOfOneRequestGrowUpToTheMost) {
  // The most is set through a free function and outlives the test's own server, so the destructor
  // puts 20 back even when an ASSERT leaves the test early. Other tests here count on asks of 20.
  struct Most {
    Most() { xn_setParentBatchMax(100); }
    ~Most() { xn_setParentBatchMax(20); }
  } most;
  ASSERT_TRUE(createWithParent("parentEcho", "", 0));
  // The asks go 20, 40, 80, and then 100 where doubling would give 160. The answer of only 10
  // crefs neither ends the parent nor shrinks the next ask. 20 + 40 + 80 + 100 + 10 + 100 is
  // exactly 350, so the reply follows without another ask.
  EXPECT_TRUE(exchange(batchRequest(0, 350), parentRequest(20)));
  EXPECT_TRUE(exchange(parentAnswer(0, iota(1, 20)), parentRequest(40)));
  EXPECT_TRUE(exchange(parentAnswer(0, iota(21, 60)), parentRequest(80)));
  EXPECT_TRUE(exchange(parentAnswer(0, iota(61, 140)), parentRequest(100)));
  EXPECT_TRUE(exchange(parentAnswer(0, iota(141, 240)), parentRequest(100)));
  EXPECT_TRUE(exchange(parentAnswer(0, iota(241, 250)), parentRequest(100)));
  EXPECT_TRUE(exchange(parentAnswer(0, iota(251, 350)), batchReply(iota(1, 350))));
  // A new request asks for 20 first again: here a skip beyond what is held.
  EXPECT_TRUE(exchange(skipRequest(0, 5000), parentRequest(20)));
  // 4000 is still below the target of 5000, so the skip asks on, with the doubled size. 6000 ends
  // it, and the trailing 1 says that a cref was found.
  EXPECT_TRUE(exchange(parentAnswer(0, {4000}), parentRequest(40)));
  EXPECT_TRUE(exchange(parentAnswer(0, {6000}), okReply().s16(1)));
  // The found cref 6000 is still to be delivered. It fills one place of five, so the server asks
  // for more, from 20 again, before it replies.
  EXPECT_TRUE(exchange(batchRequest(0, 5), parentRequest(20)));
  EXPECT_TRUE(exchange(parentAnswer(0, {}), batchReply({6000})));
}

TEST_F(Parent, ParentWalkedInClientSizedBatches) {
  ASSERT_TRUE(createWithParent("parentEcho", "", 0));
  // A batch filled by one answer is replied to at once, without looking ahead for the end. Only
  // the third batch, with 5 crefs of 20, has to ask again and so learns that the parent is over.
  EXPECT_TRUE(exchange(batchRequest(0, 20), parentRequest(20)));
  EXPECT_TRUE(exchange(parentAnswer(0, iota(1, 20)), batchReply(iota(1, 20))));
  EXPECT_TRUE(exchange(batchRequest(0, 20), parentRequest(20)));
  EXPECT_TRUE(exchange(parentAnswer(0, iota(21, 40)), batchReply(iota(21, 40))));
  EXPECT_TRUE(exchange(batchRequest(0, 20), parentRequest(20)));
  EXPECT_TRUE(exchange(parentAnswer(0, iota(41, 45)), parentRequest(20)));
  EXPECT_TRUE(exchange(parentAnswer(0, {}), batchReply(iota(41, 45))));
  EXPECT_TRUE(exchange(batchRequest(0, 20), batchReply({})));
}

// An answer as large as the ask says nothing about the end, so one more exchange is needed to find
// it.
TEST_F(Parent, ParentOfExactly20EndsOnTheNextFetch) {
  ASSERT_TRUE(createWithParent("parentEcho", "", 0));
  EXPECT_TRUE(exchange(batchRequest(0, 50), parentRequest(20)));
  EXPECT_TRUE(exchange(parentAnswer(0, iota(1, 20)), parentRequest(20)));
  EXPECT_TRUE(exchange(parentAnswer(0, {}), batchReply(iota(1, 20))));
}

// The end is remembered in the slot: the second batch is answered without a parent request.
TEST_F(Parent, EmptyParentIsFetchedOnce) {
  ASSERT_TRUE(createWithParent("parentEcho", "", 0));
  EXPECT_TRUE(exchange(batchRequest(0, 20), parentRequest(20)));
  EXPECT_TRUE(exchange(parentAnswer(0, {}), batchReply({})));
  EXPECT_TRUE(exchange(batchRequest(0, 20), batchReply({})));
}

// After 7 the server cannot tell whether 8 is in the parent, so it must ask again before it may
// give out 8, 9 and 10.
TEST_F(Parent, RangeMinusParent) {
  ASSERT_TRUE(createWithParent("rangeMinusParent", Bytes().i32(1).i32(10), 0));
  EXPECT_TRUE(exchange(batchRequest(0, 20), parentRequest(20)));
  EXPECT_TRUE(exchange(parentAnswer(0, {2, 3, 7}), parentRequest(20)));
  EXPECT_TRUE(exchange(parentAnswer(0, {}), batchReply({1, 4, 5, 6, 8, 9, 10})));
  // Without a parent it is the range.
  EXPECT_TRUE(exchange(createRequest("rangeMinusParent", 0, Bytes().i32(1).i32(3)), slotReply(1)));
  EXPECT_TRUE(exchange(batchRequest(1, 20), batchReply({1, 2, 3})));
}

// The first 20 crefs all lie below 25 and are passed over. The second answer holds 25, and what
// follows it is kept: the next batch begins with 25 to 30 and asks only for what is missing.
TEST_F(Parent, SkipPullsParentCrefsAndTheBatchBeginsOnTheFoundCref) {
  ASSERT_TRUE(createWithParent("parentEcho", "", 0));
  EXPECT_TRUE(exchange(skipRequest(0, 25), parentRequest(20)));
  EXPECT_TRUE(exchange(parentAnswer(0, iota(1, 20)), parentRequest(20)));
  EXPECT_TRUE(exchange(parentAnswer(0, iota(21, 30)), okReply().s16(1)));
  EXPECT_TRUE(exchange(batchRequest(0, 20), parentRequest(20)));
  EXPECT_TRUE(exchange(parentAnswer(0, {}), batchReply(iota(25, 30))));
}

// After one refused answer: exactly one error reply, and the connection (and
// the slot) go on.
struct RefusalCase {
  // Names the case in the trace of a failure.
  const char* what;
  // The bytes sent where the server expects a good parent answer.
  std::string answer;
  std::string text;
};

// Three slots are set up for the cases: 0 has a parent, 1 is a range without one, and 2 has been
// created and destroyed again, so it is in range but free.
TEST_F(Parent, RefusedAnswerGivesOneErrorAndKeepsTheStreamInStep) {
  ASSERT_TRUE(createWithParent("parentEcho", "", 0));
  ASSERT_TRUE(exchange(createRequest("range", 0, Bytes().i32(1).i32(3)), slotReply(1)));
  ASSERT_TRUE(exchange(createRequest("range", 0, Bytes().i32(1).i32(3)), slotReply(2)));
  ASSERT_TRUE(exchange(destroyRequest(2), okReply()));
  // The order of the checks shows in the second case: slot 99 and count -3 are both wrong, and the
  // count is what gets reported.
  const RefusalCase cases[] = {
      {"negative count", Bytes().s16(XN_CLIENT_PARENT_CREFS).i32(0).i32(-3), "Sending -3 db_Crefs is not legal"},
      {"count before slot", Bytes().s16(XN_CLIENT_PARENT_CREFS).i32(99).i32(-3), "Sending -3 db_Crefs is not legal"},
      {"slot out of range", parentAnswer(99, {1, 2}), "Enumerator slot 99 is out of range"},
      {"negative slot", parentAnswer(-1, {1, 2, 3}), "Enumerator slot -1 is out of range"},
      {"free slot", parentAnswer(2, {1}), "Enumerator slot 2 is not allocated"},
      {"slot without a parent", parentAnswer(1, iota(1, 20)), "Enumerator slot 1 has no parent"},
  };
  for (auto const& k : cases) {
    SCOPED_TRACE(k.what);
    EXPECT_TRUE(exchange(batchRequest(0, 20), parentRequest(20)));
    EXPECT_TRUE(exchange(k.answer, errorReply(k.text)));
    // A request that must still be understood. Crefs of the refused answer left unread would be
    // taken for the next request code, and this reply would not match.
    EXPECT_TRUE(exchange(browseRequest(0), okReply().i32(0)));
  }
  // The slot is still served: its first batch starts over with a fetch.
  EXPECT_TRUE(exchange(batchRequest(0, 20), parentRequest(20)));
  // The batch holds 4 and 5 alone, so no cref from the refused answers has reached the enumerator.
  EXPECT_TRUE(exchange(parentAnswer(0, {4, 5}), parentRequest(20)));
  EXPECT_TRUE(exchange(parentAnswer(0, {}), batchReply({4, 5})));
}

TEST_F(Parent, RefusedAnswerInASkipGivesOneError) {
  ASSERT_TRUE(createWithParent("parentEcho", "", 0));
  EXPECT_TRUE(exchange(skipRequest(0, 5), parentRequest(20)));
  EXPECT_TRUE(exchange(parentAnswer(7, {1, 2}), errorReply("Enumerator slot 7 is out of range")));
  EXPECT_TRUE(exchange(browseRequest(0), okReply().i32(0)));
}

// The server is waiting for a parent answer, so a code that is valid as a request is refused here
// and gets no browse reply.
TEST_F(Parent, OtherCodeInPlaceOfTheAnswer) {
  ASSERT_TRUE(createWithParent("parentEcho", "", 0));
  EXPECT_TRUE(exchange(batchRequest(0, 20), parentRequest(20)));
  EXPECT_TRUE(exchange(Bytes().s16(XN_CLIENT_IS_BROWSE), errorReply("Protocol error or connection closed by client")));
}

TEST_F(Parent, AnswerWithUnreadableFields) {
  ASSERT_TRUE(createWithParent("parentEcho", "", 0));
  EXPECT_TRUE(exchange(batchRequest(0, 20), parentRequest(20)));
  // Only two of the four bytes of the count are sent. Closing the write side lets the server see
  // the end of the stream, where it would otherwise wait for the rest.
  c.send(Bytes().s16(XN_CLIENT_PARENT_CREFS).i32(0).s16(0));
  c.shutdownWrite();
  EXPECT_EQ(hex(c.readAll()), hex(errorReply("Protocol error: XN_CLIENT_PARENT_CREFS")));
}

TEST_F(Parent, AnswerCutShortInItsCrefs) {
  ASSERT_TRUE(createWithParent("parentEcho", "", 0));
  EXPECT_TRUE(exchange(batchRequest(0, 20), parentRequest(20)));
  // Here the slot and count are whole but 3 of 20 announced crefs arrive, which gives another
  // error text than an unreadable count does.
  c.send(Bytes().s16(XN_CLIENT_PARENT_CREFS).i32(0).i32(20).i32(1).i32(2).i32(3));
  c.shutdownWrite();
  EXPECT_EQ(hex(c.readAll()), hex(errorReply("Protocol error or connection closed by client")));
}

TEST_F(Parent, RefusedAnswerCutShortInItsCrefs) {
  ASSERT_TRUE(createWithParent("parentEcho", "", 0));
  EXPECT_TRUE(exchange(batchRequest(0, 20), parentRequest(20)));
  // The slot is refused before the crefs are complete. Running out of bytes while they are read
  // must not add a second error, so the one about the slot is all the client reads.
  c.send(Bytes().s16(XN_CLIENT_PARENT_CREFS).i32(9).i32(20).i32(1).i32(2));
  c.shutdownWrite();
  EXPECT_EQ(hex(c.readAll()), hex(errorReply("Enumerator slot 9 is out of range")));
}

TEST_F(Parent, ClientGoneInTheMiddleOfAnExchange) {
  ASSERT_TRUE(createWithParent("parentEcho", "", 0));
  EXPECT_TRUE(exchange(batchRequest(0, 20), parentRequest(20)));
  c.close();
  // The server lives on and serves the next client.
  xnt_WireClient next;
  // A fresh connection is given slot 0, whatever the lost one held.
  ASSERT_TRUE(next.connect(server->address())) << next.error();
  next.send(createRequest("range", 0, Bytes().i32(1).i32(2)));
  EXPECT_EQ(hex(next.expect(6)), hex(slotReply(0)));
  next.send(batchRequest(0, 5));
  std::string reply = batchReply({1, 2});
  EXPECT_EQ(hex(next.expect(reply.size())), hex(reply));
}

}  // namespace

namespace {

// A real client walking its local parent through growing exchanges gets
// exactly what 20-cref exchanges give.
class ParentGrowth : public xnt_WireTest, public ::testing::WithParamInterface<int> {};

TEST_P(ParentGrowth, WalksTheSameCrefs) {
  struct Most {
    explicit Most(int most) { xn_setParentBatchMax(most); }
    ~Most() { xn_setParentBatchMax(20); }
  } most(GetParam());
  // The multiples of 3 up to 30000 make 10000 parent crefs, which leaves 20000 of the range 1 to
  // 30000.
  std::vector<int> parent;
  for (int cref = 3; cref <= 30000; cref += 3) parent.push_back(cref);
  std::unique_ptr<xn_Enum> local(xn_cEnumArray(nullptr, parent.data(), static_cast<int>(parent.size()), 1, 0));
  ko_File* f = xn_connectToService(server->address().c_str());
  ASSERT_NE(f, nullptr);
  // The order matters: the enumerator is opened by name, its parameters are written straight to
  // the connection, and xn_DoneClientInfo closes them before the walk. The two ints are the first
  // and last cref of the range. The local parent must outlive the remote enumerator, which draws
  // on it during the walk.
  xn_ClientEnum* remote = new xn_ClientEnum(f, local.get(), "rangeMinusParent");
  f->writeInt(1);
  f->writeInt(30000);
  remote->xn_DoneClientInfo();
  remote->xn_SetBufferSize(1000);
  std::vector<int> got;
  for (short ok = remote->first(); ok; ok = remote->next()) got.push_back(remote->cref());
  xn_Enum* e = remote;
  xn_kEnum(e);
  ASSERT_EQ(got.size(), 20000u);
  // The count, the absence of multiples of 3 and the two ends are checked together. The last cref
  // is 29999 because 30000 is itself in the parent.
  for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i] % 3 == 0, false) << got[i];
  EXPECT_EQ(got.front(), 1);
  EXPECT_EQ(got.back(), 29999);
}

// 20 never grows, 100 is reached after asks of 20, 40 and 80, and 65536 is more than the whole
// parent holds.
INSTANTIATE_TEST_SUITE_P(Most, ParentGrowth, ::testing::Values(20, 100, 65536));

}  // namespace

namespace {

class ParentAlgebra : public xnt_WireTest {};

TEST_F(ParentAlgebra, RangeAndParentHoldsWhatBothHold) {
  ASSERT_TRUE(exchange(createRequest("rangeAndParent", 1, Bytes().i32(5).i32(30)), slotReply(0)));
  EXPECT_TRUE(exchange(batchRequest(0, 20), parentRequest(20)));
  EXPECT_TRUE(exchange(parentAnswer(0, {1, 2, 6, 7, 29}), parentRequest(20)));
  // 31 lies past the range's last cref 30, so the batch ends here without an empty answer from the
  // parent.
  EXPECT_TRUE(exchange(parentAnswer(0, {31, 40}), batchReply({6, 7, 29})));
  // Without a parent it is the range.
  EXPECT_TRUE(exchange(createRequest("rangeAndParent", 0, Bytes().i32(1).i32(3)), slotReply(1)));
  EXPECT_TRUE(exchange(batchRequest(1, 20), batchReply({1, 2, 3})));
}

// 6 is in both and comes once. 9 lies past the range, so the union has to follow the parent to its
// empty answer.
TEST_F(ParentAlgebra, RangeOrParentHoldsWhatEitherHolds) {
  ASSERT_TRUE(exchange(createRequest("rangeOrParent", 1, Bytes().i32(5).i32(7)), slotReply(0)));
  EXPECT_TRUE(exchange(batchRequest(0, 20), parentRequest(20)));
  EXPECT_TRUE(exchange(parentAnswer(0, {1, 6, 9}), parentRequest(20)));
  EXPECT_TRUE(exchange(parentAnswer(0, {}), batchReply({1, 5, 6, 7, 9})));
}

// Under the leak checker of the sanitizer build: a thousand composed trees,
// each with its parent proxy, served and ended, leave nothing behind.
TEST_F(ParentAlgebra, ComposedTreesAreEndedWhole) {
  const char* names[] = {"rangeMinusParent", "rangeAndParent", "rangeOrParent"};
  for (int i = 0; i < 1000; ++i) {
    const char* name = names[i % 3];
    // Slot 0 is expected in every round, which holds only if the destroy at the end of the round
    // before gave the slot back.
    ASSERT_TRUE(exchange(createRequest(name, 1, Bytes().i32(1).i32(4)), slotReply(0))) << i;
    ASSERT_TRUE(exchange(batchRequest(0, 20), parentRequest(20))) << i;
    ASSERT_TRUE(exchange(parentAnswer(0, {2, 3}), parentRequest(20))) << i;
    // With the range 1 to 4 and the parent 2, 3, the names in turn give the difference 1, 4, the
    // intersection 2, 3 and the union 1 to 4.
    std::vector<int> reply = i % 3 == 0 ? std::vector<int>{1, 4} : i % 3 == 1 ? std::vector<int>{2, 3} : iota(1, 4);
    ASSERT_TRUE(exchange(parentAnswer(0, {}), batchReply(reply))) << i;
    ASSERT_TRUE(exchange(destroyRequest(0), okReply())) << i;
  }
}

}  // namespace
