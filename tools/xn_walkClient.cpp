/*
 * Closes and deletes a client's stream, telling the server first where that still makes sense.
 */
#include "tools/xn_walkClient.h"

#include "protocol/xn_protocol.h"

void xn_walkDestroyExchange(ko_rawFile*& stream, int slot, bool exchange, xn_walkControl* control) {
  ko_rawFile* s = stream;
  if (s == nullptr) return;
  if (control != nullptr) {
    // Gives the exchange a full time-out of its own; an earlier timedOut() still stands and ends
    // the wait at its first check.
    control->beginStep();
    if (control->abandoning()) exchange = false;
  }
  if (exchange && slot >= 0 && !s->readFailed() && !s->writeFailed()) {
    s->writeInt(XN_CLIENT_DESTROY_ENUM);
    s->writeInt(slot);
    s->flush();
    while (!s->waitForInput(XN_WALK_TICK_US)) {
      if (control != nullptr && control->shouldAbandonWait()) break;
    }
    // The walk is over: whatever the server answers changes nothing for it.
  }
  s->close();
  delete s;
  stream = nullptr;
}
