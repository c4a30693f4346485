// The range enumerator: every cref from firstCref to lastCref.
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

xn_EnumDummy* xn_cEnumDummy(db_BigDB* db, int firstCref, int lastCref) {
  xn_EnumDummy* e = new xn_EnumDummy(db, nullptr);
  e->firstCref = firstCref;
  e->lastCref = lastCref;
  return e;
}
