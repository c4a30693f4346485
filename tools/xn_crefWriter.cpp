/*
 * Formats rows into one fixed buffer and passes it to a stdio stream in large pieces. Calls that
 * add output take lock_, reserve space with room() and append through text() and put(), which
 * check no bounds themselves. The private helpers expect lock_ to be held already, and calling
 * flush() from them would deadlock. After a failed write later output is dropped, and flush() and
 * failed() report it.
 */
#include "tools/xn_crefWriter.h"

#include <cstring>

namespace {

// The longest row: four ints of 11 characters and the json keys around them.
const size_t kMaxRow = 4 * 11 + 48;

}  // namespace

bool xn_parseCrefFormat(std::string const& text, xn_crefFormat* format, std::string* why) {
  if (text == "lines") {
    *format = xn_crefFormat::lines;
  } else if (text == "csv") {
    *format = xn_crefFormat::csv;
  } else if (text == "json") {
    *format = xn_crefFormat::json;
  } else {
    *why = "'" + text + "' is not a format (lines, csv or json)";
    return false;
  }
  return true;
}

xn_crefWriter::xn_crefWriter(std::FILE* out, xn_crefFormat format, bool hints)
    : out_(out), format_(format), hints_(hints), buf_(new char[kBufferBytes]) {}

void xn_crefWriter::begin() {
  if (format_ != xn_crefFormat::csv) return;
  std::lock_guard<std::mutex> guard(lock_);
  room(kMaxRow);
  text(hints_ ? "cref,frag,conf,map\n" : "cref\n");
}

void xn_crefWriter::crefs(const int* crefs, int n) {
  std::lock_guard<std::mutex> guard(lock_);
  for (int i = 0; i < n; ++i) {
    // One reservation covers a whole row, so a flush never splits it. The longest, json with
    // hints, has 33 bytes of keys and punctuation plus 44 of numbers: 77, within the 92 of
    // kMaxRow.
    room(kMaxRow);
    if (format_ == xn_crefFormat::json) {
      text("{\"cref\":");
      put(crefs[i]);
      text("}\n");
    } else {
      put(crefs[i]);
      buf_[len_++] = '\n';
    }
  }
}

void xn_crefWriter::crefsWithHints(const int* crefs, const int* frag, const int* conf, const int* map, int n) {
  std::lock_guard<std::mutex> guard(lock_);
  for (int i = 0; i < n; ++i) {
    room(kMaxRow);
    if (format_ == xn_crefFormat::json) {
      text("{\"cref\":");
      put(crefs[i]);
      text(",\"frag\":");
      put(frag[i]);
      text(",\"conf\":");
      put(conf[i]);
      text(",\"map\":");
      put(map[i]);
      text("}\n");
    } else {
      char sep = format_ == xn_crefFormat::csv ? ',' : ' ';
      put(crefs[i]);
      buf_[len_++] = sep;
      put(frag[i]);
      buf_[len_++] = sep;
      put(conf[i]);
      buf_[len_++] = sep;
      put(map[i]);
      buf_[len_++] = '\n';
    }
  }
}

void xn_crefWriter::count(long long n) {
  std::lock_guard<std::mutex> guard(lock_);
  room(kMaxRow);
  // The count brings its own csv header; begin() before it would leave two.
  if (format_ == xn_crefFormat::csv) text("count\n");
  if (format_ == xn_crefFormat::json) text("{\"count\":");
  put(n);
  if (format_ == xn_crefFormat::json) text("}");
  buf_[len_++] = '\n';
}

void xn_crefWriter::text(const char* s) {
  size_t n = std::strlen(s);
  std::memcpy(buf_.get() + len_, s, n);
  len_ += n;
}

void xn_crefWriter::put(long long v) {
  // Unsigned, so that the smallest value has a magnitude too.
  unsigned long long u = v < 0 ? 0ull - static_cast<unsigned long long>(v) : static_cast<unsigned long long>(v);
  // The magnitude is at most 2^63, which has 19 digits. They come out lowest first and are copied
  // in reverse; the do loop gives zero its one digit.
  char digits[20];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0) buf_[len_++] = '-';
  while (n > 0) buf_[len_++] = digits[--n];
}

void xn_crefWriter::flushLocked() {
  auto write = [this] {
    if (len_ > 0 && !failed_) {
      if (std::fwrite(buf_.get(), 1, len_, out_) != len_) failed_ = true;
    }
    // Emptied even after a failure, so that room() keeps its promise for later rows.
    len_ = 0;
    if (!failed_ && std::fflush(out_) != 0) failed_ = true;
  };
  // With nothing buffered, the status line stays untouched.
  if (line_ != nullptr && len_ > 0) {
    line_->writeClear(write);
  } else {
    write();
  }
}

bool xn_crefWriter::flush() {
  std::lock_guard<std::mutex> guard(lock_);
  flushLocked();
  return !failed_;
}

bool xn_crefWriter::failed() const {
  std::lock_guard<std::mutex> guard(lock_);
  return failed_;
}
