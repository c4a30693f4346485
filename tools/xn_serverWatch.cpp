/*
 * Keeps for each server the time of its last sign of life and a finished flag, as atomics, so that
 * threads can report and silentFor() can check without a lock. xn_watchedParent feeds the times
 * from the parent's side, as each pull passes through it.
 */
#include "tools/xn_serverWatch.h"

#include <chrono>

xn_serverWatch::xn_serverWatch(int servers)
    : count_(servers),
      lastNs_(new std::atomic<int64_t>[static_cast<size_t>(servers)]),
      finished_(new std::atomic<bool>[static_cast<size_t>(servers)]) {
  // Counting starts here: a server that never answers falls silent from construction on.
  int64_t now = nowNs();
  for (int i = 0; i < count_; ++i) {
    lastNs_[static_cast<size_t>(i)].store(now);
    finished_[static_cast<size_t>(i)].store(false);
  }
}

int64_t xn_serverWatch::nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

void xn_serverWatch::heard(int server) {
  if (server >= 0 && server < count_) lastNs_[static_cast<size_t>(server)].store(nowNs(), std::memory_order_relaxed);
}

void xn_serverWatch::heardAll() {
  int64_t now = nowNs();
  for (int i = 0; i < count_; ++i) lastNs_[static_cast<size_t>(i)].store(now, std::memory_order_relaxed);
}

void xn_serverWatch::finished(int server) {
  if (server >= 0 && server < count_) finished_[static_cast<size_t>(server)].store(true);
}

int xn_serverWatch::silentFor(int64_t ns) const {
  int64_t now = nowNs();
  for (int i = 0; i < count_; ++i) {
    // Strictly longer than ns, and the lowest index wins, not the longest silence.
    if (!finished_[static_cast<size_t>(i)].load() &&
        now - lastNs_[static_cast<size_t>(i)].load(std::memory_order_relaxed) > ns)
      return i;
  }
  return -1;
}

xn_watchedParent::xn_watchedParent(xn_Enum* inner, xn_serverWatch* watch, int server)
    : xn_Enum(nullptr, nullptr, nullptr), inner_(inner), watch_(watch), server_(server) {}

void xn_watchedParent::pulled() {
  if (server_ < 0) {
    watch_->heardAll();
  } else {
    watch_->heard(server_);
  }
}

short xn_watchedParent::first() {
  // Stamped before the inner call, so time spent inside inner_ counts as silence.
  pulled();
  return inner_->first();
}

short xn_watchedParent::next() {
  pulled();
  return inner_->next();
}
