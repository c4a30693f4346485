#include "kernel/ko_memFile.h"

#include <algorithm>

ko_memFile::~ko_memFile() = default;

long ko_memFile::rawRead(void* dst, size_t max) {
  size_t left = input_.size() - readPos_;
  if (left == 0) return 0;
  size_t n = std::min({max, chunk_, left});
  std::memcpy(dst, input_.data() + readPos_, n);
  readPos_ += n;
  return static_cast<long>(n);
}

long ko_memFile::rawWrite(const void* src, size_t n) {
  if (writeBudget_ == 0) return -1;
  size_t k = std::min(n, writeBudget_);
  output_.append(static_cast<const char*>(src), k);
  if (writeBudget_ != static_cast<size_t>(-1)) writeBudget_ -= k;
  return static_cast<long>(k);
}

// Unread input is ready, and so is its end (a read then ends the stream): a
// memory stream never makes anyone wait.
bool ko_memFile::rawWait(long) { return true; }
