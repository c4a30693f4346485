// xn_parentFlowSender: a parent streamed ahead of the server's asks.
#include "client/xn_parentFlow.h"

#include <algorithm>

#include "protocol/xn_extensions.h"

// A null parent counts as one already ended, so with nothing else queued the first pump() sends
// just the done message. credit_ starts at the full window, encodeFlow() lowers it and credit()
// raises it, so window_ - credit_ is the number of crefs the server has not credited back.
xn_parentFlowSender::xn_parentFlowSender(ko_File* stream, int slot, xn_Enum* parent, bool parentMore, int window)
    : stream_(stream),
      slot_(slot),
      parent_(parent),
      more_(parentMore && parent != nullptr),
      window_(window),
      credit_(window) {}

void xn_parentFlowSender::putShort(short v) {
  out_.push_back(static_cast<unsigned char>(static_cast<unsigned short>(v) >> 8));
  out_.push_back(static_cast<unsigned char>(v));
}

void xn_parentFlowSender::putInt(int v) {
  // High byte first, whatever the host's order: 258 goes out as 0, 0, 1, 2.
  unsigned u = static_cast<unsigned>(v);
  out_.push_back(static_cast<unsigned char>(u >> 24));
  out_.push_back(static_cast<unsigned char>(u >> 16));
  out_.push_back(static_cast<unsigned char>(u >> 8));
  out_.push_back(static_cast<unsigned char>(u));
}

void xn_parentFlowSender::queueBytes(std::string const& bytes) { out_.insert(out_.end(), bytes.begin(), bytes.end()); }

// Starts out_ afresh, so it may run only once the previous message is wholly written; pump() sees
// to that. n must exceed neither the parked crefs nor the credit.
void xn_parentFlowSender::encodeFlow(int n) {
  out_.clear();
  outPos_ = 0;
  // The header takes 10 bytes (a short and two ints), so 3 crefs make 22.
  out_.reserve(10 + 4 * static_cast<size_t>(n));
  putShort(XN_CLIENT_PARENT_FLOW);
  putInt(slot_);
  putInt(n);
  for (int i = 0; i < n; ++i) putInt(pending_[pendingHead_ + static_cast<size_t>(i)]);
  pendingHead_ += static_cast<size_t>(n);
  if (pendingHead_ == pending_.size()) {
    pending_.clear();
    pendingHead_ = 0;
  }
  // Credit is spent when crefs are encoded, not when the socket takes them.
  credit_ -= n;
}

void xn_parentFlowSender::encodeDone() {
  out_.clear();
  outPos_ = 0;
  putShort(XN_CLIENT_PARENT_DONE);
  putInt(slot_);
  doneQueued_ = true;
}

bool xn_parentFlowSender::pump() {
  for (;;) {
    if (outPos_ < out_.size()) {
      long k = stream_->writeUnbuffered(out_.data() + outPos_, out_.size() - outPos_);
      if (k < 0) return false;
      outPos_ += static_cast<size_t>(k);
      // The socket is full: the rest waits for the next pump.
      if (outPos_ < out_.size()) return true;
      out_.clear();
      outPos_ = 0;
    }
    if (doneQueued_) return true;
    int parked = static_cast<int>(pending_.size() - pendingHead_);
    // With a credit of 10000 the first message carries up to 8192 crefs and the next up to 1808.
    int room = std::min(credit_, kChunk);
    // The parent is read only as far as the credit lets its crefs leave.
    while (more_ && parked < room) {
      pending_.push_back(parent_->cref());
      ++parked;
      more_ = parent_->next() != 0;
    }
    int n = std::min(parked, room);
    if (n > 0) {
      encodeFlow(n);
    } else if (parked == 0 && !more_) {
      // Reached only with nothing parked, so the end follows the last cref; it needs no credit.
      encodeDone();
    } else {
      return true;  // out of credit
    }
  }
}

bool xn_parentFlowSender::finishMessage() {
  if (outPos_ >= out_.size()) return true;
  bool ok = stream_->writeBytes(out_.data() + outPos_, out_.size() - outPos_) && stream_->flush();
  out_.clear();
  outPos_ = 0;
  return ok;
}

bool xn_parentFlowSender::credit(int n) {
  // Window 100 with 40 held: 60 are out, so 60 is accepted and 61 refused. Comparing against the
  // difference keeps a huge n from overflowing credit_.
  if (n < 1 || n > window_ - credit_) {
    why_ = "parent-flow: a credit of " + std::to_string(n) + " crefs where " + std::to_string(window_ - credit_) +
           " of the window of " + std::to_string(window_) + " were out";
    return false;
  }
  credit_ += n;
  return true;
}

void xn_parentFlowSender::skip(int target) {
  while (pendingHead_ < pending_.size() && pending_[pendingHead_] < target) ++pendingHead_;
  // A parked cref at or above the target means the parent already stands past it and must not be
  // moved. The dropped ones cost no credit, as they were never encoded.
  if (pendingHead_ < pending_.size()) return;
  pending_.clear();
  pendingHead_ = 0;
  // Nothing parked reaches the target: the parent itself moves there.
  if (more_ && parent_->cref() < target) more_ = parent_->skipCref(target) != 0;
}
