/*
 * Draws and erases a single terminal line under one mutex, flushing each time because the text has
 * no newline.
 */
#include "tools/xn_statusLine.h"

namespace {

const char kErase[] = "\r\033[K";

}  // namespace

void xn_statusLine::show(std::string const& text) {
  std::lock_guard<std::mutex> guard(lock_);
  std::fputs(kErase, err_);
  std::fputs(text.c_str(), err_);
  std::fflush(err_);
  shown_ = true;
}

void xn_statusLine::clear() {
  std::lock_guard<std::mutex> guard(lock_);
  clearLocked();
}

void xn_statusLine::writeClear(std::function<void()> const& write) {
  std::lock_guard<std::mutex> guard(lock_);
  clearLocked();
  // `write` must not call show() or clear() here: the mutex is not recursive and would deadlock.
  write();
}

void xn_statusLine::clearLocked() {
  if (!shown_) return;
  std::fputs(kErase, err_);
  std::fflush(err_);
  shown_ = false;
}
