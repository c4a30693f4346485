// The range enumerator: every cref from firstCref to lastCref.
#include <algorithm>
#include <climits>

#include "enum/xn_enum.h"

xn_EnumDummy::xn_EnumDummy(db_BigDB* db, xn_Enum* parent)
    : xn_Enum(db, parent, nullptr), firstCref(0), lastCref(0), curCref(0) {}

xn_EnumDummy::~xn_EnumDummy() {}

short xn_EnumDummy::first() {
  pastLargest = false;
  curCref = firstCref;
  return firstCref <= lastCref ? 1 : 0;
}

short xn_EnumDummy::next() {
  if (pastLargest) return 0;
  if (curCref == INT_MAX) {
    // No int lies beyond; remember that the range has been left instead.
    pastLargest = true;
    return 0;
  }
  ++curCref;
  return curCref <= lastCref ? 1 : 0;
}

int xn_EnumDummy::cref() {
  if (pastLargest || curCref > lastCref) return 0;
  return curCref;
}

short xn_EnumDummy::skipCref(int target) {
  pastLargest = false;
  curCref = target;
  return target <= lastCref ? 1 : 0;
}

int xn_EnumDummy::fillCrefs(db_Cref* out, int max) {
  // A derived class may walk otherwise: it gets the next()/cref() loop.
  if (!xn_isExactly<xn_EnumDummy>()) return xn_Enum::fillCrefs(out, max);
  return fillRange(out, max);
}

int xn_EnumDummy::fillRange(db_Cref* out, int max) {
  if (max <= 0 || pastLargest) return 0;
  int n = 0;
  if (curCref < lastCref) {
    // The crefs after the current one up to lastCref, as next() yields them.
    long long left = static_cast<long long>(lastCref) - curCref;
    n = static_cast<int>(std::min<long long>(left, max));
    int c = curCref;
    for (int i = 0; i < n; ++i) out[i] = ++c;
    curCref = c;
    if (n == max) return n;
  }
  // One more next() finds the end, and moves as it does.
  xn_EnumDummy::next();
  return n;
}

xn_EnumDummy* xn_cEnumDummy(db_BigDB* db, int firstCref, int lastCref) {
  xn_EnumDummy* e = new xn_EnumDummy(db, nullptr);
  e->firstCref = firstCref;
  e->lastCref = lastCref;
  return e;
}
