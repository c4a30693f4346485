// A walk's clock on a thread of its own: it shows progress on standard error
// (when asked, from half a second on) and, for a parallel walk, turns an
// abandoned wait (see xn_walkControl) into a kill request on the walk's box,
// since the parallel enumerator polls its servers without a time limit.
#pragma once

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "kernel/kt_asyncProcessBox.h"
#include "tools/xn_walkControl.h"

class xn_walkTicker {
 public:
  // killBox may be null (nothing to kill); the ticker starts at once.
  xn_walkTicker(xn_walkControl* control, kt_asyncProcessBox* killBox, bool showProgress);
  // Stops the thread and clears the progress line.
  ~xn_walkTicker();
  xn_walkTicker(const xn_walkTicker&) = delete;
  xn_walkTicker& operator=(const xn_walkTicker&) = delete;

  // The crefs walked so far.
  void setCount(long long crefs) { count_.store(crefs, std::memory_order_relaxed); }
  void stop();

 private:
  void run();

  xn_walkControl* control_;
  kt_asyncProcessBox* killBox_;
  bool showProgress_;
  bool lineShown_ = false;
  std::atomic<long long> count_{0};
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};
