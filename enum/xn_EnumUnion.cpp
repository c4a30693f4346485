// The union: the crefs either operand holds, once each or with repeats.
#include "enum/xn_setAlgebra.h"

short xn_EnumUnion::settle() {
  if (!a_.live && !b_.live) {
    positioned_ = false;
    return 0;
  }
  fromFirst_ = a_.live && (!b_.live || a_.cur <= b_.cur);
  value_ = fromFirst_ ? a_.cur : b_.cur;
  positioned_ = true;
  return 1;
}

short xn_EnumUnion::next() {
  if (operandsMissing() || !positioned_) return 0;
  if (distinct_) {
    // Past the current cref and its repeats in both.
    while (a_.live && a_.cur <= value_) advance(a_);
    while (b_.live && b_.cur <= value_) advance(b_);
  } else {
    advance(fromFirst_ ? a_ : b_);
  }
  return settle();
}
