// The list enumerator: the factory's copy, sort and repeat removal, walks,
// skips, indexes, and copies that own their buffers.
#include <gtest/gtest.h>

#include <climits>
#include <new>
#include <vector>

#include "enum/xn_enum.h"
#include "tests/enum/enum_test_support.h"

namespace {

using xnt::makeList;
using xnt::walk;
using ListTest = xnt::EnumTest;

// Works on a base pointer of its own, so the caller's pointer keeps its old value and must not be
// used after the call.
void dispose(xn_EnumArray* list) {
  xn_Enum* e = list;
  xn_kEnum(e);
}

// One factory call: a nonzero `sorted` means the input order is taken as it stands, so `crefs`
// then equals `given`, repeats and all.
struct MakeCase {
  std::vector<int> given;
  short sorted;
  std::vector<int> crefs;
};

TEST_F(ListTest, FactoryCopiesAndUnlessToldSortedSortsAndDropsRepeats) {
  const MakeCase cases[] = {
      {{3, 1, 3, 2}, 0, {1, 2, 3}},
      {{3, 1, 3, 2}, 1, {3, 1, 3, 2}},
      {{5, -2, 0, 5}, 0, {-2, 0, 5}},
      {{INT_MAX, INT_MIN, 0, INT_MIN, -1}, 0, {INT_MIN, -1, 0, INT_MAX}},
      {{7, 7, 7}, 0, {7}},
      {{9}, 0, {9}},
      {{9}, 1, {9}},
      {{4, 4, 2, 2, 9, 1, 1}, 0, {1, 2, 4, 9}},
      {{}, 0, {}},
      {{}, 1, {}},
  };
  for (const MakeCase& c : cases) {
    SCOPED_TRACE(testing::Message() << "case of " << c.given.size() << " sorted " << c.sorted);
    std::vector<int> given = c.given;
    for (short reserved : {short{0}, short{1}, short{-5}}) {
      xn_EnumArray* list = xn_cEnumArray(nullptr, given.data(), static_cast<int>(given.size()), c.sorted, reserved);
      EXPECT_EQ(given, c.given);  // the caller's array is left alone
      EXPECT_EQ(list->size(), static_cast<int>(c.crefs.size()));
      EXPECT_EQ(list->ownsArray, 1);
      EXPECT_EQ(walk(*list), c.crefs);
      // array() is the enumerator's own buffer, its first size() entries the crefs.
      ASSERT_NE(list->array(), nullptr);
      EXPECT_NE(list->array(), given.data());
      EXPECT_EQ(std::vector<int>(list->array(), list->array() + list->size()), c.crefs);
      dispose(list);
    }
  }
}

TEST_F(ListTest, TheCallerMayFreeItsArrayAtOnce) {
  int* given = new int[3]{6, 2, 4};
  xn_EnumArray* list = xn_cEnumArray(nullptr, given, 3, 0, 0);
  // The array goes before the first walk, so a list that had kept the pointer instead of copying
  // would read freed memory here.
  delete[] given;
  EXPECT_EQ(walk(*list), (std::vector<int>{2, 4, 6}));
  dispose(list);
}

TEST_F(ListTest, FactorySetsTheStoreAndNoLinks) {
  // The address is made up and points at no object. The test works only while the store is kept
  // and compared as a pointer and never followed.
  db_BigDB* db = reinterpret_cast<db_BigDB*>(0x40);
  int one = 1;
  xn_EnumArray* list = xn_cEnumArray(db, &one, 1, 0, 0);
  EXPECT_EQ(list->database(), db);
  EXPECT_EQ(list->parent(), nullptr);
  EXPECT_EQ(list->secondEnum, nullptr);
  EXPECT_EQ(list->isBrowse(), 0);
  EXPECT_EQ(list->fragIndex(), -1);
  EXPECT_EQ(list->confIndex(), -1);
  EXPECT_EQ(list->mapIndex(), -1);
  dispose(list);
}

// There are two ways to be empty: `made` comes from the factory with a count of 0, `alone` has no
// buffer at all. Both must answer alike, so no call may read the buffer before checking the count.
TEST_F(ListTest, EmptyListsAnswerNothingEverywhere) {
  xn_EnumArray* made = xn_cEnumArray(nullptr, nullptr, 0, 0, 0);
  xn_EnumArray alone(nullptr, nullptr);
  EXPECT_EQ(alone.array(), nullptr);
  EXPECT_EQ(alone.ownsArray, 0);
  for (xn_EnumArray* list : {made, &alone}) {
    EXPECT_EQ(list->first(), 0);
    EXPECT_EQ(list->size(), 0);
    EXPECT_EQ(list->index(), -1);
    EXPECT_EQ(list->cref(), 0);
    // The 0 that cref() gives here is no entry. It is not below -1 or INT_MIN, yet a skip to
    // either must still report the end.
    for (int c : {INT_MIN, -1, 0, 1, INT_MAX}) EXPECT_EQ(list->skipCref(c), 0) << c;
    EXPECT_EQ(list->next(), 0);
    EXPECT_EQ(list->cref(), 0);
  }
  dispose(made);
}

// The array holds two entries, so the throw has to come before anything is copied. The count
// 1073741824 is 2^30; at four bytes an int that is 2^32 bytes, which would wrap to 0 in 32-bit
// arithmetic and pass for a tiny buffer.
TEST_F(ListTest, ACountWhoseBufferDoesNotFitFailsAsAnExhaustedHeap) {
  int crefs[2] = {1, 2};
  EXPECT_THROW(xn_cEnumArray(nullptr, crefs, -1, 0, 0), std::bad_alloc);
  EXPECT_THROW(xn_cEnumArray(nullptr, crefs, INT_MIN, 1, 0), std::bad_alloc);
  EXPECT_THROW(xn_cEnumArray(nullptr, crefs, 1073741824, 0, 0), std::bad_alloc);
}

TEST_F(ListTest, WalkIndexesEachCrefAndStaysEnded) {
  xn_EnumArray* list = makeList({2, 4, 6});
  ASSERT_EQ(list->first(), 1);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(list->index(), i);
    EXPECT_EQ(list->cref(), 2 * (i + 1));
    // The result says whether the list now stands on an entry, so the step off the last one, at i
    // = 2, gives 0.
    EXPECT_EQ(list->next(), i < 2 ? 1 : 0);
  }
  EXPECT_EQ(list->index(), -1);
  EXPECT_EQ(list->cref(), 0);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(list->next(), 0);
  EXPECT_EQ(list->cref(), 0);
  EXPECT_EQ(list->index(), -1);
  // Every int is at or above INT_MIN, so this skip would succeed from any entry. It fails because
  // an ended list is revived only by first().
  EXPECT_EQ(list->skipCref(INT_MIN), 0);
  EXPECT_EQ(list->first(), 1);
  EXPECT_EQ(list->cref(), 2);
  dispose(list);
}

// The factory leaves a list positioned, so a caller may read or skip without first(). Sorted, {6,
// 2, 4} is {2, 4, 6}, and a skip to 3 passes 2 and lands on 4 at index 1.
TEST_F(ListTest, NewListStandsOnItsFirstCrefBeforeFirst) {
  xn_EnumArray* list = makeList({6, 2, 4});
  EXPECT_EQ(list->cref(), 2);
  EXPECT_EQ(list->index(), 0);
  EXPECT_EQ(list->skipCref(3), 1);
  EXPECT_EQ(list->cref(), 4);
  EXPECT_EQ(list->index(), 1);
  dispose(list);

  list = makeList({-3, 8});
  EXPECT_EQ(list->next(), 1);  // from the first cref to the second
  EXPECT_EQ(list->cref(), 8);
  dispose(list);
}

// A skip and the state it leaves. The steps of a table run on one list, so each starts where the
// one before it ended.
struct SkipStep {
  int target;
  short result;
  int cref;
  int index;
};

TEST_F(ListTest, SkipScansForwardAndNeverBack) {
  xn_EnumArray* list = makeList({2, 4, 6});
  ASSERT_EQ(list->first(), 1);
  const SkipStep steps[] = {
      {4, 1, 4, 1}, {3, 1, 4, 1},  {INT_MIN, 1, 4, 1}, {5, 1, 6, 2},
      {6, 1, 6, 2}, {7, 0, 0, -1}, {7, 0, 0, -1},      {0, 0, 0, -1},
  };
  for (const SkipStep& s : steps) {
    SCOPED_TRACE(s.target);
    EXPECT_EQ(list->skipCref(s.target), s.result);
    EXPECT_EQ(list->cref(), s.cref);
    EXPECT_EQ(list->index(), s.index);
  }
  dispose(list);
}

TEST_F(ListTest, SkipOverNegativesAndTheEndsOfTheIntRange) {
  xn_EnumArray* list = makeList({INT_MAX, -5, INT_MIN, 0});
  ASSERT_EQ(list->first(), 1);
  const SkipStep steps[] = {
      {INT_MIN, 1, INT_MIN, 0}, {-6, 1, -5, 1},           {-5, 1, -5, 1}, {-4, 1, 0, 2},
      {1, 1, INT_MAX, 3},       {INT_MAX, 1, INT_MAX, 3},
  };
  for (const SkipStep& s : steps) {
    SCOPED_TRACE(s.target);
    EXPECT_EQ(list->skipCref(s.target), s.result);
    EXPECT_EQ(list->cref(), s.cref);
    EXPECT_EQ(list->index(), s.index);
  }
  EXPECT_EQ(list->next(), 0);
  dispose(list);
}

// After next() the list is on the second 5, at index 1. A skip to 5 has to stay there: a search
// that started from the front of the buffer would step back to index 0.
TEST_F(ListTest, RepeatsKeptWhenToldSortedAreWalkedAndSkippedInPlace) {
  xn_EnumArray* list = makeList({5, 5, 7}, 1);
  EXPECT_EQ(walk(*list), (std::vector<int>{5, 5, 7}));
  ASSERT_EQ(list->first(), 1);
  EXPECT_EQ(list->next(), 1);
  EXPECT_EQ(list->index(), 1);
  EXPECT_EQ(list->skipCref(5), 1);
  EXPECT_EQ(list->index(), 1);
  EXPECT_EQ(list->skipCref(6), 1);
  EXPECT_EQ(list->index(), 2);
  dispose(list);
}

// The copy takes over the position as well as the entries, so it starts on index 1. Sharing the
// buffer would show the 100 written below and leave the copy with freed memory after the dispose.
TEST_F(ListTest, CopyConstructionGivesTheCopyABufferOfItsOwn) {
  xn_EnumArray* list = makeList({1, 2, 3});
  ASSERT_EQ(list->first(), 1);
  ASSERT_EQ(list->next(), 1);
  xn_EnumArray copy(*list);
  EXPECT_NE(copy.array(), list->array());
  EXPECT_EQ(copy.size(), 3);
  EXPECT_EQ(copy.index(), 1);
  EXPECT_EQ(copy.ownsArray, 1);
  list->array()[0] = 100;  // the original's buffer changes, the copy's does not
  dispose(list);           // and the copy outlives it
  EXPECT_EQ(copy.cref(), 2);
  EXPECT_EQ(walk(copy), (std::vector<int>{1, 2, 3}));

  // With no buffer to duplicate, the copy has none either, rather than an allocated empty one.
  xn_EnumArray alone(nullptr, nullptr);
  xn_EnumArray aloneCopy(alone);
  EXPECT_EQ(aloneCopy.array(), nullptr);
  EXPECT_EQ(aloneCopy.first(), 0);
}

TEST_F(ListTest, CopyAssignmentReplacesTheBufferAndSurvivesSelfAssignment) {
  xn_EnumArray* source = makeList({4, 8});
  xn_EnumArray* target = makeList({1, 2, 3, 9});
  ASSERT_EQ(target->first(), 1);
  *target = *source;
  EXPECT_NE(target->array(), source->array());
  EXPECT_EQ(target->size(), 2);
  // The source goes first, so the walk that follows can only read entries that the target holds
  // itself.
  dispose(source);
  EXPECT_EQ(walk(*target), (std::vector<int>{4, 8}));

  // Source and target are one object here. An assignment that released its old buffer before
  // copying would lose the entries it is about to read.
  xn_EnumArray& same = *target;
  *target = same;
  EXPECT_EQ(walk(*target), (std::vector<int>{4, 8}));

  // Assigning from a list without a buffer takes the target's buffer away too, and the target must
  // still be fit to dispose of.
  xn_EnumArray empty(nullptr, nullptr);
  *target = empty;
  EXPECT_EQ(target->array(), nullptr);
  EXPECT_EQ(target->first(), 0);
  dispose(target);
}

}  // namespace
