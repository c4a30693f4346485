#include "tools/xn_walkTicker.h"

#include <chrono>
#include <cstdio>

namespace {

const auto kTick = std::chrono::milliseconds(100);
const auto kProgressAfter = std::chrono::milliseconds(500);
const int kTicksPerProgressLine = 2;

}  // namespace

xn_walkTicker::xn_walkTicker(std::function<bool()> shouldEnd, kt_asyncProcessBox* killBox, bool showProgress)
    : shouldEnd_(std::move(shouldEnd)), killBox_(killBox), showProgress_(showProgress), thread_([this] { run(); }) {}

xn_walkTicker::~xn_walkTicker() { stop(); }

void xn_walkTicker::stop() {
  {
    std::lock_guard<std::mutex> guard(lock_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (lineShown_) {
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    lineShown_ = false;
  }
}

void xn_walkTicker::run() {
  auto started = std::chrono::steady_clock::now();
  int ticks = 0;
  std::unique_lock<std::mutex> guard(lock_);
  while (!wake_.wait_for(guard, kTick, [this] { return stopping_; })) {
    if (killBox_ != nullptr && shouldEnd_ && shouldEnd_()) killBox_->kt_asyncKill();
    if (!showProgress_ || ++ticks % kTicksPerProgressLine != 0) continue;
    auto elapsed = std::chrono::steady_clock::now() - started;
    if (elapsed < kProgressAfter) continue;
    double seconds = std::chrono::duration<double>(elapsed).count();
    long long n = count_.load(std::memory_order_relaxed);
    std::fprintf(stderr, "\r\033[K%lld crefs, %.1f s, %.0f crefs/s", n, seconds, n / seconds);
    std::fflush(stderr);
    lineShown_ = true;
  }
}
