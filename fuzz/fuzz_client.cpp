// The client's reply handling: arbitrary server bytes against xn_ClientEnum,
// xn_ClientHintEnum, xn_ClientArrayEnum and xn_ClientMergeEnum, each client
// on a stream whose peer is the fuzz data.
//
// Data: a mode byte (kind: plain, hint, a parallel walk or an ordered merge
// of up to three mixed clients; with or without a local parent; with or
// without a console handler that turns every raise into PROTECTEXCEPTION;
// how many bytes each raw read delivers), the batch size and the pipeline
// depth, the parent's size, a script of walking steps (next, skip, isBrowse,
// a new batch size; for a merge, whether it is distinct), for a walk over
// several clients the length of each server's bytes, then the servers' bytes.
//
// What must hold, besides no access outside a buffer (ASan):
//   - every request the client writes is well formed and carries the slot
//     the create reply gave (or -1), and a batch request asks for the
//     capacity it has (at least 1);
//   - the parent's crefs reach the server exactly once each, in order;
//   - an enumerator that reports 0 stands on nothing: cref() gives 0 (-1 for
//     the parallel walk) and the hints -1;
//   - a walk ends: after the bytes are used up every step reports 0;
//   - live heap memory stays within a bound proportional to the bytes
//     received, whatever counts the server claims.
#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "client/xn_client.h"
#include "client/xn_clientMerge.h"
#include "fuzz/xn_fuzzSupport.h"
#include "kernel/ku_errHdlr.h"
#include "protocol/xn_protocol.h"

namespace {

const size_t kChunks[] = {static_cast<size_t>(-1), 1, 2, 3, 4, 6, 7, 64};
const int kBufferSizes[] = {1, 2, 3, 5, 20, 20, 50, 1000};
// Batch requests in flight; the seeds (batch byte below 8) walk at depth 1.
const int kDepths[] = {1, 2, 3, 4, 8, 9, 64, 512};

enum Kind { kPlain, kHint, kArray, kMerge };

// Raises become PROTECTEXCEPTION while this is pushed, as under a host's handler.
struct Handler {
  bool active;
  explicit Handler(bool on) : active(on) { push(); }
  void push() {
    if (active)
      ku_sysErrors().ku_pushConHdlr([](ku_msgProj, ku_str const&, ku_str const&) { ku_sysErrors().ku_errHandled(); });
  }
  // After a raise that ended in the exception the kernel has popped it.
  void rearm(int depth) {
    if (active && ku_sysErrors().ku_depth() < depth) push();
  }
  ~Handler() {
    while (active && ku_sysErrors().ku_depth() > 0) ku_sysErrors().ku_popHdlr();
  }
};

template <class Fn>
short guarded(Handler& h, Fn fn) {
  int depth = ku_sysErrors().ku_depth();
  short r = 0;
  try {
    r = fn();
  } catch (PROTECTEXCEPTION&) {
    r = -1;
  }
  h.rearm(depth);
  return r;
}

// Checks the requests one client wrote: the create head with its parameters
// and marker, then well-formed requests on `slot`; collects the crefs of its
// parent answers into `parentSent`.
void checkRequests(std::string const& out, bool hasParent, int slot, std::vector<int>& parentSent) {
  xn_wireCursor c(out);
  short code = 0;
  std::string name;
  short flag = 0;
  int first = 0, last = 0, magic = 0;
  XN_FUZZ_CHECK(c.s16(code) && code == XN_CLIENT_CREATE_ENUM && c.str(name) && name == "range" && c.s16(flag) &&
                    flag == (hasParent ? 1 : 0) && c.i32(first) && c.i32(last) && c.i32(magic) &&
                    magic == XN_CLIENT_INFO_MAGIC,
                "a well-formed create request");
  while (!c.atEnd()) {
    int s = 0, v = 0;
    XN_FUZZ_CHECK(c.s16(code) && c.i32(s), "a whole request");
    XN_FUZZ_CHECK(s == slot, "request %d carries slot %d, not %d", code, s, slot);
    switch (code) {
      case XN_CLIENT_REQUEST_CREFS:
      case XN_CLIENT_REQUEST_HINT_CREFS:
        XN_FUZZ_CHECK(c.i32(v) && v >= 1, "a batch request for at least 1 cref");
        break;
      case XN_CLIENT_SKIP_TO_CREF: XN_FUZZ_CHECK(c.i32(v), "a whole skip request"); break;
      case XN_CLIENT_PARENT_CREFS: {
        int n = 0;
        XN_FUZZ_CHECK(c.i32(n) && n >= 0, "a parent answer with a count");
        for (int i = 0; i < n; ++i) {
          XN_FUZZ_CHECK(c.i32(v), "the %d crefs of a parent answer", n);
          parentSent.push_back(v);
        }
        break;
      }
      case XN_CLIENT_IS_BROWSE:
      case XN_CLIENT_DESTROY_ENUM: break;
      default: XN_FUZZ_CHECK(false, "the client wrote request code %d", code);
    }
  }
}

void checkUnpositioned(xn_Enum* e, int none) {
  XN_FUZZ_CHECK(e->cref() == none, "cref() gives %d when not positioned", none);
  XN_FUZZ_CHECK(e->fragIndex() == -1 && e->confIndex() == -1 && e->mapIndex() == -1,
                "the hints are -1 when not positioned");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The parent exchange as the base protocol has it: the flow, which offers
  // itself before the create, has a target of its own (fuzz_parentFlow).
  static const bool quiet = (xn_fuzzQuietReports(false), xn_setParentFlow(false), true);
  (void)quiet;
  xn_fuzzReader in(data, size);
  uint8_t mode = in.byte();
  Kind kind = static_cast<Kind>(mode & 3);
  bool withParent = (mode & 4) != 0;
  bool withHandler = (mode & 8) != 0;
  size_t chunk = kChunks[(mode >> 4) % (sizeof kChunks / sizeof kChunks[0])];
  uint8_t sizes = in.byte();
  int bufferSize = kBufferSizes[sizes % (sizeof kBufferSizes / sizeof kBufferSizes[0])];
  int pipelineDepth = kDepths[(sizes >> 3) % (sizeof kDepths / sizeof kDepths[0])];
  int parentSize = in.byte() % 64;
  std::vector<uint8_t> script;
  uint8_t steps = in.byte();
  bool distinct = (steps & 16) != 0;
  for (size_t n = steps % 16; n > 0; --n) script.push_back(in.byte());
  if (script.empty()) script.push_back(0);
  bool several = kind == kArray || kind == kMerge;
  size_t clients = several ? 1 + in.byte() % 3 : 1;
  std::vector<std::string> served(clients);
  for (size_t i = 0; i + 1 < clients; ++i) served[i] = in.take(in.u16() % 2048);
  served[clients - 1] = in.rest();

  xn_fuzzMemory::begin();
  {
    Handler handler(withHandler);
    xn_Enum* parent = withParent ? xn_cEnumDummy(nullptr, 1, parentSize) : nullptr;
    std::vector<xn_fuzzFile*> files;
    // A client deletes a stream it drops: what it wrote and read stays here.
    std::vector<xn_fuzzFile::Record> records(clients);
    std::vector<xn_ClientEnum*> enums;
    for (size_t i = 0; i < clients; ++i) {
      xn_fuzzFile* f = new xn_fuzzFile(served[i]);
      f->setChunk(chunk);
      f->keepRecordIn(&records[i]);
      files.push_back(f);
      bool hint = kind == kHint || (several && (mode >> (4 + i)) & 1);
      xn_ClientEnum* e = hint ? new xn_ClientHintEnum(f, parent, "range") : new xn_ClientEnum(f, parent, "range");
      f->writeInt(1);
      f->writeInt(100);
      e->xn_SetBufferSize(bufferSize);
      e->xn_SetPipelineDepth(pipelineDepth);
      guarded(handler, [&] {
        e->xn_DoneClientInfo();
        return short(0);
      });
      enums.push_back(e);
    }
    // The streams die with their enumerators; keep what each one wrote.
    std::vector<std::string> requests(clients);
    std::vector<int> slots(clients);
    for (size_t i = 0; i < clients; ++i) slots[i] = enums[i]->slot;

    auto written = [&](size_t i) { return records[i].gone ? records[i].written : files[i]->totalWritten(); };
    auto output = [&](size_t i) { return records[i].gone ? records[i].output : files[i]->output(); };
    // Every byte the server sent is used up (or the stream was dropped).
    auto usedUp = [&](size_t i) {
      return records[i].gone ||
             (files[i]->delivered() == served[i].size() && !files[i]->hasBufferedInput() && files[i]->readFailed());
    };
    size_t budget = 8 + size / 2;
    // Ends a walk: what each client wrote up to here is kept, and the
    // destructor lets no exception out.
    auto destroy = [&](xn_Enum* walk, const char* what) {
      for (size_t i = 0; i < clients; ++i) requests[i] = output(i);
      int depth = ku_sysErrors().ku_depth();
      try {
        delete walk;
      } catch (...) {
        XN_FUZZ_CHECK(false, "the destructor of %s lets an exception out", what);
      }
      handler.rearm(depth);
    };
    // The walks over several clients.
    ku_VecT<xn_ClientEnum*> vec;
    for (xn_ClientEnum* e : enums) vec.ku_append(e);
    kt_asyncProcessBox box;
    kt_asyncProcessBox* killBox = (mode & 0x80) ? &box : nullptr;
    if (!several) {
      xn_ClientEnum* e = enums[0];
      checkUnpositioned(e, 0);
      short r = guarded(handler, [&] { return e->first(); });
      for (size_t step = 0; step < budget; ++step) {
        if (r <= 0) checkUnpositioned(e, 0);
        uint8_t op = script[step % script.size()];
        switch (op & 3) {
          case 0: r = guarded(handler, [&] { return e->next(); }); break;
          case 1: {
            long long ahead = static_cast<long long>(e->cref()) + (op >> 2);
            int target = ahead > INT32_MAX ? INT32_MAX : static_cast<int>(ahead);
            size_t sent = written(0);
            bool live = !records[0].gone;
            bool inBatch = false;
            if (e->crefBuf != nullptr && e->batchPos >= 0 && e->batchCount <= e->crefAlloc)
              for (int k = e->batchPos; k < e->batchCount && !inBatch; ++k) inBatch = e->crefBuf[k] >= target;
            r = guarded(handler, [&] { return e->skipCref(target); });
            // Within the batch held the client decides alone (beyond it, it
            // takes the server's word for the cref found). With requests
            // ahead, a skip beyond it reads their replies before it writes.
            if (inBatch || (pipelineDepth == 1 && live && !records[0].gone && written(0) == sent))
              XN_FUZZ_CHECK(r > 0 && e->cref() >= target, "skipCref(%d) within the batch: %d on %d", target, r,
                            e->cref());
            break;
          }
          case 2: {
            short b = guarded(handler, [&] { return e->isBrowse(); });
            XN_FUZZ_CHECK(b == 0 || b == 1 || b == -1, "isBrowse gives 0 or 1");
            break;
          }
          default: e->xn_SetBufferSize(1 + (op >> 2));
        }
        // Once every byte is used up, nothing more can be walked.
        if (usedUp(0)) {
          // What is left of the batch held (and, with requests ahead, of
          // the batches read ahead: at most a cref per 4 bytes), then nothing.
          long long left = e->batchCount - e->batchPos;
          if (pipelineDepth > 1) left += static_cast<long long>(served[0].size() / 4);
          for (long long k = 0; k <= left && r > 0; ++k) r = guarded(handler, [&] { return e->next(); });
          if (r > 0) r = guarded(handler, [&] { return e->next(); });
          XN_FUZZ_CHECK(r <= 0, "next() finds a cref after the server's bytes ended");
          checkUnpositioned(e, 0);
          break;
        }
      }
      destroy(e, "a client enumerator");
    } else if (kind == kMerge) {
      xn_ClientMergeEnum* merge = new xn_ClientMergeEnum(&vec, killBox, distinct);
      checkUnpositioned(merge, -1);
      short r = guarded(handler, [&] { return merge->first(); });
      size_t step = 0;
      for (; step < budget && r > 0; ++step) {
        uint8_t op = script[step % script.size()];
        if ((op & 3) == 1) {
          long long ahead = static_cast<long long>(merge->cref()) + (op >> 2);
          int target = ahead > INT32_MAX ? INT32_MAX : static_cast<int>(ahead);
          // Servers that do not ascend get no promise of order, only a walk
          // that stays in its buffers and ends.
          r = guarded(handler, [&] { return merge->skipCref(target); });
        } else {
          r = guarded(handler, [&] { return merge->next(); });
        }
        if (r > 0) XN_FUZZ_CHECK(merge->currentClient() >= 0, "a merge stands on no client's cref");
      }
      if (step < budget) {
        checkUnpositioned(merge, -1);
        // An ended walk stays ended, whatever is asked of it.
        r = guarded(handler, [&] { return merge->next(); });
        XN_FUZZ_CHECK(r <= 0, "a merge goes on after it ended");
        r = guarded(handler, [&] { return merge->skipCref(INT32_MIN); });
        XN_FUZZ_CHECK(r <= 0, "a merge skips on after it ended");
        checkUnpositioned(merge, -1);
      }
      destroy(merge, "a merge");
    } else {
      xn_ClientArrayEnum* walk = new xn_ClientArrayEnum(&vec, killBox);
      checkUnpositioned(walk, -1);
      short r = guarded(handler, [&] { return walk->first(); });
      size_t step = 0;
      for (; step < budget && r > 0; ++step) r = guarded(handler, [&] { return walk->next(); });
      if (step < budget) {
        checkUnpositioned(walk, -1);
        // An ended walk stays ended, and says so at once.
        r = guarded(handler, [&] { return walk->next(); });
        XN_FUZZ_CHECK(r <= 0, "a parallel walk goes on after it ended");
        checkUnpositioned(walk, -1);
      }
      destroy(walk, "a parallel walk");
    }
    // What each client wrote up to its destruction (the destroy request is
    // written by the destructor, after the copy: the stream is gone since).
    std::vector<int> parentSent;
    for (size_t i = 0; i < clients; ++i) checkRequests(requests[i], withParent, slots[i], parentSent);
    XN_FUZZ_CHECK(parentSent.size() <= static_cast<size_t>(parentSize), "%zu parent crefs sent of %d",
                  parentSent.size(), parentSize);
    // One client sends them in order; several share the parent, so together
    // they send each once, in whatever order the servers asked.
    if (clients > 1) std::sort(parentSent.begin(), parentSent.end());
    for (size_t i = 0; i < parentSent.size(); ++i)
      XN_FUZZ_CHECK(parentSent[i] == static_cast<int>(i) + 1, "parent cref %zu sent as %d", i, parentSent[i]);
    delete parent;
  }
  xn_fuzzMemory::end();
  // The clients' buffers (batch size up to 1000 crefs, four arrays), the
  // streams' buffers, the scripted oracle's copies.
  xn_fuzzCheckMemory("client", size, 1024 * 1024, 32);
  return 0;
}
