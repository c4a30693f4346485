// The range enumerator: walks, jumps, and the ends of the int range.
#include <gtest/gtest.h>

#include <climits>
#include <vector>

#include "enum/xn_enum.h"
#include "tests/enum/enum_test_support.h"

namespace {

using xnt::walk;
using RangeTest = xnt::EnumTest;

// `crefs` is empty when `lastCref` lies below `firstCref`, which is a legal range with nothing in
// it.
struct WalkCase {
  int firstCref;
  int lastCref;
  std::vector<int> crefs;
};

// The cases that end at INT_MAX need the end to be found before the current cref is raised, as one
// more increment would overflow.
TEST_F(RangeTest, WalksEveryCrefFromFirstToLast) {
  const WalkCase cases[] = {
      {5, 7, {5, 6, 7}},
      {7, 5, {}},
      {3, 3, {3}},
      {-2, 1, {-2, -1, 0, 1}},
      {INT_MAX - 2, INT_MAX, {INT_MAX - 2, INT_MAX - 1, INT_MAX}},
      {INT_MIN, INT_MIN + 2, {INT_MIN, INT_MIN + 1, INT_MIN + 2}},
      {INT_MAX, INT_MAX, {INT_MAX}},
  };
  for (const WalkCase& c : cases) {
    SCOPED_TRACE(testing::Message() << c.firstCref << ".." << c.lastCref);
    xn_EnumDummy* r = xn_cEnumDummy(nullptr, c.firstCref, c.lastCref);
    EXPECT_EQ(walk(*r), c.crefs);
    // Past the end it stays ended and gives 0.
    EXPECT_EQ(r->cref(), 0);
    EXPECT_EQ(r->next(), 0);
    EXPECT_EQ(r->next(), 0);
    EXPECT_EQ(r->cref(), 0);
    // first() starts over.
    EXPECT_EQ(walk(*r), c.crefs);
    xn_Enum* e = r;
    xn_kEnum(e);
  }
}

TEST_F(RangeTest, FactorySetsTheStoreAndNoLinks) {
  db_BigDB* db = reinterpret_cast<db_BigDB*>(0x20);
  xn_EnumDummy* r = xn_cEnumDummy(db, 1, 2);
  EXPECT_EQ(r->database(), db);
  EXPECT_EQ(r->parent(), nullptr);
  EXPECT_EQ(r->secondEnum, nullptr);
  // A new range does not yet stand on its first cref: `curCref` is 0 although the range starts at
  // 1. Callers must use first() or a skip before reading, unlike with a new list.
  EXPECT_EQ(r->curCref, 0);
  EXPECT_EQ(r->isBrowse(), 0);
  EXPECT_EQ(r->size(), -1);
  EXPECT_EQ(r->index(), -1);
  EXPECT_EQ(r->array(), nullptr);
  EXPECT_EQ(r->fragIndex(), -1);
  xn_Enum* e = r;
  xn_kEnum(e);
}

// Both bounds start at 0, and that is a range of one cref, not an empty one.
TEST_F(RangeTest, ConstructedAloneCoversTheSingleCrefZero) {
  xn_EnumDummy r(nullptr, nullptr);
  EXPECT_EQ(walk(r), (std::vector<int>{0}));
}

struct SkipStep {
  int target;
  short result;
  int cref;
};

// A skip sets the position without looking at the old one or at the lower bound, so 5 is accepted
// for 10..20. Only a target above 20 fails, and the next target within the limit positions the
// range again.
TEST_F(RangeTest, SkipJumpsToTheTargetItselfInEitherDirection) {
  xn_EnumDummy* r = xn_cEnumDummy(nullptr, 10, 20);
  const SkipStep steps[] = {
      {15, 1, 15}, {12, 1, 12}, {5, 1, 5}, {21, 0, 0}, {20, 1, 20}, {-7, 1, -7},
  };
  for (const SkipStep& s : steps) {
    SCOPED_TRACE(s.target);
    EXPECT_EQ(r->skipCref(s.target), s.result);
    EXPECT_EQ(r->cref(), s.cref);
  }
  // A jump below the range walks on from there.
  EXPECT_EQ(r->next(), 1);
  // The step goes from -7 to -6, still far below the first cref 10: next() checks the upper bound
  // alone.
  EXPECT_EQ(r->cref(), -6);
  xn_Enum* e = r;
  xn_kEnum(e);
}

// After INT_MAX there is no larger int to mark the end with, so the range has to remember that it
// ended. Otherwise the second next() could overflow or start again at INT_MIN.
TEST_F(RangeTest, EndsAtTheLargestCrefWithoutOverflow) {
  xn_EnumDummy* r = xn_cEnumDummy(nullptr, INT_MIN, INT_MAX);
  EXPECT_EQ(r->first(), 1);
  EXPECT_EQ(r->cref(), INT_MIN);
  EXPECT_EQ(r->skipCref(INT_MAX), 1);
  EXPECT_EQ(r->cref(), INT_MAX);
  EXPECT_EQ(r->next(), 0);
  EXPECT_EQ(r->cref(), 0);
  EXPECT_EQ(r->next(), 0);
  EXPECT_EQ(r->cref(), 0);
  // The ended state travels with a copy, which must not take the largest cref for a live position.
  xn_EnumDummy ended(*r);
  EXPECT_EQ(ended.cref(), 0);
  EXPECT_EQ(ended.next(), 0);
  // A jump or first() makes it positioned again.
  EXPECT_EQ(r->skipCref(INT_MAX), 1);
  EXPECT_EQ(r->cref(), INT_MAX);
  EXPECT_EQ(r->next(), 0);
  EXPECT_EQ(r->first(), 1);
  EXPECT_EQ(r->cref(), INT_MIN);
  EXPECT_EQ(r->next(), 1);
  EXPECT_EQ(r->cref(), INT_MIN + 1);

  // A jump to the largest cref beyond a smaller range ends as well.
  xn_EnumDummy small(nullptr, nullptr);
  small.lastCref = 5;
  // The target exceeds 5, so the jump fails, and the next() after it must not try to step on from
  // INT_MAX.
  EXPECT_EQ(small.skipCref(INT_MAX), 0);
  EXPECT_EQ(small.next(), 0);
  EXPECT_EQ(small.cref(), 0);
  xn_Enum* e = r;
  xn_kEnum(e);
}

// A range holds its whole state in itself. Starting from 2, the copy moves to 3 while the original
// stays on 2, and assignment carries both position and upper bound.
TEST_F(RangeTest, CopiesWalkOnTheirOwn) {
  xn_EnumDummy* r = xn_cEnumDummy(nullptr, 1, 4);
  ASSERT_EQ(r->first(), 1);
  ASSERT_EQ(r->next(), 1);
  xn_EnumDummy copy(*r);
  EXPECT_EQ(copy.cref(), 2);
  EXPECT_EQ(copy.next(), 1);
  EXPECT_EQ(copy.cref(), 3);
  EXPECT_EQ(r->cref(), 2);
  xn_EnumDummy assigned(nullptr, nullptr);
  assigned = copy;
  EXPECT_EQ(assigned.cref(), 3);
  EXPECT_EQ(assigned.lastCref, 4);
  xn_Enum* e = r;
  xn_kEnum(e);
}

}  // namespace
