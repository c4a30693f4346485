#include "kernel/kj_errorFlag.h"

#include <atomic>

namespace {
std::atomic<int> resourceFailure{0};
}  // namespace

int kj_errorFlagHack(int /*reserved*/) { return resourceFailure.exchange(0) ? 1 : 0; }

void kj_setErrorFlag() { resourceFailure.store(1); }
