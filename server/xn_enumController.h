// Internal to the server side: not installed with the public headers.
// xn_enumController: one slot's served enumerator turned into batches.
//
// The controller owns the served enumerator, the proxy of the client's parent
// (when there is one) and its batch buffers. Every call into the served
// enumerator runs under xn_captureErr: an error raised inside it becomes
// xn_errText and a failure result, and the slot stays usable. A C++ exception
// out of it does the same, with the text "The enumerator threw <what>".
//
// Its batch buffers are charged to the connection's memory budget: a fill
// charges first what a full batch of its count could grow them to, and fails
// with the budget's text, before the enumerator moves, when that is refused.
// Every call into the served enumerator (and its destruction) runs with the
// slot's hold current, so that what host code charges belongs to the slot.
#pragma once

#include "enum/xn_enum.h"
#include "kernel/ko_memoryBudget.h"
#include "kernel/ko_rawFile.h"

class xn_enumController {
 public:
  // Takes ownership of both (parentProxy may be null), and of enumHold, the
  // hold of what the served enumerator charged (may be null: none). The
  // buffers are charged to `budget` (null: to none).
  xn_enumController(xn_Enum* servedEnum, xn_Enum* parentProxy, ko_memoryBudget* budget = nullptr,
                    ko_memoryHold* enumHold = nullptr);
  // Destroys the served enumerator, then the parent proxy, then the buffers;
  // what they held returns to the budgets.
  ~xn_enumController();
  xn_enumController(const xn_enumController&) = delete;
  xn_enumController& operator=(const xn_enumController&) = delete;

  // The next batch of at most `wanted` (>= 0) crefs, and never more than
  // XN_MAX_BATCH_CREFS, with the three hints of each when withHints is nonzero. 1 when no error is pending afterwards.
  // The first fill starts the served enumerator; later fills continue it. A
  // fill for 0 crefs produces an empty batch and calls nothing.
  short xn_fillBatch(int wanted, short withHints);
  // Writes the XN_REPLY_OK reply of the last fill and flushes: counted ints,
  // or, when `packed`, the blocks of a packed batch, each column written
  // straight from its buffer.
  void xn_writeBatch(ko_rawFile* stream, short withHints, bool packed = false);
  // skipCref(target) on the served enumerator (started first if no fill has
  // started it); its result, or 0 when an error is pending. After a nonzero
  // result the next batch begins with the cref the skip found.
  short xn_skip(int target);
  // isBrowse() on the served enumerator under error capture: its result, or
  // 0 when an error is pending (a raised error's text, or "The enumerator
  // threw <what>").
  short xn_browse();

  xn_Enum* servedEnum;
  xn_Enum* parentProxy;
  short firstPending;  // the next fill starts with first()
  short hasMore;       // result of the last first() or next() of the fills
  int bufCapacity;     // ints held by crefBuf
  int batchCount;      // crefs of the last fill
  int* crefBuf;
  int* fragBuf;
  int* confBuf;
  int* mapBuf;

 private:
  void growCrefs(int needed, int wanted);
  void growHints(int needed, int wanted);

  // The served enumerator stands on a cref that no batch has carried yet
  // (after a skip that found one): the next fill records it before next().
  short resumeAtCurrent;
  int hintCapacity;          // ints held by each of fragBuf, confBuf and mapBuf
  ko_memoryHold buffers_;    // the bytes of the four buffers
  ko_memoryHold* enumHold_;  // owned; may be null
};
