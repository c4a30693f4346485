#include "tools/xn_walkClient.h"

#include "kernel/ku_err.h"
#include "protocol/xn_protocol.h"

void xn_walkDestroyExchange(ko_rawFile*& stream, int slot, bool exchange, xn_walkControl* control) {
  ko_rawFile* s = stream;
  if (s == nullptr) return;
  if (control != nullptr) {
    control->beginStep();
    if (control->abandoning()) exchange = false;
  }
  if (exchange && slot >= 0 && !s->readFailed() && !s->writeFailed()) {
    s->writeInt(XN_CLIENT_DESTROY_ENUM);
    s->writeInt(slot);
    s->flush();
    bool answered = true;
    while (answered && !s->waitForInput(XN_WALK_TICK_US)) {
      if (control != nullptr && control->shouldAbandonWait()) answered = false;
    }
    // A refusal leaves the enumerator behind on the server: the program is
    // told as it is told of any error reply, under the library's own tag.
    short status = 0;
    ku_str message;
    if (answered && s->readInt(status) && status == XN_REPLY_ERROR && xn_readStr(s, message)) {
      // Raised from a destructor: a handler that takes it must not throw out of it.
      try {
        ku_err(0, 8).ku_raiseErr("xnServerError") << message;
      } catch (...) {
      }
    }
  }
  s->close();
  delete s;
  stream = nullptr;
}
