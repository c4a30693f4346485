#include "tools/xn_crefWriter.h"

void xn_crefWriter::put(int v) {
  // Unsigned, so that the smallest int has a magnitude too.
  unsigned int u = v < 0 ? 0u - static_cast<unsigned int>(v) : static_cast<unsigned int>(v);
  char digits[10];
  int n = 0;
  do {
    digits[n++] = static_cast<char>('0' + u % 10);
    u /= 10;
  } while (u != 0);
  if (v < 0) buf_[len_++] = '-';
  while (n > 0) buf_[len_++] = digits[--n];
}

bool xn_crefWriter::flush() {
  if (len_ > 0 && !failed_) {
    if (std::fwrite(buf_, 1, len_, out_) != len_) failed_ = true;
  }
  len_ = 0;
  if (!failed_ && std::fflush(out_) != 0) failed_ = true;
  return !failed_;
}
