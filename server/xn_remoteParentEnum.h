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
#pragma once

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
};
