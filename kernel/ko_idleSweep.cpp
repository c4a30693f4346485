// Connections at rest in the event set: when each rest runs out, and the
// timer's sweep that ends those whose time is up.
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/ko_loopMetrics.h"
#include "kernel/ko_loopState.h"
#include "kernel/ko_posix.h"
#include "kernel/ko_serviceState.h"

namespace ko_loop {

void Loop::rest(Connection* c) {
  long long endNs = 0;
  const char* why = nullptr;
  if (c->draining) {
    endNs = c->drainEndNs;
    why = "refused";
  } else if (c->handshake) {
    endNs = c->handshakeEndNs;
    why = "handshake deadline";
    // A peer that sends nothing of its handshake is dropped at the idle limit, as one silent in a request.
    long idleUs = c->stream->idleLimit();
    if (idleUs >= 0) {
      long long silentNs = ko_monotonicNs() + usToNs(idleUs);
      if (endNs == 0 || silentNs < endNs) {
        endNs = silentNs;
        why = "idle limit";
      }
    }
  } else if (c->idleTimeoutUs > 0) {
    endNs = ko_monotonicNs() + usToNs(c->idleTimeoutUs);
    why = "idle timeout";
  }
  c->restEndNs.store(endNs, std::memory_order_relaxed);
  c->restWhy.store(why, std::memory_order_relaxed);
  unsigned rests = c->state.load(std::memory_order_relaxed) >> 2;
  c->state.store(((rests + 1) << 2) | kAtRest, std::memory_order_release);
}

void Loop::sweep() {
  long long now = ko_monotonicNs();
  // Counted and logged once the lock is let go.
  int handshakesExpired = 0;
  std::vector<long> idleExpired;
  ko_uniqueLock guard(connsLock_);
  for (Connection* c : conns_) {
    unsigned state = c->state.load(std::memory_order_acquire);
    if ((state & 3u) != kAtRest) continue;
    long long endNs = c->restEndNs.load(std::memory_order_relaxed);
    if (endNs == 0 || now < endNs) continue;
    const char* why = c->restWhy.load(std::memory_order_relaxed);
    c->expiredWhy.store(why, std::memory_order_release);
    if (!c->state.compare_exchange_strong(state, (state & ~3u) | kExpired, std::memory_order_acq_rel)) continue;
    // Counted before its peer can see the close; logged once the lock is let go.
    std::string reason(why == nullptr ? "" : why);
    if (reason == "handshake deadline") {
      counts_.budgetBites[kHandshakeDeadline].fetch_add(1, std::memory_order_relaxed);
      ++handshakesExpired;
    }
    if (reason == "idle timeout") {
      counts_.budgetBites[kIdleTimeout].fetch_add(1, std::memory_order_relaxed);
      idleExpired.push_back(c->idleTimeoutUs);
    }
    // Its own event closes it, on the thread that takes it: the sweep frees nothing.
    ::shutdown(c->fd, SHUT_RDWR);
  }
  guard.unlock();
  if (handshakesExpired > 0) counts_.budgetLog(kHandshakeDeadline, ko_handshakeTimeoutSetting() / 1000);
  for (long us : idleExpired) counts_.budgetLog(kIdleTimeout, us / 1000);
}
// The timer's tick: the sweep, and the end of a pause of the listener.
void Loop::resumeAccepting() {
  uint64_t expirations;
  while (read(timerFd_, &expirations, sizeof expirations) > 0) {
  }
  sweep();
  if (acceptPaused_.exchange(false)) watch(listenFd_, &listenerTag_, EPOLLIN | EPOLLONESHOT, EPOLL_CTL_MOD);
  watch(timerFd_, &timerTag_, EPOLLIN | EPOLLONESHOT, EPOLL_CTL_MOD);
}

}  // namespace ko_loop
