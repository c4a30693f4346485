// What the set algebra enumerators share: two operands, each asked only while it lasts.
#include "enum/xn_setAlgebra.h"
#include "kernel/ku_assert.h"

namespace {

const char* const kInvalidEnum = "xn: invalid enum.";

bool usable(xn_Enum* e) { return e != nullptr && !e->isBrowse(); }

}  // namespace

xn_EnumMerge::xn_EnumMerge(xn_Enum* a, xn_Enum* b) : xn_Enum(nullptr, a, b) {
  if (!usable(a)) kuaf_g.ku_assertFail(kInvalidEnum);
  if (!usable(b)) kuaf_g.ku_assertFail(kInvalidEnum);
  if (usable(a) && usable(b)) {
    a_.e = a;
    b_.e = b;
  }
}

bool xn_EnumMerge::operandsMissing() const { return a_.e == nullptr || b_.e == nullptr; }

int xn_EnumMerge::cref() { return positioned_ ? value_ : 0; }

short xn_EnumMerge::first() {
  if (operandsMissing()) return 0;
  start(a_);
  start(b_);
  return settle();
}

short xn_EnumMerge::skipCref(int target) {
  if (operandsMissing() || !positioned_) return 0;
  if (value_ >= target) return 1;
  skip(a_, target);
  skip(b_, target);
  return settle();
}

void xn_EnumMerge::start(Side& s) {
  s.live = s.e->first() != 0;
  if (s.live) s.cur = s.e->cref();
}

void xn_EnumMerge::advance(Side& s) {
  if (!s.live) return;
  s.live = s.e->next() != 0;
  if (s.live) s.cur = s.e->cref();
}

void xn_EnumMerge::skip(Side& s, int target) {
  // An operand's own skip may go backwards (a range jumps to the target) or
  // revive one that has ended: it is asked only to go forward, while it lasts.
  if (!s.live || s.cur >= target) return;
  s.live = s.e->skipCref(target) != 0;
  if (s.live) s.cur = s.e->cref();
}

xn_EnumIntersect* xn_cEnumIntersect(xn_Enum* a, xn_Enum* b) { return new xn_EnumIntersect(a, b); }

xn_EnumUnion* xn_cEnumUnion(xn_Enum* a, xn_Enum* b, short distinct) { return new xn_EnumUnion(a, b, distinct != 0); }

xn_EnumForwardSubtract* xn_cEnumForwardSubtract(xn_Enum* minuend, xn_Enum* subtrahend) {
  return new xn_EnumForwardSubtract(minuend, subtrahend);
}
