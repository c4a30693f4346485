// Enumerators: the xn_Enum interface, the local enumerators and their
// factories, and the disposal functions.
//
// Iteration contract:
//   first()       positions on the first cref; 0 when there is none.
//   next()        moves to the following cref; 0 when there is none, and
//                 every later next() returns 0 again.
//   cref()        the current cref. Meaningful only after first(), next() or
//                 skipCref() returned nonzero; otherwise the enumerator's value
//                 for none (0 for range and list enumerators).
//   skipCref(c)   moves forward from the current cref (which counts) to the
//                 first cref not below c; 0 when the sequence ends first.
//   fillCrefs(out, max)
//                 many crefs at once: moves on as next() calls would, storing
//                 the cref of each call that returned nonzero, until max crefs
//                 are stored or a next() returns 0. Returns how many were
//                 stored (0..max). The enumerator then stands where those
//                 next() calls would have left it (on the last stored cref, or
//                 at its end when fewer than max came), so cref(), next() and
//                 skipCref() go on exactly as after the loop. max <= 0 stores
//                 nothing and moves nothing. The default is that loop itself,
//                 so an enumerator that does not override it sees next() and
//                 cref() exactly as a caller of the loop would make them.
//                 The range, list and difference enumerators answer it
//                 directly; a class derived from one of them, which may have
//                 its own next() or cref(), gets the loop unless it overrides
//                 fillCrefs too.
//   fillHintCrefs(crefs, frag, conf, map, max)
//                 the same with the three hints of each cref: as the loop
//                 that after each next() returning nonzero stores cref(),
//                 fragIndex(), confIndex() and mapIndex(), in that order.
//                 The default is that loop (the range, list and difference,
//                 which have no hints, fill in bulk and give -1 for each).
// Results of first, next, skipCref and isBrowse are exactly 1 or 0.
//
// Links (parentEnum, secondEnum) never own. xn_kEnum destroys one enumerator;
// xn_krEnum destroys the tree reachable through the links, inputs first.
#pragma once

#include <typeinfo>

#include "enum/db_types.h"

class xn_Enum {
 public:
  xn_Enum(db_BigDB* db, xn_Enum* parent, xn_Enum* second);
  xn_Enum(const xn_Enum&) = default;
  xn_Enum& operator=(const xn_Enum&) = default;

  virtual ~xn_Enum();
  // The four iteration operations of the base report "xn: empty virtual." and give 0.
  virtual short first();
  virtual short next();
  virtual int cref();
  virtual short skipCref(int target);
  // Hints of the current cref; -1 when the enumerator has none.
  virtual int fragIndex();
  virtual int confIndex();
  virtual int mapIndex();
  // Nonzero for a browse marker.
  virtual short isBrowse();
  // Random access, answered only by the list enumerator (-1, -1, null otherwise).
  virtual int size();
  virtual int index();
  virtual int* array();
  // Up to max crefs into out, as `while (n < max && next()) out[n++] = cref();`
  // would store them (see the contract above); the number stored.
  virtual int fillCrefs(db_Cref* out, int max);
  // Up to max crefs into crefs, and their hints at the same index into frag,
  // conf and map (see the contract above); the number stored.
  virtual int fillHintCrefs(db_Cref* crefs, int* frag, int* conf, int* map, int max);

  // Set by the library's fillCrefs and fillHintCrefs when an error raised or an exception
  // thrown inside it leaves it: how many crefs that call had stored in `out`
  // before (they are there). A caller that counts them clears it before the
  // call; an override of the host's own may leave it alone.
  static thread_local int interruptedFillCount;

  db_BigDB* database() const { return dbHandle; }
  xn_Enum* parent() const { return parentEnum; }

  db_BigDB* dbHandle;
  xn_Enum* parentEnum;  // not owned
  xn_Enum* secondEnum;  // not owned

  friend void xn_krEnum(xn_Enum*& e);

 protected:
  // The one rule for walking in bulk: true when this object's class is
  // exactly Own. A library class walks its own crefs many at a time, around
  // its virtual next() and cref(); a class a host derives from it may
  // override those, and must then be walked through them, one call per cref.
  // So every bulk path of the library serves only its own class and hands a
  // derived one to the cref-by-cref loop (or to a class's own declaration
  // that it walks as the library's, where the class offers one).
  template <class Own>
  bool xn_isExactly() const {
    return typeid(*this) == typeid(Own);
  }
};

// Destroys `e` alone (its links are not followed) and sets it to null.
void xn_kEnum(xn_Enum*& e);
// Destroys the tree of `e`: the parent's tree, then the second link's tree,
// then `e`; sets it to null. The structure must be a tree.
void xn_krEnum(xn_Enum*& e);

// The range firstCref..lastCref, both included. Its skipCref(c) jumps to c itself.
// A range that reaches 2147483647 ends there: next() from that cref returns 0 and
// cref() then gives 0, as past any other end.
class xn_EnumDummy : public xn_Enum {
 public:
  xn_EnumDummy(db_BigDB* db, xn_Enum* parent);
  xn_EnumDummy(const xn_EnumDummy&) = default;
  xn_EnumDummy& operator=(const xn_EnumDummy&) = default;
  ~xn_EnumDummy() override;

  short first() override;
  short next() override;
  int cref() override;
  short skipCref(int target) override;
  int fillCrefs(db_Cref* out, int max) override;

  int firstCref;
  int lastCref;
  int curCref;

 protected:
  // The range's own fill (through the range's own next()), whatever the
  // class: for a derived class that walks as the range does.
  int fillRange(db_Cref* out, int max);

 private:
  // Set when next() left the largest cref, which curCref cannot go beyond.
  bool pastLargest = false;
};

// A list of crefs in a buffer of its own (copies get a buffer of their own too).
class xn_EnumArray : public xn_Enum {
 public:
  xn_EnumArray(db_BigDB* db, xn_Enum* parent);
  xn_EnumArray(const xn_EnumArray& other);
  xn_EnumArray& operator=(const xn_EnumArray& other);
  ~xn_EnumArray() override;

  short first() override;
  short next() override;
  int cref() override;
  short skipCref(int target) override;
  int size() override;
  int index() override;
  int* array() override;  // the enumerator's own buffer; released with it
  int fillCrefs(db_Cref* out, int max) override;

  int* crefs;
  int crefCount;
  int curIndex;
  short ownsArray;

 private:
  // The buffer the factory sorted, or found ascending, and how many of its
  // crefs: while crefs and crefCount stay within it, skipCref searches
  // instead of scanning, with the same result. Writing into array() out of
  // order voids that.
  const int* ascendingBuf_ = nullptr;
  int ascendingCount_ = 0;
  bool ascending() const;
  friend xn_EnumArray* xn_cEnumArray(db_BigDB*, int*, int, short, short);
};

// A marker that yields nothing and asks its consumer to browse database().
class xn_EnumBrowse : public xn_Enum {
 public:
  xn_EnumBrowse(db_BigDB* db, xn_Enum* parent);
  xn_EnumBrowse(const xn_EnumBrowse&) = default;
  xn_EnumBrowse& operator=(const xn_EnumBrowse&) = default;
  ~xn_EnumBrowse() override;

  short isBrowse() override;
};

// The crefs of the minuend that the subtrahend does not hold, by merging two
// ascending sequences. Does not own its operands; copies share them.
// Once the subtrahend has run out it is not asked again until first(), and every
// remaining minuend cref is yielded. Made by the constructor alone (operands
// unset), first, next, cref and skipCref assert "xn: invalid enum." and give 0.
class xn_EnumSubtract : public xn_Enum {
 public:
  xn_EnumSubtract(db_BigDB* db, xn_Enum* a, xn_Enum* b);
  xn_EnumSubtract(const xn_EnumSubtract&) = default;
  xn_EnumSubtract& operator=(const xn_EnumSubtract&) = default;
  ~xn_EnumSubtract() override;

  short first() override;
  short next() override;
  int cref() override;
  short skipCref(int target) override;
  // The merge of next(), one result after another in one loop: the operands
  // see exactly the calls that as many next() calls would make.
  int fillCrefs(db_Cref* out, int max) override;

  xn_Enum* minuend;
  xn_Enum* subtrahend;

 private:
  short merge(int a, int b);
  bool operandsMissing() const;

  bool subtrahendEnded = false;
};

// Factories: new heap objects owned by the caller, links null.
xn_EnumDummy* xn_cEnumDummy(db_BigDB* db, int firstCref, int lastCref);
// Copies `count` crefs; unless `sorted` is nonzero the copy is sorted and freed
// of repeats. The caller keeps its array. `reserved` is not read.
// A count whose buffer does not fit in 32 bits of bytes (negative, or 1073741824
// and more) fails as an exhausted heap does: std::bad_alloc is thrown.
xn_EnumArray* xn_cEnumArray(db_BigDB* db, int* crefs, int count, short sorted, short reserved);
xn_EnumBrowse* xn_cEnumBrowse(db_BigDB* db);
// a minus b; asserts "xn: invalid enum." for each browse operand, and for each
// null operand, which then stays unset.
xn_EnumSubtract* xn_cEnumSubtract(xn_Enum* a, xn_Enum* b);
