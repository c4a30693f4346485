// Random lists, ranges and differences of them, walked and skipped against a
// std::set<int> model of the crefs each should yield.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <iterator>
#include <random>
#include <set>
#include <vector>

#include "enum/xn_enum.h"
#include "tests/enum/enum_test_support.h"

namespace {

using Model = std::set<int>;

// An enumerator and the crefs it should yield. `e` is released by the test that asked for it.
// `isRange` matters because a range skips by a different rule from lists and differences.
struct Built {
  xn_Enum* e;
  Model crefs;
  bool isRange;
  int lastCref;  // for a range
};

// All choices come from one generator, so a seed names one tree, and the seed in a failure's trace
// is enough to build that tree again. Adding or reordering calls to between() changes what each
// seed stands for.
class Builder {
 public:
  explicit Builder(unsigned seed) : rng_(seed) {}

  int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  // Crefs cluster around 0 so that operands overlap and 0 is often among them.
  Built leaf() {
    if (between(0, 2) == 0) {
      int first = between(-12, 12);
      // `last` may fall one or two below `first`. The loop then adds nothing, and the range must
      // be empty as well.
      int last = first + between(-2, 14);
      Model m;
      for (int c = first; c <= last; ++c) m.insert(c);
      return {xn_cEnumDummy(nullptr, first, last), m, true, last};
    }
    std::vector<int> crefs(static_cast<size_t>(between(0, 14)));
    // About one value in ten is taken from the ends of the int range or is 0.
    for (int& c : crefs) c = between(0, 9) == 0 ? edge() : between(-15, 15);
    // The set sorts and drops repeats just as the factory does for a list not declared sorted, so
    // the two agree even when the draws repeat.
    Model m(crefs.begin(), crefs.end());
    return {xnt::makeList(crefs), m, false, 0};
  }

  // The depth shrinks at each level, so the recursion ends at 0, and a third of the nodes become
  // leaves earlier. The operands are built in separate statements to fix the order in which they
  // draw from the generator.
  Built tree(int depth) {
    if (depth == 0 || between(0, 2) == 0) return leaf();
    Built a = tree(depth - 1);
    Built b = tree(depth - 1);
    Model m;
    for (int c : a.crefs)
      if (!b.crefs.count(c)) m.insert(c);
    return {xn_cEnumSubtract(a.e, b.e), m, false, 0};
  }

 private:
  int edge() {
    const int edges[] = {INT_MIN, INT_MIN + 1, INT_MAX - 1, INT_MAX, 0};
    return edges[between(0, 4)];
  }
  std::mt19937 rng_;
};

using ModelTest = xnt::EnumTest;

TEST_F(ModelTest, WalksYieldTheModelInOrder) {
  for (unsigned seed = 1; seed <= 400; ++seed) {
    SCOPED_TRACE(seed);
    Builder builder(seed);
    Built b = builder.tree(3);
    std::vector<int> expected(b.crefs.begin(), b.crefs.end());
    EXPECT_EQ(xnt::walk(*b.e), expected);
    // One more call after the end must neither wrap around nor revive the tree.
    EXPECT_EQ(b.e->next(), 0);
    EXPECT_EQ(xnt::walk(*b.e), expected);  // first() starts over
    xn_krEnum(b.e);
  }
}

// `at` is the model's position and moves in step with the enumerator, so before each move both
// stand on the same cref.
TEST_F(ModelTest, SkipsLandOnTheFirstModelCrefNotBelowTheTarget) {
  for (unsigned seed = 1; seed <= 400; ++seed) {
    SCOPED_TRACE(seed);
    Builder builder(seed);
    Built b = builder.tree(3);
    xn_Enum& e = *b.e;
    short more = e.first();
    ASSERT_EQ(more, b.crefs.empty() ? 0 : 1);
    Model::iterator at = b.crefs.begin();
    while (more) {
      ASSERT_NE(at, b.crefs.end());
      ASSERT_EQ(e.cref(), *at);
      // A range on its own is only stepped, because its skip may move back or leave the range,
      // which the lower_bound model below does not describe. Ranges inside a difference need no
      // such care: a difference only steps its operands.
      if (b.isRange || builder.between(0, 2) == 0) {
        more = e.next();
        ++at;
      } else {
        // Mostly forward, sometimes at or below the current cref.
        long long wide = static_cast<long long>(*at) + builder.between(-3, 8);
        // Near the ends of the range the sum is computed in long long and then clamped: INT_MAX +
        // 8 does not fit an int and becomes INT_MAX.
        int target = static_cast<int>(std::min<long long>(std::max<long long>(wide, INT_MIN), INT_MAX));
        more = e.skipCref(target);
        // A skip never goes back, so the search starts from the larger of target and current cref.
        // Standing on 5 with target 3, it looks for 5 and stays.
        at = b.crefs.lower_bound(std::max(target, *at));
      }
      ASSERT_EQ(more, at == b.crefs.end() ? 0 : 1);
    }
    xn_krEnum(b.e);
  }
}

// Only leaves are used, since a difference answers -1 for size and index. With repeats dropped, an
// entry's index is its distance from the start of the set.
TEST_F(ModelTest, ListIndexesFollowTheModel) {
  for (unsigned seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE(seed);
    Builder builder(seed);
    Built b = builder.leaf();
    if (b.isRange) {
      xn_krEnum(b.e);
      continue;
    }
    xn_Enum& e = *b.e;
    EXPECT_EQ(e.size(), static_cast<int>(b.crefs.size()));
    // A new list searches from its first cref, without first().
    int target = builder.between(-16, 16);
    Model::iterator at = b.crefs.lower_bound(target);
    EXPECT_EQ(e.skipCref(target), at == b.crefs.end() ? 0 : 1);
    if (at == b.crefs.end()) {
      EXPECT_EQ(e.index(), -1);
      EXPECT_EQ(e.cref(), 0);
    } else {
      EXPECT_EQ(e.index(), static_cast<int>(std::distance(b.crefs.begin(), at)));
      EXPECT_EQ(e.cref(), *at);
    }
    xn_krEnum(b.e);
  }
}

// Only the upper end limits a jump: with a range of 10 to 20, target -30 succeeds and gives -30. A
// failed jump does not stick, so each step can be judged without the ones before it.
TEST_F(ModelTest, RangeSkipsJumpToTheTarget) {
  for (unsigned seed = 1; seed <= 200; ++seed) {
    SCOPED_TRACE(seed);
    Builder builder(seed);
    int first = builder.between(-20, 20);
    int last = first + builder.between(-3, 20);
    xn_Enum* e = xn_cEnumDummy(nullptr, first, last);
    for (int step = 0; step < 20; ++step) {
      int target = builder.between(-30, 45);
      ASSERT_EQ(e->skipCref(target), target <= last ? 1 : 0);
      ASSERT_EQ(e->cref(), target <= last ? target : 0);
    }
    xn_kEnum(e);
  }
}

}  // namespace
