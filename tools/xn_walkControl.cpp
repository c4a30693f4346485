/*
 * Decides whether a wait should stop, from three flags and the age of the current step. Nothing
 * here resets a flag, so once one is set all later waits stop too.
 */
#include "tools/xn_walkControl.h"

#include <chrono>

xn_walkControl::xn_walkControl(double timeoutSeconds)
    : timeoutSeconds_(timeoutSeconds > 0 ? timeoutSeconds : 0),
      timeoutNs_(static_cast<int64_t>(timeoutSeconds_ * 1e9)),
      stepStartNs_(nowNs()) {}

int64_t xn_walkControl::nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void xn_walkControl::beginStep() { stepStartNs_.store(nowNs()); }

bool xn_walkControl::shouldAbandonWait() {
  if (interrupted_.load() || gaveUp_.load() || timedOut_.load()) return true;
  if (timeoutNs_ > 0 && nowNs() - stepStartNs_.load() > timeoutNs_) {
    timedOut_.store(true);
    return true;
  }
  return false;
}
