// The difference enumerator: results against ranges and lists, the exact
// calls made on its operands, a subtrahend that runs out, and refusals.
#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

#include "enum/xn_enum.h"
#include "tests/enum/enum_test_support.h"

namespace {

using xnt::makeList;
using xnt::ScriptEnum;
using xnt::walk;
using Log = std::vector<std::string>;

// Holds each difference built through minus() until the test ends, so the tests can nest calls and
// drop the pointers. Operands passed to minus() must not be released by the test itself.
class SubtractTest : public xnt::EnumTest {
 protected:
  // A difference that owns its operands for the test's length.
  xn_EnumSubtract* minus(xn_Enum* a, xn_Enum* b) {
    made_.push_back(xn_cEnumSubtract(a, b));
    return static_cast<xn_EnumSubtract*>(made_.back());
  }
  void TearDown() override {
    // The loop variable is a reference because xn_krEnum sets the pointer it is given to null. The
    // differences go before the base fixture is torn down, so it is still in place while they are
    // released.
    for (xn_Enum*& e : made_) xn_krEnum(e);
    xnt::EnumTest::TearDown();
  }
  // Walks a fresh difference of two lists; `sorted` keeps repeats.
  std::vector<int> lists(std::vector<int> a, std::vector<int> b, short sorted = 0) {
    return walk(*minus(makeList(a, sorted), makeList(b, sorted)));
  }

 private:
  std::vector<xn_Enum*> made_;
};

// A named difference of two lists. `crefs` is what a walk from first() to the end should give.
struct ListCase {
  const char* name;
  std::vector<int> minuend;
  std::vector<int> subtrahend;
  std::vector<int> crefs;
};

// The cases cover each way the merge can finish: either operand running out first, both together,
// or one or both empty from the start. In "subtrahend below", 1 and 2 are passed over before 5 is
// yielded, and 6 then cancels 6.
TEST_F(SubtractTest, YieldsTheMinuendCrefsThatTheSubtrahendLacks) {
  const ListCase cases[] = {
      {"disjoint", {1, 3}, {2, 4}, {1, 3}},
      {"same crefs", {1, 2, 3}, {1, 2, 3}, {}},
      {"subtrahend below", {5, 6}, {1, 2, 6}, {5}},
      {"subtrahend above", {1, 2}, {8, 9}, {1, 2}},
      {"empty minuend", {}, {1, 2}, {}},
      {"both empty", {}, {}, {}},
      {"empty subtrahend", {-3, 4, 9}, {}, {-3, 4, 9}},
      {"negatives", {-9, -5, -1, 0, 2}, {-5, 0}, {-9, -1, 2}},
      {"last dropped", {1, 2, 3}, {3}, {1, 2}},
      {"first dropped", {1, 2, 3}, {1}, {2, 3}},
      {"ends of the int range", {INT_MIN, 0, INT_MAX}, {INT_MIN, INT_MAX}, {0}},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lists(c.minuend, c.subtrahend), c.crefs);
  }
}

// A match moves both operands on by one, so repeats are counted off and not removed as a value.
// For {5, 5, 7} minus {5, 9} the first 5 is cancelled, the second meets 9 and is yielded, and so
// is 7.
TEST_F(SubtractTest, EachSubtrahendRepeatCancelsOneEqualMinuendCref) {
  const ListCase cases[] = {
      {"one of two", {5, 5, 7}, {5, 9}, {5, 7}},
      {"both of two", {5, 5, 7}, {5, 5}, {7}},
      {"more than held", {5}, {5, 5}, {}},
      {"between", {1, 5, 5, 5, 9}, {5, 5}, {1, 5, 9}},
  };
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The lists are declared sorted to keep their repeats; otherwise the factory would drop them
    // and nothing would be left to count.
    EXPECT_EQ(lists(c.minuend, c.subtrahend, 1), c.crefs);
  }
}

TEST_F(SubtractTest, RangeMinusList) {
  // The 20 lies beyond the range, so the minuend runs out while the subtrahend still has a cref.
  // That ends the walk.
  xn_EnumSubtract* d = minus(xn_cEnumDummy(nullptr, 1, 10), makeList({2, 3, 7, 20}));
  EXPECT_EQ(walk(*d), (std::vector<int>{1, 4, 5, 6, 8, 9, 10}));
  EXPECT_EQ(d->next(), 0);
  EXPECT_EQ(d->next(), 0);
  // first() starts over.
  EXPECT_EQ(walk(*d), (std::vector<int>{1, 4, 5, 6, 8, 9, 10}));
}

TEST_F(SubtractTest, ListMinusRangeAndRangeMinusRange) {
  EXPECT_EQ(walk(*minus(makeList({-2, 0, 3, 5, 11}), xn_cEnumDummy(nullptr, 0, 5))), (std::vector<int>{-2, 11}));
  EXPECT_EQ(walk(*minus(xn_cEnumDummy(nullptr, -3, 3), xn_cEnumDummy(nullptr, -1, 1))),
            (std::vector<int>{-3, -2, 2, 3}));
  EXPECT_EQ(walk(*minus(xn_cEnumDummy(nullptr, INT_MAX - 2, INT_MAX), xn_cEnumDummy(nullptr, 0, 0))),
            (std::vector<int>{INT_MAX - 2, INT_MAX - 1, INT_MAX}));
}

// For {-4, -1, 0, 2} minus {-4}, the match on -4 uses up the subtrahend, whose cref() is 0 from
// then on. Comparing against that value would wrongly cancel the minuend's own 0.
TEST_F(SubtractTest, ZeroInTheMinuendSurvivesASubtrahendThatRanOut) {
  // A range or list that has run out gives 0 from cref(); that is no cref it holds.
  EXPECT_EQ(lists({-1, 0, 3}, {}), (std::vector<int>{-1, 0, 3}));
  EXPECT_EQ(lists({-1, 0, 3}, {-5}), (std::vector<int>{-1, 0, 3}));
  EXPECT_EQ(lists({-4, -1, 0, 2}, {-4}), (std::vector<int>{-1, 0, 2}));
  EXPECT_EQ(walk(*minus(xn_cEnumDummy(nullptr, -2, 2), xn_cEnumDummy(nullptr, -2, -2))),
            (std::vector<int>{-1, 0, 1, 2}));
  EXPECT_EQ(lists({0}, {0}), (std::vector<int>{}));

  xn_EnumSubtract* d = minus(makeList({-1, 0, 3}), makeList({}));
  ASSERT_EQ(d->first(), 1);
  // The skip steps from -1 to 0 through the same merge, so it too must leave the ended subtrahend
  // out of the comparison.
  EXPECT_EQ(d->skipCref(0), 1);
  EXPECT_EQ(d->cref(), 0);
}

TEST_F(SubtractTest, ACrefAStaleSubtrahendStillGivesIsYielded) {
  // A subtrahend whose cref() after its end repeats what its buffer held.
  Log log;
  xn_EnumSubtract* d = minus(new ScriptEnum("A", &log, {2, 7, 9}), new ScriptEnum("B", &log, {1}, /*afterEnd=*/7));
  EXPECT_EQ(walk(*d), (std::vector<int>{2, 7, 9}));
  ASSERT_EQ(d->first(), 1);
  EXPECT_EQ(d->skipCref(7), 1);
  EXPECT_EQ(d->cref(), 7);
}

// One call on the difference and the calls it made on its operands.
struct CallStep {
  const char* call;  // "first", "next" or "skip <target>"
  short result;
  Log operandCalls;
};

void runSteps(xn_EnumSubtract& d, Log& log, const std::vector<CallStep>& steps) {
  for (const CallStep& s : steps) {
    SCOPED_TRACE(s.call);
    log.clear();
    std::string call = s.call;
    short result = call == "first" ? d.first() : call == "next" ? d.next() : d.skipCref(std::stoi(call.substr(5)));
    EXPECT_EQ(result, s.result);
    EXPECT_EQ(log, s.operandCalls);
  }
}

TEST_F(SubtractTest, CallsOnTheOperandsAreMadeInTheMergeOrder) {
  Log log;
  xn_EnumSubtract* d = minus(new ScriptEnum("A", &log, {1, 2, 4, 6, 8}), new ScriptEnum("B", &log, {2, 3, 6, 10}));
  runSteps(*d, log,
           {
               {"first", 1, {"A.first", "B.first", "A.cref", "B.cref"}},
               // a = b: both move on; then a > b moves the subtrahend alone.
               {"next", 1, {"A.next", "A.cref", "B.cref", "A.next", "B.next", "A.cref", "B.cref", "B.next", "B.cref"}},
               {"next", 1, {"A.next", "A.cref", "B.cref", "A.next", "B.next", "A.cref", "B.cref"}},
               {"next", 0, {"A.next"}},
               {"next", 0, {"A.next"}},
           });
  // d yielded 1, 4 and 8; first() asks both operands again.
  runSteps(*d, log, {{"first", 1, {"A.first", "B.first", "A.cref", "B.cref"}}});
}

// A minuend without crefs settles the result, so B gets no call at all, not even first(). The
// next() that follows must also cope with a subtrahend that was never started.
TEST_F(SubtractTest, AnEmptyMinuendNeverAsksTheSubtrahend) {
  Log log;
  xn_EnumSubtract* d = minus(new ScriptEnum("A", &log, {}), new ScriptEnum("B", &log, {1}));
  runSteps(*d, log, {{"first", 0, {"A.first"}}, {"next", 0, {"A.next"}}});
}

TEST_F(SubtractTest, ASubtrahendThatRanOutIsNotAskedAgainUntilFirst) {
  Log log;
  xn_EnumSubtract* d = minus(new ScriptEnum("A", &log, {0, 3, 5}), new ScriptEnum("B", &log, {}));
  runSteps(*d, log,
           {
               {"first", 1, {"A.first", "B.first"}},
               {"next", 1, {"A.next"}},
               {"next", 1, {"A.next"}},
               {"next", 0, {"A.next"}},
               {"first", 1, {"A.first", "B.first"}},
           });

  Log log2;
  xn_EnumSubtract* e = minus(new ScriptEnum("A", &log2, {1, 4, 6}), new ScriptEnum("B", &log2, {1, 2}));
  runSteps(
      *e, log2,
      {
          // a = b: the subtrahend moves on to 2, below 4, then runs out.
          {"first", 1, {"A.first", "B.first", "A.cref", "B.cref", "A.next", "B.next", "A.cref", "B.cref", "B.next"}},
          {"next", 1, {"A.next"}},
          {"next", 0, {"A.next"}},
      });
}

TEST_F(SubtractTest, TheMinuendRunningOutOnAMatchLeavesTheSubtrahendWhereItIs) {
  Log log;
  xn_EnumSubtract* d = minus(new ScriptEnum("A", &log, {1, 5}), new ScriptEnum("B", &log, {5, 9}));
  runSteps(*d, log,
           {
               {"first", 1, {"A.first", "B.first", "A.cref", "B.cref"}},
               {"next", 0, {"A.next", "A.cref", "B.cref", "A.next"}},
           });
}

// If the skip were handed to the range, it would jump straight to 4, which the subtrahend cancels.
// Stepping through the merge drops 4 and 5 and lands on 6; the later skip to 2 finds 6 already
// high enough and stays.
TEST_F(SubtractTest, SkipGoesThroughTheMergeAndNeverSkipsTheOperands) {
  xn_EnumSubtract* d = minus(xn_cEnumDummy(nullptr, 1, 10), makeList({4, 5}));
  ASSERT_EQ(d->first(), 1);
  EXPECT_EQ(d->cref(), 1);
  EXPECT_EQ(d->skipCref(4), 1);
  EXPECT_EQ(d->cref(), 6);
  EXPECT_EQ(d->skipCref(6), 1);
  EXPECT_EQ(d->cref(), 6);
  EXPECT_EQ(d->skipCref(2), 1);
  EXPECT_EQ(d->cref(), 6);
  EXPECT_EQ(d->skipCref(11), 0);

  Log log;
  xn_EnumSubtract* e = minus(new ScriptEnum("A", &log, {1, 3, 5}), new ScriptEnum("B", &log, {3}));
  ASSERT_EQ(e->first(), 1);
  // For "skip 4", A stands on 1 and one merge step follows. It meets 3 = 3, moves both on and uses
  // up B, so A's 5 is taken without a comparison. The last A.cref checks 5 against the target.
  runSteps(*e, log,
           {
               {"skip 1", 1, {"A.cref"}},
               {"skip 4", 1, {"A.cref", "A.next", "A.cref", "B.cref", "A.next", "B.next", "A.cref"}},
           });
}

// A copy duplicates the operand pointers and the note that the subtrahend ended, but not the
// operands. That note is why its next() makes one call on A and none on B.
TEST_F(SubtractTest, CopiesShareTheOperandsAndKnowTheSubtrahendRanOut) {
  Log log;
  xn_EnumSubtract* d = minus(new ScriptEnum("A", &log, {1, 2, 3}), new ScriptEnum("B", &log, {}));
  ASSERT_EQ(d->first(), 1);
  xn_EnumSubtract copy(*d);
  EXPECT_EQ(copy.minuend, d->minuend);
  EXPECT_EQ(copy.subtrahend, d->subtrahend);
  EXPECT_EQ(copy.parent(), d->parent());
  EXPECT_EQ(copy.secondEnum, d->secondEnum);
  log.clear();
  EXPECT_EQ(copy.next(), 1);
  EXPECT_EQ(log, (Log{"A.next"}));
  // Original and copy cannot be walked independently: a step on one changes what the other's
  // cref() gives.
  EXPECT_EQ(d->cref(), 2);  // the shared minuend moved

  // Assignment must carry the ended note too, even onto a difference that had no operands before.
  xn_EnumSubtract assigned(nullptr, nullptr, nullptr);
  assigned = *d;
  log.clear();
  EXPECT_EQ(assigned.next(), 1);
  EXPECT_EQ(log, (Log{"A.next"}));
}

// Each operand is reachable by two pointers, the general link and the difference's own member, and
// the factory sets both pairs alike. Position queries give -1, since a difference keeps no buffer
// and no count.
TEST_F(SubtractTest, FactoryLinksTheOperandsAndHasNoStore) {
  xn_EnumDummy* a = xn_cEnumDummy(nullptr, 1, 2);
  xn_EnumArray* b = makeList({1});
  xn_EnumSubtract* d = minus(a, b);
  EXPECT_EQ(d->database(), nullptr);
  EXPECT_EQ(d->parent(), a);
  EXPECT_EQ(d->minuend, a);
  EXPECT_EQ(d->secondEnum, b);
  EXPECT_EQ(d->subtrahend, b);
  EXPECT_EQ(d->isBrowse(), 0);
  EXPECT_EQ(d->size(), -1);
  EXPECT_EQ(d->index(), -1);
  EXPECT_EQ(d->array(), nullptr);
  EXPECT_EQ(d->fragIndex(), -1);
  EXPECT_EQ(d->confIndex(), -1);
  EXPECT_EQ(d->mapIndex(), -1);
}

// The skip to 5 finds 5 gone from the left operand and lands on 6, which stays because the right
// operand has itself lost its 6. The skip to 7 meets the 7 that the right operand still holds and
// goes on to 8.
TEST_F(SubtractTest, DifferencesNest) {
  // (1..12 minus {2, 5}) minus ({5, 6, 7} minus {6}) is 1..12 without 2, 5 and 7.
  xn_Enum* left = xn_cEnumSubtract(xn_cEnumDummy(nullptr, 1, 12), makeList({2, 5}));
  xn_Enum* right = xn_cEnumSubtract(makeList({5, 6, 7}), makeList({6}));
  xn_EnumSubtract* d = minus(left, right);
  EXPECT_EQ(walk(*d), (std::vector<int>{1, 3, 4, 6, 8, 9, 10, 11, 12}));
  ASSERT_EQ(d->first(), 1);
  EXPECT_EQ(d->skipCref(5), 1);
  EXPECT_EQ(d->cref(), 6);
  EXPECT_EQ(d->skipCref(7), 1);
  EXPECT_EQ(d->cref(), 8);
}

// The constructor fills the links only, and iteration depends on the operand members. Each refused
// call asserts exactly once, so the four calls leave four messages: a skip must not add more by
// way of cref() or next().
TEST_F(SubtractTest, WithoutOperandsEveryIterationAssertsAndGivesZero) {
  xn_EnumDummy a(nullptr, nullptr);
  xn_EnumDummy b(nullptr, nullptr);
  // The links are set, the operands are not: nothing is touched.
  xn_EnumSubtract d(nullptr, &a, &b);
  EXPECT_EQ(d.parent(), &a);
  EXPECT_EQ(d.minuend, nullptr);
  EXPECT_EQ(d.first(), 0);
  EXPECT_EQ(d.next(), 0);
  EXPECT_EQ(d.cref(), 0);
  EXPECT_EQ(d.skipCref(INT_MIN), 0);
  EXPECT_EQ(asserts.take(), Log(4, "xn: invalid enum."));

  xn_EnumSubtract bare(nullptr, nullptr, nullptr);
  bare.minuend = &a;  // one operand is not enough
  EXPECT_EQ(bare.first(), 0);
  EXPECT_EQ(bare.cref(), 0);
  EXPECT_EQ(asserts.take(), Log(2, "xn: invalid enum."));
  EXPECT_EQ(a.curCref, 0);
}

// The assertion does not stop the factory: it checks each operand by itself, reports each one that
// browses, and still builds the difference with both in place.
TEST_F(SubtractTest, FactoryAssertsOnceForEachBrowseOperand) {
  struct BrowseCase {
    bool minuendBrowses;
    bool subtrahendBrowses;
    size_t assertions;
  };
  for (BrowseCase c : {BrowseCase{true, false, 1}, BrowseCase{false, true, 1}, BrowseCase{true, true, 2}}) {
    SCOPED_TRACE(testing::Message() << c.minuendBrowses << c.subtrahendBrowses);
    // The casts give both branches of each conditional a common type, as a browse enumerator and a
    // list are different classes.
    xn_Enum* a = c.minuendBrowses ? static_cast<xn_Enum*>(xn_cEnumBrowse(nullptr)) : makeList({1});
    xn_Enum* b = c.subtrahendBrowses ? static_cast<xn_Enum*>(xn_cEnumBrowse(nullptr)) : makeList({1});
    xn_EnumSubtract* d = minus(a, b);
    EXPECT_EQ(asserts.take(), Log(c.assertions, "xn: invalid enum."));
    // The operands are in place; a browse minuend asserts from its own first().
    EXPECT_EQ(d->minuend, a);
    EXPECT_EQ(d->subtrahend, b);
    if (c.minuendBrowses) {
      EXPECT_EQ(d->first(), 0);
      // There is a single message, the one from the operand. The difference passes on the 0 from
      // its minuend without an assertion of its own and without starting the subtrahend.
      EXPECT_EQ(asserts.take(), Log{"xn: empty virtual."});
    }
  }
}

// A null operand is reported when the difference is built and again by each iteration call. The
// half-built object is still returned, so it has to be released like any other, which TearDown
// does here.
TEST_F(SubtractTest, FactoryAssertsForANullOperandAndTheDifferenceRefuses) {
  xn_EnumSubtract* d = minus(makeList({1}), nullptr);
  EXPECT_EQ(asserts.take(), Log{"xn: invalid enum."});
  EXPECT_EQ(d->first(), 0);
  EXPECT_EQ(asserts.take(), Log{"xn: invalid enum."});

  xn_Enum* both = xn_cEnumSubtract(nullptr, nullptr);
  EXPECT_EQ(asserts.take(), Log(2, "xn: invalid enum."));
  // Releasing must cope with both operands being null, and it clears the caller's pointer.
  xn_krEnum(both);
  EXPECT_EQ(both, nullptr);
}

}  // namespace
