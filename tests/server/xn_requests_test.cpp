// Every request and reply of the enumeration protocol, as exact bytes, against
// the real server loop on loopback.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/xn_protocol.h"
#include "tests/support/xn_bytes.h"
#include "tests/support/xn_wireClient.h"
#include "tests/support/xn_wireTest.h"

using namespace xnt;

namespace {

// Parameter bytes for factories that read two ints, first cref then last, both inclusive: ints2(1,
// 12) stands for the crefs 1 to 12.
Bytes ints2(int a, int b) { return Bytes().i32(a).i32(b); }

// gtest builds a fresh fixture for each test, and the slot numbers written out below rely on it:
// the first create of a test expects slot 0.
class Requests : public xnt_WireTest {
 protected:
  // Creates `name` and checks that it gets `slot`.
  ::testing::AssertionResult create(std::string const& name, std::string const& params, int slot) {
    // The 0 is the hasParent flag of the request. The result is returned rather than asserted
    // here, so a test can use ASSERT where later lines need the slot and EXPECT where nothing
    // depends on it.
    return exchange(createRequest(name, 0, params), slotReply(slot));
  }
};

TEST_F(Requests, RangeWalkedInBatchesUntilAnEmptyBatch) {
  ASSERT_TRUE(create("range", ints2(1, 12), 0));
  // Twelve crefs asked for five at a time arrive as 5, 5 and 2. The test goes on past the short
  // batch, because the empty one is what marks the end.
  EXPECT_TRUE(exchange(batchRequest(0, 5), batchReply({1, 2, 3, 4, 5})));
  EXPECT_TRUE(exchange(batchRequest(0, 5), batchReply({6, 7, 8, 9, 10})));
  EXPECT_TRUE(exchange(batchRequest(0, 5), batchReply({11, 12})));
  EXPECT_TRUE(exchange(batchRequest(0, 5), batchReply({})));
  // Asking again after the end must stay empty; an enumerator that restarted would give 1 to 5
  // here.
  EXPECT_TRUE(exchange(batchRequest(0, 5), batchReply({})));
  EXPECT_TRUE(exchange(destroyRequest(0), okReply()));
}

TEST_F(Requests, ListIsSortedAndFreedOfRepeats) {
  // Five crefs go in and four come out, since 5 was sent twice. counted() writes the count ahead
  // of the crefs.
  ASSERT_TRUE(create("list", Bytes().counted({5, -2, 0, 5, 3}), 0));
  EXPECT_TRUE(exchange(batchRequest(0, 20), batchReply({-2, 0, 3, 5})));
  // A count of 0 is a valid list, not an error. It gets slot 1 because the first list still holds
  // slot 0.
  ASSERT_TRUE(create("list", Bytes().counted({}), 1));
  EXPECT_TRUE(exchange(batchRequest(1, 20), batchReply({})));
}

TEST_F(Requests, LongListArrivesInPieces) {
  std::vector<int> reversed;
  // Descending input, so the ascending reply can come only from a list that was read to its end
  // and sorted. At four bytes a cref the parameters are 40000 bytes long.
  for (int cref = 10000; cref >= 1; --cref) reversed.push_back(cref);
  ASSERT_TRUE(create("list", Bytes().counted(reversed), 0));
  EXPECT_TRUE(exchange(batchRequest(0, 20000), batchReply(iota(1, 10000))));
}

TEST_F(Requests, BusyRangeYieldsItsRange) {
  // The parameters are first, last and ns, so this is the range 1 to 4 with an ns of 1000.
  ASSERT_TRUE(create("busyRange", Bytes().i32(1).i32(4).i32(1000), 0));
  EXPECT_TRUE(exchange(batchRequest(0, 3), batchReply({1, 2, 3})));
  // The skip finds 4, which no batch has delivered yet; the next batch must contain it rather than
  // start behind it.
  EXPECT_TRUE(exchange(skipRequest(0, 4), okReply().s16(1)));
  EXPECT_TRUE(exchange(batchRequest(0, 3), batchReply({4})));
}

TEST_F(Requests, BusyRangeTakesNsFrom0To1000000) {
  // `reply` holds the whole expected reply, so accepted and refused values run through the same
  // loop.
  struct NsCase {
    int ns;
    std::string reply;
  };
  // Both ends of the range are accepted and their outer neighbours refused. The smallest int is
  // written as -2147483647 - 1 because the literal 2147483648 does not fit an int.
  const NsCase cases[] = {
      {0, slotReply(1)},
      {1000000, slotReply(2)},
      {-1, errorReply("busyRange: ns -1 is not within 0 to 1000000")},
      {1000001, errorReply("busyRange: ns 1000001 is not within 0 to 1000000")},
      {-2147483647 - 1, errorReply("busyRange: ns -2147483648 is not within 0 to 1000000")},
  };
  // Occupies slot 0, so the two accepted values below get slots 1 and 2 in the order of the table.
  ASSERT_TRUE(create("range", ints2(1, 1), 0));
  for (auto const& k : cases) {
    // The range 5 to 4 is empty, yet creating it succeeds; ns alone decides between a slot and a
    // refusal.
    EXPECT_TRUE(exchange(createRequest("busyRange", 0, Bytes().i32(5).i32(4).i32(k.ns)), k.reply)) << k.ns;
  }
  // A refused create takes no slot.
  EXPECT_TRUE(create("range", ints2(1, 1), 3));
}

TEST_F(Requests, MissingParameterFailsTheMarker) {
  // "range" finds the marker where it expects its last parameter, then misses the marker.
  c.send(Bytes().s16(XN_CLIENT_CREATE_ENUM).str("range").s16(0).i32(1).i32(XN_CLIENT_INFO_MAGIC));
  // Here 1 becomes the first cref and the marker the last one, so four bytes are still awaited.
  // Ending the stream turns that wait into a failed read.
  c.shutdownWrite();
  EXPECT_EQ(hex(c.readAll()),
            hex(errorReply("Protocol error: Failed to read magic number initializing enumerator range")));
}

TEST_F(Requests, HintBatchCarriesThreeIndexArraysAfterTheCrefs) {
  // The range crosses a multiple of 1000, so c / 1000 steps from 1 to 2 while c % 1000 falls from
  // 999 to 0.
  ASSERT_TRUE(create("hintRange", ints2(1999, 2001), 0));
  // The order is crefs, c / 1000, c % 1000, c % 7; the last array works out to 4, 5, 6.
  Bytes reply = batchReply({1999, 2000, 2001}).ints({1, 2, 2}).ints({999, 0, 1}).ints({1999 % 7, 2000 % 7, 2001 % 7});
  EXPECT_TRUE(exchange(hintRequest(0, 20), reply));
  // An empty hint batch is the status and the count alone.
  EXPECT_TRUE(exchange(hintRequest(0, 20), batchReply({})));
}

// The hint range fills its batches in bulk; each batch must be the bytes of
// the cref-by-cref walk: crefs, then c / 1000, c % 1000 and c % 7 of each, in
// C's truncating division for negative crefs too.
TEST_F(Requests, HintRangeBatchesAreTheCrefByCrefBytes) {
  struct Walk {
    int first, last;
    std::vector<int> wanted;  // the wanted count of each hint request
    int skipTo;               // a skip before the first batch, when not 0
  };
  // The first walk has 8 crefs and gives 3, 3, 2 and an empty batch. The second gives 1, 33,
  // 10000, 10000 and the remaining 4966. The third ends on the largest int, with 4, 2 and none.
  // The fourth starts at 1998 after its skip and gives 50, then the 553 left of the 3000 wanted.
  // The last range is empty from the start.
  const Walk walks[] = {
      {-2003, -1996, {3, 3, 3, 3}, 0},
      {1, 25000, {1, 33, 10000, 10000, 10000}, 0},
      {2147483647 - 5, 2147483647, {4, 4, 4}, 0},
      {500, 2600, {50, 3000}, 1998},
      {9, 8, {20}, 0},
  };
  int slot = 0;
  for (Walk const& w : walks) {
    SCOPED_TRACE(w.first);
    ASSERT_TRUE(create("hintRange", ints2(w.first, w.last), slot));
    // Wider than int because one walk ends at 2147483647: an int could not step past that value,
    // so the loop condition next <= w.last could never turn false without overflow.
    long long next = w.first;
    if (w.skipTo != 0) {
      ASSERT_TRUE(exchange(skipRequest(slot, w.skipTo), okReply().s16(1)));
      // Moves the expected walk to where the server now stands. This is exact because 1998 lies
      // inside the range 500 to 2600 and is itself a cref of it.
      next = w.skipTo;
    }
    for (int wanted : w.wanted) {
      std::vector<int> crefs, frag, conf, map;
      // `next` lives outside this loop, so each request carries on where the previous one stopped.
      // A batch ends at the wanted count or at the last cref, whichever comes first.
      for (; next <= w.last && static_cast<int>(crefs.size()) < wanted; ++next) {
        int cref = static_cast<int>(next);
        crefs.push_back(cref);
        // Truncation is toward zero: -2003 gives -2 here, then -3 for the remainder by 1000 and -1
        // for the remainder by 7.
        frag.push_back(cref / 1000);
        conf.push_back(cref % 1000);
        map.push_back(cref % 7);
      }
      Bytes reply = batchReply(crefs);
      if (!crefs.empty()) reply.ints(frag).ints(conf).ints(map);
      // An ASSERT, because after one wrong batch the following ones would be compared from the
      // wrong position.
      ASSERT_TRUE(exchange(hintRequest(slot, wanted), reply)) << "wanted " << wanted;
    }
    // The wanted counts of each walk add up to at least its length, so one more request must find
    // nothing.
    EXPECT_TRUE(exchange(hintRequest(slot, 5), batchReply({})));
    // The enumerators are not destroyed, so each walk takes the next slot.
    ++slot;
  }
}

TEST_F(Requests, HintsOfAnEnumeratorWithoutHintsAreMinusOne) {
  ASSERT_TRUE(create("range", ints2(7, 8), 0));
  // The three arrays are sent even when there are no hints, filled with -1, so the layout of a
  // batch that has crefs stays the same for the client.
  EXPECT_TRUE(exchange(hintRequest(0, 20), batchReply({7, 8}).ints({-1, -1}).ints({-1, -1}).ints({-1, -1})));
}

TEST_F(Requests, SlotMixingPlainAndHintBatchesGetsEveryHint) {
  ASSERT_TRUE(create("hintRange", ints2(0, 199), 0));
  // Plain requests grow the cref buffer past anything a hint request allocated.
  EXPECT_TRUE(exchange(batchRequest(0, 50), batchReply(iota(0, 49))));
  // The 60 crefs after the 50 plain ones: both request kinds advance the same position in the
  // slot.
  Bytes hints = batchReply(iota(50, 109));
  std::vector<int> frag, conf, map;
  for (int cref = 50; cref <= 109; ++cref) {
    frag.push_back(cref / 1000);
    conf.push_back(cref % 1000);
    map.push_back(cref % 7);
  }
  hints.ints(frag).ints(conf).ints(map);
  EXPECT_TRUE(exchange(hintRequest(0, 60), hints));
  // 100 are wanted but 90 remain, 110 to 199.
  EXPECT_TRUE(exchange(batchRequest(0, 100), batchReply(iota(110, 199))));
  EXPECT_TRUE(exchange(hintRequest(0, 3), batchReply({})));
}

TEST_F(Requests, SkipRepliesWithAShortAndTheNextBatchBeginsOnTheFoundCref) {
  ASSERT_TRUE(create("range", ints2(1, 100), 0));
  EXPECT_TRUE(exchange(batchRequest(0, 3), batchReply({1, 2, 3})));
  // The short 1 means a cref was found. The skip moves forward from 3 to 50 and leaves 50 to be
  // delivered by the next batch.
  EXPECT_TRUE(exchange(skipRequest(0, 50), okReply().s16(1)));
  EXPECT_TRUE(exchange(batchRequest(0, 3), batchReply({50, 51, 52})));
  EXPECT_TRUE(exchange(skipRequest(0, 99), okReply().s16(1)));
  EXPECT_TRUE(exchange(batchRequest(0, 5), batchReply({99, 100})));
  // 500 lies beyond the last cref. Finding nothing is still an ok reply, with 0 in the short.
  EXPECT_TRUE(exchange(skipRequest(0, 500), okReply().s16(0)));
}

TEST_F(Requests, SkipBeforeTheFirstBatchIsNotUndoneByIt) {
  ASSERT_TRUE(create("list", Bytes().counted({2, 4, 6, 8}), 0));
  // 5 is not in the list, so the skip stops on the next larger cref, 6.
  EXPECT_TRUE(exchange(skipRequest(0, 5), okReply().s16(1)));
  // The skip has already started the enumerator. A batch that started it again would return 2 and
  // 4 as well.
  EXPECT_TRUE(exchange(batchRequest(0, 20), batchReply({6, 8})));
  EXPECT_TRUE(exchange(batchRequest(0, 20), batchReply({})));
}

TEST_F(Requests, SkipOnAnEmptyEnumeratorFindsNothing) {
  ASSERT_TRUE(create("list", Bytes().counted({}), 0));
  // The first request on this slot is the skip, so it must start the enumerator itself and cope
  // with there being no first cref.
  EXPECT_TRUE(exchange(skipRequest(0, 1), okReply().s16(0)));
  EXPECT_TRUE(exchange(batchRequest(0, 20), batchReply({})));
}

TEST_F(Requests, SkipThatFindsNothingIsNotFollowedByAStaleCref) {
  ASSERT_TRUE(create("list", Bytes().counted({2, 4}), 0));
  EXPECT_TRUE(exchange(skipRequest(0, 4), okReply().s16(1)));
  // The skip to 4 left 4 waiting for the next batch. This one finds nothing and must drop it, or
  // the batch below would still deliver 4.
  EXPECT_TRUE(exchange(skipRequest(0, 9), okReply().s16(0)));
  EXPECT_TRUE(exchange(batchRequest(0, 20), batchReply({})));
}

TEST_F(Requests, BrowseRepliesWithAnInt) {
  ASSERT_TRUE(create("browse", "", 0));
  ASSERT_TRUE(create("range", ints2(1, 2), 1));
  // The answer is a 32-bit int, unlike the short of a skip; a client reading the wrong width would
  // be two bytes off for the next reply.
  EXPECT_TRUE(exchange(browseRequest(0), okReply().i32(1)));
  EXPECT_TRUE(exchange(browseRequest(1), okReply().i32(0)));
}

TEST_F(Requests, FirstBatchOfZeroCrefsDoesNotStartTheEnumerator) {
  ASSERT_TRUE(create("range", ints2(1, 3), 0));
  // With nothing wanted, nothing may be taken: the first real batch below must still begin at 1.
  EXPECT_TRUE(exchange(batchRequest(0, 0), batchReply({})));
  EXPECT_TRUE(exchange(hintRequest(0, 0), batchReply({})));
  EXPECT_TRUE(exchange(batchRequest(0, 2), batchReply({1, 2})));
  // The same in mid-walk: 3 is the next cref and must survive a request for none.
  EXPECT_TRUE(exchange(batchRequest(0, 0), batchReply({})));
  EXPECT_TRUE(exchange(batchRequest(0, 2), batchReply({3})));
}

TEST_F(Requests, HugeWantedCountIsServedWithWhatTheEnumeratorHas) {
  ASSERT_TRUE(create("range", ints2(1, 3), 0));
  // Room for this many four-byte crefs would be almost 8 GiB, so the count cannot be used as a
  // buffer size.
  EXPECT_TRUE(exchange(batchRequest(0, 0x7fffffff), batchReply({1, 2, 3})));
  EXPECT_TRUE(exchange(hintRequest(0, 0x7fffffff), batchReply({})));
}

TEST_F(Requests, SlotsAreReusedLowestFirstAndTheTableGrows) {
  // Each range holds a single cref that tells its slot, so a later batch shows which enumerator
  // really sits there.
  for (int slot = 0; slot < 3; ++slot) ASSERT_TRUE(create("range", ints2(slot, slot), slot));
  // First a hole in the middle of the table, then, with slot 2, one at its end; both must be
  // filled before the table goes on to slot 3.
  EXPECT_TRUE(exchange(destroyRequest(1), okReply()));
  EXPECT_TRUE(create("range", ints2(10, 10), 1));
  EXPECT_TRUE(exchange(destroyRequest(2), okReply()));
  EXPECT_TRUE(create("range", ints2(20, 20), 2));
  // Past the initial five slots, then past ten.
  for (int slot = 3; slot < 21; ++slot) ASSERT_TRUE(create("range", ints2(100 + slot, 100 + slot), slot));
  // The replacements in slots 1 and 2 must have survived the growth of the table, and so must the
  // later ones, which hold 103 to 120.
  EXPECT_TRUE(exchange(batchRequest(1, 5), batchReply({10})));
  EXPECT_TRUE(exchange(batchRequest(2, 5), batchReply({20})));
  for (int slot = 3; slot < 21; ++slot) {
    EXPECT_TRUE(exchange(batchRequest(slot, 5), batchReply({100 + slot}))) << "slot " << slot;
  }
}

TEST_F(Requests, NoSuchEnumeratorIsRefusedAndTheConnectionGoesOn) {
  EXPECT_TRUE(exchange(createRequest("nosuch", 0), errorReply("No enumerator named 'nosuch' is registered")));
  // The same refusal with the parent flag set: the failed lookup is answered without any question
  // to the client about its parent.
  EXPECT_TRUE(exchange(createRequest("nosuch", 1), errorReply("No enumerator named 'nosuch' is registered")));
  // Slot 0 shows that the refusals took no slot and that the server read both requests to their
  // end.
  EXPECT_TRUE(create("range", ints2(1, 1), 0));
}

TEST_F(Requests, FactoryErrorBecomesTheErrorReplyAndTakesNoSlot) {
  // The text repeats the parameter, so it also shows that the factory read the value sent.
  EXPECT_TRUE(exchange(createRequest("failCreate", 0, Bytes().i32(7)), errorReply("factory refused: 7")));
  EXPECT_TRUE(exchange(createRequest("failCreate", 1, Bytes().i32(-3)), errorReply("factory refused: -3")));
  // A factory that fails without a reason gives the empty text.
  EXPECT_TRUE(exchange(createRequest("nullCreate", 0), errorReply("")));
  EXPECT_TRUE(create("range", ints2(1, 1), 0));
}

TEST_F(Requests, ErrorOfTheServedEnumeratorLeavesTheSlotUsable) {
  // The parameters are first, last and the cref at which the enumerator raises.
  ASSERT_TRUE(create("failAt", Bytes().i32(1).i32(10).i32(4), 0));
  // Crefs 1 to 3 had been reached before the error, but the reply is the error alone and they are
  // not sent later: the next batch begins at 5.
  EXPECT_TRUE(exchange(batchRequest(0, 5), errorReply("failAt: reached cref 4")));
  EXPECT_TRUE(exchange(batchRequest(0, 5), batchReply({5, 6, 7, 8, 9})));
  EXPECT_TRUE(exchange(batchRequest(0, 5), batchReply({10})));
  // The walk has already ended at 10, yet a skip to 4 reaches the failing cref again and reports
  // it in the same way.
  EXPECT_TRUE(exchange(skipRequest(0, 4), errorReply("failAt: reached cref 4")));
  EXPECT_TRUE(exchange(browseRequest(0), okReply().i32(0)));
  EXPECT_TRUE(exchange(destroyRequest(0), okReply()));
}

TEST_F(Requests, KernelFailureFlagTurnsTheBatchIntoTheResourceText) {
  ASSERT_TRUE(create("flagRange", ints2(1, 3), 0));
  // The range does have crefs 1 to 3, but the flagged failure replaces the whole batch with the
  // error text.
  EXPECT_TRUE(exchange(batchRequest(0, 5),
                       errorReply("Quorvane disk server was unable to complete the requested operation.  This problem "
                                  "may be caused by insufficient resources on the server machine")));
  // The flag was cleared by that report.
  ASSERT_TRUE(create("range", ints2(1, 2), 1));
  // This enumerator flags nothing itself, so an error here could come only from a flag left over
  // from slot 0.
  EXPECT_TRUE(exchange(batchRequest(1, 5), batchReply({1, 2})));
}

TEST_F(Requests, FailureFlaggedInARequestThatDoesNotReportItIsNotTheNextOnes) {
  ASSERT_TRUE(create("flagRange", ints2(1, 3), 0));
  // The skip starts the range, whose first() flags a failure; a skip does not report it.
  EXPECT_TRUE(exchange(skipRequest(0, 2), okReply().s16(1)));
  // The flag raised during the skip must be gone before this request is served, or the crefs 2 and
  // 3 would be lost to the resource error.
  EXPECT_TRUE(exchange(batchRequest(0, 5), batchReply({2, 3})));
}

// `text` is the bare message, wrapped by errorReply() in the loop; `what` names the case when it
// fails.
struct SlotCase {
  const char* what;
  std::string request;
  std::string text;
};

// Slots 0 and 2 live, slot 1 destroyed, so `used` is 3.
TEST_F(Requests, SlotAndCountChecksInTheirOrder) {
  for (int slot = 0; slot < 3; ++slot) ASSERT_TRUE(create("range", ints2(1, 9), slot));
  // The freed slot lies below a live one, so the table does not shrink. Slot 1 is then in range
  // but not allocated, and 3 is the lowest slot out of range.
  ASSERT_TRUE(exchange(destroyRequest(1), okReply()));
  // The checks run in the order range, allocation, count. The requests with two faults prove it:
  // slot 7 with count -1 is answered for the slot, and free slot 1 with count -4 for not being
  // allocated.
  const SlotCase cases[] = {
      {"batch, slot = used", batchRequest(3, 5), "Enumerator slot 3 is out of range"},
      {"batch, negative slot", batchRequest(-1, 5), "Enumerator slot -1 is out of range"},
      {"batch, free slot", batchRequest(1, 5), "Enumerator slot 1 is not allocated"},
      {"batch, negative count", batchRequest(0, -1), "Enumerator count (-1) is out of range"},
      {"batch, slot before count", batchRequest(7, -1), "Enumerator slot 7 is out of range"},
      {"batch, free slot before count", batchRequest(1, -4), "Enumerator slot 1 is not allocated"},
      {"hint batch, slot = used", hintRequest(3, 5), "Enumerator slot 3 is out of range"},
      {"hint batch, free slot", hintRequest(1, 5), "Enumerator slot 1 is not allocated"},
      {"hint batch, negative count", hintRequest(2, -2147483647 - 1), "Enumerator count (-2147483648) is out of range"},
      {"skip, slot = used", skipRequest(3, 5), "Enumerator slot 3 is out of range"},
      {"skip, free slot", skipRequest(1, 5), "Enumerator slot 1 is not allocated"},
      {"browse, slot = used", browseRequest(3), "Enumerator slot 3 is out of range"},
      {"browse, free slot", browseRequest(1), "Enumerator slot 1 is not allocated"},
      {"destroy, slot = used", destroyRequest(3), "Enumerator slot 3 is out of range"},
      {"destroy, free slot", destroyRequest(1), "Enumerator slot 1 is not allocated"},
      {"destroy, negative slot", destroyRequest(-5), "Enumerator slot -5 is out of range"},
  };
  for (auto const& k : cases) {
    EXPECT_TRUE(exchange(k.request, errorReply(k.text))) << k.what;
    // Exactly one reply, and the connection goes on.
    EXPECT_TRUE(exchange(browseRequest(0), okReply().i32(0))) << k.what;
  }
  // Slot 2 still starts at 1, so the refused hint batch on it did not move the enumerator.
  EXPECT_TRUE(exchange(batchRequest(2, 3), batchReply({1, 2, 3})));
}

TEST_F(Requests, UnknownRequestCodesEndTheConnection) {
  for (int code : {2, 7, -1, 100, -32768}) {
    SCOPED_TRACE(code);
    // A connection of its own for each code, because the error ends it.
    xnt_WireClient k;
    ASSERT_TRUE(k.connect(server->address())) << k.error();
    k.send(Bytes().s16(code).i32(0).i32(0));
    std::string reply = errorReply("Protocol error: unknown request");
    // Reads just the length of the expected reply, so that expectClosed() can then check that the
    // server closes after it.
    EXPECT_EQ(hex(k.expect(reply.size())), hex(reply));
    EXPECT_TRUE(k.expectClosed());
  }
}

TEST_F(Requests, ParentAnswerOutsideAnExchangeIsAnUnknownRequest) {
  ASSERT_TRUE(create("parentEcho", "", 0));
  // The code belongs to the protocol but is valid only while the server waits for parent crefs.
  // Slot 0 is live, so the refusal is not about the slot.
  c.send(parentAnswer(0, {1, 2}));
  std::string reply = errorReply("Protocol error: unknown request");
  EXPECT_EQ(hex(c.expect(reply.size())), hex(reply));
  EXPECT_TRUE(c.expectClosed());
}

TEST_F(Requests, WrongMarkerNamesTheEnumeratorAndEndsTheConnection) {
  ASSERT_TRUE(create("range", ints2(1, 2), 0));
  // The name and both parameters are right and just the marker is off by one. The client keeps its
  // side open, so the close must come from the server.
  c.send(Bytes().s16(XN_CLIENT_CREATE_ENUM).str("range").s16(0).i32(1).i32(2).i32(XN_CLIENT_INFO_MAGIC + 1));
  std::string reply = errorReply("Protocol error: Failed to read magic number initializing enumerator range");
  EXPECT_EQ(hex(c.expect(reply.size())), hex(reply));
  EXPECT_TRUE(c.expectClosed());
}

TEST_F(Requests, FactoryReadingTooFewParametersFailsTheMarker) {
  // "range" reads two ints; a third one stands where the marker should be.
  c.send(Bytes().s16(XN_CLIENT_CREATE_ENUM).str("range").s16(0).i32(1).i32(2).i32(3).i32(XN_CLIENT_INFO_MAGIC));
  std::string reply = errorReply("Protocol error: Failed to read magic number initializing enumerator range");
  EXPECT_EQ(hex(c.expect(reply.size())), hex(reply));
  EXPECT_TRUE(c.expectClosed());
}

// Each request cut short, then the end of the client's stream: the server
// answers the protocol error of that request (or nothing while no request code
// is complete) and closes.
struct PrefixCase {
  const char* what;
  std::string request;
  std::string header;  // bytes that precede the request on the connection
  // The reply for a prefix of n bytes (n < request size).
  std::string (*replyFor)(size_t n);
};

// The full request has 25 bytes. Prefixes of 2 to 12 bytes break off in the name or the parent
// flag and are answered for the request. From 13 to 24 bytes the factory already runs, and a
// missing parameter shows up only as a missing marker.
std::string createReplyFor(size_t n) {
  if (n < 2) return "";
  // code 2, name 4 + 5, hasParent 2, first 4, last 4, marker 4
  if (n < 2 + 9 + 2) return errorReply("Protocol error: XN_CLIENT_CREATE_ENUM");
  return errorReply("Protocol error: Failed to read magic number initializing enumerator range");
}
// Serves the plain and the hint batch, which share one error text.
std::string batchReplyFor(size_t n) {
  return n < 2 ? std::string() : std::string(errorReply("Protocol error: XN_CLIENT_REQUEST_CREFS"));
}
// One text for each cut after the code, whether the slot or the cref is incomplete.
std::string skipReplyFor(size_t n) {
  return n < 2 ? std::string() : std::string(errorReply("Protocol error: XN_CLIENT_SKIP_TO_CREF"));
}
std::string browseReplyFor(size_t n) {
  return n < 2 ? std::string() : std::string(errorReply("Protocol error: XN_CLIENT_IS_BROWSE"));
}
std::string destroyReplyFor(size_t n) {
  return n < 2 ? std::string() : std::string(errorReply("Protocol error: XN_CLIENT_DESTROY_ENUM"));
}

TEST_F(Requests, EveryTruncatedRequestGetsItsProtocolError) {
  const std::string made = createRequest("range", 0, ints2(1, 9));
  // Slots are counted per connection, so the create in front gets slot 0 on each new one.
  const std::string madeReply = slotReply(0);
  const PrefixCase cases[] = {
      {"create", createRequest("range", 0, ints2(1, 9)), "", createReplyFor},
      {"batch", batchRequest(0, 5), made, batchReplyFor},
      {"hint batch", hintRequest(0, 5), made, batchReplyFor},
      {"skip", skipRequest(0, 5), made, skipReplyFor},
      {"browse", browseRequest(0), made, browseReplyFor},
      {"destroy", destroyRequest(0), made, destroyReplyFor},
  };
  for (auto const& k : cases) {
    // Stops one byte short of the whole request, which would be served normally.
    for (size_t n = 0; n < k.request.size(); ++n) {
      SCOPED_TRACE(std::string(k.what) + ", prefix of " + std::to_string(n) + " bytes");
      xnt_WireClient p;
      ASSERT_TRUE(p.connect(server->address())) << p.error();
      if (!k.header.empty()) {
        p.send(k.header);
        // Takes the reply to the create off the stream first, so readAll() below returns nothing
        // but the answer to the cut request.
        ASSERT_EQ(hex(p.expect(madeReply.size())), hex(madeReply));
      }
      p.send(k.request.substr(0, n));
      // Without the end of the stream the server would go on waiting for the missing bytes.
      p.shutdownWrite();
      std::string reply = k.replyFor(n);
      // For prefixes of 0 and 1 byte the expected reply is empty: the server closes without a
      // word.
      EXPECT_EQ(hex(p.readAll()), hex(reply));
      EXPECT_TRUE(p.expectClosed());
    }
  }
}

TEST_F(Requests, OverlongNameIsRefusedWithoutWaitingForItsBytes) {
  // The length announces 0x7fffffff bytes, five follow, and the stream stays open. A server that
  // waited for the name would not answer.
  c.send(Bytes().s16(XN_CLIENT_CREATE_ENUM).i32(0x7fffffff).raw("range"));
  std::string reply = errorReply("Protocol error: XN_CLIENT_CREATE_ENUM");
  EXPECT_EQ(hex(c.expect(reply.size())), hex(reply));
  EXPECT_TRUE(c.expectClosed());
}

TEST_F(Requests, ListCountBeyondTheLimitIsRefused) {
  // The factory leaves the 1 unread, and that is then taken for the marker. The client thus sees
  // the marker error instead of the refusal of the count.
  c.send(Bytes().s16(XN_CLIENT_CREATE_ENUM).str("list").s16(0).i32(0x7fffffff).i32(1).i32(XN_CLIENT_INFO_MAGIC));
  // The factory refuses the count before reading a cref; the marker is then out of place.
  std::string reply = errorReply("Protocol error: Failed to read magic number initializing enumerator list");
  EXPECT_EQ(hex(c.expect(reply.size())), hex(reply));
  EXPECT_TRUE(c.expectClosed());
}

TEST_F(Requests, ListCountLargerThanWhatArrivesCostsOnlyWhatArrives) {
  // 16 * 1024 * 1024 is 16777216, the highest count allowed, so the factory does start reading.
  // Two crefs arrive, 8 bytes of an announced 64 MiB, before the stream ends.
  c.send(Bytes().s16(XN_CLIENT_CREATE_ENUM).str("list").s16(0).i32(16 * 1024 * 1024).i32(1).i32(2));
  c.shutdownWrite();
  std::string reply = errorReply("Protocol error: Failed to read magic number initializing enumerator list");
  EXPECT_EQ(hex(c.readAll()), hex(reply));
}

TEST_F(Requests, NegativeListCountIsRefusedWithItsReason) {
  // The refusal itself reaches the client when the marker still follows.
  c.send(Bytes().s16(XN_CLIENT_CREATE_ENUM).str("list").s16(0).i32(-1).i32(XN_CLIENT_INFO_MAGIC));
  std::string reply = errorReply("list: the count -1 is not within 0 to 16777216");
  EXPECT_EQ(hex(c.expect(reply.size())), hex(reply));
  // Unlike a marker error, this refusal leaves the connection open and takes no slot.
  EXPECT_TRUE(create("range", ints2(1, 1), 0));
}

}  // namespace
