#include "kernel/ko_serveGate.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "kernel/ko_threadSafety.h"

namespace {

// A thread that finds no turn free waits this long awake before it sleeps: a
// turn handed to a sleeping thread costs a wake-up, which on an idle CPU
// takes longer than most requests, so one-at-a-time serving of busy clients
// would run at the pace of wake-ups.
constexpr auto kSpinBeforeSleep = std::chrono::microseconds(50);

inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// One spinner catches a turn the moment it comes free; more would only take
// CPUs from the threads that hold turns and from the clients.
int spinnersAllowed() { return std::thread::hardware_concurrency() > 1 ? 1 : 0; }

// One gate per process. A turn that comes free goes to whichever thread asks
// first, spinning or newly arrived: strict order would hand it to a sleeper
// and leave it unused until that one wakes. `free_` and `spinners_` are
// atomic; `lock_` guards `sleepers_` and orders a give against a sleeper's
// last look, so that no wake-up is lost.
class Gate {
 public:
  void setTurns(int turns) {
    if (turns < 1) turns = 1;
    ko_lockGuard guard(lock_);
    // May leave free_ below 0 for a while after the number of turns is lowered.
    free_.fetch_add(turns - turns_);
    turns_ = turns;
    if (sleepers_ > 0) wake_.notify_all();
  }

  void take() {
    if (tryTake()) return;
    if (spinners_.fetch_add(1) < kSpinners) {
      auto until = std::chrono::steady_clock::now() + kSpinBeforeSleep;
      for (int i = 1;; ++i) {
        cpuRelax();
        if (tryTake()) {
          spinners_.fetch_sub(1);
          return;
        }
        if ((i & 63) == 0 && std::chrono::steady_clock::now() >= until) break;
      }
    }
    spinners_.fetch_sub(1);
    ko_uniqueLock guard(lock_);
    ++sleepers_;
    wake_.wait(guard.native(), [this] { return tryTake(); });
    --sleepers_;
  }

  void give() {
    free_.fetch_add(1, std::memory_order_release);
    ko_lockGuard guard(lock_);
    if (sleepers_ > 0) wake_.notify_one();
  }

 private:
  bool tryTake() {
    int f = free_.load(std::memory_order_relaxed);
    while (f > 0) {
      if (free_.compare_exchange_weak(f, f - 1, std::memory_order_acquire, std::memory_order_relaxed)) return true;
    }
    return false;
  }

  const int kSpinners = spinnersAllowed();
  std::atomic<int> free_{1};
  std::atomic<int> spinners_{0};
  ko_mutex lock_;
  std::condition_variable wake_;
  int turns_ GUARDED_BY(lock_) = 1;
  int sleepers_ GUARDED_BY(lock_) = 0;
};

// The gate turns are taken from now. Gates are never destroyed: serving
// threads may still give turns back at exit, and a thread that a stop left
// blocked keeps the gate it took its turn from.
std::atomic<Gate*> currentGate{nullptr};

Gate& gate() {
  Gate* g = currentGate.load(std::memory_order_acquire);
  if (g != nullptr) return *g;
  Gate* fresh = new Gate;
  if (currentGate.compare_exchange_strong(g, fresh)) return *fresh;
  delete fresh;
  return *g;
}

thread_local int turnsHeld = 0;
// The gate this thread's turn came from (while turnsHeld > 0).
thread_local Gate* heldGate = nullptr;
thread_local ko_waitNoticeFn waitNotice = nullptr;
thread_local void* waitNoticeArg = nullptr;
thread_local ko_waitNoticeFn waitBegins = nullptr;
thread_local ko_waitNoticeFn waitEnds = nullptr;
thread_local void* waitHooksArg = nullptr;

}  // namespace

void ko_setWaitNotice(ko_waitNoticeFn fn, void* arg) {
  waitNotice = fn;
  waitNoticeArg = arg;
}

bool ko_clearWaitNotice() {
  bool wasSet = waitNotice != nullptr;
  waitNotice = nullptr;
  waitNoticeArg = nullptr;
  return wasSet;
}

void ko_setWaitHooks(ko_waitNoticeFn begins, ko_waitNoticeFn ends, void* arg) {
  waitBegins = begins;
  waitEnds = ends;
  waitHooksArg = arg;
}

void ko_serveGateSetTurns(int turns) { gate().setTurns(turns); }

void ko_serveGateRenew(int turns) {
  // Kept, never freed: the threads still holding their turns use them.
  static ko_mutex* retiredLock = new ko_mutex;
  static std::vector<Gate*>* retired = new std::vector<Gate*>;
  Gate* fresh = new Gate;
  fresh->setTurns(turns);
  ko_lockGuard guard(*retiredLock);
  retired->push_back(currentGate.exchange(fresh, std::memory_order_acq_rel));
}

ko_serveTurn::ko_serveTurn() {
  if (turnsHeld++ == 0) {
    heldGate = &gate();
    heldGate->take();
  }
}

ko_serveTurn::~ko_serveTurn() {
  if (--turnsHeld == 0) heldGate->give();
}

ko_serveYield::ko_serveYield() : gaveAway_(turnsHeld > 0), hooked_(waitBegins != nullptr) {
  if (hooked_) waitBegins(waitHooksArg);
  if (waitNotice != nullptr) {
    ko_waitNoticeFn fn = waitNotice;
    void* arg = waitNoticeArg;
    ko_clearWaitNotice();
    fn(arg);
  }
  if (gaveAway_) heldGate->give();
}

ko_serveYield::~ko_serveYield() {
  if (hooked_ && waitEnds != nullptr) waitEnds(waitHooksArg);
  if (gaveAway_) heldGate->take();
}

bool ko_holdsServeTurn() { return turnsHeld > 0; }
