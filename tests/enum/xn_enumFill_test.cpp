// fillCrefs against the next()/cref() loop it stands for. Two twin
// enumerators are built alike; one takes fillCrefs, the other the loop, and
// both take the same random first/next/skipCref calls in between. Every
// result, every cref stored, cref() after each step and every call that
// reaches a scripted operand must agree.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "enum/xn_enum.h"
#include "tests/enum/enum_test_support.h"

namespace {

// What fillCrefs stands for.
int loopFill(xn_Enum& e, db_Cref* out, int max) {
  int n = 0;
  while (n < max && e.next()) out[n++] = e.cref();
  return n;
}

// Builds the same tree for the same seed. Leaves are ranges (some reaching
// 2147483647 or starting at the smallest int), lists (some kept in the
// caller's order, some empty) and scripted enumerators, which keep the
// default fillCrefs and log their calls.
class TwinBuilder {
 public:
  TwinBuilder(unsigned seed, std::vector<std::string>* log) : rng_(seed), log_(log) {}

  int between(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }

  xn_Enum* leaf() {
    switch (between(0, 5)) {
      case 0: {
        int first = between(-12, 12);
        return xn_cEnumDummy(nullptr, first, first + between(-2, 30));
      }
      case 1: {
        int last = INT_MAX - between(0, 3);
        int below = between(-1, 6);
        // below -1: empty, just short of the largest int.
        int first = below < 0 ? (last < INT_MAX ? last + 1 : last) : last - below;
        return xn_cEnumDummy(nullptr, first, last);
      }
      case 2: return xn_cEnumDummy(nullptr, INT_MIN, INT_MIN + between(0, 5));
      case 3: {
        std::vector<int> crefs = randomCrefs();
        return xnt::makeList(crefs, between(0, 3) == 0 ? 1 : 0);
      }
      case 4: return xnt::makeList(randomCrefs());
      default: {
        std::vector<int> crefs = randomCrefs();
        std::sort(crefs.begin(), crefs.end());
        return new xnt::ScriptEnum("s" + std::to_string(scripts_++), log_, crefs, between(-1, 1));
      }
    }
  }

  xn_Enum* tree(int depth) {
    if (depth == 0 || between(0, 2) == 0) return leaf();
    xn_Enum* a = tree(depth - 1);
    xn_Enum* b = tree(depth - 1);
    return xn_cEnumSubtract(a, b);
  }

 private:
  std::vector<int> randomCrefs() {
    std::vector<int> crefs(static_cast<size_t>(between(0, 20)));
    for (int& c : crefs) c = between(0, 7) == 0 ? edge() : between(-15, 25);
    return crefs;
  }
  int edge() {
    const int edges[] = {INT_MIN, INT_MIN + 1, INT_MAX - 1, INT_MAX, 0};
    return edges[between(0, 4)];
  }
  std::mt19937 rng_;
  std::vector<std::string>* log_;
  int scripts_ = 0;
};

// What fillHintCrefs stands for.
int loopHintFill(xn_Enum& e, db_Cref* crefs, int* frag, int* conf, int* map, int max) {
  int n = 0;
  while (n < max && e.next()) {
    crefs[n] = e.cref();
    frag[n] = e.fragIndex();
    conf[n] = e.confIndex();
    map[n] = e.mapIndex();
    ++n;
  }
  return n;
}

// Drives the twins through the same random calls and compares them; with
// `hints`, some fills are hint fills.
void compareTwins(xn_Enum& bulk, xn_Enum& loop, std::vector<std::string> const& bulkLog,
                  std::vector<std::string> const& loopLog, std::mt19937& rng, bool mayFirst, bool hints = false) {
  auto pick = [&](int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng); };
  const int maxes[] = {0, 1, 1, 2, 3, 5, 8, 40, 100000, -1, INT_MIN};
  std::vector<db_Cref> gotBulk(100001), gotLoop(100001);
  for (int step = 0; step < 60; ++step) {
    SCOPED_TRACE("step " + std::to_string(step));
    int op = pick(0, 9);
    if (op == 0 && mayFirst) {
      ASSERT_EQ(bulk.first(), loop.first());
    } else if (op <= 2) {
      ASSERT_EQ(bulk.next(), loop.next());
    } else if (op == 3) {
      // Asked of both, so that the twins see the same calls.
      int at = loop.cref();
      ASSERT_EQ(bulk.cref(), at);
      long long near = static_cast<long long>(at) + pick(-3, 10);
      int target = pick(0, 5) == 0 ? (pick(0, 1) ? INT_MAX : INT_MIN)
                                   : static_cast<int>(std::min<long long>(std::max<long long>(near, INT_MIN), INT_MAX));
      ASSERT_EQ(bulk.skipCref(target), loop.skipCref(target)) << "target " << target;
    } else if (hints && pick(0, 1) == 0) {
      int max = maxes[pick(0, 10)];
      // Room for the largest max; past what was stored, each part is left alone.
      const size_t k = 100001;
      static std::vector<int> a(4 * k), b(4 * k);
      for (size_t part = 0; part < 4; ++part) {
        std::fill(a.data() + part * k, a.data() + part * k + 200, 12345);
        std::fill(b.data() + part * k, b.data() + part * k + 200, 12345);
      }
      int n = bulk.fillHintCrefs(a.data(), a.data() + k, a.data() + 2 * k, a.data() + 3 * k, max);
      ASSERT_EQ(n, loopHintFill(loop, b.data(), b.data() + k, b.data() + 2 * k, b.data() + 3 * k, max))
          << "max " << max;
      ASSERT_LE(n, max < 0 ? 0 : max);
      for (size_t part = 0; part < 4; ++part) {
        size_t from = part * k, to = from + static_cast<size_t>(std::max(n, 200));
        ASSERT_TRUE(std::equal(a.data() + from, a.data() + to, b.data() + from)) << "max " << max;
      }
    } else {
      int max = maxes[pick(0, 10)];
      // Past the end of what was stored, out is left alone.
      std::fill(gotBulk.begin(), gotBulk.begin() + 200, 12345);
      std::fill(gotLoop.begin(), gotLoop.begin() + 200, 12345);
      int n = bulk.fillCrefs(gotBulk.data(), max);
      ASSERT_EQ(n, loopFill(loop, gotLoop.data(), max)) << "max " << max;
      ASSERT_GE(n, 0);
      ASSERT_LE(n, max < 0 ? 0 : max);
      ASSERT_TRUE(std::equal(gotBulk.begin(), gotBulk.begin() + std::max(n, 200), gotLoop.begin())) << "max " << max;
    }
    ASSERT_EQ(bulk.cref(), loop.cref());
    ASSERT_EQ(bulk.index(), loop.index());
    ASSERT_EQ(bulkLog, loopLog);
  }
  // To the end (or far along, after a range skipped far back), in fills of 7.
  int n = 0;
  for (int fills = 0; fills < 20000; ++fills) {
    n = bulk.fillCrefs(gotBulk.data(), 7);
    ASSERT_EQ(n, loopFill(loop, gotLoop.data(), 7));
    ASSERT_TRUE(std::equal(gotBulk.begin(), gotBulk.begin() + n, gotLoop.begin()));
    if (n < 7) break;
  }
  ASSERT_EQ(bulkLog, loopLog);
  if (n == 7) return;
  // Ended, they stay so.
  EXPECT_EQ(bulk.fillCrefs(gotBulk.data(), 5), 0);
  EXPECT_EQ(loopFill(loop, gotLoop.data(), 5), 0);
  EXPECT_EQ(bulk.cref(), loop.cref());
  EXPECT_EQ(bulk.next(), 0);
  EXPECT_EQ(loop.next(), 0);
  EXPECT_EQ(bulkLog, loopLog);
}

using FillTest = xnt::EnumTest;

TEST_F(FillTest, TreesFillAsTheLoopWouldAfterAnyCalls) {
  for (unsigned seed = 1; seed <= 1500; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::vector<std::string> bulkLog, loopLog;
    TwinBuilder a(seed, &bulkLog), b(seed, &loopLog);
    xn_Enum* bulk = a.tree(3);
    xn_Enum* loop = b.tree(3);
    std::mt19937 rng(seed * 7919u);
    // A difference is walked from first(); its operands are not positioned before.
    bool isDifference = dynamic_cast<xn_EnumSubtract*>(bulk) != nullptr;
    if (isDifference || seed % 2) {
      ASSERT_EQ(bulk->first(), loop->first());
    }
    compareTwins(*bulk, *loop, bulkLog, loopLog, rng, true);
    xn_krEnum(bulk);
    xn_krEnum(loop);
  }
}

TEST_F(FillTest, TreesFillHintsAsTheLoopWouldAfterAnyCalls) {
  for (unsigned seed = 1; seed <= 400; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::vector<std::string> bulkLog, loopLog;
    TwinBuilder a(seed, &bulkLog), b(seed, &loopLog);
    xn_Enum* bulk = a.tree(3);
    xn_Enum* loop = b.tree(3);
    std::mt19937 rng(seed * 104729u);
    ASSERT_EQ(bulk->first(), loop->first());
    compareTwins(*bulk, *loop, bulkLog, loopLog, rng, true, true);
    xn_krEnum(bulk);
    xn_krEnum(loop);
  }
}

// The edges, one by one: each row is an enumerator, the calls before the
// fill, the fill's max and what it must store; then what cref() and next()
// give afterwards.
struct Row {
  const char* what;
  xn_Enum* (*make)();
  int nextsBefore;  // -1: none, not even first(); else first() and this many next()
  int max;
  std::vector<int> stored;
  int crefAfter;
  short nextAfter;
};

xn_Enum* range5to7() { return xn_cEnumDummy(nullptr, 5, 7); }
xn_Enum* rangeEmpty() { return xn_cEnumDummy(nullptr, 7, 5); }
xn_Enum* rangeToLargest() { return xn_cEnumDummy(nullptr, INT_MAX - 2, INT_MAX); }
xn_Enum* rangeLargestOnly() { return xn_cEnumDummy(nullptr, INT_MAX, INT_MAX); }
xn_Enum* list246() { return xnt::makeList({6, 2, 4}); }
xn_Enum* listEmpty() { return xnt::makeList({}); }
xn_Enum* listLargest() { return xnt::makeList({INT_MAX, 1}); }
xn_Enum* difference() { return xn_cEnumSubtract(xn_cEnumDummy(nullptr, 1, 10), xnt::makeList({2, 3, 7, 20})); }
xn_Enum* differenceEmpty() { return xn_cEnumSubtract(xnt::makeList({4, 5}), xn_cEnumDummy(nullptr, 4, 5)); }

TEST_F(FillTest, EdgesTable) {
  const Row rows[] = {
      // A new range stands on 0, so a fill before first() goes on from 1.
      {"range before first", range5to7, -1, 10, {1, 2, 3, 4, 5, 6, 7}, 0, 0},
      {"range from first", range5to7, 0, 10, {6, 7}, 0, 0},
      {"range, exactly to the end", range5to7, 0, 2, {6, 7}, 7, 0},
      {"range, max 0 moves nothing", range5to7, 0, 0, {}, 5, 1},
      {"range, negative max", range5to7, 0, -5, {}, 5, 1},
      {"range after its end", range5to7, 3, 4, {}, 0, 0},
      {"empty range", rangeEmpty, 0, 4, {}, 0, 0},
      {"range to the largest int", rangeToLargest, 0, 5, {INT_MAX - 1, INT_MAX}, 0, 0},
      {"range to the largest, stopping on it", rangeToLargest, 0, 2, {INT_MAX - 1, INT_MAX}, INT_MAX, 0},
      {"range of the largest int alone", rangeLargestOnly, 0, 3, {}, 0, 0},
      {"list before first", list246, -1, 10, {4, 6}, 0, 0},
      {"list, one", list246, 0, 1, {4}, 4, 1},
      {"list after its end", list246, 5, 3, {}, 0, 0},
      {"empty list", listEmpty, 0, 3, {}, 0, 0},
      {"list ending on the largest int", listLargest, 0, 9, {INT_MAX}, 0, 0},
      {"difference", difference, 0, 100, {4, 5, 6, 8, 9, 10}, 0, 0},
      {"difference, three", difference, 0, 3, {4, 5, 6}, 6, 1},
      {"difference, max 0", difference, 0, 0, {}, 1, 1},
      {"empty difference", differenceEmpty, 0, 3, {}, 0, 0},
  };
  for (Row const& row : rows) {
    SCOPED_TRACE(row.what);
    xn_Enum* e = row.make();
    if (row.nextsBefore >= 0) {
      e->first();
      for (int i = 0; i < row.nextsBefore; ++i) e->next();
    }
    std::vector<int> out(20, -99);
    int n = e->fillCrefs(out.data(), row.max);
    EXPECT_EQ(std::vector<int>(out.begin(), out.begin() + n), row.stored);
    EXPECT_EQ(out[static_cast<size_t>(n)], -99);
    EXPECT_EQ(e->cref(), row.crefAfter);
    EXPECT_EQ(e->next(), row.nextAfter);
    xn_krEnum(e);
  }
}

// An enumerator of the host's own keeps the default: it sees next() and
// cref() in turn, exactly as the loop makes them.
TEST_F(FillTest, DefaultMakesTheLoopsCalls) {
  std::vector<std::string> log;
  xnt::ScriptEnum e("h", &log, {3, 4, 5, 6});
  ASSERT_EQ(e.first(), 1);
  log.clear();
  int out[8];
  ASSERT_EQ(e.fillCrefs(out, 2), 2);
  EXPECT_EQ(log, (std::vector<std::string>{"h.next", "h.cref", "h.next", "h.cref"}));
  log.clear();
  ASSERT_EQ(e.fillCrefs(out, 8), 1);
  EXPECT_EQ(out[0], 6);
  EXPECT_EQ(log, (std::vector<std::string>{"h.next", "h.cref", "h.next"}));
  log.clear();
  EXPECT_EQ(e.fillCrefs(out, 0), 0);
  EXPECT_TRUE(log.empty());
}

TEST_F(FillTest, BaseAndBrowseAssertFromNext) {
  xn_Enum base(nullptr, nullptr, nullptr);
  int out[4];
  EXPECT_EQ(base.fillCrefs(out, 0), 0);
  EXPECT_TRUE(asserts.take().empty());
  EXPECT_EQ(base.fillCrefs(out, 4), 0);
  EXPECT_EQ(asserts.take(), (std::vector<std::string>{"xn: empty virtual."}));
  xn_EnumBrowse browse(nullptr, nullptr);
  EXPECT_EQ(browse.fillCrefs(out, 4), 0);
  EXPECT_EQ(asserts.take(), (std::vector<std::string>{"xn: empty virtual."}));
  xn_EnumSubtract unset(nullptr, nullptr, nullptr);
  EXPECT_EQ(unset.fillCrefs(out, 4), 0);
  EXPECT_EQ(asserts.take(), (std::vector<std::string>{"xn: invalid enum."}));
}

// A class derived from a range with a next() of its own: the fill goes
// through that next(), not around it.
class EveryOther : public xn_EnumDummy {
 public:
  EveryOther() : xn_EnumDummy(nullptr, nullptr) { lastCref = 10; }
  short next() override {
    xn_EnumDummy::next();
    return xn_EnumDummy::next();
  }
};

TEST_F(FillTest, DerivedRangeGetsTheLoop) {
  EveryOther e;
  ASSERT_EQ(e.first(), 1);
  int out[10];
  int n = e.fillCrefs(out, 10);
  EXPECT_EQ(std::vector<int>(out, out + n), (std::vector<int>{2, 4, 6, 8, 10}));
}

// The one rule for bulk walks: every library class with a bulk path serves
// only itself; a class derived from it that answers cref() otherwise is
// filled, hints and all, through its own cref().
template <class Base>
class Tenfold : public Base {
 public:
  explicit Tenfold(Base const& base) : Base(base) {}
  int cref() override { return Base::cref() * 10; }
};

// One copy is filled cref by cref, the other with its hints; `make` builds
// each original afresh (a difference shares its operands with its copies).
template <class Base, class Make>
void expectFilledThroughCref(Make make, std::vector<int> const& expected) {
  std::unique_ptr<Base> forPlain(make()), forHinted(make());
  Tenfold<Base> plain(*forPlain);
  Tenfold<Base> hinted(*forHinted);
  ASSERT_EQ(plain.first(), 1);
  ASSERT_EQ(hinted.first(), 1);
  int out[16], frag[16], conf[16], map[16];
  int n = plain.fillCrefs(out, 16);
  EXPECT_EQ(std::vector<int>(out, out + n), expected);
  n = hinted.fillHintCrefs(out, frag, conf, map, 16);
  EXPECT_EQ(std::vector<int>(out, out + n), expected);
}

TEST_F(FillTest, EveryBulkPathServesOnlyItsOwnClass) {
  {
    SCOPED_TRACE("range");
    expectFilledThroughCref<xn_EnumDummy>([] { return xn_cEnumDummy(nullptr, 1, 4); }, {20, 30, 40});
  }
  {
    SCOPED_TRACE("list");
    int crefs[] = {5, 3, 9, 7};
    expectFilledThroughCref<xn_EnumArray>([&] { return xn_cEnumArray(nullptr, crefs, 4, 0, 0); }, {50, 70, 90});
  }
  {
    SCOPED_TRACE("difference");
    // Its operands are not owned: they outlive the copies.
    std::vector<std::unique_ptr<xn_Enum>> operands;
    expectFilledThroughCref<xn_EnumSubtract>(
        [&] {
          operands.emplace_back(xn_cEnumDummy(nullptr, 1, 6));
          operands.emplace_back(xn_cEnumDummy(nullptr, 3, 4));
          return xn_cEnumSubtract(operands[operands.size() - 2].get(), operands.back().get());
        },
        {20, 50, 60});
  }
}

// Throws from next() on its `at`-th call.
class Throwing : public xn_Enum {
 public:
  Throwing(int at, int count) : xn_Enum(nullptr, nullptr, nullptr), at_(at), count_(count) {}
  short first() override {
    pos_ = 1;
    return 1;
  }
  short next() override {
    if (++calls_ == at_) throw std::runtime_error("next");
    return ++pos_ <= count_ ? 1 : 0;
  }
  int cref() override { return pos_ <= count_ ? pos_ * 10 : 0; }

 private:
  int at_, count_, calls_ = 0, pos_ = 0;
};

TEST_F(FillTest, InterruptedFillsSayHowManyTheyStored) {
  Throwing e(4, 100);
  ASSERT_EQ(e.first(), 1);
  int out[10];
  xn_Enum::interruptedFillCount = -1;
  EXPECT_THROW(e.fillCrefs(out, 10), std::runtime_error);
  EXPECT_EQ(xn_Enum::interruptedFillCount, 3);
  EXPECT_EQ(std::vector<int>(out, out + 3), (std::vector<int>{20, 30, 40}));

  // In a difference, the operand's throw leaves it the same way.
  xn_EnumSubtract* d = xn_cEnumSubtract(new Throwing(3, 100), xn_cEnumDummy(nullptr, 30, 30));
  ASSERT_EQ(d->first(), 1);
  xn_Enum::interruptedFillCount = -1;
  EXPECT_THROW(d->fillCrefs(out, 10), std::runtime_error);
  EXPECT_EQ(xn_Enum::interruptedFillCount, 1);
  EXPECT_EQ(out[0], 20);
  xn_Enum* whole = d;
  xn_krEnum(whole);
}

// The hint fill against the loop it stands for: after each next() that
// returns nonzero, cref() and then the three hints, each stored at the same
// index. An enumerator of the host's own sees those calls in that order.
class HintScript : public xnt::ScriptEnum {
 public:
  HintScript(std::vector<std::string>* log, std::vector<int> crefs)
      : ScriptEnum("h", log, std::move(crefs)), log_(log) {}
  int cref() override { return last_ = ScriptEnum::cref(); }
  int fragIndex() override { return hint("frag", 1000); }
  int confIndex() override { return hint("conf", 2000); }
  int mapIndex() override { return hint("map", 3000); }
  int throwAtHint = -1;  // the hint call (counted from 1) that throws

 private:
  // Each hint follows from the cref last given.
  int hint(const char* which, int plus) {
    log_->push_back(std::string("h.") + which);
    if (++hints_ == throwAtHint) throw std::runtime_error(which);
    return last_ + plus;
  }
  std::vector<std::string>* log_;
  int hints_ = 0;
  int last_ = 0;
};

TEST_F(FillTest, HintDefaultMakesTheLoopsCallsAndStoresEachHintBesideItsCref) {
  struct Step {
    int max;
    std::vector<int> stored;
    std::vector<std::string> calls;
  };
  const std::vector<std::string> one{"h.next", "h.cref", "h.frag", "h.conf", "h.map"};
  auto times = [&](int n, bool end) {
    std::vector<std::string> calls;
    for (int i = 0; i < n; ++i) calls.insert(calls.end(), one.begin(), one.end());
    if (end) calls.push_back("h.next");
    return calls;
  };
  const Step steps[] = {
      {2, {4, 5}, times(2, false)}, {0, {}, {}}, {-3, {}, {}}, {8, {6}, times(1, true)},
      {5, {}, times(0, true)},  // ended: one next(), which says so again
  };
  std::vector<std::string> log;
  HintScript e(&log, {3, 4, 5, 6});
  ASSERT_EQ(e.first(), 1);
  for (Step const& step : steps) {
    SCOPED_TRACE("max " + std::to_string(step.max));
    log.clear();
    int crefs[8], frag[8], conf[8], map[8];
    std::fill(crefs, crefs + 8, -99);
    std::fill(frag, frag + 8, -99);
    int n = e.fillHintCrefs(crefs, frag, conf, map, step.max);
    ASSERT_EQ(std::vector<int>(crefs, crefs + n), step.stored);
    EXPECT_EQ(crefs[n], -99);
    EXPECT_EQ(frag[n], -99);
    for (int i = 0; i < n; ++i) {
      EXPECT_EQ(frag[i], crefs[i] + 1000);
      EXPECT_EQ(conf[i], crefs[i] + 2000);
      EXPECT_EQ(map[i], crefs[i] + 3000);
    }
    EXPECT_EQ(log, step.calls);
  }
}

TEST_F(FillTest, HintFillOfEnumeratorsWithoutHintsGivesMinusOnes) {
  // The library's own enumerators keep the loop for hints: their crefs as
  // fillCrefs gives them, and -1 for every hint.
  xn_Enum* made[] = {xn_cEnumDummy(nullptr, 5, 9), xnt::makeList({8, 2, 5}),
                     xn_cEnumSubtract(xn_cEnumDummy(nullptr, 1, 6), xnt::makeList({2, 5}))};
  const std::vector<int> expected[] = {{6, 7, 8, 9}, {5, 8}, {3, 4, 6}};
  for (int k = 0; k < 3; ++k) {
    SCOPED_TRACE(k);
    ASSERT_EQ(made[k]->first(), 1);
    int crefs[8], frag[8], conf[8], map[8];
    int n = made[k]->fillHintCrefs(crefs, frag, conf, map, 8);
    EXPECT_EQ(std::vector<int>(crefs, crefs + n), expected[k]);
    for (int i = 0; i < n; ++i) EXPECT_EQ(frag[i] & conf[i] & map[i], -1);
    EXPECT_EQ(made[k]->next(), 0);
    xn_krEnum(made[k]);
  }
  xn_Enum base(nullptr, nullptr, nullptr);
  int out[4];
  EXPECT_EQ(base.fillHintCrefs(out, out, out, out, 4), 0);
  EXPECT_EQ(asserts.take(), (std::vector<std::string>{"xn: empty virtual."}));
}

TEST_F(FillTest, InterruptedHintFillsCountOnlyWholeCrefs) {
  // A throw from next() after three crefs, and from a hint of the third:
  // either way the crefs whose hints were all stored are counted.
  int crefs[10], frag[10], conf[10], map[10];
  Throwing e(4, 100);
  ASSERT_EQ(e.first(), 1);
  xn_Enum::interruptedFillCount = -1;
  EXPECT_THROW(e.fillHintCrefs(crefs, frag, conf, map, 10), std::runtime_error);
  EXPECT_EQ(xn_Enum::interruptedFillCount, 3);
  EXPECT_EQ(std::vector<int>(crefs, crefs + 3), (std::vector<int>{20, 30, 40}));
  for (int at : {7, 8, 9}) {
    SCOPED_TRACE(at);
    std::vector<std::string> log;
    HintScript h(&log, {1, 2, 3, 4, 5});
    h.throwAtHint = at;
    ASSERT_EQ(h.first(), 1);
    xn_Enum::interruptedFillCount = -1;
    EXPECT_THROW(h.fillHintCrefs(crefs, frag, conf, map, 10), std::runtime_error);
    EXPECT_EQ(xn_Enum::interruptedFillCount, 2);
  }
}

}  // namespace
