// The remote enumerators of a walk by a program, with the program's reaction
// to a wait that goes on: it looks at the walk's control every tick and, when
// the walk is interrupted or the step has run out of time, ends the wait by
// closing the stream (the enumerator then reports the end it met).
//
// A stream that is closed or broken, or a handshake that gave no slot, leaves
// nothing to destroy on the server: such an enumerator is dropped without the
// destroy exchange, which could only fail.
#pragma once

#include <string>

#include "client/xn_client.h"
#include "tools/xn_walkControl.h"

// How long one wait lasts before the control is asked again (microseconds).
const int XN_WALK_TICK_US = 100 * 1000;

template <class Base>
class xn_walkClient : public Base {
 public:
  xn_walkClient(ko_File* file, xn_Enum* parent, ku_str const& name, xn_walkControl* control)
      : Base(file, parent, name), control_(control) {
    this->timeout = XN_WALK_TICK_US;
  }
  ~xn_walkClient() override {
    if (control_ != nullptr) control_->beginStep();
    ko_rawFile* s = this->stream;
    if (s != nullptr && (abandoned_ || this->slot < 0 || s->readFailed() || s->writeFailed())) {
      s->close();
      delete s;
      this->stream = nullptr;
    }
  }
  xn_walkClient(const xn_walkClient&) = delete;
  xn_walkClient& operator=(const xn_walkClient&) = delete;

  void xn_TimeoutAction() override {
    if (control_ == nullptr || !control_->shouldAbandonWait()) return;
    abandoned_ = true;
    // A closed stream has input at once (its reads fail), so the wait ends.
    if (this->stream != nullptr) this->stream->close();
  }

  bool abandoned() const { return abandoned_; }

 private:
  xn_walkControl* control_;
  bool abandoned_ = false;
};

typedef xn_walkClient<xn_ClientEnum> xn_walkPlainClient;
typedef xn_walkClient<xn_ClientHintEnum> xn_walkHintClient;
