// xn_ClientHintEnum: a remote enumerator whose batches carry the frag, conf
// and map hints of every cref.
#include <algorithm>

#include "client/xn_client.h"
#include "protocol/xn_crefCodec.h"
#include "protocol/xn_protocol.h"

xn_ClientHintEnum::xn_ClientHintEnum(ko_File* file, xn_Enum* parent, ku_str const& name)
    : xn_ClientEnum(file, parent, name), fragBuf(nullptr), confBuf(nullptr), mapBuf(nullptr), hintAlloc(0) {}

xn_ClientHintEnum::~xn_ClientHintEnum() {
  delete[] fragBuf;
  fragBuf = nullptr;
  delete[] confBuf;
  confBuf = nullptr;
  delete[] mapBuf;
  mapBuf = nullptr;
}

int xn_ClientHintEnum::fragIndex() { return xn_hint(fragBuf); }
int xn_ClientHintEnum::confIndex() { return xn_hint(confBuf); }
int xn_ClientHintEnum::mapIndex() { return xn_hint(mapBuf); }

void xn_ClientHintEnum::xn_resizeBufs(int capacity) {
  // Until all four buffers exist with the new size, none counts as holding
  // anything: an allocation failure leaves capacity 0 and no freed buffer.
  batchCount = 0;
  batchPos = 0;
  bufCapacity = 0;
  crefAlloc = 0;
  hintAlloc = 0;
  int start = capacity < 0 ? capacity : xn_startAlloc(capacity);
  xn_reallocInts(crefBuf, start);
  crefAlloc = start;
  xn_reallocInts(fragBuf, start);
  xn_reallocInts(confBuf, start);
  xn_reallocInts(mapBuf, start);
  hintAlloc = start;
  bufCapacity = capacity;
}

void xn_ClientHintEnum::xn_sendReqCrefs() {
  xn_flushParentFlow();
  if (stream == nullptr) return;
  stream->writeInt(XN_CLIENT_REQUEST_HINT_CREFS);
  stream->writeInt(slot);
  stream->writeInt(bufCapacity);
  xn_armStream();
  stream->flush();
}

short xn_ClientHintEnum::xn_readReqCrefs() {
  if (xn_packed()) {
    batchCount = 0;
    batchPos = 0;
    int count = 0;
    if (crefBuf == nullptr || fragBuf == nullptr || confBuf == nullptr || mapBuf == nullptr ||
        !xn_readBlock(crefBuf, crefAlloc, bufCapacity, &count)) {
      xn_dropStream();
      return 0;
    }
    if (count == 0) return 1;
    // The hint columns share one size; each block must carry the crefs' count.
    int fragAlloc = hintAlloc, confAlloc = hintAlloc, mapAlloc = hintAlloc;
    int m[3] = {0, 0, 0};
    bool whole = xn_readBlock(fragBuf, fragAlloc, count, &m[0]) && m[0] == count &&
                 xn_readBlock(confBuf, confAlloc, count, &m[1]) && m[1] == count &&
                 xn_readBlock(mapBuf, mapAlloc, count, &m[2]) && m[2] == count;
    hintAlloc = std::min(fragAlloc, std::min(confAlloc, mapAlloc));
    if (!whole) {
      if (blockFailure_ == xn_blockReasonCode(XN_BLOCK_BAD_COUNT)) {
        blockFailure_ = xn_blockReasonCode(XN_BLOCK_COUNTS_DIFFER);
      }
      if (stream != nullptr) {
        // A block read whole with another count than the crefs'.
        blockFailure_ = xn_blockReasonCode(XN_BLOCK_COUNTS_DIFFER);
        xn_dropStream();
      }
      return 0;
    }
    batchCount = count;
    return 1;
  }
  int count = 0;
  bool read = stream != nullptr && stream->readInt(count);
  batchCount = 0;
  batchPos = 0;
  if (!read) {
    xn_dropStream();
    return 0;
  }
  if (count <= 0) return 1;
  // More than was asked for: the reply is broken and the stream out of step.
  if (count > bufCapacity || crefBuf == nullptr || fragBuf == nullptr || confBuf == nullptr || mapBuf == nullptr) {
    xn_dropStream();
    return 0;
  }
  // The four arrays arrive one after the other, each complete. The hint
  // buffers grow together, only once the crefs have arrived.
  if (!xn_readGrowing(crefBuf, crefAlloc, count)) {
    xn_dropStream();
    return 0;
  }
  int fragAlloc = hintAlloc, confAlloc = hintAlloc, mapAlloc = hintAlloc;
  bool whole = xn_readGrowing(fragBuf, fragAlloc, count) && xn_readGrowing(confBuf, confAlloc, count) &&
               xn_readGrowing(mapBuf, mapAlloc, count);
  hintAlloc = std::min(fragAlloc, std::min(confAlloc, mapAlloc));
  if (!whole) {
    xn_dropStream();
    return 0;
  }
  batchCount = count;
  return 1;
}
