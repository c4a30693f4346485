#include "server/xn_remoteParentEnum.h"

#include <atomic>
#include <cstring>

#include "kernel/ku_err.h"
#include "protocol/xn_module.h"
#include "protocol/xn_protocol.h"
#include "server/xn_connect.h"
#include "server/xn_server.h"

namespace {

// An answer's count costs memory only as its crefs arrive.
const int kReadChunk = 4096;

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
      nextAsk(requestSize) {}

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
    // The next exchange of this request asks for twice as many, up to askMax.
    nextAsk = nextAsk > askMax / 2 ? askMax : 2 * nextAsk;
    stream->flush();
    short code = 0;
    bool read = stream->readInt(code);
    answered = read && code == XN_CLIENT_PARENT_CREFS && connection->xn_parentCrefs(stream);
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
  int got = 0;
  while (got < n) {
    int chunk = n - got < kReadChunk ? n - got : kReadChunk;
    if (got + chunk > bufCapacity) {
      long long grown = 2LL * bufCapacity;
      if (grown > n) grown = n;
      if (grown < got + chunk) grown = got + chunk;
      int* buf = new int[static_cast<size_t>(grown)];
      if (got > 0) std::memcpy(buf, crefBuf, static_cast<size_t>(got) * sizeof(int));
      delete[] crefBuf;
      crefBuf = buf;
      bufCapacity = static_cast<int>(grown);
    }
    if (!xn_readInts(stream, crefBuf + got, chunk)) {
      // Only what arrived may be walked.
      batchCount = got;
      return 0;
    }
    got += chunk;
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
