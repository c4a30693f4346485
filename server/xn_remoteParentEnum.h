// Internal to the server side: not installed with the public headers.
// xn_remoteParentEnum: the server-side proxy of a client's parent enumerator.
//
// Its crefs come from the client over the connection, 20 at a time (or, with
// xn_setParentBatchMax, more and more within one request): whenever
// its batch is used up it writes XN_REPLY_PARENT_CREFS into the reply of the
// batch or skip request in progress and reads the client's answer. Use it
// only while a fill or skip of its own slot runs (the client answers parent
// requests only then). A failed exchange raises "xnBadParentCrefs" with the
// pending error text. A C++ exception that cuts an exchange short marks the
// connection out of step on its way through.
//
// An answer may hold at most the crefs asked for, and must name the slot of
// this proxy: the connection refuses any other (xn_connect::xn_parentCrefs).
// The buffer thus never exceeds the largest ask, and is charged to the
// connection's memory budget as it grows.
//
// With "parent-flow" granted on the connection, a slot whose client sends
// its first XN_CLIENT_PARENT_FLOW (or XN_CLIENT_PARENT_DONE) flows from then
// on: the crefs arrive ahead of need, between requests as well as in them,
// into a ring of the granted window (charged whole to the memory budget at
// the first flow message), and the proxy asks nothing. It returns credit
// (XN_REPLY_PARENT_CREDIT) as the served enumerator moves past crefs: once
// half the window is consumed, before it waits for more, and before the
// final reply of each request. skipCref drops what it holds below the
// target and, when that empties the ring, tells the client to skip
// (XN_REPLY_PARENT_SKIP); crefs below the target still on their way are
// dropped as they arrive. Skips presume an ascending parent, as every skip.
#pragma once

#include <memory>

#include "enum/xn_enum.h"
#include "kernel/ko_memoryBudget.h"
#include "kernel/ko_rawFile.h"

class xn_connect;

class xn_remoteParentEnum : public xn_Enum {
 public:
  // Neither is owned.
  xn_remoteParentEnum(ko_rawFile* stream, xn_connect* connection);
  ~xn_remoteParentEnum() override;
  xn_remoteParentEnum(const xn_remoteParentEnum&) = delete;
  xn_remoteParentEnum& operator=(const xn_remoteParentEnum&) = delete;

  // Fetches the next batch from the client; it does not start the parent over.
  short first() override;
  // Fetches when the batch is used up, until an answer of 0 crefs ends the walk.
  short next() override;
  // The current cref, or 0 when not positioned.
  int cref() override;
  // Flowing: the first cref not below target, fetched as needed; otherwise
  // that of xn_Enum (the assertion "xn: empty virtual.").
  short skipCref(int target) override;

  // --- parent-flow ---
  // The client streams this parent (its first flow message came).
  bool flowing() const { return ring_ != nullptr || flowFailed_; }
  // Takes one flow message after its code and slot: `count` crefs to read
  // (XN_CLIENT_PARENT_FLOW) or the end (count -1, XN_CLIENT_PARENT_DONE).
  // 0, with the reason in xn_errText, when the crefs cannot be read, break
  // the window the connection granted, come after the end, or need memory
  // the budget refuses; the connection then ends.
  short xn_takeFlow(int count, int window);
  // The credit not yet returned, as XN_REPLY_PARENT_CREDIT (not flushed).
  void xn_returnCredit();

  // Asks the client for the next batch (requestSize crefs, or more once the
  // exchanges of one request grow) and has the answer read.
  void xn_fetchParentCrefs();
  // A batch or skip request begins: its first exchange asks for requestSize.
  void xn_startRequest() { nextAsk = requestSize; }
  // Reads the n crefs of an answer into this proxy (0 <= n <= lastAsk, as
  // the connection has checked): 1, or 0 when a read fails or the memory
  // budget refuses the buffer (its text is then in xn_errText, and the crefs
  // have been read and dropped).
  short xn_readParentCrefs(int n);

  xn_connect* connection;
  ko_rawFile* stream;
  int requestSize;  // crefs asked for by every fetch
  int bufCapacity;  // ints held by crefBuf
  int batchCount;   // crefs of the last answer
  int batchPos;     // index of the current cref
  int* crefBuf;
  int askMax;   // the most one exchange asks for (xn_parentBatchMax at creation)
  int nextAsk;  // what the next exchange of this request asks for
  int lastAsk;  // what the exchange in progress (or the last one) asked for

 private:
  ko_memoryHold buffer_;  // the bytes of crefBuf

  // Flowing: the crefs received and not yet consumed, in a ring of window_.
  std::unique_ptr<int[]> ring_;
  ko_memoryHold ringHold_;  // the bytes of ring_
  int window_ = 0;
  int head_ = 0;             // index of the current cref in ring_
  int held_ = 0;             // crefs in ring_ from head_ on
  int outstanding_ = 0;      // crefs sent by the client and not yet credited back
  int unreturned_ = 0;       // crefs consumed or dropped, not yet credited back
  bool flowEnded_ = false;   // XN_CLIENT_PARENT_DONE came
  bool flowFailed_ = false;  // a flow message was refused: the connection ends
  bool haveFloor_ = false;   // crefs below floor_ are dropped as they arrive
  int floor_ = 0;
  // Consumes the current cref.
  void consumeFlow();
  // Waits until a cref is held or the parent has ended, reading flow
  // messages (returning credit first); raises "xnBadParentCrefs" when the
  // stream brings anything else.
  void awaitFlow();
  short flowAtHand() const { return held_ > 0 ? 1 : 0; }
};
