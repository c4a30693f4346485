#include "kernel/kj_errorFlag.h"

namespace {
// Per thread: a request runs on one thread from start to end, and the failure
// it reports must be its own, not that of a request served beside it.
thread_local int resourceFailure = 0;
}  // namespace

int kj_errorFlagHack(int /*reserved*/) {
  int was = resourceFailure;
  resourceFailure = 0;
  return was ? 1 : 0;
}

void kj_setErrorFlag() { resourceFailure = 1; }
