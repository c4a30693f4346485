// A walk's clock on a thread of its own: it shows progress on standard error
// (when asked, from half a second on) and, for a parallel walk, asks every
// tick whether the walk is to end, and if so makes a kill request on the
// walk's box (the parallel enumerator polls its servers without a time limit).
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "kernel/kt_asyncProcessBox.h"

class xn_walkTicker {
 public:
  // shouldEnd runs on the ticker's thread; with a null killBox (or an empty
  // shouldEnd) nothing is killed. The ticker starts at once.
  xn_walkTicker(std::function<bool()> shouldEnd, kt_asyncProcessBox* killBox, bool showProgress);
  // Stops the thread and clears the progress line.
  ~xn_walkTicker();
  xn_walkTicker(const xn_walkTicker&) = delete;
  xn_walkTicker& operator=(const xn_walkTicker&) = delete;

  // The crefs walked so far.
  void setCount(long long crefs) { count_.store(crefs, std::memory_order_relaxed); }
  void stop();

 private:
  void run();

  std::function<bool()> shouldEnd_;
  kt_asyncProcessBox* killBox_;
  bool showProgress_;
  bool lineShown_ = false;
  std::atomic<long long> count_{0};
  std::mutex lock_;
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};
