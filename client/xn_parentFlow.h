// Internal to the client side: not installed with the public headers.
// xn_parentFlowSender: a client's parent streamed to its server ahead of the
// server's asks, under the extension "parent-flow" (docs/protocol.md).
//
// The sender holds the credit the server granted (the window, at first) and
// sends at most that many crefs beyond what the server has credited back.
// It never waits on the socket: pump() writes what the socket takes now and
// parks the rest (the bytes of a message begun, and crefs taken from the
// parent but not yet put in a message), so that a walk reading replies as
// they arrive is never held by its own sending. Parked crefs below a skip's
// target are dropped unsent.
//
// Memory: at most one message of crefs taken ahead (kChunk, and never more
// than the credit), and the bytes of one message.
#pragma once

#include <string>
#include <vector>

#include "enum/xn_enum.h"
#include "kernel/ko_File.h"

class xn_parentFlowSender {
 public:
  // `parent` is not owned and has been started; `parentMore` is what its
  // first() said. `window` is the granted window, 1..XN_MAX_PARENT_FLOW_WINDOW.
  xn_parentFlowSender(ko_File* stream, int slot, xn_Enum* parent, bool parentMore, int window);

  // Sends what the credit and the socket allow, taking crefs from the parent
  // as they are needed; the end of the parent goes as its own message. False
  // when the stream failed. The parent's exceptions go through.
  bool pump();
  // Sends all that waits, waiting as a flush does. False when the stream failed.
  bool finishMessage();
  // Bytes of a request, to leave after what waits (a message the socket
  // took part of), as the socket takes them.
  void queueBytes(std::string const& bytes);
  // XN_REPLY_PARENT_CREDIT: false (with why()) for a credit below 1 or one
  // that takes the sender beyond its window.
  bool credit(int n);
  // XN_REPLY_PARENT_SKIP: no cref below `target` is wanted any more.
  void skip(int target);

  // Bytes wait for room in the socket.
  bool wantsWrite() const { return outPos_ < out_.size(); }
  // The parent may yield more (it has not been seen to end).
  bool parentMore() const { return more_ || pendingHead_ < pending_.size(); }
  int creditHeld() const { return credit_; }
  std::string const& why() const { return why_; }

  // Crefs in one flow message at most.
  static constexpr int kChunk = 8192;

 private:
  void encodeFlow(int n);
  void encodeDone();
  void putShort(short v);
  void putInt(int v);

  ko_File* stream_;
  int slot_;
  xn_Enum* parent_;
  bool more_;
  int window_;
  int credit_;
  bool doneQueued_ = false;
  // Taken from the parent, not yet in a message: [pendingHead_, size()).
  std::vector<int> pending_;
  size_t pendingHead_ = 0;
  // One encoded message (and requests queued behind it) not yet all on the
  // socket: [outPos_, size()).
  std::vector<unsigned char> out_;
  size_t outPos_ = 0;
  std::string why_;
};
