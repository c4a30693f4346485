// An example plugin for xnserve: the enumerator "evens" (parameters first,
// last) yields the even crefs of first..last, and "stride" (first, last,
// step) every step-th cref from first (the sparse sets of a benchmark).
//
//   xnserve --load /path/to/libxn_evens.so
//   xnwalk --server 127.0.0.1:7300 evens 1 10      # 2 4 6 8 10
//   xnwalk --server 127.0.0.1:7300 stride 1 40 16  # 1 17 33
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

// first, first + step, ... up to last; a step below 1 counts as 1.
class StrideRange : public xn_Enum {
 public:
  StrideRange(int first, int last, int step)
      : xn_Enum(nullptr, nullptr, nullptr), first_(first), last_(last), step_(step < 1 ? 1 : step) {}
  short first() override { return at(first_); }
  short next() override { return on_ ? at(static_cast<long long>(cur_) + step_) : 0; }
  int cref() override { return on_ ? cur_ : 0; }
  // The crefs after the current one, many per call (as next() gives them).
  int fillCrefs(db_Cref* out, int max) override {
    int n = 0;
    while (n < max && next()) out[n++] = cur_;
    return n;
  }
  // The first cref of the stride not below the target, from where it stands.
  short skipCref(int target) override {
    if (!on_ || target <= cur_) return on_ ? 1 : 0;
    long long steps = (static_cast<long long>(target) - first_ + step_ - 1) / step_;
    return at(first_ + steps * step_);
  }

 private:
  short at(long long v) {
    on_ = v >= first_ && v <= last_;
    if (on_) cur_ = static_cast<int>(v);
    return on_ ? 1 : 0;
  }
  int first_, last_, step_;
  int cur_ = 0;
  bool on_ = false;
};

xn_Enum* strideFactory(ko_client*, xn_Enum*, ko_File* stream) {
  int first = 0, last = 0, step = 0;
  if (!stream->readInt(first) || !stream->readInt(last) || !stream->readInt(step)) {
    ku_err(0, 8).ku_raiseErr("evensError") << "stride: cannot read the parameters first, last and step";
    return nullptr;
  }
  return new StrideRange(first, last, step);
}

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
  xn_RegisterServerEnum("stride", strideFactory,
                        {{"first", "last", "step"}, false, "every step-th cref of first..last, from first"});
  xn_RegisterServerEnum("evens", evensFactory, {{"first", "last"}, false, "the even crefs of first..last"});
}
