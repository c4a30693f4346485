/*
 * Gives the fuzz targets a stream held in memory, a peak count of live heap bytes, a failure
 * report that aborts, and a bounds-checked reader of big-endian wire data. A target calls begin(),
 * runs its input, calls end() and then xn_fuzzCheckMemory, which reads the peak that end() leaves
 * in place. The allocator hooks and the message sinks share atomic counters, so threads of the
 * code under test may update them together.
 */
#include "fuzz/xn_fuzzSupport.h"

#include <sanitizer/allocator_interface.h>

#include <unistd.h>
#include <algorithm>
#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kernel/ku_assert.h"

// The record receives its copy of the results here, so it must outlive the stream.
xn_fuzzFile::~xn_fuzzFile() {
  if (record_ == nullptr) return;
  record_->gone = true;
  record_->output = output_;
  record_->written = written_;
  record_->delivered = pos_;
}

long xn_fuzzFile::rawRead(void* dst, size_t max) {
  size_t left = input_.size() - pos_;
  if (left == 0) return 0;
  // With max 4096, chunk_ 1 and 10 bytes left, one byte is delivered. A chunk_ of 0 would return
  // 0, which reads as the end of input.
  size_t n = std::min({max, chunk_, left});
  std::memcpy(dst, input_.data() + pos_, n);
  pos_ += n;
  return static_cast<long>(n);
}

long xn_fuzzFile::rawWrite(const void* src, size_t n) {
  if (written_ >= writeLimit_) return -1;
  // With a limit of 10 and 8 bytes written, a write of 5 keeps 2 and returns 2; the next call
  // returns -1.
  size_t k = std::min(n, writeLimit_ - written_);
  output_.append(static_cast<const char*>(src), k);
  written_ += k;
  return static_cast<long>(k);
}

// Input, or its end, is always ready: nothing ever waits on memory.
bool xn_fuzzFile::rawWait(long) { return true; }

namespace {

std::atomic<bool> tracking{false};
std::atomic<long long> live{0};
std::atomic<long long> highest{0};
std::atomic<long> errorsReported{0};

void onMalloc(const volatile void*, size_t size) {
  if (!tracking.load(std::memory_order_relaxed)) return;
  long long now =
      live.fetch_add(static_cast<long long>(size), std::memory_order_relaxed) + static_cast<long long>(size);
  long long seen = highest.load(std::memory_order_relaxed);
  // A failed exchange reloads seen, so the loop ends once this thread's total is stored or another
  // thread has stored one at least as high.
  while (now > seen && !highest.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
}

void onFree(const volatile void* p) {
  if (!tracking.load(std::memory_order_relaxed) || p == nullptr) return;
  // Blocks from before begin() make the count dip below zero; that only
  // lowers the peak by what was already live, never raises it.
  live.fetch_sub(static_cast<long long>(__sanitizer_get_allocated_size(p)), std::memory_order_relaxed);
}

const bool hooksInstalled = __sanitizer_install_malloc_and_free_hooks(onMalloc, onFree) != 0;

}  // namespace

namespace xn_fuzzMemory {

void begin() {
  (void)hooksInstalled;
  live.store(0);
  highest.store(0);
  // Tracking starts last, so the hooks count from zeroed totals.
  tracking.store(true);
}

long long peak() { return highest.load(); }

void end() { tracking.store(false); }

}  // namespace xn_fuzzMemory

void xn_fuzzCheckMemory(const char* target, size_t bytes, long long base, long long perByte) {
  // For example, base 1048576 with 32 per byte and 100 bytes allows 1051776; a peak equal to the
  // bound passes.
  long long bound = base + perByte * static_cast<long long>(bytes);
  long long peak = xn_fuzzMemory::peak();
  if (peak > bound) {
    xn_fuzzFail("memory bounded by the bytes", "%s: peak of %lld live bytes for %zu bytes of traffic (bound %lld)",
                target, peak, bytes, bound);
  }
}

void xn_fuzzQuietReports(bool assertionsFatal) {
  ku_setErrorSink([](ku_msgProj, ku_str const&, ku_str const&) { errorsReported.fetch_add(1); });
  ku_setMessageSink([](ku_msgProj, ku_str const&, ku_str const&) { errorsReported.fetch_add(1); });
  if (assertionsFatal) {
    ku_setAssertHook([](ku_str const& text) { xn_fuzzFail("no assertion", "assertion: %s", text.c_str()); });
  } else {
    ku_setAssertHook([](ku_str const&) { errorsReported.fetch_add(1); });
  }
}

long xn_fuzzErrorsReported() { return errorsReported.load(); }

// The library's warning lines go to standard error, which a fuzzing run
// closes (-close_fd_mask=2) to stay fast; the oracle keeps its own copy.
const int reportFd = dup(2);

void xn_fuzzFail(const char* what, const char* format, ...) {
  int fd = reportFd >= 0 ? reportFd : 2;
  dprintf(fd, "\n== fuzz oracle failed: %s\n== ", what);
  va_list args;
  va_start(args, format);
  vdprintf(fd, format, args);
  va_end(args);
  dprintf(fd, "\n");
  std::abort();
}

bool xn_wireCursor::s16(short& v) {
  if (left() < 2) return false;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(b_.data()) + pos_;
  v = static_cast<short>(static_cast<uint16_t>((p[0] << 8) | p[1]));
  pos_ += 2;
  return true;
}

bool xn_wireCursor::i32(int& v) {
  if (left() < 4) return false;
  const unsigned char* p = reinterpret_cast<const unsigned char*>(b_.data()) + pos_;
  // The bytes are widened to unsigned first, since shifting a byte of 0x80 or more by 24 would
  // overflow an int.
  v = static_cast<int>((uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]));
  pos_ += 4;
  return true;
}

bool xn_wireCursor::str(std::string& v) {
  int n = 0;
  if (!i32(n)) return false;
  // A negative length reads as an empty string, and must be caught before the cast to size_t below
  // would make it huge.
  if (n <= 0) {
    v.clear();
    return true;
  }
  // On this failure the cursor stays past the four length bytes.
  if (left() < static_cast<size_t>(n)) return false;
  v.assign(b_, pos_, static_cast<size_t>(n));
  pos_ += static_cast<size_t>(n);
  return true;
}

bool xn_wireCursor::skip(size_t n) {
  if (left() < n) return false;
  pos_ += n;
  return true;
}
