// The list enumerator: crefs held in a buffer of its own.
#include <algorithm>
#include <climits>
#include <memory>
#include <new>

#include "enum/xn_enum.h"
#include "kernel/ku_sort.h"

namespace {

// The largest count whose buffer size in bytes fits in 32 bits.
const int kMaxCount = 1073741823;

// A buffer of its own for a copy: the first `count` crefs of `source`; null stays null.
int* copyBuffer(const int* source, int count) {
  if (source == nullptr) return nullptr;
  int n = std::max(count, 0);
  int* buffer = new int[static_cast<size_t>(n)];
  std::copy(source, source + n, buffer);
  return buffer;
}

}  // namespace

xn_EnumArray::xn_EnumArray(db_BigDB* db, xn_Enum* parent)
    : xn_Enum(db, parent, nullptr), crefs(nullptr), crefCount(0), curIndex(0), ownsArray(0) {}

xn_EnumArray::xn_EnumArray(const xn_EnumArray& other)
    : xn_Enum(other),
      crefs(copyBuffer(other.crefs, other.crefCount)),
      crefCount(other.crefCount),
      curIndex(other.curIndex),
      ownsArray(other.ownsArray) {
  if (other.ascending()) {
    ascendingBuf_ = crefs;
    ascendingCount_ = crefCount;
  }
}

xn_EnumArray& xn_EnumArray::operator=(const xn_EnumArray& other) {
  if (this == &other) return *this;
  int* buffer = copyBuffer(other.crefs, other.crefCount);  // before anything changes
  xn_Enum::operator=(other);
  delete[] crefs;
  crefs = buffer;
  crefCount = other.crefCount;
  curIndex = other.curIndex;
  ownsArray = other.ownsArray;
  bool ascending = other.ascending();
  ascendingBuf_ = ascending ? crefs : nullptr;
  ascendingCount_ = ascending ? crefCount : 0;
  return *this;
}

xn_EnumArray::~xn_EnumArray() { delete[] crefs; }

short xn_EnumArray::first() {
  curIndex = 0;
  return crefCount > 0 ? 1 : 0;
}

short xn_EnumArray::next() {
  // Past the end each call moves on by one; it stops short of overflowing.
  if (curIndex < INT_MAX) ++curIndex;
  return curIndex < crefCount ? 1 : 0;
}

int xn_EnumArray::cref() { return curIndex < crefCount ? crefs[curIndex] : 0; }

bool xn_EnumArray::ascending() const {
  return crefs != nullptr && crefs == ascendingBuf_ && crefCount <= ascendingCount_;
}

short xn_EnumArray::skipCref(int target) {
  if (curIndex >= crefCount) return 0;
  if (crefs[curIndex] >= target) return 1;
  if (!ascending()) {
    // Not known ascending: the scan's first cref not below target, whatever
    // the order.
    for (;;) {
      ++curIndex;
      if (curIndex == crefCount) return 0;
      if (crefs[curIndex] >= target) return 1;
    }
  }
  // Ascending: the same first cref not below target, found by galloping from
  // the current one (cheap for a short skip) and halving what is left.
  int below = curIndex;  // crefs[below] < target
  int step = 1;
  int bound = crefCount;  // crefs[bound] >= target, or the end
  while (step < crefCount - below) {
    if (crefs[below + step] >= target) {
      bound = below + step;
      break;
    }
    below += step;
    step *= 2;
  }
  curIndex = static_cast<int>(std::lower_bound(crefs + below + 1, crefs + bound, target) - crefs);
  return curIndex < crefCount ? 1 : 0;
}

int xn_EnumArray::fillCrefs(db_Cref* out, int max) {
  // A derived class may walk otherwise: it gets the next()/cref() loop.
  if (!xn_isExactly<xn_EnumArray>()) return xn_Enum::fillCrefs(out, max);
  if (max <= 0) return 0;
  int n = 0;
  if (curIndex < crefCount) {
    // The entries after the current one, as next() steps onto them.
    n = std::min(crefCount - 1 - curIndex, max);
    if (n > 0) std::copy(crefs + curIndex + 1, crefs + curIndex + 1 + n, out);
    curIndex += n;
    if (n == max) return n;
  }
  // One more next() finds the end, and moves as it does.
  next();
  return n;
}

int xn_EnumArray::size() { return crefCount; }

int xn_EnumArray::index() { return curIndex < crefCount ? curIndex : -1; }

int* xn_EnumArray::array() { return crefs; }

xn_EnumArray* xn_cEnumArray(db_BigDB* db, int* crefs, int count, short sorted, short /*reserved*/) {
  if (count < 0 || count > kMaxCount) throw std::bad_alloc();
  std::unique_ptr<xn_EnumArray> made(new xn_EnumArray(db, nullptr));
  int* buffer = new int[static_cast<size_t>(count)];
  if (count > 0) std::copy(crefs, crefs + count, buffer);

  xn_EnumArray* e = made.release();
  e->crefs = buffer;
  e->ownsArray = 1;
  e->crefCount = count;
  e->curIndex = 0;
  if (sorted) {
    // The caller's order is kept; a skip may search it only when it ascends.
    if (std::is_sorted(buffer, buffer + count)) {
      e->ascendingBuf_ = buffer;
      e->ascendingCount_ = count;
    }
    return e;
  }

  if (count > 1) ku_sort(buffer, count, 4, ku_qsortFuncInt32);
  // Keep an entry only when it is above its neighbour in the sorted buffer.
  int w = 1;
  for (int r = 1; r < count; ++r) {
    if (buffer[r] > buffer[r - 1]) buffer[w++] = buffer[r];
  }
  if (count > 0) e->crefCount = w;
  e->ascendingBuf_ = buffer;
  e->ascendingCount_ = e->crefCount;
  return e;
}
