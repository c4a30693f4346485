/*
 * Formats a walk's progress and runs its periodic work on a separate thread. The walk leaves its
 * counts in two atomics, and run() reads them between timed waits on wake_. It holds lock_ while
 * it works, so the callbacks run under that lock and must not call stop(), which takes it too.
 */
#include "tools/xn_walkTicker.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>

namespace {

const auto kTick = std::chrono::milliseconds(100);
const auto kProgressAfter = std::chrono::milliseconds(500);
const int kTicksPerProgressLine = 2;

}  // namespace

std::string xn_durationText(double seconds) {
  char text[48];
  // Rounded before the unit is chosen: 59.6 gives "1 min 00 s", not "60 s".
  long long s = static_cast<long long>(std::llround(seconds < 0 ? 0 : seconds));
  if (s < 60) {
    std::snprintf(text, sizeof text, "%lld s", s);
  } else if (s < 3600) {
    std::snprintf(text, sizeof text, "%lld min %02lld s", s / 60, s % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld h %02lld min", s / 3600, s / 60 % 60);
  }
  return text;
}

std::string xn_progressText(long long crefs, double seconds, double fraction, double secondsLeft) {
  char text[160];
  std::string out = std::to_string(crefs) + " crefs";
  bool known = fraction >= 0;
  if (known) {
    if (fraction > 1) fraction = 1;
    std::snprintf(text, sizeof text, ", %.1f%%", fraction * 100);
    out += text;
  }
  std::snprintf(text, sizeof text, ", %.1f s, %.0f crefs/s", seconds,
                seconds > 0 ? static_cast<double>(crefs) / seconds : 0.0);
  out += text;
  if (secondsLeft >= 0) out += ", " + xn_durationText(secondsLeft) + " left";
  return out;
}

// thread_ is declared last, so the members run() uses exist before it starts.
xn_walkTicker::xn_walkTicker(Setup setup) : setup_(std::move(setup)), thread_([this] { run(); }) {}

xn_walkTicker::~xn_walkTicker() { stop(); }

void xn_walkTicker::stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  // The destructor calls stop() again after an explicit one; joinable() lets the second call pass.
  if (thread_.joinable()) thread_.join();
  // Cleared only after the join, as a tick still running could draw the line again.
  if (setup_.progress != nullptr) setup_.progress->clear();
}

void xn_walkTicker::run() {
  auto started = std::chrono::steady_clock::now();
  int ticks = 0;
  // The share done at the first tick, and when: the time left follows the
  // rate since then (a walk that began past its first cref, a skip, counts
  // from where it began).
  double startFraction = -1;
  auto startAt = started;
  std::unique_lock<std::mutex> guard(lock_);
  // The predicate is tested before waiting, so a stop that came during a tick is not missed.
  while (!wake_.wait_for(guard, kTick, [this] { return stopping_; })) {
    if (setup_.killBox != nullptr && setup_.shouldEnd && setup_.shouldEnd()) setup_.killBox->kt_asyncKill();
    if (setup_.onTick) setup_.onTick();
    double fraction = -1;
    if (setup_.span > 0) {
      fraction = static_cast<double>(spanDone_.load(std::memory_order_relaxed)) / static_cast<double>(setup_.span);
      if (startFraction < 0) {
        startFraction = fraction;
        startAt = std::chrono::steady_clock::now();
      }
    }
    if (setup_.progress == nullptr || ++ticks % kTicksPerProgressLine != 0) continue;
    auto elapsed = std::chrono::steady_clock::now() - started;
    if (elapsed < kProgressAfter) continue;
    double seconds = std::chrono::duration<double>(elapsed).count();
    double left = -1;
    // Needs headway since the first tick, which also keeps the divisor above zero; with an unknown
    // span both stay -1.
    if (fraction > startFraction && startFraction >= 0) {
      double since = std::chrono::duration<double>(std::chrono::steady_clock::now() - startAt).count();
      // From 20% at the first tick to 50% six seconds later: 6 * 0.5 / 0.3 gives 10 s left.
      left = since * (1 - std::min(fraction, 1.0)) / (fraction - startFraction);
    }
    setup_.progress->show(xn_progressText(count_.load(std::memory_order_relaxed), seconds, fraction, left));
  }
}
