// The remote enumerators of a walk by a program, with the program's reaction
// to a wait that goes on: it looks at the walk's control every tick and, when
// the walk is interrupted or the step has run out of time, gives the wait up
// (the enumerator drops its stream and reports the end it met). A tick comes
// in the middle of a reply as at its start.
//
// The destroy exchange is made here, under the same control, so that a server
// that stopped answering cannot hold the program at its end. After an
// abandoned walk, a broken stream or a handshake that gave no slot there is
// nothing to tell the server: the stream is closed without the exchange (the
// server drops the enumerator with the connection).
#pragma once

#include <string>

#include "client/xn_client.h"
#include "tools/xn_walkControl.h"

// How long one wait lasts before the control is asked again (microseconds).
const int XN_WALK_TICK_US = 100 * 1000;

// Ends a client's stream: the destroy exchange first when `exchange` and
// nothing speaks against it, then close and delete; `stream` becomes null.
void xn_walkDestroyExchange(ko_rawFile*& stream, int slot, bool exchange, xn_walkControl* control);

template <class Base>
class xn_walkClient : public Base {
 public:
  xn_walkClient(ko_File* file, xn_Enum* parent, ku_str const& name, xn_walkControl* control)
      : Base(file, parent, name), control_(control) {
    this->timeout = XN_WALK_TICK_US;
    // Only the time-out action and the destroy are its own.
    this->xn_declareLibraryWalk();
  }
  ~xn_walkClient() override { xn_walkDestroyExchange(this->stream, this->slot, !abandoned_, control_); }
  xn_walkClient(const xn_walkClient&) = delete;
  xn_walkClient& operator=(const xn_walkClient&) = delete;

  void xn_TimeoutAction() override {
    if (control_ == nullptr || !control_->shouldAbandonWait()) return;
    abandoned_ = true;
    this->xn_abandonWait();
  }

  bool abandoned() const { return abandoned_; }

 private:
  xn_walkControl* control_;
  bool abandoned_ = false;
};

typedef xn_walkClient<xn_ClientEnum> xn_walkPlainClient;
typedef xn_walkClient<xn_ClientHintEnum> xn_walkHintClient;
