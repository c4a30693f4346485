// Hash table, sort and the pointer vector.
#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <random>
#include <string>
#include <vector>

#include "kernel/ku_VecT.h"
#include "kernel/ku_hash.h"
#include "kernel/ku_sort.h"

namespace {

// Entries are heap objects. A null return from ku_aHash means the table took the new entry; a
// non-null return is the entry already stored under that key.
TEST(KuHash, AddFindAndDuplicates) {
  ku_hash table(ku_strHash, ku_strComp, ku_hashInitSize);
  for (int i = 0; i < 1000; ++i) {
    // ku_str(i) is the decimal text, so the thousand keys "0" to "999" are distinct and none may
    // be refused.
    EXPECT_EQ(table.ku_aHash(new ku_strHte(ku_str(i), i)), nullptr);
  }
  EXPECT_EQ(table.ku_count(), 1000);
  // Only the key takes part in a lookup: the probe carries value 0, yet the stored entry with 567
  // comes back.
  ku_strHte probe(ku_str(567), 0);
  ku_hte* found = table.ku_iHash(&probe);
  ASSERT_NE(found, nullptr);
  EXPECT_EQ(static_cast<ku_strHte*>(found)->value, 567);

  // Key "5" is taken, so the insert must return the resident entry with value 5 unchanged, not the
  // new -1.
  ku_strHte* dup = new ku_strHte(ku_str(5), -1);
  ku_hte* existing = table.ku_aHash(dup);
  ASSERT_NE(existing, nullptr);
  EXPECT_EQ(static_cast<ku_strHte*>(existing)->value, 5);
  delete dup;  // refused: still the caller's

  ku_strHte missing(ku_str("nosuch"), 0);
  EXPECT_EQ(table.ku_iHash(&missing), nullptr);
  ku_strHte upper(ku_str("RANGE"), 0);
  table.ku_aHash(new ku_strHte(ku_str("range"), 0));
  EXPECT_EQ(table.ku_iHash(&upper), nullptr);  // keys compare case-sensitively
}

TEST(KuSort, SignedAscendingAndGenericPath) {
  std::vector<int> v = {5, -2, 0, 5, INT_MIN, INT_MAX, -1};
  // The third argument is the element size in bytes. INT_MIN and INT_MAX sit in one input because
  // a comparison by plain subtraction would overflow on them.
  ku_sort(v.data(), static_cast<int>(v.size()), 4, ku_qsortFuncInt32);
  EXPECT_EQ(v, (std::vector<int>{INT_MIN, -2, -1, 0, 5, 5, INT_MAX}));

  // A fixed seed gives the same ten thousand values on every run, so a failure can be repeated.
  std::mt19937 rng(7);
  std::vector<int> r(10000);
  for (int& x : r) x = static_cast<int>(rng());
  std::vector<int> expected = r;
  std::sort(expected.begin(), expected.end());
  // Swapping the sign gives a comparator other than ku_qsortFuncInt32 itself; reversing the
  // descending result then allows a direct comparison with std::sort. Equal ints are
  // indistinguishable, so their order does not matter.
  auto descending = [](const void* a, const void* b) { return -ku_qsortFuncInt32(a, b); };
  ku_sort(r.data(), static_cast<int>(r.size()), 4, descending);
  std::reverse(r.begin(), r.end());
  EXPECT_EQ(r, expected);
  ku_sort(nullptr, 0, 4, ku_qsortFuncInt32);  // nothing to do
}

TEST(KuVecT, GrowsToTenThenTwentyThenToTheIndexPlusFive) {
  ku_VecT<int*> v;
  EXPECT_EQ(v.ku_size(), 0);
  EXPECT_EQ(v.capacity, 5);
  int x = 0;
  for (int i = 0; i < 5; ++i) v.ku_put(i) = &x;
  EXPECT_EQ(v.capacity, 5);
  v.ku_put(5) = nullptr;
  EXPECT_EQ(v.capacity, 10);
  for (int i = 6; i < 10; ++i) v.ku_put(i) = &x;
  EXPECT_EQ(v.capacity, 10);
  // Index 10 is the first beyond capacity 10. Doubling gives 20, which is above 10 + 5, so the
  // doubled capacity is used.
  v.ku_put(10) = &x;
  EXPECT_EQ(v.capacity, 20);
  EXPECT_EQ(v.ku_size(), 11);
  EXPECT_EQ(v.ku_at(0), &x);
  EXPECT_EQ(v.ku_at(5), nullptr);
  // 2 * 20 is not above 100 + 5: the capacity becomes the index plus five.
  v.ku_put(100) = &x;
  EXPECT_EQ(v.capacity, 105);
  // The size is the highest index put plus one, although indices 11 to 99 were skipped.
  EXPECT_EQ(v.ku_size(), 101);
  EXPECT_EQ(v.ku_at(0), &x);
}

TEST(KuVecTDeathTest, OutsideTheUsedElementsIsFatal) {
  ku_VecT<int*> v;
  // One append leaves index 0 as the only readable one. Index 1 is fatal for ku_at even though the
  // capacity could hold it, whereas ku_put grows upwards and refuses here only the negative index.
  v.ku_append(nullptr);
  EXPECT_DEATH(v.ku_at(1), "bounds violation");
  EXPECT_DEATH(v.ku_at(-1), "bounds violation");
  EXPECT_DEATH(v.ku_put(-1), "bounds violation");
}

}  // namespace
