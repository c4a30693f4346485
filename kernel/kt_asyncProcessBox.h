// kt_asyncProcessBox: a kill flag that any thread or a signal handler may set.
#pragma once

#include <atomic>

class kt_asyncProcessBox {
 public:
  // Nonzero once the walk that polls this box is to stop.
  short kt_asyncKillCheck() const { return killed_.load(std::memory_order_relaxed) ? 1 : 0; }
  // Async-signal-safe.
  void kt_asyncKill() { killed_.store(1, std::memory_order_relaxed); }
  void kt_asyncReset() { killed_.store(0, std::memory_order_relaxed); }

 private:
  std::atomic<int> killed_{0};
  static_assert(std::atomic<int>::is_always_lock_free, "kill flag must be signal-safe");
};
