#include "tools/xn_splitRange.h"

#include <cstddef>
#include <cstdint>

std::vector<std::pair<int, int>> xn_splitRange(int first, int last, int parts) {
  std::vector<std::pair<int, int>> out;
  if (parts < 1) parts = 1;
  if (first > last) {
    out.assign(static_cast<size_t>(parts), std::make_pair(first, last));
    return out;
  }
  // 64 bits: first..last may span the whole int range.
  int64_t total = static_cast<int64_t>(last) - first + 1;
  int64_t base = total / parts;
  int64_t extra = total % parts;
  int64_t begin = first;
  for (int i = 0; i < parts; ++i) {
    int64_t size = base + (i < extra ? 1 : 0);
    int64_t end = begin + size - 1;
    if (size == 0) {
      // Only after the parts that hold the crefs: begins just past last.
      out.push_back(last < INT32_MAX ? std::make_pair(last + 1, last) : std::make_pair(INT32_MAX, INT32_MAX - 1));
    } else {
      out.emplace_back(static_cast<int>(begin), static_cast<int>(end));
    }
    begin = end + 1;
  }
  return out;
}
