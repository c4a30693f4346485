// Internal to the server loop: the stream of an accepted connection.
#pragma once

#include <cerrno>

#include "kernel/ko_File.h"
#include "kernel/ko_loopMetrics.h"
#include "kernel/ko_posix.h"
#include "kernel/ko_serviceState.h"

namespace ko_loop {

// An accepted stream that counts the bytes it moves, and knows when its
// current exchange step began (to tell the request limit from the idle limit).
// Only the thread serving its connection touches it; it adds what it moves
// to the process's counts too (`counts`, not owned, outlives it).
class CountedFile : public ko_File {
 public:
  CountedFile(int fd, Counts* counts) : ko_File(fd), counts_(counts) {}
  bool flush() override {
    bool flushed = ko_File::flush();
    stepStartNs = ko_monotonicNs();
    return flushed;
  }
  long long bytesIn = 0;
  long long bytesOut = 0;
  long long stepStartNs = 0;
  // Which limit ended the first transfer that timed out (null: none did).
  // Told at that moment: the error reply that may follow opens a new step.
  const char* timedOut = nullptr;

 protected:
  long rawRead(void* dst, size_t max) override {
    long n = ko_File::rawRead(dst, max);
    if (n < 0) noteFailure();
    if (n > 0) {
      bytesIn += n;
      counts_->bytesReceived.fetch_add(n, std::memory_order_relaxed);
    }
    return n;
  }
  long rawWrite(const void* src, size_t n) override {
    long written = ko_File::rawWrite(src, n);
    if (written < 0) noteFailure();
    if (written > 0) {
      bytesOut += written;
      counts_->bytesSent.fetch_add(written, std::memory_order_relaxed);
    }
    return written;
  }

 private:
  Counts* counts_;

  void noteFailure() {
    if (timedOut != nullptr || lastError() != ETIMEDOUT) return;
    if (requestDeadlinePassed()) {
      timedOut = "request deadline";
      counts_->budgetBit(kRequestDeadline, ko_requestDeadlineSetting() / 1000);
      return;
    }
    long limit = requestLimit();
    bool request = limit >= 0 && ko_monotonicNs() - stepStartNs >= static_cast<long long>(limit) * 1000LL;
    timedOut = request ? "request limit" : "idle limit";
  }
};

}  // namespace ko_loop
