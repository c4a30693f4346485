/*
 * Holds two process-wide version numbers in relaxed atomics, so threads may read and replace them
 * concurrently; an unknown kind reads as 0.
 */
#include "kernel/ku_version.h"

#include <atomic>

namespace {
// The platform release this kernel stands for.
std::atomic<int> versionNumbers[2] = {{6}, {1}};
}  // namespace

int ku_gVersionNumber(int kind) {
  if (kind < 0 || kind > 1) return 0;
  return versionNumbers[kind].load(std::memory_order_relaxed);
}

void ku_setVersionNumber(int kind, int value) {
  if (kind < 0 || kind > 1) return;
  versionNumbers[kind].store(value, std::memory_order_relaxed);
}
