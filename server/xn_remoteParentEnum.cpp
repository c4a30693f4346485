#include "server/xn_remoteParentEnum.h"

#include <atomic>

#include "kernel/ku_err.h"
#include "protocol/xn_module.h"
#include "protocol/xn_protocol.h"
#include "server/xn_connect.h"
#include "server/xn_server.h"

namespace {

const int kSmallestAsk = 20;
const int kLargestAsk = 65536;
// Read as each proxy is made, possibly on several serving threads.
std::atomic<int> parentBatchMax{kSmallestAsk};

}  // namespace

xn_remoteParentEnum::xn_remoteParentEnum(ko_rawFile* stream, xn_connect* connection)
    : xn_Enum(nullptr, nullptr, nullptr),
      connection(connection),
      stream(stream),
      requestSize(20),
      bufCapacity(0),
      batchCount(0),
      batchPos(0),
      crefBuf(nullptr),
      askMax(xn_parentBatchMax()),
      nextAsk(requestSize),
      lastAsk(requestSize),
      buffer_(connection != nullptr ? &connection->memory : nullptr) {}

xn_remoteParentEnum::~xn_remoteParentEnum() { delete[] crefBuf; }

short xn_remoteParentEnum::first() {
  xn_fetchParentCrefs();
  return batchCount > 0 ? 1 : 0;
}

short xn_remoteParentEnum::next() {
  ++batchPos;
  if (batchPos >= batchCount && batchCount > 0) xn_fetchParentCrefs();
  return batchCount > 0 ? 1 : 0;
}

int xn_remoteParentEnum::cref() {
  if (batchPos >= 0 && batchPos < batchCount) return crefBuf[batchPos];
  return 0;
}

void xn_remoteParentEnum::xn_fetchParentCrefs() {
  bool answered = false;
  try {
    stream->writeInt(XN_REPLY_PARENT_CREFS);
    stream->writeInt(nextAsk);
    lastAsk = nextAsk;
    // The next exchange of this request asks for twice as many, up to askMax.
    nextAsk = nextAsk > askMax / 2 ? askMax : 2 * nextAsk;
    stream->flush();
    short code = 0;
    bool read = stream->readInt(code);
    answered = read && code == XN_CLIENT_PARENT_CREFS && connection->xn_parentCrefs(stream, this);
  } catch (PROTECTEXCEPTION&) {
    throw;
  } catch (...) {
    // Cut off in the middle of the exchange (a failed allocation for the
    // answer, say): the client's answer may be partly read, so no later
    // request on this stream can be trusted.
    connection->outOfStep = true;
    throw;
  }
  if (answered) return;
  ku_err err(0, 8);
  if (xn_errText.empty()) xn_errText = "Protocol error or connection closed by client";
  err.ku_raiseErr("xnBadParentCrefs") << xn_errText;
}

short xn_remoteParentEnum::xn_readParentCrefs(int n) {
  batchCount = n;
  if (n <= 0) return 1;
  if (n > bufCapacity) {
    ku_str why;
    if (!buffer_.ko_tryCharge(static_cast<long long>(n - bufCapacity) * static_cast<long long>(sizeof(int)), &why)) {
      // Refused whole: nothing of this answer is walked, and the request ends
      // with the budget's text while the stream stays in step.
      batchCount = 0;
      xn_discardInts(stream, n);
      xn_errText = why;
      return 0;
    }
    delete[] crefBuf;
    crefBuf = nullptr;
    crefBuf = new int[static_cast<size_t>(n)];  // n is at most what was asked
    bufCapacity = n;
  }
  if (!xn_readInts(stream, crefBuf, n)) {
    // The stream is gone; nothing of the answer is walked.
    batchCount = 0;
    return 0;
  }
  batchPos = 0;
  return 1;
}

void xn_setParentBatchMax(int max) {
  if (max < kSmallestAsk) max = kSmallestAsk;
  if (max > kLargestAsk) max = kLargestAsk;
  parentBatchMax.store(max);
}

int xn_parentBatchMax() { return parentBatchMax.load(); }
