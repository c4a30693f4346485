// The one line of standard error that a walk rewrites in place to show its
// progress on a terminal ("\r", erase to the end, the new text; no newline).
//
// Whatever else goes to the same terminal (the crefs, when standard output is
// one too) is written through writeClear(), which erases the line first and
// holds the line's lock while it writes, so that the line is never drawn in
// the middle of other output; the next show() draws it again below.
#pragma once

#include <cstdio>
#include <functional>
#include <mutex>
#include <string>

class xn_statusLine {
 public:
  explicit xn_statusLine(std::FILE* err) : err_(err) {}
  xn_statusLine(const xn_statusLine&) = delete;
  xn_statusLine& operator=(const xn_statusLine&) = delete;

  // Draws `text` in place of what the line showed.
  void show(std::string const& text);
  // Erases the line (nothing when it is not shown).
  void clear();
  // Erases the line, then runs `write` under the line's lock.
  void writeClear(std::function<void()> const& write);

 private:
  void clearLocked();

  std::FILE* err_;
  std::mutex lock_;     // guards shown_ and every write to err_ made here
  bool shown_ = false;  // the line holds text that a newline would leave behind
};
