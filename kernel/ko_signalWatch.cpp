/*
 * Blocks the given signals in the calling thread, then starts a detached thread that waits for
 * them and passes each to the callback.
 */
#include "kernel/ko_signalWatch.h"

#include <pthread.h>
#include <signal.h>

#include <cerrno>
#include <thread>
#include <utility>

bool ko_watchSignals(std::initializer_list<int> signals, std::function<void(int)> onSignal) {
  sigset_t set;
  sigemptyset(&set);
  for (int sig : signals) sigaddset(&set, sig);
  sigset_t old;
  if (pthread_sigmask(SIG_BLOCK, &set, &old) != 0) return false;
  try {
    // Captures by value because the thread outlives this call; it inherits the blocked mask that
    // sigwaitinfo relies on.
    std::thread watch([set, onSignal = std::move(onSignal)] {
      for (;;) {
        int sig = sigwaitinfo(&set, nullptr);
        if (sig < 0) {
          if (errno == EINTR) continue;
          return;
        }
        onSignal(sig);
      }
    });
    watch.detach();
  } catch (...) {
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    return false;
  }
  return true;
}
