// Writing crefs one per line on standard output, through a large buffer.
#pragma once

#include <cstdio>

class xn_crefWriter {
 public:
  explicit xn_crefWriter(std::FILE* out) : out_(out) {}
  ~xn_crefWriter() { flush(); }
  xn_crefWriter(const xn_crefWriter&) = delete;
  xn_crefWriter& operator=(const xn_crefWriter&) = delete;

  void cref(int c) {
    room(12);
    put(c);
    buf_[len_++] = '\n';
  }
  // "cref frag conf map"
  void crefWithHints(int c, int frag, int conf, int map) {
    room(48);
    put(c);
    buf_[len_++] = ' ';
    put(frag);
    buf_[len_++] = ' ';
    put(conf);
    buf_[len_++] = ' ';
    put(map);
    buf_[len_++] = '\n';
  }
  // False once a write has failed (a closed pipe, a full disk).
  bool flush();
  bool failed() const { return failed_; }

 private:
  void room(size_t n) {
    if (sizeof buf_ - len_ < n) flush();
  }
  void put(int v);

  std::FILE* out_;
  char buf_[1 << 16];
  size_t len_ = 0;
  bool failed_ = false;
};
