// Writing a walk's crefs (and hints) on standard output through a large
// buffer, in one of three formats:
//
//   lines  "5\n"; with hints "1999 1 999 4\n" (cref frag conf map)
//   csv    a header, then one row per cref: "cref\n5\n", with hints
//          "cref,frag,conf,map\n1999,1,999,4\n"
//   json   one object per line (JSON Lines): {"cref":5}, with hints
//          {"cref":1999,"frag":1,"conf":999,"map":4}
//
// The buffer leaves when it is full and on flush(). Rows are added a chunk
// at a time; another thread may flush() in between (a walk's clock does, so
// that a terminal sees the crefs of a walk that waits), hence the lock.
#pragma once

#include <cstdio>
#include <memory>
#include <mutex>
#include <string>

#include "tools/xn_statusLine.h"

enum class xn_crefFormat { lines, csv, json };

// "lines", "csv" or "json"; false with *why for anything else.
bool xn_parseCrefFormat(std::string const& text, xn_crefFormat* format, std::string* why);

class xn_crefWriter {
 public:
  static const size_t kBufferBytes = 1 << 18;

  xn_crefWriter(std::FILE* out, xn_crefFormat format, bool hints);
  ~xn_crefWriter() { flush(); }
  xn_crefWriter(const xn_crefWriter&) = delete;
  xn_crefWriter& operator=(const xn_crefWriter&) = delete;

  // Standard output shares a terminal with `line` (not owned; null: it does
  // not): every write erases the line first.
  void shareTerminal(xn_statusLine* line) { line_ = line; }

  // What comes before the first row: the csv header. Once, before any row.
  void begin();
  // n rows of crefs alone.
  void crefs(const int* crefs, int n);
  // n rows of crefs with their hints, from four parallel arrays.
  void crefsWithHints(const int* crefs, const int* frag, const int* conf, const int* map, int n);
  // The result of a counting walk, in place of any row: "N", a csv "count"
  // column, or {"count":N}.
  void count(long long n);

  // Writes what is buffered; false once a write has failed (a closed pipe,
  // a full disk). Any thread.
  bool flush();
  bool failed() const;

 private:
  // Room for n more bytes: flushes first when they would not fit.
  void room(size_t n) {
    if (kBufferBytes - len_ < n) flushLocked();
  }
  void put(long long v);
  void text(const char* s);
  void flushLocked();

  std::FILE* out_;
  xn_crefFormat format_;
  bool hints_;
  xn_statusLine* line_ = nullptr;
  mutable std::mutex lock_;  // guards buf_, len_ and failed_
  std::unique_ptr<char[]> buf_;
  size_t len_ = 0;
  bool failed_ = false;
};
