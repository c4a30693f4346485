#include "server/xn_remoteParentEnum.h"

#include <atomic>

#include "kernel/ku_err.h"
#include "protocol/xn_extensions.h"
#include "protocol/xn_module.h"
#include "protocol/xn_protocol.h"
#include "server/xn_connect.h"
#include "server/xn_server.h"

namespace {

const int kSmallestAsk = 20;
const int kLargestAsk = 65536;
// Read as each proxy is made, possibly on several serving threads.
std::atomic<int> parentBatchMax{kSmallestAsk};
// Read at every offer of extensions, possibly on several serving threads.
std::atomic<int> parentFlowWindow{XN_DEFAULT_PARENT_FLOW_WINDOW};

}  // namespace

xn_remoteParentEnum::xn_remoteParentEnum(ko_rawFile* from, xn_connect* owner)
    : xn_Enum(nullptr, nullptr, nullptr),
      connection(owner),
      stream(from),
      requestSize(20),
      bufCapacity(0),
      batchCount(0),
      batchPos(0),
      crefBuf(nullptr),
      askMax(xn_parentBatchMax()),
      nextAsk(requestSize),
      lastAsk(requestSize),
      buffer_(owner != nullptr ? &owner->memory : nullptr),
      ringHold_(owner != nullptr ? &owner->memory : nullptr) {}

xn_remoteParentEnum::~xn_remoteParentEnum() { delete[] crefBuf; }

short xn_remoteParentEnum::first() {
  if (flowing()) {
    // Flowing: the parent goes on from where it stands, as a fetch would.
    awaitFlow();
    return flowAtHand();
  }
  xn_fetchParentCrefs();
  return batchCount > 0 ? 1 : 0;
}

short xn_remoteParentEnum::next() {
  if (flowing()) {
    if (held_ > 0) consumeFlow();
    awaitFlow();
    return flowAtHand();
  }
  ++batchPos;
  if (batchPos >= batchCount && batchCount > 0) xn_fetchParentCrefs();
  return batchCount > 0 ? 1 : 0;
}

int xn_remoteParentEnum::cref() {
  if (flowing()) return held_ > 0 ? ring_[static_cast<size_t>(head_)] : 0;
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

short xn_remoteParentEnum::skipCref(int target) {
  if (!flowing()) return xn_Enum::skipCref(target);
  for (;;) {
    while (held_ > 0 && ring_[static_cast<size_t>(head_)] < target) consumeFlow();
    if (held_ > 0) return 1;
    if (flowEnded_) return 0;
    // Nothing held reaches the target: the client skips its parent, and
    // what it sent before it knew is dropped here as it comes.
    if (!haveFloor_ || target > floor_) {
      floor_ = target;
      haveFloor_ = true;
      stream->writeInt(XN_REPLY_PARENT_SKIP);
      stream->writeInt(target);
    }
    awaitFlow();
  }
}

void xn_remoteParentEnum::consumeFlow() {
  head_ = head_ + 1 == window_ ? 0 : head_ + 1;
  --held_;
  ++unreturned_;
  // Half the window back at once keeps the client sending while the rest is walked.
  if (unreturned_ >= (window_ + 1) / 2) {
    xn_returnCredit();
    stream->flush();
  }
}

void xn_remoteParentEnum::xn_returnCredit() {
  if (unreturned_ <= 0) return;
  stream->writeInt(XN_REPLY_PARENT_CREDIT);
  stream->writeInt(unreturned_);
  outstanding_ -= unreturned_;
  unreturned_ = 0;
}

void xn_remoteParentEnum::awaitFlow() {
  while (held_ == 0 && !flowEnded_) {
    bool taken = false;
    try {
      // The client may be out of credit: what was consumed goes back first.
      xn_returnCredit();
      stream->flush();
      short code = 0;
      if (!stream->readInt(code)) {
        taken = false;
      } else if (code == XN_CLIENT_PARENT_FLOW || code == XN_CLIENT_PARENT_DONE) {
        taken = connection->xn_parentFlow(stream, code);
      } else {
        // The client walks ahead: its next request came before the crefs.
        taken = connection->xn_stashRequest(stream, code);
      }
    } catch (PROTECTEXCEPTION&) {
      throw;
    } catch (...) {
      connection->outOfStep = true;
      throw;
    }
    if (!taken) {
      // Whatever came instead cannot be placed: the request ends the connection.
      connection->outOfStep = true;
      ku_err err(0, 8);
      if (xn_errText.empty()) xn_errText = "Protocol error or connection closed by client";
      err.ku_raiseErr("xnBadParentCrefs") << xn_errText;
      return;
    }
  }
}

short xn_remoteParentEnum::xn_takeFlow(int count, int window) {
  if (flowFailed_) {
    xn_errText = "Protocol error: the parent flow of this slot was refused already";
    return 0;
  }
  if (ring_ == nullptr) {
    ku_str why;
    if (window < 1 ||
        !ringHold_.ko_tryCharge(static_cast<long long>(window) * static_cast<long long>(sizeof(int)), &why)) {
      flowFailed_ = true;
      xn_errText = why;
      return 0;
    }
    ring_.reset(new int[static_cast<size_t>(window)]);
    window_ = window;
  }
  if (count < 0) {
    flowEnded_ = true;
    return 1;
  }
  if (flowEnded_) {
    xn_errText = "Protocol error: parent crefs after the end of the parent";
    flowFailed_ = true;
    return 0;
  }
  if (count < 1) {
    xn_errText = (xn_fmt >> "Protocol error: a parent flow of %d crefs" << count).ku_flushStr();
    flowFailed_ = true;
    return 0;
  }
  if (count > window_ - outstanding_) {
    xn_errText = (xn_fmt >> "Protocol error: %d parent crefs overrun the window of %d crefs (%d free)"
                                << count << window_ << (window_ - outstanding_))
                     .ku_flushStr();
    flowFailed_ = true;
    return 0;
  }
  outstanding_ += count;
  for (int i = 0; i < count; ++i) {
    int v = 0;
    if (!stream->readInt(v)) {
      xn_errText = "Protocol error: XN_CLIENT_PARENT_FLOW";
      flowFailed_ = true;
      return 0;
    }
    if (haveFloor_ && v < floor_) {
      ++unreturned_;
      continue;
    }
    int tail = head_ + held_;
    if (tail >= window_) tail -= window_;
    ring_[static_cast<size_t>(tail)] = v;
    ++held_;
  }
  return 1;
}

void xn_setParentFlowWindow(int window) {
  if (window < 0) window = 0;
  if (window > XN_MAX_PARENT_FLOW_WINDOW) window = XN_MAX_PARENT_FLOW_WINDOW;
  parentFlowWindow.store(window);
}

int xn_parentFlowWindow() { return parentFlowWindow.load(); }

void xn_setParentBatchMax(int max) {
  if (max < kSmallestAsk) max = kSmallestAsk;
  if (max > kLargestAsk) max = kLargestAsk;
  parentBatchMax.store(max);
}

int xn_parentBatchMax() { return parentBatchMax.load(); }
