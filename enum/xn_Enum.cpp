// The enumerator base: default operations and the disposal of enumerators.
#include "enum/xn_enum.h"

#include "kernel/ku_assert.h"

namespace {
const char* const kEmptyVirtual = "xn: empty virtual.";
}  // namespace

xn_Enum::xn_Enum(db_BigDB* db, xn_Enum* parent, xn_Enum* second)
    : dbHandle(db), parentEnum(parent), secondEnum(second) {}

xn_Enum::~xn_Enum() {}

short xn_Enum::first() {
  kuaf_g.ku_assertFail(kEmptyVirtual);
  return 0;
}

short xn_Enum::next() {
  kuaf_g.ku_assertFail(kEmptyVirtual);
  return 0;
}

int xn_Enum::cref() {
  kuaf_g.ku_assertFail(kEmptyVirtual);
  return 0;
}

short xn_Enum::skipCref(int) {
  kuaf_g.ku_assertFail(kEmptyVirtual);
  return 0;
}

int xn_Enum::fragIndex() { return -1; }
int xn_Enum::confIndex() { return -1; }
int xn_Enum::mapIndex() { return -1; }
short xn_Enum::isBrowse() { return 0; }
int xn_Enum::size() { return -1; }
int xn_Enum::index() { return -1; }
int* xn_Enum::array() { return nullptr; }

thread_local int xn_Enum::interruptedFillCount = 0;

int xn_Enum::fillCrefs(db_Cref* out, int max) {
  int n = 0;
  try {
    while (n < max && next()) out[n++] = cref();
  } catch (...) {
    interruptedFillCount = n;
    throw;
  }
  return n;
}

int xn_Enum::fillHintCrefs(db_Cref* crefs, int* frag, int* conf, int* map, int max) {
  // The library's range, list and difference have no hints (-1, asked of
  // nothing): their own fill and -1s give what the loop would.
  if (xn_isExactly<xn_EnumDummy>() || xn_isExactly<xn_EnumArray>() || xn_isExactly<xn_EnumSubtract>()) {
    int n = fillCrefs(crefs, max);
    for (int i = 0; i < n; ++i) frag[i] = -1;
    for (int i = 0; i < n; ++i) conf[i] = -1;
    for (int i = 0; i < n; ++i) map[i] = -1;
    return n;
  }
  int n = 0;
  try {
    while (n < max && next()) {
      crefs[n] = cref();
      frag[n] = fragIndex();
      conf[n] = confIndex();
      map[n] = mapIndex();
      ++n;
    }
  } catch (...) {
    interruptedFillCount = n;
    throw;
  }
  return n;
}

void xn_kEnum(xn_Enum*& e) {
  delete e;
  e = nullptr;
}

void xn_krEnum(xn_Enum*& e) {
  if (e == nullptr) return;
  // Inputs go before the enumerator that uses them; each member is left null.
  if (e->parentEnum != nullptr) xn_krEnum(e->parentEnum);
  if (e->secondEnum != nullptr) xn_krEnum(e->secondEnum);
  delete e;
  e = nullptr;
}
