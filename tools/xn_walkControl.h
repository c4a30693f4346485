// What ends a walk early: an interrupt, or a step (a handshake, a batch, a
// skip, a destroy exchange) that waits longer than the time-out.
//
// The walk marks the start of each step; the waits inside it ask
// shouldAbandonWait() whenever they have waited a while. interrupt() is safe
// from a signal handler.
#pragma once

#include <atomic>
#include <cstdint>

class xn_walkControl {
 public:
  // timeoutSeconds <= 0: steps may wait without limit.
  explicit xn_walkControl(double timeoutSeconds);

  void beginStep();
  // Async-signal-safe.
  void interrupt() { interrupted_.store(true); }
  bool interrupted() const { return interrupted_.load(); }
  // The walk will not go on: every later wait is abandoned at once.
  void giveUp() { gaveUp_.store(true); }

  // Interrupted, or given up: nothing more is to be waited for.
  bool abandoning() const { return interrupted_.load() || gaveUp_.load(); }
  // True when a wait should stop now; a step past its time marks timedOut().
  bool shouldAbandonWait();
  bool timedOut() const { return timedOut_.load(); }
  // A wait elsewhere (a server of a parallel walk) ran out of time.
  void markTimedOut() { timedOut_.store(true); }
  double timeoutSeconds() const { return timeoutSeconds_; }

 private:
  static int64_t nowNs();

  double timeoutSeconds_;
  int64_t timeoutNs_;
  std::atomic<int64_t> stepStartNs_;
  std::atomic<bool> interrupted_{false};
  std::atomic<bool> gaveUp_{false};
  std::atomic<bool> timedOut_{false};
  static_assert(std::atomic<bool>::is_always_lock_free, "the interrupt flag must be signal-safe");
};
