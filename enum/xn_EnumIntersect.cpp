// The intersection: the crefs both operands hold, each once.
#include "enum/xn_setAlgebra.h"

// Leapfrogs: the operand behind skips to the other's cref, until they meet.
short xn_EnumIntersect::settle() {
  for (;;) {
    if (!a_.live || !b_.live) {
      positioned_ = false;
      return 0;
    }
    if (a_.cur < b_.cur) {
      skip(a_, b_.cur);
    } else if (b_.cur < a_.cur) {
      skip(b_, a_.cur);
    } else {
      positioned_ = true;
      value_ = a_.cur;
      return 1;
    }
  }
}

short xn_EnumIntersect::next() {
  if (operandsMissing() || !positioned_) return 0;
  // Past the current cref and its repeats in both.
  while (a_.live && a_.cur <= value_) advance(a_);
  while (b_.live && b_.cur <= value_) advance(b_);
  return settle();
}
