#include "server/xn_builtins.h"

#include <chrono>
#include <mutex>
#include <vector>

#include "enum/xn_enumOwner.h"
#include "enum/xn_setAlgebra.h"
#include "kernel/ko_memoryBudget.h"
#include "kernel/ku_err.h"
#include "protocol/xn_module.h"
#include "protocol/xn_protocol.h"
#include "server/xn_remoteParentEnum.h"
#include "server/xn_server.h"

namespace {

// Tag of the factories' refusals; its text is the refusal itself.
const char* const kFactoryTag = "xnFactoryError";
// A list arrives in pieces of this many crefs, so that a claimed count costs
// memory only as its crefs arrive.
const int kListChunk = 4096;

void refuse(ku_str const& text) { ku_err(0, 8).ku_raiseErr(kFactoryTag) << text; }

// Reads one int parameter; refuses the create when it is missing.
bool readParam(ko_File* stream, const char* factory, const char* param, int& value) {
  if (stream->readInt(value)) return true;
  refuse((xn_fmt >> "%s: cannot read the parameter '%s'" << factory << param).ku_flushStr());
  return false;
}

// first..last with the hints derived from each cref.
class xn_HintRange : public xn_EnumDummy {
 public:
  xn_HintRange(int first, int last) : xn_EnumDummy(nullptr, nullptr) {
    firstCref = first;
    lastCref = last;
  }
  int fragIndex() override { return frag(cref()); }
  int confIndex() override { return conf(cref()); }
  int mapIndex() override { return map(cref()); }
  // It walks as the range does, so the range's fill serves it, and the hints
  // follow from the crefs in loops of their own.
  int fillCrefs(db_Cref* out, int max) override { return fillRange(out, max); }
  int fillHintCrefs(db_Cref* crefs, int* frags, int* confs, int* maps, int max) override {
    int n = fillRange(crefs, max);
    for (int i = 0; i < n; ++i) frags[i] = frag(crefs[i]);
    for (int i = 0; i < n; ++i) confs[i] = conf(crefs[i]);
    for (int i = 0; i < n; ++i) maps[i] = map(crefs[i]);
    return n;
  }

 private:
  static int frag(int c) { return c / 1000; }
  static int conf(int c) { return c % 1000; }
  static int map(int c) { return c % 7; }
};

// first..last, spending a fixed CPU time on every cref it moves to.
class xn_BusyRange : public xn_EnumDummy {
 public:
  xn_BusyRange(int first, int last, int ns) : xn_EnumDummy(nullptr, nullptr), busyNs(ns) {
    firstCref = first;
    lastCref = last;
  }
  short first() override { return spend(xn_EnumDummy::first()); }
  short next() override { return spend(xn_EnumDummy::next()); }
  short skipCref(int target) override { return spend(xn_EnumDummy::skipCref(target)); }

 private:
  short spend(short result) {
    if (result && busyNs > 0) {
      auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(busyNs);
      while (std::chrono::steady_clock::now() < until) {
      }
    }
    return result;
  }
  int busyNs;
};

// The parent proxy fetches forward only and cannot skip: this walks it to a
// skip's target, for the operations that skip their inputs.
// A parent that flows skips itself, the client's parent with it.
class xn_ParentWalkSkip : public xn_Enum {
 public:
  explicit xn_ParentWalkSkip(xn_Enum* parent)
      : xn_Enum(nullptr, parent, nullptr), proxy_(dynamic_cast<xn_remoteParentEnum*>(parent)) {}
  short first() override { return parentEnum->first(); }
  short next() override { return parentEnum->next(); }
  int cref() override { return parentEnum->cref(); }
  short skipCref(int target) override {
    if (proxy_ != nullptr && proxy_->flowing()) return proxy_->skipCref(target);
    while (parentEnum->cref() < target) {
      if (!parentEnum->next()) return 0;
    }
    return 1;
  }

 private:
  xn_remoteParentEnum* proxy_;
};

enum class ParentOp { minus, andParent, orParent };

// first..last combined with the parent; without a parent, the range itself.
// The server ends the whole tree but the proxy.
xn_Enum* rangeWithParent(int first, int last, xn_Enum* parent, ParentOp op) {
  xn_Enum* range = xn_cEnumDummy(nullptr, first, last);
  if (parent == nullptr) return range;
  xn_Enum* tree = nullptr;
  switch (op) {
    case ParentOp::minus: tree = xn_cEnumSubtract(range, parent); break;
    case ParentOp::andParent: tree = xn_cEnumIntersect(range, new xn_ParentWalkSkip(parent)); break;
    case ParentOp::orParent: tree = xn_cEnumUnion(range, new xn_ParentWalkSkip(parent), 1); break;
  }
  return xn_cEnumOwner(tree, parent);
}

// "range"-shaped parameters: first, last.
bool readRange(ko_File* stream, const char* factory, int& first, int& last) {
  return readParam(stream, factory, "first", first) && readParam(stream, factory, "last", last);
}

xn_Enum* rangeFactory(ko_client*, xn_Enum*, ko_File* stream) {
  int first = 0;
  int last = 0;
  if (!readParam(stream, "range", "first", first) || !readParam(stream, "range", "last", last)) return nullptr;
  return xn_cEnumDummy(nullptr, first, last);
}

xn_Enum* listFactory(ko_client*, xn_Enum*, ko_File* stream) {
  int count = 0;
  if (!readParam(stream, "list", "count", count)) return nullptr;
  if (count < 0 || count > XN_MAX_LIST_COUNT) {
    refuse((xn_fmt >> "list: the count %d is not within 0 to %d" << count << XN_MAX_LIST_COUNT).ku_flushStr());
    return nullptr;
  }
  // The buffer read into is charged as it grows, and the list made from it
  // too; the buffer's charge returns as the factory ends, the list's stays
  // with the slot.
  std::vector<int> crefs;
  long long charged = 0;
  ku_str why;
  auto release = [&charged]() {
    ko_releaseMemory(charged);
    charged = 0;
  };
  while (static_cast<int>(crefs.size()) < count) {
    int have = static_cast<int>(crefs.size());
    int chunk = count - have < kListChunk ? count - have : kListChunk;
    if (static_cast<size_t>(have + chunk) > crefs.capacity()) {
      long long grown = 2LL * static_cast<long long>(crefs.capacity());
      if (grown < have + chunk) grown = have + chunk;
      if (grown > count) grown = count;
      long long bytes = (grown - static_cast<long long>(crefs.capacity())) * static_cast<long long>(sizeof(int));
      if (!ko_tryChargeMemory(bytes, &why)) {
        // The rest of the list is read and dropped, so that the create ends
        // in step with one error reply.
        xn_discardInts(stream, count - have);
        release();
        refuse(why);
        return nullptr;
      }
      charged += bytes;
      crefs.reserve(static_cast<size_t>(grown));
    }
    crefs.resize(static_cast<size_t>(have + chunk));
    if (!xn_readInts(stream, crefs.data() + have, chunk)) {
      release();
      refuse((xn_fmt >> "list: %d of %d crefs could not be read" << count - have << count).ku_flushStr());
      return nullptr;
    }
  }
  if (!ko_tryChargeMemory(static_cast<long long>(count) * static_cast<long long>(sizeof(int)), &why)) {
    release();
    refuse(why);
    return nullptr;
  }
  xn_Enum* list = xn_cEnumArray(nullptr, crefs.data(), count, 0, 0);
  release();
  return list;
}

xn_Enum* rangeMinusParentFactory(ko_client*, xn_Enum* parent, ko_File* stream) {
  int first = 0;
  int last = 0;
  if (!readRange(stream, "rangeMinusParent", first, last)) return nullptr;
  return rangeWithParent(first, last, parent, ParentOp::minus);
}

xn_Enum* rangeAndParentFactory(ko_client*, xn_Enum* parent, ko_File* stream) {
  int first = 0;
  int last = 0;
  if (!readRange(stream, "rangeAndParent", first, last)) return nullptr;
  return rangeWithParent(first, last, parent, ParentOp::andParent);
}

xn_Enum* rangeOrParentFactory(ko_client*, xn_Enum* parent, ko_File* stream) {
  int first = 0;
  int last = 0;
  if (!readRange(stream, "rangeOrParent", first, last)) return nullptr;
  return rangeWithParent(first, last, parent, ParentOp::orParent);
}

xn_Enum* hintRangeFactory(ko_client*, xn_Enum*, ko_File* stream) {
  int first = 0;
  int last = 0;
  if (!readParam(stream, "hintRange", "first", first) || !readParam(stream, "hintRange", "last", last)) {
    return nullptr;
  }
  return new xn_HintRange(first, last);
}

xn_Enum* browseFactory(ko_client*, xn_Enum*, ko_File*) { return xn_cEnumBrowse(nullptr); }

xn_Enum* busyRangeFactory(ko_client*, xn_Enum*, ko_File* stream) {
  int first = 0;
  int last = 0;
  int ns = 0;
  if (!readParam(stream, "busyRange", "first", first) || !readParam(stream, "busyRange", "last", last) ||
      !readParam(stream, "busyRange", "ns", ns)) {
    return nullptr;
  }
  if (ns < 0 || ns > XN_MAX_BUSY_NS) {
    refuse((xn_fmt >> "busyRange: ns %d is not within 0 to %d" << ns << XN_MAX_BUSY_NS).ku_flushStr());
    return nullptr;
  }
  return new xn_BusyRange(first, last, ns);
}

// The factories' refusals carry their own text.
void registerFactoryTag() {
  static std::once_flag once;
  std::call_once(once, [] { ku_setTagTemplate(kFactoryTag, "%s"); });
}

}  // namespace

void xn_registerBuiltinEnums() {
  static std::once_flag once;
  std::call_once(once, [] {
    registerFactoryTag();
    xn_RegisterServerEnum("range", rangeFactory, {{"first", "last"}, false, "the crefs first..last, both included"});
    xn_RegisterServerEnum("list", listFactory, {{"count", "crefs"}, true, "the crefs given, sorted and each once"});
    xn_RegisterServerEnum("rangeMinusParent", rangeMinusParentFactory,
                          {{"first", "last"}, false, "first..last without the crefs of the parent (ascending)"});
    xn_RegisterServerEnum("rangeAndParent", rangeAndParentFactory,
                          {{"first", "last"}, false, "the crefs of first..last that the parent holds"});
    xn_RegisterServerEnum("rangeOrParent", rangeOrParentFactory,
                          {{"first", "last"}, false, "the crefs of first..last and of the parent, each once"});
    xn_RegisterServerEnum("hintRange", hintRangeFactory,
                          {{"first", "last"}, false, "first..last with the hints frag c/1000, conf c%1000, map c%7"});
    xn_RegisterServerEnum("browse", browseFactory, {{}, false, "a browse marker"});
  });
}

void xn_registerBenchEnums() {
  static std::once_flag once;
  std::call_once(once, [] {
    registerFactoryTag();
    xn_RegisterServerEnum("busyRange", busyRangeFactory,
                          {{"first", "last", "ns"}, false, "first..last, spending ns nanoseconds of CPU on each cref"});
  });
}
