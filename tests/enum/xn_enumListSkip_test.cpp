// The list's skipCref against the forward scan it must equal: lists the
// factory sorted, lists declared sorted that ascend (repeats included) and
// that do not, copies, and a buffer set by hand.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <vector>

#include "enum/xn_enum.h"

namespace {

// The scan: from the current index, the first entry not below target.
struct Scan {
  std::vector<int> crefs;
  int index = 0;
  short skip(int target) {
    int n = static_cast<int>(crefs.size());
    if (index >= n) return 0;
    if (crefs[static_cast<size_t>(index)] >= target) return 1;
    for (;;) {
      ++index;
      if (index == n) return 0;
      if (crefs[static_cast<size_t>(index)] >= target) return 1;
    }
  }
};

enum Kind { factorySorted, declaredAscending, declaredUnsorted, byHand };

xn_EnumArray* make(Kind kind, std::vector<int>& crefs) {
  if (kind == byHand) {
    xn_EnumArray* e = new xn_EnumArray(nullptr, nullptr);
    e->crefs = new int[crefs.size()];
    std::copy(crefs.begin(), crefs.end(), e->crefs);
    e->crefCount = static_cast<int>(crefs.size());
    return e;
  }
  xn_EnumArray* e =
      xn_cEnumArray(nullptr, crefs.data(), static_cast<int>(crefs.size()), kind == factorySorted ? 0 : 1, 0);
  // What the list holds is what the scan walks.
  crefs.assign(e->crefs, e->crefs + e->crefCount);
  return e;
}

// Random skips (back, equal, short, long, to INT_MIN and INT_MAX) and
// next() calls on the list and on the scan, which must agree at every step,
// on the list itself, on a copy of it and on a list assigned from it.
TEST(ListSkip, EqualsTheScan) {
  std::mt19937 rng(4711);
  for (Kind kind : {factorySorted, declaredAscending, declaredUnsorted, byHand}) {
    for (int round = 0; round < 60; ++round) {
      SCOPED_TRACE("kind " + std::to_string(kind) + " round " + std::to_string(round));
      int n = round % 10 == 0 ? 0 : static_cast<int>(rng() % 200);
      int spread = 1 + static_cast<int>(rng() % 500);
      std::vector<int> crefs;
      for (int k = 0; k < n; ++k) crefs.push_back(static_cast<int>(rng() % static_cast<unsigned>(spread)) - spread / 2);
      if (rng() % 3 == 0) crefs.push_back(INT_MIN);
      if (rng() % 3 == 0) crefs.push_back(INT_MAX);
      if (kind == declaredAscending) std::sort(crefs.begin(), crefs.end());
      xn_EnumArray* made = make(kind, crefs);
      xn_EnumArray copied(*made);
      xn_EnumArray assigned(nullptr, nullptr);
      assigned = *made;
      for (xn_EnumArray* e : {made, &copied, &assigned}) {
        Scan scan{crefs, 0};
        e->first();
        for (int step = 0; step < 150; ++step) {
          int r = static_cast<int>(rng() % 8);
          if (r == 0) {
            e->next();
            if (scan.index < static_cast<int>(scan.crefs.size())) ++scan.index;
          } else {
            int cur = e->cref();
            long long t =
                r == 1   ? static_cast<long long>(cur) - static_cast<long long>(rng() % 3)
                : r == 2 ? static_cast<long long>(cur) + static_cast<long long>(rng() % 3)
                : r == 3 ? static_cast<long long>(cur) + static_cast<long long>(rng() % static_cast<unsigned>(spread))
                : r == 4 ? (rng() % 2 ? INT_MIN : INT_MAX)
                         : static_cast<long long>(rng() % static_cast<unsigned>(spread)) - spread / 2;
            int target = static_cast<int>(std::max<long long>(INT_MIN, std::min<long long>(INT_MAX, t)));
            ASSERT_EQ(e->skipCref(target), scan.skip(target)) << "skip to " << target;
          }
          int expect =
              scan.index < static_cast<int>(scan.crefs.size()) ? scan.crefs[static_cast<size_t>(scan.index)] : 0;
          ASSERT_EQ(e->cref(), expect) << "step " << step;
          ASSERT_EQ(e->index(), scan.index < static_cast<int>(scan.crefs.size()) ? scan.index : -1);
          if (rng() % 40 == 0) {
            e->first();
            scan.index = 0;
          }
        }
      }
      delete made;
    }
  }
}

// A list declared sorted that is not: the scan stops at the first entry not
// below the target, even where a later one is nearer.
TEST(ListSkip, ADeclaredOrderThatIsWrongIsScanned) {
  int crefs[] = {10, 50, 20, 30, 5, 40};
  xn_EnumArray* e = xn_cEnumArray(nullptr, crefs, 6, 1, 0);
  e->first();
  EXPECT_EQ(e->skipCref(25), 1);
  EXPECT_EQ(e->cref(), 50);
  EXPECT_EQ(e->skipCref(35), 1);  // 50 is not below it: stays
  EXPECT_EQ(e->cref(), 50);
  e->next();
  EXPECT_EQ(e->skipCref(35), 1);
  EXPECT_EQ(e->cref(), 40);
  EXPECT_EQ(e->index(), 5);
  EXPECT_EQ(e->skipCref(41), 0);
  EXPECT_EQ(e->index(), -1);
  delete e;
}

}  // namespace
