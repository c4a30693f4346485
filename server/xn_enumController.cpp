#include "server/xn_enumController.h"

#include <cstring>

#include "kernel/ku_errHdlr.h"
#include "kernel/ku_exceptionText.h"
#include "protocol/xn_crefCodec.h"
#include "protocol/xn_module.h"
#include "protocol/xn_protocol.h"
#include "server/xn_service.h"

namespace {

// The buffers grow as crefs are produced, never ahead of them on the
// client's word: doubling from this size, capped at the wanted count.
const int kInitialCapacity = 32;

// Inside a catch block: a C++ exception out of the served enumerator ends the
// fill or skip as a raised error does, with a text that names it.
void recordException() {
  xn_errText = (xn_fmt >> "The enumerator threw %s" << ku_currentExceptionText()).ku_flushStr();
  xn_errKind = ku_errKind::threw;
}

int grownCapacity(int capacity, int needed, int wanted) {
  long long grown = capacity > 0 ? 2LL * capacity : kInitialCapacity;
  if (grown > wanted) grown = wanted;
  if (grown < needed) grown = needed;
  return static_cast<int>(grown);
}

// A buffer of `capacity` ints holding the first `keep` of `old`, which it replaces.
int* regrow(int* old, int keep, int capacity) {
  int* grown = new int[static_cast<size_t>(capacity)];
  if (old != nullptr && keep > 0) std::memcpy(grown, old, static_cast<size_t>(keep) * sizeof(int));
  delete[] old;
  return grown;
}

}  // namespace

xn_enumController::xn_enumController(xn_Enum* served, xn_Enum* proxy, ko_memoryBudget* budget, ko_memoryHold* enumHold)
    : servedEnum(served),
      parentProxy(proxy),
      firstPending(1),
      hasMore(0),
      bufCapacity(0),
      batchCount(0),
      crefBuf(nullptr),
      fragBuf(nullptr),
      confBuf(nullptr),
      mapBuf(nullptr),
      resumeAtCurrent(0),
      hintCapacity(0),
      buffers_(budget),
      enumHold_(enumHold) {}

xn_enumController::~xn_enumController() {
  {
    // What the enumerator's destructor returns comes off the slot's hold.
    ko_memoryHoldScope slot(enumHold_);
    delete servedEnum;
    delete parentProxy;
  }
  delete enumHold_;
  delete[] crefBuf;
  delete[] fragBuf;
  delete[] confBuf;
  delete[] mapBuf;
}

void xn_enumController::growCrefs(int needed, int wanted) {
  if (needed <= bufCapacity) return;
  int capacity = grownCapacity(bufCapacity, needed, wanted);
  crefBuf = regrow(crefBuf, batchCount, capacity);
  bufCapacity = capacity;
}

void xn_enumController::growHints(int needed, int wanted) {
  if (needed <= hintCapacity) return;
  int capacity = grownCapacity(hintCapacity, needed, wanted);
  fragBuf = regrow(fragBuf, batchCount, capacity);
  confBuf = regrow(confBuf, batchCount, capacity);
  mapBuf = regrow(mapBuf, batchCount, capacity);
  hintCapacity = capacity;
}

short xn_enumController::xn_fillBatch(int wanted, short withHints) {
  xn_errText = ku_str();
  xn_errKind = ku_errKind::failed;
  batchCount = 0;
  if (wanted <= 0) return 1;
  if (wanted > XN_MAX_BATCH_CREFS) wanted = XN_MAX_BATCH_CREFS;
  // The buffers a full batch would grow to are charged before the enumerator
  // moves, so that a refusal loses no cref of the walk; what this batch did
  // not grow them to returns at its end. The growth below stays within wanted.
  const long long intBytes = static_cast<long long>(sizeof(int));
  long long reserved = 0;
  if (wanted > bufCapacity) reserved += (wanted - bufCapacity) * intBytes;
  if (withHints && wanted > hintCapacity) reserved += 3LL * (wanted - hintCapacity) * intBytes;
  ku_str refusal;
  if (!buffers_.ko_tryCharge(reserved, &refusal)) {
    xn_errText = refusal;
    xn_errKind = ku_errKind::overloaded;
    return 0;
  }
  const int capacityBefore = bufCapacity;
  const int hintCapacityBefore = hintCapacity;
  struct Unused {
    ~Unused() {
      const long long intBytes = static_cast<long long>(sizeof(int));
      long long grown = (c->bufCapacity - crefs) * intBytes;
      if (hints) grown += 3LL * (c->hintCapacity - hintCrefs) * intBytes;
      c->buffers_.ko_release(reserved - grown);
    }
    xn_enumController* c;
    long long reserved;
    int crefs;
    int hintCrefs;
    bool hints;
  } unused{this, reserved, capacityBefore, hintCapacityBefore, withHints != 0};
  // Records the current cref (and its hints). Callers record only while
  // batchCount < wanted, so the buffers stay within wanted. Kept local, so
  // that the per-cref path is inlined and calls out only to grow a buffer.
  auto record = [this, wanted, withHints]() {
    if (batchCount >= bufCapacity) growCrefs(batchCount + 1, wanted);
    if (withHints && batchCount >= hintCapacity) growHints(batchCount + 1, wanted);
    crefBuf[batchCount] = servedEnum->cref();
    if (withHints) {
      fragBuf[batchCount] = servedEnum->fragIndex();
      confBuf[batchCount] = servedEnum->confIndex();
      mapBuf[batchCount] = servedEnum->mapIndex();
    }
    ++batchCount;
  };
  // Left by an error, a bulk call still counts the crefs it had stored
  // (when it says how many), as the cref-by-cref loop counted them; hasMore
  // keeps the value it had, as after a next() that raised.
  bool interrupted = false;
  auto room = [this, wanted, withHints]() {
    int held = bufCapacity < wanted ? bufCapacity : wanted;
    if (withHints && hintCapacity < held) held = hintCapacity;
    return held - batchCount;
  };
  auto countInterrupted = [this, &room, &interrupted]() {
    if (!interrupted) return;
    int stored = xn_Enum::interruptedFillCount;
    if (stored > 0 && stored <= room()) batchCount += stored;
  };
  ko_memoryHoldScope slot(enumHold_);
  try {
    ku_conHdlrScope capture(xn_captureErr);
    if (firstPending) {
      hasMore = servedEnum->first();
      if (hasMore) record();
      firstPending = 0;
    } else if (resumeAtCurrent) {
      record();
      resumeAtCurrent = 0;
    }
    // Many crefs per call, into the room grown so far; the buffers grow
    // only when that room has been filled. A call that stores less than its
    // room has met the end (the next() that returned 0). An enumerator
    // without a fill of its own makes the calls of the cref-by-cref loop.
    while (hasMore && batchCount < wanted) {
      if (batchCount >= bufCapacity) growCrefs(batchCount + 1, wanted);
      if (withHints && batchCount >= hintCapacity) growHints(batchCount + 1, wanted);
      int max = room();
      xn_Enum::interruptedFillCount = 0;
      interrupted = true;
      int stored = withHints ? servedEnum->fillHintCrefs(crefBuf + batchCount, fragBuf + batchCount,
                                                         confBuf + batchCount, mapBuf + batchCount, max)
                             : servedEnum->fillCrefs(crefBuf + batchCount, max);
      interrupted = false;
      if (stored < 0) stored = 0;
      if (stored > max) stored = max;
      batchCount += stored;
      if (stored < max) hasMore = 0;
    }
  } catch (PROTECTEXCEPTION&) {
    // xn_captureErr has the error's message in xn_errText.
    countInterrupted();
  } catch (...) {
    recordException();
    countInterrupted();
  }
  return xn_errText.empty() ? 1 : 0;
}

void xn_enumController::xn_writeBatch(ko_rawFile* stream, short withHints, bool packed) {
  stream->writeInt(XN_REPLY_OK);
  if (packed) {
    xn_writePackedBatch(stream, crefBuf, fragBuf, confBuf, mapBuf, batchCount, withHints != 0);
  } else {
    xn_writeCountedInts(stream, crefBuf, batchCount);
  }
  if (withHints && !packed) {
    xn_writeInts(stream, fragBuf, batchCount);
    xn_writeInts(stream, confBuf, batchCount);
    xn_writeInts(stream, mapBuf, batchCount);
  }
  // The next request already here gets its reply sent with this one.
  if (!stream->hasBufferedInput()) stream->flush();
}

short xn_enumController::xn_skip(int target) {
  xn_errText = ku_str();
  xn_errKind = ku_errKind::failed;
  short found = 0;
  ko_memoryHoldScope slot(enumHold_);
  try {
    ku_conHdlrScope capture(xn_captureErr);
    // A skip before the first batch starts the enumerator itself, so that
    // the first batch continues from the skip instead of starting over.
    short positioned = 1;
    if (firstPending) {
      hasMore = servedEnum->first();
      firstPending = 0;
      positioned = hasMore;
    }
    if (positioned) found = servedEnum->skipCref(target);
    resumeAtCurrent = found ? 1 : 0;
    if (found) hasMore = 1;
  } catch (PROTECTEXCEPTION&) {
    found = 0;
  } catch (...) {
    recordException();
    found = 0;
  }
  return xn_errText.empty() ? found : 0;
}

short xn_enumController::xn_browse() {
  xn_errText = ku_str();
  xn_errKind = ku_errKind::failed;
  short browse = 0;
  ko_memoryHoldScope slot(enumHold_);
  try {
    ku_conHdlrScope capture(xn_captureErr);
    browse = servedEnum->isBrowse();
  } catch (PROTECTEXCEPTION&) {
    browse = 0;
  } catch (...) {
    recordException();
    browse = 0;
  }
  return xn_errText.empty() ? browse : 0;
}
