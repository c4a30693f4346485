// xn_ClientEnum: the client-side proxy of an enumerator served by a server.
#include <poll.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <new>

#include "client/xn_auth.h"
#include "client/xn_client.h"
#include "client/xn_clientWalk.h"
#include "client/xn_parentFlow.h"
#include "kernel/ko_stderr.h"
#include "kernel/ku_err.h"
#include "protocol/xn_crefCodec.h"
#include "protocol/xn_errorReply.h"
#include "protocol/xn_extensions.h"
#include "protocol/xn_module.h"
#include "protocol/xn_protocol.h"

namespace {

const int kMicrosPerSecond = 1000000;
const int kDefaultTimeout = 10 * kMicrosPerSecond;
const int kDefaultBufferSize = 20;
// The first parent scratch buffer; it grows as the parent yields crefs, so a
// large request costs memory only for the crefs actually sent.
const int kParentBufStart = 20;
// A batch buffer begins with room for at most this many crefs, and grows
// (doubling, at least to kBatchGrowStart) only as a batch's crefs arrive.
const int kBatchBufStart = kDefaultBufferSize;
const int kBatchGrowStart = 1024;

// A deep pipeline is topped up once a quarter of its requests are answered.
const int kTopUpGroups = 4;

const char kCloseWarning[] = "WARNING: close client enum protocol error\n";

// What is left of a wait until `deadlineNs`, in microseconds (0 once it passed).
long xn_leftUs(long long deadlineNs) {
  long long left = (deadlineNs - xn_clientNowNs()) / 1000;
  return left > 0 ? static_cast<long>(left) : 0;
}

// The process's default for new client enumerators with a parent.
std::atomic<bool> parentFlowDefault{true};

const ku_str kTagParentFlowRefused("xnParentFlowRefused");
bool registerParentFlowTemplate() {
  ku_setTagTemplate(kTagParentFlowRefused, "%s");
  return true;
}
[[maybe_unused]] const bool parentFlowTemplateRegistered = registerParentFlowTemplate();

// While the flow's bytes wait for room: a slice of a wait for input or room.
const int kFlowWaitSliceMs = 10;

void writeCloseWarning() {
  ko_stderr->writeBytes(kCloseWarning, sizeof(kCloseWarning) - 1);
  ko_stderr->flush();
}

}  // namespace

xn_ClientEnum::xn_ClientEnum(ko_File* file, xn_Enum* parent, ku_str const& name)
    : xn_Enum(nullptr, parent, nullptr),
      stream(file),
      slot(-1),
      timeout(kDefaultTimeout),
      bufferSize(kDefaultBufferSize),
      bufCapacity(0),
      batchCount(0),
      batchPos(0),
      crefBuf(nullptr),
      crefAlloc(0),
      parentHasMore(0),
      parentBufCapacity(0),
      parentBuf(nullptr) {
  if (file != nullptr) {
    server_ = file->peerName();
    packed_ = (file->agreedFeatures() & XN_AGREED_PACKED) != 0;
  }
  if (stream == nullptr) {
    // A failed connect: the enumerator is dead from the start.
    xn_noteFailure(xn_tagProtocolError, ku_formatReport(xn_tagProtocolError, {}));
    return;
  }
  if (parent != nullptr && xn_parentFlowOn() && !file->isTls()) {
    file = xn_negotiateParentFlow(file);
    stream = file;
    if (file == nullptr) return;
  }
  if (file != nullptr) file->setStallHandler([this]() { return xn_onStall(); });
  // The head of the create request; the caller's parameters and the marker follow.
  stream->writeInt(XN_CLIENT_CREATE_ENUM);
  xn_writeStr(stream, name);
  stream->writeInt(static_cast<short>(parent != nullptr ? 1 : 0));
}

xn_ClientEnum::~xn_ClientEnum() {
  // A dead enumerator has no stream: nothing is sent. After a kill nothing
  // more is waited for.
  ko_File* f = dynamic_cast<ko_File*>(stream);
  if (f != nullptr && f->killRequested()) xn_dropQuietly();
  // Requests in flight may wait on the server for parent crefs that would
  // have to follow the destroy: the connection goes, and the enumerator with it.
  if (flow_ != nullptr && inFlight_ > 0 && flow_->parentMore()) xn_dropQuietly();
  if (stream != nullptr) {
    destroying_ = true;
    fetched_.clear();
    bool ahead = inFlight_ > 0;
    long long deadline = xn_clientNowNs() + static_cast<long long>(timeout) * 1000LL;
    xn_writeRequest(XN_CLIENT_DESTROY_ENUM, slot);
    // What the flow still holds goes now: the destroy may wait behind it.
    xn_flushParentFlow();
    xn_flush();
    // A raise that a console handler takes ends in an exception, which must
    // not leave a destructor: the stream is closed regardless. The wait lasts
    // one time-out at most, whatever xn_TimeoutAction does; replies to
    // batch requests sent ahead are read within it.
    try {
      if (ahead && !xn_discardInFlight(deadline)) {
        // Told and raised already.
      } else if (!stream->waitForInput(ahead && timeout >= 0 ? xn_leftUs(deadline) : timeout)) {
        destroyTimedOut_ = true;
        xn_TimeoutAction();
      } else {
        short status = 0;
        bool read = xn_readStatus(status);
        if (!read || status != XN_REPLY_OK) {
          ku_str message;
          if (read && status == XN_REPLY_ERROR && xn_readMessage(message)) {
            xn_raiseServer(message);
          } else {
            writeCloseWarning();
            xn_raiseProtocol();
          }
        }
      }
    } catch (...) {
    }
    stallError_ = nullptr;
    xn_dropQuietly();
  }
  delete[] crefBuf;
  crefBuf = nullptr;
  delete[] parentBuf;
  parentBuf = nullptr;
}

bool xn_ClientEnum::xn_discardInFlight(long long deadlineNs) {
  // The replies come before the destroy's own: each is read whole and
  // dropped, as a batch the walk never asked for.
  while (inFlight_ > 0 && stream != nullptr) {
    if (!stream->waitForInput(timeout >= 0 ? xn_leftUs(deadlineNs) : timeout)) {
      destroyTimedOut_ = true;
      xn_TimeoutAction();
      return false;
    }
    short status = 0;
    bool whole = xn_readStatus(status);
    int flowed = whole ? xn_readFlowStatus(status) : -1;
    if (flowed == 1) continue;
    if (flowed == 0) whole = false;
    if (whole && status == XN_REPLY_OK) {
      // Read here, not through xn_readReqCrefs: in this destructor the
      // hint-carrying part is gone already.
      int count = 0;
      if (packed_) {
        whole = crefBuf != nullptr && xn_readBlock(crefBuf, crefAlloc, bufCapacity, &count);
        for (int k = 1; whole && count > 0 && k < (aheadHints_ ? 4 : 1); ++k) {
          int m = 0;
          whole = xn_readBlock(crefBuf, crefAlloc, count, &m) && m == count;
        }
      } else {
        whole = xn_readInt(count) && count <= bufCapacity;
        for (int k = 0; whole && count > 0 && k < (aheadHints_ ? 4 : 1); ++k) {
          whole = crefBuf != nullptr && xn_readGrowing(crefBuf, crefAlloc, count);
        }
      }
    } else if (whole && status == XN_REPLY_ERROR) {
      ku_str message;
      whole = xn_readMessage(message);
    } else if (whole && status == XN_REPLY_PARENT_CREFS) {
      int wanted = 0;
      if (!xn_readInt(wanted)) {
        whole = false;
      } else {
        xn_answerParent(wanted);
        continue;
      }
    } else {
      whole = false;
    }
    if (!whole) {
      writeCloseWarning();
      xn_raiseProtocol();
      return false;
    }
    --inFlight_;
  }
  xn_dropBatch();
  return stream != nullptr;
}

void xn_ClientEnum::xn_DoneClientInfo() {
  if (xn_dead()) {
    xn_raiseProtocol();
    return;
  }
  stream->writeInt(XN_CLIENT_INFO_MAGIC);
  xn_flush();
  xn_waitForData();
  short status = 0;
  if (!xn_readStatus(status)) {
    xn_raiseProtocol();
    return;
  }
  if (status == XN_REPLY_OK) {
    int given = -1;
    if (xn_readInt(given)) {
      slot = given;
    } else {
      xn_raiseProtocol();
    }
    return;
  }
  ku_str message;
  if (status == XN_REPLY_ERROR && xn_readMessage(message)) {
    xn_raiseServer(message);
    return;
  }
  // An unreadable message, or any other status (a parent request included:
  // the factory must not pull parent crefs).
  xn_dropStream();
  xn_raiseProtocol();
}

void xn_ClientEnum::xn_SetTimeout(int seconds) {
  // The product stays a 32-bit int: seconds beyond its range give its limit.
  long long us = static_cast<long long>(seconds) * kMicrosPerSecond;
  if (us > INT_MAX) us = INT_MAX;
  if (us < INT_MIN) us = INT_MIN;
  timeout = static_cast<int>(us);
}

void xn_ClientEnum::xn_SetBufferSize(int count) { bufferSize = count; }

void xn_ClientEnum::xn_SetPipelineDepth(int depth) {
  pipelineDepth_ = std::max(1, std::min(depth, xn_kMaxPipelineDepth));
}

void xn_ClientEnum::xn_SetPipelineStart(int depth) { grownDepth_ = std::max(1, std::min(depth, xn_kMaxPipelineDepth)); }

void xn_ClientEnum::xn_SetKillBox(kt_asyncProcessBox* box) {
  ko_File* f = dynamic_cast<ko_File*>(stream);
  if (f != nullptr) f->setKillBox(box);
}

void xn_ClientEnum::xn_armStream() {
  ko_File* f = dynamic_cast<ko_File*>(stream);
  if (f != nullptr) f->setRequestLimit(timeout);
}

bool xn_ClientEnum::xn_onStall() {
  // The destroy waits one time-out at most.
  if (destroying_ && destroyTimedOut_) return false;
  if (!stallRaises_ || stallError_) return false;
  destroyTimedOut_ = destroying_;
  try {
    xn_TimeoutAction();
  } catch (...) {
    // Given up: the read fails, the stream is dropped, and the exception
    // reaches the caller from there.
    stallError_ = std::current_exception();
    xn_noteGivenUp();
    return false;
  }
  if (abandonWait_) xn_noteGivenUp();
  return !abandonWait_ && !destroying_;
}

short xn_ClientEnum::first() {
  if (crefBuf != nullptr) {
    ku_reportAbout about(server_, this);
    xn_err.ku_raiseErr(xn_tagInitError);
  }
  if (xn_dead()) {
    xn_dropBatch();
    xn_raiseProtocol();
    return 0;
  }
  // A parent that throws, or a batch buffer that cannot be had, leaves the
  // enumerator dead: the exception goes on to the caller, and nothing that
  // follows can read a reply out of step.
  try {
    // A parent that flows already goes on where it stands.
    if (parentEnum != nullptr && flow_ == nullptr) {
      parentHasMore = parentEnum->first() ? 1 : 0;
      xn_startParentFlow();
    }
    xn_getNextBunch();
  } catch (...) {
    xn_dieOf();
    throw;
  }
  return batchCount > 0 ? 1 : 0;
}

short xn_ClientEnum::next() {
  ++batchPos;
  if (batchPos >= batchCount) {
    try {
      xn_getNextBunch();
    } catch (...) {
      xn_dieOf();
      throw;
    }
  }
  return batchCount > 0 ? 1 : 0;
}

int xn_ClientEnum::fillCrefs(db_Cref* out, int max) {
  // A derived class of the host's may walk otherwise: it gets the
  // next()/cref() loop. The hint-carrying one walks as this one does.
  if (!xn_walksAsLibrary()) return xn_Enum::fillCrefs(out, max);
  int n = 0;
  try {
    while (n < max) {
      // next(), then the rest of the batch at once.
      ++batchPos;
      if (batchPos >= batchCount) {
        xn_getNextBunch();
        if (batchCount <= 0) break;
      }
      if (!xn_positioned()) {
        // What next() would have stood on cannot be read: cref() gives 0.
        out[n++] = 0;
        continue;
      }
      int take = std::min(max - n, batchCount - batchPos);
      std::copy(crefBuf + batchPos, crefBuf + batchPos + take, out + n);
      n += take;
      batchPos += take - 1;
    }
  } catch (...) {
    interruptedFillCount = n;
    xn_dieOf();
    throw;
  }
  return n;
}

void xn_ClientEnum::xn_dieOf() {
  // A raise that a handler took leaves the stream as it was; anything else
  // (std::bad_alloc, a parent's exception) ends the enumerator.
  if (std::current_exception() == nullptr) return;
  try {
    throw;
  } catch (PROTECTEXCEPTION&) {
    return;
  } catch (...) {
  }
  xn_noteFailure(xn_tagProtocolError, ku_formatReport(xn_tagProtocolError, {}));
  stallError_ = nullptr;
  xn_dropQuietly();
}

bool xn_ClientEnum::xn_walksAsLibrary() const {
  if (walksAsLibrary_ < 0) {
    walksAsLibrary_ = xn_isExactly<xn_ClientEnum>() || xn_isExactly<xn_ClientHintEnum>() ? 1 : 0;
  }
  return walksAsLibrary_ != 0;
}

int xn_ClientEnum::cref() { return xn_positioned() ? crefBuf[batchPos] : 0; }

short xn_ClientEnum::skipCref(int target) {
  if (xn_positioned()) {
    while (batchPos < batchCount && crefBuf[batchPos] < target) ++batchPos;
    if (batchPos < batchCount) return 1;
  }
  // The batches asked for ahead come first: the server's enumerator stands
  // behind them, and a skip request now would be answered after them.
  while (!fetched_.empty() || inFlight_ > 0) {
    if (!xn_takeFetched() || batchCount == 0) return 0;
    while (batchPos < batchCount && crefBuf[batchPos] < target) ++batchPos;
    if (batchPos < batchCount) return 1;
  }
  if (xn_dead()) {
    xn_dropBatch();
    xn_raiseProtocol();
    return 0;
  }
  xn_writeRequest(XN_CLIENT_SKIP_TO_CREF, slot, target);
  xn_flush();
  // A reply that breaks off is an error, never a quiet 0: a walk with skips
  // would otherwise end early and look complete.
  auto broken = [this]() -> short {
    if (stream != nullptr) xn_dropStream();
    xn_raiseProtocol();
    return 0;
  };
  for (;;) {
    xn_waitFlowing();
    short status = 0;
    if (!xn_readStatus(status)) return broken();
    int flowed = xn_readFlowStatus(status);
    if (flowed == 0) return broken();
    if (flowed == 1) continue;
    if (status == XN_REPLY_OK) {
      short found = 0;
      if (!xn_readShort(found)) return broken();
      if (found == 0) return 0;
      // The server's next batch begins with the cref its skip stopped on.
      xn_getNextBunch();
      return batchPos < batchCount ? 1 : 0;
    }
    if (status == XN_REPLY_ERROR) {
      ku_str message;
      if (!xn_readMessage(message)) return broken();
      xn_raiseServer(message);
      return 0;
    }
    if (status != XN_REPLY_PARENT_CREFS || flow_ != nullptr) return broken();
    int wanted = 0;
    if (!xn_readInt(wanted)) return broken();
    xn_answerParent(wanted);
  }
}

short xn_ClientEnum::isBrowse() {
  // The replies in flight come before this one; their batches are kept.
  if (inFlight_ > 0 && !xn_dead() && !xn_drainInFlight(false)) xn_dropBatch();
  if (xn_dead()) {
    xn_raiseProtocol();
    return 0;
  }
  xn_writeRequest(XN_CLIENT_IS_BROWSE, slot);
  xn_flush();
  xn_waitFlowing();
  short status = 0;
  bool read = xn_readStatus(status);
  if (read && status == XN_REPLY_OK) {
    int browse = 0;
    if (xn_readInt(browse)) return browse != 0 ? 1 : 0;
  } else if (read && status == XN_REPLY_ERROR) {
    ku_str message;
    if (xn_readMessage(message)) {
      xn_raiseServer(message);
      return 0;
    }
  }
  xn_dropStream();
  xn_raiseProtocol();
  return 0;
}

void xn_ClientEnum::xn_TimeoutAction() {
  ku_reportAbout about(server_, this);
  xn_err.ku_raiseErr(xn_tagTimeoutError) << timeout / kMicrosPerSecond;
}

void xn_ClientEnum::xn_raiseProtocol() {
  if (blockFailure_ != 0) {
    // A refused block names the codec's reason, once.
    ku_str why(std::string(": ") + xn_blockReasonText(blockFailure_));
    blockFailure_ = 0;
    xn_noteFailure(xn_tagProtocolError, ku_formatReport(xn_tagProtocolError, {why}));
    ku_reportAbout about(server_, this);
    xn_err.ku_raiseErr(xn_tagProtocolError) << why;
    return;
  }
  xn_noteFailure(xn_tagProtocolError, ku_formatReport(xn_tagProtocolError, {}));
  ku_reportAbout about(server_, this);
  xn_err.ku_raiseErr(xn_tagProtocolError);
}

void xn_ClientEnum::xn_raiseServer(ku_str const& message) {
  ku_errKind kind = xn_errorReplyKind(message.str());
  xn_noteFailure(xn_tagServerError, ku_formatReport(xn_tagServerError, {message}), kind);
  ku_reportAbout about(server_, this);
  xn_err.ku_raiseErr(xn_tagServerError, kind) << message;
}

void xn_ClientEnum::xn_noteFailure(ku_str const& tag, ku_str const& text) {
  xn_noteFailure(tag, text, ku_tagKind(tag));
}

void xn_ClientEnum::xn_noteFailure(ku_str const& tag, ku_str const& text, ku_errKind kind) {
  if (failed_) return;
  failed_ = true;
  failedKind_ = kind;
  failedTag_ = tag;
  failedText_ = text;
}

void xn_ClientEnum::xn_noteGivenUp() {
  xn_noteFailure(xn_tagTimeoutError, ku_formatReport(xn_tagTimeoutError, {ku_str(timeout / kMicrosPerSecond)}));
}

void xn_ClientEnum::xn_resizeBufs(int capacity) {
  // The batch goes with the old buffer; until the new one exists nothing is held.
  xn_dropBatch();
  bufCapacity = 0;
  crefAlloc = 0;
  int start = capacity < 0 ? capacity : xn_startAlloc(capacity);
  xn_reallocInts(crefBuf, start);
  crefAlloc = start;
  bufCapacity = capacity;
}

int xn_ClientEnum::xn_startAlloc(int capacity) { return std::min(capacity, kBatchBufStart); }

bool xn_ClientEnum::xn_readGrowing(int*& buf, int& alloc, int n) {
  // An allocation failure in the middle of a batch leaves the rest of it
  // unread: the stream is out of step.
  try {
    int got = 0;
    while (got < n) {
      if (got >= alloc) {
        long long grown = std::max(2LL * alloc, static_cast<long long>(kBatchGrowStart));
        if (grown > n) grown = n;
        int* bigger = new int[static_cast<size_t>(grown)];
        std::copy(buf, buf + got, bigger);
        delete[] buf;
        buf = bigger;
        alloc = static_cast<int>(grown);
      }
      int take = std::min(alloc, n) - got;
      if (stream == nullptr || !xn_readInts(stream, buf + got, take)) return false;
      got += take;
    }
    return true;
  } catch (...) {
    xn_dropStream();
    throw;
  }
}

void xn_ClientEnum::xn_sendReqCrefs() {
  xn_writeRequest(XN_CLIENT_REQUEST_CREFS, slot, bufCapacity);
  xn_flush();
}

bool xn_ClientEnum::xn_readBlock(int*& buf, int& alloc, int maxCount, int* count) {
  const char* why = XN_BLOCK_CUT_SHORT;
  xn_blockHeader header;
  bool ok = stream != nullptr && xn_readBlockHeader(stream, std::min(maxCount, XN_MAX_BATCH_CREFS), header, &why);
  if (ok && header.codec == XN_BLOCK_RAW) {
    // The ints of an unpacked batch: the buffer grows as they arrive.
    ok = header.count == 0 || xn_readGrowing(buf, alloc, header.count);
    why = XN_BLOCK_CUT_SHORT;
  } else if (ok) {
    try {
      if (alloc < header.count) {
        // The payload is whole before a value is placed: nothing to keep.
        delete[] buf;
        buf = nullptr;
        alloc = 0;
        buf = new int[static_cast<size_t>(header.count)];
        alloc = header.count;
      }
    } catch (...) {
      xn_dropStream();
      throw;
    }
    // The payload as it arrives, a piece at a time; the batch buffer holds
    // the values once it is whole.
    std::vector<uint8_t> scratch;
    ok = xn_readBlockPayload(stream, header, buf, scratch, &why);
  }
  if (!ok) {
    // A wait given up or killed is that failure, not the block's.
    ko_File* f = dynamic_cast<ko_File*>(stream);
    bool waitEnded = f != nullptr && f->readFailed() && (f->lastError() == ETIMEDOUT || f->lastError() == ECANCELED);
    if (!waitEnded) blockFailure_ = xn_blockReasonCode(why);
    xn_dropStream();
    return false;
  }
  *count = header.count;
  return true;
}

short xn_ClientEnum::xn_readReqCrefs() {
  if (packed_) {
    xn_dropBatch();
    int count = 0;
    if (crefBuf == nullptr || !xn_readBlock(crefBuf, crefAlloc, bufCapacity, &count)) {
      xn_dropStream();
      return 0;
    }
    batchCount = count;
    return 1;
  }
  int count = 0;
  bool read = xn_readInt(count);
  // Until the whole batch is in, there is nothing to stand on.
  xn_dropBatch();
  if (!read) return 0;
  if (count <= 0) return 1;
  // More than was asked for: the reply is broken, and what follows the count
  // is no reply the client could place.
  if (count > bufCapacity || crefBuf == nullptr || !xn_readGrowing(crefBuf, crefAlloc, count)) {
    xn_dropStream();
    return 0;
  }
  batchCount = count;
  return 1;
}

void xn_ClientEnum::xn_sendParentCrefs(int wanted) {
  int n = 0;
  if (parentHasMore != 0 && parentEnum != nullptr) {
    while (n < wanted) {
      if (n == parentBufCapacity) {
        // Grow as the parent yields: double, but never beyond what was asked for.
        int grown = parentBufCapacity < kParentBufStart ? kParentBufStart : parentBufCapacity;
        if (grown <= wanted / 2) {
          grown *= 2;
        } else {
          grown = wanted;
        }
        int* bigger = nullptr;
        xn_reallocInts(bigger, grown);
        for (int k = 0; k < n; ++k) bigger[k] = parentBuf[k];
        delete[] parentBuf;
        parentBuf = bigger;
        parentBufCapacity = grown;
      }
      parentBuf[n] = parentEnum->cref();
      ++n;
      parentHasMore = parentEnum->next() ? 1 : 0;
      if (parentHasMore == 0) break;
    }
  } else {
    parentHasMore = 0;
  }
  if (stream != nullptr) {
    stream->writeInt(XN_CLIENT_PARENT_CREFS);
    stream->writeInt(slot);
    xn_writeCountedInts(stream, parentBuf, n);
  }
  xn_flush();
}

void xn_ClientEnum::xn_waitForData() {
  if (stream == nullptr) return;
  while (!stream->waitForInput(timeout)) {
    try {
      xn_TimeoutAction();
    } catch (...) {
      xn_noteGivenUp();
      xn_dropQuietly();
      throw;
    }
    if (abandonWait_) {
      xn_noteGivenUp();
      xn_dropQuietly();
      return;
    }
  }
}

void xn_ClientEnum::xn_getNextBunch() {
  if (!fetched_.empty()) {
    xn_takeFetched();
    return;
  }
  if (xn_dead()) {
    xn_dropBatch();
    xn_raiseProtocol();
    return;
  }
  // Replies still due were asked for with the old capacity: a new size waits
  // until they are in.
  if (inFlight_ == 0 && bufCapacity != bufferSize) xn_resizeBufs(bufferSize);
  if (bufCapacity == bufferSize) {
    aheadHints_ = dynamic_cast<xn_ClientHintEnum*>(this) != nullptr;
    inFlight_ += xn_topUpRequests(inFlight_, xn_walkDepth());
  }
  xn_takeFetched();
}

int xn_ClientEnum::xn_topUpRequests(int inFlight, int depth) {
  // A full batch says more are likely behind it (the server caps a batch
  // below what may be asked).
  int full = bufCapacity < XN_MAX_BATCH_CREFS ? bufCapacity : XN_MAX_BATCH_CREFS;
  const bool fullBatch = batchCount > 0 && batchCount >= full;
  // One more request in flight for each full batch, as TCP's slow start
  // grows its window: the depth doubles with every round trip of full replies.
  if (fullBatch && grownDepth_ < depth) ++grownDepth_;
  // On the way up every full batch sends at once; at full depth the requests
  // go in groups, so that the way up does not carry a packet per batch.
  const int group = grownDepth_ >= depth && depth / kTopUpGroups > 1 ? depth / kTopUpGroups : 1;
  if (depth > grownDepth_) depth = grownDepth_;
  if (xn_dead()) return 0;
  int want = 0;
  if (batchCount > 0 && !fullBatch) {
    // A short batch: the end is near, or the server is slow; either way more
    // requests in flight do not help until a full batch comes again. One
    // stays in flight while the walk goes on.
    want = inFlight == 0 ? 1 : 0;
  } else if (inFlight <= depth - group) {
    want = depth - inFlight;
  }
  if (want <= 0) return 0;
  int sent = 0;
  if (xn_walksAsLibrary()) {
    short code =
        dynamic_cast<xn_ClientHintEnum*>(this) != nullptr ? XN_CLIENT_REQUEST_HINT_CREFS : XN_CLIENT_REQUEST_CREFS;
    for (; sent < want; ++sent) xn_writeRequest(code, slot, bufCapacity);
    xn_flush();
  } else {
    // A class of the host's may send otherwise: its own step, each time.
    for (; sent < want && !xn_dead(); ++sent) xn_sendReqCrefs();
  }
  return sent;
}

int xn_ClientEnum::xn_walkDepth() const {
  // Parent exchanges nest in the replies: a second request would be read by
  // the server where it waits for a parent answer. A flowing parent asks
  // nothing, and the server keeps requests that come before its crefs.
  if ((parentEnum != nullptr && flow_ == nullptr) || atEnd_) return 1;
  return pipelineDepth_;
}

bool xn_ClientEnum::xn_takeFetched() {
  if (!fetched_.empty()) {
    xn_Fetched f = std::move(fetched_.front());
    fetched_.pop_front();
    if (f.error) {
      xn_dropBatch();
      xn_raiseServer(f.message);
      xn_raiseProtocol();
      return false;
    }
    xn_restoreBatch(f, 0);
    atEnd_ = batchCount == 0;
    return true;
  }
  ku_str message;
  xn_ReplyKind got = xn_readBatchReply(message);
  if (got == xn_kBatchRead) {
    atEnd_ = batchCount == 0;
    // The replies behind the end are read now, so that none is left for a
    // later exchange to take for its own.
    if (atEnd_ && inFlight_ > 0 && !xn_drainInFlight(true)) {
      xn_dropBatch();
      xn_raiseProtocol();
    }
    return true;
  }
  // Nothing was received to stand on.
  xn_dropBatch();
  if (got == xn_kErrorRead) xn_raiseServer(message);
  xn_raiseProtocol();
  return false;
}

xn_ClientEnum::xn_ReplyKind xn_ClientEnum::xn_readBatchReply(ku_str& message) {
  for (;;) {
    xn_waitFlowing();
    short status = 0;
    if (!xn_readStatus(status)) return xn_kBroken;
    int flowed = xn_readFlowStatus(status);
    if (flowed == 0) return xn_kBroken;
    if (flowed == 1) continue;
    if (status == XN_REPLY_OK) {
      if (!xn_readReqCrefs()) return xn_kBroken;
      batchPos = 0;
      if (inFlight_ > 0) --inFlight_;
      return xn_kBatchRead;
    }
    if (status == XN_REPLY_PARENT_CREFS && flow_ == nullptr) {
      int wanted = 0;
      if (!xn_readInt(wanted)) return xn_kBroken;
      xn_answerParent(wanted);
      continue;
    }
    if (status != XN_REPLY_ERROR) {
      xn_dropStream();
      return xn_kBroken;
    }
    xn_dropBatch();
    // A whole error reply leaves the stream in step.
    if (!xn_readMessage(message)) return xn_kBroken;
    if (inFlight_ > 0) --inFlight_;
    return xn_kErrorRead;
  }
}

bool xn_ClientEnum::xn_drainInFlight(bool afterEnd) {
  int pos = batchPos;
  xn_Fetched current = xn_saveBatch();
  while (inFlight_ > 0) {
    ku_str message;
    xn_ReplyKind got = xn_readBatchReply(message);
    if (got == xn_kBroken) return false;
    // A server at its end serves an empty batch without moving: dropping it
    // changes nothing the walk can see.
    if (got == xn_kBatchRead && afterEnd && batchCount == 0) continue;
    xn_Fetched f = got == xn_kErrorRead ? xn_Fetched() : xn_saveBatch();
    f.error = got == xn_kErrorRead;
    f.message = message;
    fetched_.push_back(std::move(f));
  }
  xn_restoreBatch(current, pos);
  return true;
}

xn_ClientEnum::xn_Fetched xn_ClientEnum::xn_saveBatch() {
  xn_Fetched f;
  int n = crefBuf != nullptr && batchCount <= crefAlloc ? batchCount : 0;
  if (n <= 0) return f;
  f.crefs.assign(crefBuf, crefBuf + n);
  xn_ClientHintEnum* h = dynamic_cast<xn_ClientHintEnum*>(this);
  if (h != nullptr && h->fragBuf != nullptr && n <= h->hintAlloc) {
    f.frag.assign(h->fragBuf, h->fragBuf + n);
    f.conf.assign(h->confBuf, h->confBuf + n);
    f.map.assign(h->mapBuf, h->mapBuf + n);
  }
  return f;
}

void xn_ClientEnum::xn_restoreBatch(xn_Fetched const& f, int pos) {
  xn_dropBatch();
  int n = static_cast<int>(f.crefs.size());
  if (n == 0) return;
  // The buffers held this batch once: they grow back to it, never beyond.
  auto growTo = [n](int*& buf, int& alloc) {
    if (alloc >= n) return;
    xn_reallocInts(buf, n);
    alloc = n;
  };
  growTo(crefBuf, crefAlloc);
  std::copy(f.crefs.begin(), f.crefs.end(), crefBuf);
  xn_ClientHintEnum* h = dynamic_cast<xn_ClientHintEnum*>(this);
  if (h != nullptr && static_cast<int>(f.frag.size()) == n) {
    if (h->hintAlloc < n) {
      h->hintAlloc = 0;
      xn_reallocInts(h->fragBuf, n);
      xn_reallocInts(h->confBuf, n);
      xn_reallocInts(h->mapBuf, n);
      h->hintAlloc = n;
    }
    std::copy(f.frag.begin(), f.frag.end(), h->fragBuf);
    std::copy(f.conf.begin(), f.conf.end(), h->confBuf);
    std::copy(f.map.begin(), f.map.end(), h->mapBuf);
  }
  batchCount = n;
  batchPos = pos;
}

void xn_ClientEnum::xn_answerParent(int wanted) {
  // The server waits for the answer: a parent that throws (or an allocation
  // that fails) leaves the exchange half done.
  try {
    xn_sendParentCrefs(wanted);
  } catch (...) {
    xn_dropStream();
    throw;
  }
}

void xn_ClientEnum::xn_dropStream() {
  xn_dropQuietly();
  // A wait that a handler gave up: its exception goes on from here.
  if (stallError_) {
    std::exception_ptr given = stallError_;
    stallError_ = nullptr;
    std::rethrow_exception(given);
  }
}

void xn_ClientEnum::xn_dropTimedOut() {
  xn_dropQuietly();
  lostError_ = ETIMEDOUT;
}

void xn_ClientEnum::xn_dropQuietly() {
  xn_dropBatch();
  // What was asked or read ahead goes with the stream: at depth 1 none of it
  // would have arrived.
  inFlight_ = 0;
  fetched_.clear();
  flow_.reset();
  if (stream == nullptr) return;
  ko_File* f = dynamic_cast<ko_File*>(stream);
  if (f != nullptr) {
    if (f->readFailed() || f->writeFailed()) lostError_ = f->lastError();
    // Whatever is still unsent leaves only if it can at once.
    f->setStallHandler(nullptr);
    f->setRequestLimit(0);
  }
  stream->close();
  delete stream;
  stream = nullptr;
}

void xn_ClientEnum::xn_reallocInts(int*& buf, int capacity) {
  delete[] buf;
  buf = nullptr;
  if (capacity < 0 || static_cast<uint64_t>(capacity) * sizeof(int) > UINT32_MAX) {
    throw std::bad_alloc();
  }
  buf = new int[static_cast<size_t>(capacity)];
}

// Every read that fails leaves the stream out of step: it is dropped.
bool xn_ClientEnum::xn_readStatus(short& status) {
  status = 0;
  return xn_readDone(stream != nullptr && stream->readInt(status));
}

bool xn_ClientEnum::xn_readInt(int& value) { return xn_readDone(stream != nullptr && stream->readInt(value)); }

bool xn_ClientEnum::xn_readShort(short& value) { return xn_readDone(stream != nullptr && stream->readInt(value)); }

bool xn_ClientEnum::xn_readMessage(ku_str& message) {
  message = ku_str();
  return xn_readDone(stream != nullptr && xn_readStr(stream, message));
}

bool xn_ClientEnum::xn_readDone(bool read) {
  if (!read) xn_dropStream();
  return read;
}

void xn_ClientEnum::xn_writeRequest(short code, int value) {
  if (xn_queueBehindFlow(code, value, nullptr)) return;
  if (stream == nullptr) return;
  stream->writeInt(code);
  stream->writeInt(value);
}

void xn_ClientEnum::xn_writeRequest(short code, int value, int second) {
  if (xn_queueBehindFlow(code, value, &second)) return;
  if (stream == nullptr) return;
  stream->writeInt(code);
  stream->writeInt(value);
  stream->writeInt(second);
}

void xn_ClientEnum::xn_flush() {
  if (stream == nullptr) return;
  xn_armStream();
  stream->flush();
}

void xn_ClientEnum::xn_dropBatch() {
  batchCount = 0;
  batchPos = 0;
}

// --- parent flow ---

void xn_setParentFlow(bool on) { parentFlowDefault.store(on); }

bool xn_parentFlowOn() { return parentFlowDefault.load(); }

ko_File* xn_ClientEnum::xn_negotiateParentFlow(ko_File* file) {
  xn_extensionAnswer answer = xn_negotiateExtensions(file, {{XN_EXTENSION_PARENT_FLOW, 1}}, timeout);
  if (answer.status == xn_negotiateUnsupported) {
    // A server of the base protocol: it has ended the connection.
    delete file;
    ko_File* again = xn_connectToService(server_);
    if (again == nullptr) xn_noteFailure(xn_tagProtocolError, ku_formatReport(xn_tagProtocolError, {}));
    return again;
  }
  if (answer.status == xn_negotiateFailed) {
    delete file;
    xn_noteFailure(xn_tagProtocolError,
                   ku_str(("cannot agree on extensions with " + server_.str() + ": " + answer.failure).c_str()));
    ku_reportAbout about(server_, this);
    xn_err.ku_raiseErr(xn_tagProtocolError);
    return nullptr;
  }
  const xn_extensionGrant* grant = answer.find(XN_EXTENSION_PARENT_FLOW);
  if (grant == nullptr) return file;
  std::string why;
  if (!xn_readParentFlowParameters(grant->parameters, &flowWindow_, &why)) {
    // Refused: the parent is answered as asked, which the server still does.
    flowWindow_ = 0;
    ku_reportAbout about(server_, this);
    xn_msg.ku_sendMsg(kTagParentFlowRefused, false)
        << ku_str(("the parent flow is refused: " + why + "; the parent is answered as asked").c_str());
  }
  return file;
}

void xn_ClientEnum::xn_startParentFlow() {
  ko_File* f = dynamic_cast<ko_File*>(stream);
  if (flowWindow_ <= 0 || !flowWanted_ || f == nullptr || parentEnum == nullptr || flow_ != nullptr) return;
  flow_.reset(new xn_parentFlowSender(f, slot, parentEnum, parentHasMore != 0, flowWindow_));
  xn_pumpParentFlow();
}

bool xn_ClientEnum::xn_pumpParentFlow() {
  if (flow_ == nullptr) return stream != nullptr;
  bool sent = false;
  try {
    sent = flow_->pump();
  } catch (...) {
    // The parent threw part way: what the server holds of it is no walk.
    xn_dropStream();
    throw;
  }
  if (flow_ != nullptr) parentHasMore = flow_->parentMore() ? 1 : 0;
  if (!sent) xn_dropStream();
  return sent;
}

void xn_ClientEnum::xn_flushParentFlow() {
  if (flow_ != nullptr && !flow_->finishMessage()) xn_dropQuietly();
}

bool xn_ClientEnum::xn_flowWantsWrite() const { return flow_ != nullptr && flow_->wantsWrite(); }

int xn_ClientEnum::xn_readFlowStatus(short status) {
  if (flow_ == nullptr || (status != XN_REPLY_PARENT_CREDIT && status != XN_REPLY_PARENT_SKIP)) return -1;
  int value = 0;
  if (!xn_readInt(value)) return 0;
  return xn_takeFlowStatus(status, value);
}

int xn_ClientEnum::xn_takeFlowStatus(short status, int value) {
  if (flow_ == nullptr || (status != XN_REPLY_PARENT_CREDIT && status != XN_REPLY_PARENT_SKIP)) return -1;
  if (status == XN_REPLY_PARENT_SKIP) {
    try {
      flow_->skip(value);
    } catch (...) {
      xn_dropStream();
      throw;
    }
  } else if (!flow_->credit(value)) {
    xn_noteFailure(xn_tagProtocolError, ku_str(flow_->why().c_str()));
    xn_dropStream();
    return 0;
  }
  return xn_pumpParentFlow() ? 1 : 0;
}

void xn_ClientEnum::xn_waitFlowing() {
  if (!xn_pumpParentFlow() || !xn_flowWantsWrite()) {
    xn_waitForData();
    return;
  }
  ko_File* f = dynamic_cast<ko_File*>(stream);
  long long startNs = xn_clientNowNs();
  while (f != nullptr && flow_ != nullptr && flow_->wantsWrite() && !f->hasPendingInput() && !f->killRequested()) {
    if (timeout >= 0 && xn_clientNowNs() - startNs > static_cast<long long>(timeout) * 1000LL) break;
    pollfd p{};
    p.fd = f->fd();
    p.events = POLLIN | POLLOUT;
    if (poll(&p, 1, kFlowWaitSliceMs) < 0 && errno != EINTR) break;
    if ((p.revents & (POLLIN | POLLHUP | POLLERR)) != 0) return;
    if (!xn_pumpParentFlow()) return;
  }
  // Input, nothing more to send, or no room for the time-out: the reply's wait.
  xn_waitForData();
}

bool xn_ClientEnum::xn_queueBehindFlow(short code, int value, const int* second) {
  if (flow_ == nullptr || !flow_->wantsWrite()) return false;
  // A flow message the socket took part of leaves first; the request waits
  // behind it in the flow, so that writing it never waits on the socket.
  auto big = [](std::string& b, unsigned v, int bytes) {
    for (int k = bytes - 1; k >= 0; --k) b.push_back(static_cast<char>((v >> (8 * k)) & 0xff));
  };
  std::string b;
  big(b, static_cast<unsigned short>(code), 2);
  big(b, static_cast<unsigned>(value), 4);
  if (second != nullptr) big(b, static_cast<unsigned>(*second), 4);
  flow_->queueBytes(b);
  xn_pumpParentFlow();
  return true;
}
