// A walk's clock on a thread of its own. Every tick it:
// - for a parallel walk, asks whether the walk is to end, and if so makes a
//   kill request on the walk's box (the parallel enumerator polls its
//   servers without a time limit);
// - runs the optional onTick (the walk flushes the crefs a terminal waits for);
// - from half a second on, shows the progress on the status line, when given:
//   the crefs so far, the rate, and when the walk's span of crefs is known
//   the share of it done and the time left.
//
// The walk reports its progress once per batch (setProgress); the ticker
// never asks the walk's thread for anything.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "kernel/kt_asyncProcessBox.h"
#include "tools/xn_statusLine.h"

// The progress text: "1200000 crefs, 0.8 s, 1500000 crefs/s"; with a
// fraction done (0..1; below 0: unknown) ", 40.0%" after the count, and with
// a time left (below 0: unknown) ", 2 s left" at the end.
std::string xn_progressText(long long crefs, double seconds, double fraction, double secondsLeft);
// "2 s", "3 min 05 s", "2 h 07 min".
std::string xn_durationText(double seconds);

class xn_walkTicker {
 public:
  struct Setup {
    std::function<bool()> shouldEnd;        // runs on the ticker's thread
    kt_asyncProcessBox* killBox = nullptr;  // null (or no shouldEnd): nothing is killed
    std::function<void()> onTick;
    xn_statusLine* progress = nullptr;  // null: no progress shown
    long long span = 0;                 // the crefs the walk's parts span; 0: unknown
  };
  // The ticker starts at once.
  explicit xn_walkTicker(Setup setup);
  // Stops the thread and clears the progress line.
  ~xn_walkTicker();
  xn_walkTicker(const xn_walkTicker&) = delete;
  xn_walkTicker& operator=(const xn_walkTicker&) = delete;

  // The crefs walked so far, and how much of the span lies behind the walk.
  void setProgress(long long crefs, long long spanDone) {
    count_.store(crefs, std::memory_order_relaxed);
    spanDone_.store(spanDone, std::memory_order_relaxed);
  }
  void stop();

 private:
  void run();

  Setup setup_;
  std::atomic<long long> count_{0};
  std::atomic<long long> spanDone_{0};
  std::mutex lock_;  // guards stopping_
  std::condition_variable wake_;
  bool stopping_ = false;
  std::thread thread_;
};
