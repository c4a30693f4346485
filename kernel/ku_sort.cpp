/*
 * Sorts in place with std::sort for 32-bit ints under the stock comparison, and with qsort
 * otherwise; neither keeps equal elements in order.
 */
#include "kernel/ku_sort.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>

int ku_qsortFuncInt32(const void* a, const void* b) {
  int32_t x = *static_cast<const int32_t*>(a);
  int32_t y = *static_cast<const int32_t*>(b);
  // Subtracting could overflow; for x = INT32_MIN and y = 1 this gives 0 - 1 = -1.
  return (x > y) - (x < y);
}

void ku_sort(void* base, int count, int width, ku_sortCompare compare) {
  if (!base || count < 2 || width <= 0) return;
  // The common case, ints in signed order, skips the comparison calls.
  if (compare == ku_qsortFuncInt32 && width == 4) {
    int32_t* ints = static_cast<int32_t*>(base);
    std::sort(ints, ints + count);
    return;
  }
  std::qsort(base, static_cast<size_t>(count), static_cast<size_t>(width), compare);
}
