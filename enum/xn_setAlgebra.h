// Set algebra over ascending enumerators: intersection, union, and a
// difference whose skips go straight to its operands.
//
// Every operand is any xn_Enum that yields ascending crefs (a range, a list,
// a remote enumerator, another of these). A skip of one of these costs one
// skipCref of each operand that is still below the target, never a walk, so
// skipping over a remote operand costs one skip request, not a batch per
// stretch passed. Each operand is asked only while it lasts: once it has
// ended it is not called again until first().
//
// As with xn_EnumSubtract, links never own: the operands are parentEnum and
// secondEnum, and xn_krEnum destroys the whole tree. A null or browse operand
// asserts "xn: invalid enum." when the enumerator is made, and its operations
// then give 0.
#pragma once

#include "enum/xn_enum.h"

// The two operands of a merge, each with what it last gave.
class xn_EnumMerge : public xn_Enum {
 public:
  xn_EnumMerge(xn_Enum* a, xn_Enum* b);
  // Starts both operands and settles on the first result.
  short first() override;
  int cref() override;
  // Stays on a result not below target; otherwise skips each operand still
  // below it, once, and settles.
  short skipCref(int target) override;

 protected:
  // From where the operands stand: positions on the next result, or ends.
  virtual short settle() = 0;
  struct Side {
    xn_Enum* e = nullptr;
    bool live = false;
    int cur = 0;
  };
  bool operandsMissing() const;
  void start(Side& s);
  void advance(Side& s);
  // Moves s to its first cref not below target, unless it is there already.
  void skip(Side& s, int target);

  Side a_, b_;
  bool positioned_ = false;
  int value_ = 0;
};

// The crefs both operands hold, each once.
class xn_EnumIntersect : public xn_EnumMerge {
 public:
  xn_EnumIntersect(xn_Enum* a, xn_Enum* b) : xn_EnumMerge(a, b) {}
  short next() override;

 private:
  short settle() override;
};

// The crefs either operand holds: each once when `distinct`, otherwise every
// cref of both, repeats kept (those of the first operand first).
class xn_EnumUnion : public xn_EnumMerge {
 public:
  xn_EnumUnion(xn_Enum* a, xn_Enum* b, bool distinct) : xn_EnumMerge(a, b), distinct_(distinct) {}
  short next() override;

 private:
  short settle() override;
  bool distinct_;
  bool fromFirst_ = true;  // without distinct: the operand the current cref came from
};

// The crefs of the minuend the subtrahend does not hold: the same crefs as
// xn_EnumSubtract (a repeat of the minuend is taken away once for each time
// the subtrahend holds it), but skipCref(c) skips both operands to c.
class xn_EnumForwardSubtract : public xn_EnumMerge {
 public:
  xn_EnumForwardSubtract(xn_Enum* minuend, xn_Enum* subtrahend) : xn_EnumMerge(minuend, subtrahend) {}
  short next() override;

 private:
  short settle() override;
};

// Factories: new heap objects owned by the caller.
xn_EnumIntersect* xn_cEnumIntersect(xn_Enum* a, xn_Enum* b);
xn_EnumUnion* xn_cEnumUnion(xn_Enum* a, xn_Enum* b, short distinct);
xn_EnumForwardSubtract* xn_cEnumForwardSubtract(xn_Enum* minuend, xn_Enum* subtrahend);
