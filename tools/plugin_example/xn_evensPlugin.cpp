// An example plugin for xnserve: the enumerator "evens" (parameters first,
// last) yields the even crefs of first..last.
//
//   xnserve --load /path/to/libxn_evens.so
//   xnwalk --server 127.0.0.1:7300 evens 1 10      # 2 4 6 8 10
#include "enum/xn_enum.h"
#include "kernel/ku_err.h"
#include "server/xn_plugin.h"
#include "server/xn_server.h"

// Built against these headers: a server of another plugin ABI refuses it.
XN_PLUGIN_ABI;

namespace {

// A range that steps over the odd crefs. skipCref lands on the first even
// cref not below the target.
class EvensRange : public xn_EnumDummy {
 public:
  EvensRange(int first, int last) : xn_EnumDummy(nullptr, nullptr) {
    firstCref = first;
    lastCref = last;
  }
  short first() override { return toEven(xn_EnumDummy::first()); }
  short next() override { return toEven(xn_EnumDummy::next()); }
  short skipCref(int target) override { return toEven(xn_EnumDummy::skipCref(target)); }

 private:
  short toEven(short ok) {
    while (ok && cref() % 2 != 0) ok = xn_EnumDummy::next();
    return ok;
  }
};

xn_Enum* evensFactory(ko_client*, xn_Enum*, ko_File* stream) {
  int first = 0;
  int last = 0;
  if (!stream->readInt(first) || !stream->readInt(last)) {
    // The text of the raise becomes the client's error reply.
    ku_err(0, 8).ku_raiseErr("evensError") << "evens: cannot read the parameters first and last";
    return nullptr;
  }
  return new EvensRange(first, last);
}

}  // namespace

extern "C" void xn_registerPlugin() {
  ku_setTagTemplate("evensError", "%s");
  // Two parameters, first and last: a client that lists the enumerators
  // (xnwalk --list) sees their names, and xnwalk refuses another count.
  xn_RegisterServerEnum("evens", evensFactory, {{"first", "last"}, false, "the even crefs of first..last"});
}
