// Intersection, union (once or with repeats) and the forwarding difference,
// walked and skipped at random against a std::multiset model; and the cost
// of a skip: one skipCref per operand, never a walk.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "enum/xn_enum.h"
#include "enum/xn_setAlgebra.h"
#include "tests/enum/enum_test_support.h"

namespace {

using Crefs = std::vector<int>;  // ascending, repeats allowed

// The tests hand e to a make function and afterwards release only the combined enumerator, never e
// itself; crefs is the model's copy of what e should give.
struct Operand {
  xn_Enum* e;
  Crefs crefs;
};

class Maker {
 public:
  // The seed fixes both the operands and the later steps, so the seed in a failure message is
  // enough to replay a case.
  explicit Maker(unsigned seed) : rng_(seed) {}
  int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  // A range (some reaching the ends of the ints), or a list declared sorted,
  // so that its repeats stay, or an empty list.
  Operand operand() {
    int kind = between(0, 5);
    if (kind == 0) {
      int first = between(-10, 10);
      // An offset of -1 puts last below first, as in 5 to 4, which makes the range empty.
      int last = first + between(-1, 12);
      return range(first, last);
    }
    if (kind == 1) {
      return between(0, 1) ? range(INT_MAX - between(0, 4), INT_MAX) : range(INT_MIN, INT_MIN + between(0, 4));
    }
    // Kind 2 is the empty list; kinds 3 to 5 draw up to 16 values, mostly from the 25 between -12
    // and 12, so repeats and overlaps between operands are common.
    Crefs c(static_cast<size_t>(kind == 2 ? 0 : between(0, 16)));
    for (int& v : c) v = between(0, 12) == 0 ? edge() : between(-12, 12);
    std::sort(c.begin(), c.end());
    return {xnt::makeList(c, 1), c};
  }

  // A target for a skip: below, at or past the model's crefs.
  int target(Crefs const& expected) {
    // The empty test has to come first: without crefs the index below would be drawn from 0 to -1,
    // which is no valid range.
    if (expected.empty() || between(0, 5) == 0) return between(0, 1) ? edge() : between(-20, 20);
    int near = expected[static_cast<size_t>(between(0, static_cast<int>(expected.size()) - 1))];
    int delta = between(-2, 2);
    // Keeps near + delta within int. With near at INT_MAX and delta 1, near exceeds INT_MAX - 1,
    // so delta becomes 0.
    if ((delta > 0 && near > INT_MAX - delta) || (delta < 0 && near < INT_MIN - delta)) delta = 0;
    return near + delta;
  }

 private:
  Operand range(int first, int last) {
    Crefs c;
    // The counter is wider than int because last may be INT_MAX, where incrementing an int would
    // overflow before the loop could end.
    for (long long v = first; v <= last; ++v) c.push_back(static_cast<int>(v));
    return {xn_cEnumDummy(nullptr, first, last), c};
  }
  int edge() {
    const int edges[] = {INT_MIN, INT_MIN + 1, INT_MAX - 1, INT_MAX, 0};
    return edges[between(0, 4)];
  }
  std::mt19937 rng_;
};

Crefs intersection(Crefs const& a, Crefs const& b) {
  // The sets drop repeats first; run on the vectors themselves, {1, 1, 2} and {1, 1} would give 1
  // twice instead of once.
  std::set<int> sa(a.begin(), a.end()), sb(b.begin(), b.end());
  Crefs out;
  std::set_intersection(sa.begin(), sa.end(), sb.begin(), sb.end(), std::back_inserter(out));
  return out;
}

Crefs unionOnce(Crefs const& a, Crefs const& b) {
  std::set<int> s(a.begin(), a.end());
  s.insert(b.begin(), b.end());
  return Crefs(s.begin(), s.end());
}

// Every repeat of both sides is kept: {1, 1} and {1} give 1, 1, 1.
Crefs unionAll(Crefs const& a, Crefs const& b) {
  std::multiset<int> s(a.begin(), a.end());
  s.insert(b.begin(), b.end());
  return Crefs(s.begin(), s.end());
}

// Each repeat of the subtrahend takes one of the minuend away.
Crefs difference(Crefs const& a, Crefs const& b) {
  Crefs out;
  // Works by count on sorted input: {1, 1, 2} less {1} leaves {1, 2}.
  std::set_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(out));
  return out;
}

struct Algebra {
  const char* name;
  std::function<xn_Enum*(xn_Enum*, xn_Enum*)> make;
  // Takes the operands' crefs in the same order as make takes the enumerators, which matters for
  // the difference.
  std::function<Crefs(Crefs const&, Crefs const&)> model;
};

const Algebra kAlgebras[] = {
    {"intersect", [](xn_Enum* a, xn_Enum* b) { return xn_cEnumIntersect(a, b); }, intersection},
    {"unionOnce", [](xn_Enum* a, xn_Enum* b) { return xn_cEnumUnion(a, b, 1); }, unionOnce},
    {"unionAll", [](xn_Enum* a, xn_Enum* b) { return xn_cEnumUnion(a, b, 0); }, unionAll},
    {"forwardSubtract", [](xn_Enum* a, xn_Enum* b) { return xn_cEnumForwardSubtract(a, b); }, difference},
};

class SetAlgebra : public xnt::EnumTest, public ::testing::WithParamInterface<Algebra> {};

// first, next and skipCref in random order, against the model's position: a
// skip stays on a cref not below the target and otherwise lands on the first
// such cref after the current one.
TEST_P(SetAlgebra, RandomWalksAndSkipsFollowTheModel) {
  Algebra const& alg = GetParam();
  for (unsigned seed = 1; seed <= 400; ++seed) {
    Maker m(seed);
    Operand a = m.operand();
    Operand b = m.operand();
    Crefs expected = alg.model(a.crefs, b.crefs);
    xn_Enum* e = alg.make(a.e, b.e);
    // Index in expected of the current cref; expected.size() stands for the ended state.
    size_t pos = 0;
    bool started = false;
    std::string trail;
    for (int step = 0; step < 40; ++step) {
      // The first step is forced to first(), since the model has no position before it. Later, op
      // 0 and a quarter of op 4 rewind, 1 and 2 step, and the rest skip. A rewind can also come
      // after the end, so an ended enumerator must be able to start again.
      int op = started ? m.between(0, 4) : 0;
      short got;
      if (op == 0 || (op == 4 && m.between(0, 3) == 0)) {
        got = e->first();
        pos = 0;
        started = true;
        trail += " first";
      } else if (op <= 2) {
        got = e->next();
        if (pos < expected.size()) ++pos;
        trail += " next";
      } else {
        int t = m.target(expected);
        got = e->skipCref(t);
        // Searching from pos keeps the model from moving backwards. In {1, 4, 4, 9} at 1, a skip
        // to 4 lands on the first 4, so a next still gives the second; another skip to 4 stays
        // put.
        if (pos < expected.size() && expected[pos] < t) {
          pos = static_cast<size_t>(std::lower_bound(expected.begin() + static_cast<long>(pos), expected.end(), t) -
                                    expected.begin());
        }
        trail += " skip(" + std::to_string(t) + ")";
      }
      bool more = pos < expected.size();
      ASSERT_EQ(got, more ? 1 : 0) << alg.name << " seed " << seed << ":" << trail;
      // An ended enumerator has cref 0, but 0 can also be a real cref here, so only the return
      // value checked above tells the two apart.
      ASSERT_EQ(e->cref(), more ? expected[pos] : 0) << alg.name << " seed " << seed << ":" << trail;
    }
    xn_krEnum(e);
  }
}

TEST_P(SetAlgebra, WholeWalksEqualTheModel) {
  Algebra const& alg = GetParam();
  for (unsigned seed = 1000; seed < 1400; ++seed) {
    Maker m(seed);
    Operand a = m.operand();
    Operand b = m.operand();
    xn_Enum* e = alg.make(a.e, b.e);
    EXPECT_EQ(xnt::walk(*e), alg.model(a.crefs, b.crefs)) << alg.name << " seed " << seed;
    // Once ended it stays ended.
    EXPECT_EQ(e->next(), 0);
    // No cref is below INT_MIN, so a skip that wrongly restarted the walk would show up with any
    // result that isn't empty.
    EXPECT_EQ(e->skipCref(INT_MIN), 0);
    xn_krEnum(e);
  }
}

INSTANTIATE_TEST_SUITE_P(Algebras, SetAlgebra, ::testing::ValuesIn(kAlgebras),
                         [](::testing::TestParamInfo<Algebra> const& param) { return std::string(param.param.name); });

// An ascending operand that counts the calls made on it.
class Counted : public xn_EnumDummy {
 public:
  Counted(int first, int last, int step) : xn_EnumDummy(nullptr, nullptr), step_(step) {
    firstCref = first;
    lastCref = last;
  }
  short first() override { return onStep(xn_EnumDummy::first()); }
  short next() override {
    // Counts only calls from outside: the stepping loops here call the base class's next directly
    // and leave the counter alone.
    ++nexts;
    short ok = xn_EnumDummy::next();
    while (ok && (cref() - firstCref) % step_ != 0) ok = xn_EnumDummy::next();
    return ok;
  }
  short skipCref(int target) override {
    ++skips;
    return onStep(xn_EnumDummy::skipCref(target));
  }
  int nexts = 0;
  int skips = 0;

 private:
  // Moves on from wherever the base landed to the next multiple of step_ from firstCref, or to the
  // end. With step 4, a skip to 500001 goes on to 500004.
  short onStep(short ok) {
    while (ok && (cref() - firstCref) % step_ != 0) ok = xn_EnumDummy::next();
    return ok;
  }
  int step_;
};

TEST(SetAlgebraSkips, ASkipCostsOneSkipPerOperandNeverAWalk) {
  struct Case {
    const char* name;
    std::function<xn_Enum*(xn_Enum*, xn_Enum*)> make;
    int landing;    // where a skip to 500001 lands
    int evenSkips;  // the intersection leapfrogs once more, to the other's cref
  } cases[] = {
      {"intersect", [](xn_Enum* a, xn_Enum* b) { return xn_cEnumIntersect(a, b); }, 500004, 2},
      {"unionOnce", [](xn_Enum* a, xn_Enum* b) { return xn_cEnumUnion(a, b, 1); }, 500002, 1},
      {"forwardSubtract", [](xn_Enum* a, xn_Enum* b) { return xn_cEnumForwardSubtract(a, b); }, 500002, 1},
  };
  for (auto const& c : cases) {
    // Every even cref, and every fourth.
    auto* evens = new Counted(0, 1000000, 2);
    auto* fourths = new Counted(0, 1000000, 4);
    xn_Enum* e = c.make(evens, fourths);
    ASSERT_EQ(e->first(), 1) << c.name;
    int nextsBefore = evens->nexts + fourths->nexts;
    ASSERT_EQ(e->skipCref(500001), 1) << c.name;
    EXPECT_EQ(e->cref(), c.landing) << c.name;
    EXPECT_EQ(evens->skips, c.evenSkips) << c.name;
    EXPECT_EQ(fourths->skips, 1) << c.name;
    EXPECT_LE(evens->nexts + fourths->nexts - nextsBefore, 4) << c.name << ": the skip walked";
    xn_krEnum(e);
  }
}

TEST(SetAlgebraSkips, TheDifferenceGivesWhatTheWalkingOneGives) {
  std::vector<int> holes;
  for (int c = 0; c <= 3000; c += 3) holes.push_back(c);
  // Targets before the start, on holes, between them and past the end. 1500 is a hole, so the skip
  // lands on 1501; 3000 leads to 3001, the last cref; 5000 ends the walk.
  for (int target : {-5, 0, 1, 2, 3, 1499, 1500, 2999, 3000, 3001, 5000}) {
    xn_Enum* forward = xn_cEnumForwardSubtract(xn_cEnumDummy(nullptr, 0, 3001), xnt::makeList(holes));
    xn_Enum* walking = xn_cEnumSubtract(xn_cEnumDummy(nullptr, 0, 3001), xnt::makeList(holes));
    ASSERT_EQ(forward->first(), walking->first());
    EXPECT_EQ(forward->skipCref(target), walking->skipCref(target)) << target;
    EXPECT_EQ(forward->cref(), walking->cref()) << target;
    // A further step shows that the skip left both operands in the right place, not just the
    // current cref.
    EXPECT_EQ(forward->next(), walking->next()) << target;
    EXPECT_EQ(forward->cref(), walking->cref()) << target;
    xn_krEnum(forward);
    xn_krEnum(walking);
  }
}

TEST(SetAlgebraMade, ANullOrBrowseOperandAssertsAndGivesNothing) {
  xnt::AssertCapture asserts;
  xn_Enum* browse = xn_cEnumBrowse(nullptr);
  xn_Enum* range = xn_cEnumDummy(nullptr, 1, 3);
  std::unique_ptr<xn_Enum> withNull(xn_cEnumIntersect(nullptr, range));
  std::unique_ptr<xn_Enum> withBrowse(xn_cEnumUnion(range, browse, 1));
  EXPECT_EQ(asserts.take(), std::vector<std::string>({"xn: invalid enum.", "xn: invalid enum."}));
  // The refused calls still return an enumerator that can be called, but it is empty.
  EXPECT_EQ(withNull->first(), 0);
  EXPECT_EQ(withBrowse->first(), 0);
  EXPECT_EQ(withBrowse->skipCref(2), 0);
  EXPECT_EQ(withBrowse->cref(), 0);
  // A refused call doesn't take over its operands: range went into both calls and is still the
  // test's to delete.
  delete browse;
  delete range;
}

}  // namespace
