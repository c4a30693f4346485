// The difference whose skips go to both operands.
#include "enum/xn_setAlgebra.h"

// From the minuend's cref: while the subtrahend holds it, both move on once
// (one repeat of the minuend for one of the subtrahend); a subtrahend behind
// the minuend skips to it.
short xn_EnumForwardSubtract::settle() {
  for (;;) {
    if (!a_.live) {
      positioned_ = false;
      return 0;
    }
    if (b_.live && b_.cur < a_.cur) skip(b_, a_.cur);
    if (!b_.live || a_.cur < b_.cur) {
      positioned_ = true;
      value_ = a_.cur;
      return 1;
    }
    advance(a_);
    advance(b_);
  }
}

short xn_EnumForwardSubtract::next() {
  if (operandsMissing() || !positioned_) return 0;
  advance(a_);
  return settle();
}
