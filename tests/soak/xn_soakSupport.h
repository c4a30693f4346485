// The soak's pieces: the good walks that check every cref, and the
// figures of a server process polled until they settle.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <string>
#include <thread>

// Crefs of one good walk.
const int kWalkLast = 30000;
// The parent of the rangeMinusParent walk holds every kParentEvery-th cref.
const int kParentEvery = 7;

// Seconds on a monotonic clock.
double nowSeconds();
// XNT_SOAK_SECONDS, or 60.
int soakSeconds();
// The soft descriptor limit up to the hard one (the server started later inherits it).
void raiseFileLimit();
// One GET /metrics on 127.0.0.1:port: the status line, or empty.
std::string metricsStatus(int port, int timeoutMs);

// The good walks, 1..kWalkLast each.
enum class Walk { range, minusParent, hints };
const char* walkName(Walk w);
// One whole walk on a fresh connection: empty when it was whole and right
// (every cref, every hint), else what went wrong.
std::string walkOnce(std::string const& address, Walk kind);
// The walk on a thread of its own, at most boundMs: "" when it was whole
// and right in time, else what went wrong. A walk still running at the
// bound is waited for after `release` has run (which frees the server).
std::string walkWithin(std::string const& address, Walk kind, int boundMs, void (*release)(void*), void* context);

// The descriptor count once it has stayed the same for a few polls, or the last.
int settledFds(pid_t pid, int timeoutMs);

// Polls `read` until it is at most `limit` or timeoutMs passes; the last value.
template <class Read>
long pollUntilAtMost(Read read, long limit, int timeoutMs) {
  double end = nowSeconds() + timeoutMs / 1000.0;
  long v = read();
  while (v > limit && nowSeconds() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    v = read();
  }
  return v;
}
