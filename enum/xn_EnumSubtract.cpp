// The difference enumerator: the minuend's crefs that the subtrahend lacks.

#include "enum/xn_enum.h"
#include "kernel/ku_assert.h"

namespace {
const char* const kInvalidEnum = "xn: invalid enum.";
}  // namespace

xn_EnumSubtract::xn_EnumSubtract(db_BigDB* db, xn_Enum* a, xn_Enum* b)
    : xn_Enum(db, a, b), minuend(nullptr), subtrahend(nullptr) {}

xn_EnumSubtract::~xn_EnumSubtract() {}

bool xn_EnumSubtract::operandsMissing() const {
  if (minuend != nullptr && subtrahend != nullptr) return false;
  kuaf_g.ku_assertFail(kInvalidEnum);
  return true;
}

// Merges from minuend cref a and subtrahend cref b until a is one that the
// subtrahend does not hold, or the minuend runs out.
short xn_EnumSubtract::merge(int a, int b) {
  for (;;) {
    if (a < b) return 1;
    if (a == b) {
      if (!minuend->next()) return 0;
      if (!subtrahend->next()) {
        subtrahendEnded = true;
        return 1;
      }
      a = minuend->cref();
      b = subtrahend->cref();
    } else {
      if (!subtrahend->next()) {
        subtrahendEnded = true;
        return 1;
      }
      b = subtrahend->cref();
    }
  }
}

short xn_EnumSubtract::first() {
  if (operandsMissing()) return 0;
  subtrahendEnded = false;
  if (!minuend->first()) return 0;
  if (!subtrahend->first()) {
    subtrahendEnded = true;
    return 1;
  }
  int a = minuend->cref();
  int b = subtrahend->cref();
  return merge(a, b);
}

short xn_EnumSubtract::next() {
  if (operandsMissing()) return 0;
  if (!minuend->next()) return 0;
  // A subtrahend that has run out holds nothing more: its cref() is no cref.
  if (subtrahendEnded) return 1;
  int a = minuend->cref();
  int b = subtrahend->cref();
  return merge(a, b);
}

int xn_EnumSubtract::cref() {
  if (operandsMissing()) return 0;
  return minuend->cref();
}

short xn_EnumSubtract::skipCref(int target) {
  if (operandsMissing()) return 0;
  // Through the full merge one result at a time, so the landing cref is never
  // one that the subtrahend holds.
  int v = cref();
  while (v < target) {
    if (!next()) return 0;
    v = cref();
  }
  return 1;
}

int xn_EnumSubtract::fillCrefs(db_Cref* out, int max) {
  // A derived class may walk otherwise: it gets the next()/cref() loop.
  if (!xn_isExactly<xn_EnumSubtract>()) return xn_Enum::fillCrefs(out, max);
  if (max <= 0 || operandsMissing()) return 0;
  int n = 0;
  try {
    // next() and cref() as the loop would call them, without their calls
    // through the vtable and the operands' check on every cref.
    while (n < max) {
      if (!minuend->next()) break;
      if (!subtrahendEnded) {
        int a = minuend->cref();
        int b = subtrahend->cref();
        if (!merge(a, b)) break;
      }
      out[n++] = minuend->cref();
    }
  } catch (...) {
    interruptedFillCount = n;
    throw;
  }
  return n;
}

xn_EnumSubtract* xn_cEnumSubtract(xn_Enum* a, xn_Enum* b) {
  xn_EnumSubtract* e = new xn_EnumSubtract(nullptr, a, b);
  if (a == nullptr || a->isBrowse()) kuaf_g.ku_assertFail(kInvalidEnum);
  if (b == nullptr || b->isBrowse()) kuaf_g.ku_assertFail(kInvalidEnum);
  e->minuend = a;
  e->subtrahend = b;
  return e;
}
