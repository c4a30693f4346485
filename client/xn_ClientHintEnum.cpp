// xn_ClientHintEnum: a remote enumerator whose batches carry the frag, conf
// and map hints of every cref.
#include "client/xn_client.h"
#include "protocol/xn_protocol.h"

xn_ClientHintEnum::xn_ClientHintEnum(ko_File* file, xn_Enum* parent, ku_str const& name)
    : xn_ClientEnum(file, parent, name), fragBuf(nullptr), confBuf(nullptr), mapBuf(nullptr) {}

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
  xn_reallocInts(crefBuf, capacity);
  xn_reallocInts(fragBuf, capacity);
  xn_reallocInts(confBuf, capacity);
  xn_reallocInts(mapBuf, capacity);
  bufCapacity = capacity;
}

void xn_ClientHintEnum::xn_sendReqCrefs() {
  if (stream == nullptr) return;
  stream->writeInt(XN_CLIENT_REQUEST_HINT_CREFS);
  stream->writeInt(slot);
  stream->writeInt(bufCapacity);
  stream->flush();
}

short xn_ClientHintEnum::xn_readReqCrefs() {
  int count = 0;
  bool read = stream != nullptr && stream->readInt(count);
  batchCount = 0;
  batchPos = 0;
  if (!read) return 0;
  if (count <= 0) return 1;
  // More than was asked for would not fit: the reply is broken.
  if (count > bufCapacity || crefBuf == nullptr || fragBuf == nullptr || confBuf == nullptr ||
      mapBuf == nullptr) {
    return 0;
  }
  // The four arrays arrive one after the other, each complete.
  if (!xn_readInts(stream, crefBuf, count) || !xn_readInts(stream, fragBuf, count) ||
      !xn_readInts(stream, confBuf, count) || !xn_readInts(stream, mapBuf, count)) {
    return 0;
  }
  batchCount = count;
  return 1;
}
