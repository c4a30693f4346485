#include "kernel/ko_serveGate.h"

#include <condition_variable>
#include <deque>
#include <mutex>

namespace {

// One gate per process; its lock guards every member.
class Gate {
 public:
  void setTurns(int turns) {
    if (turns < 1) turns = 1;
    std::lock_guard<std::mutex> guard(lock_);
    free_ += turns - turns_;
    turns_ = turns;
    grantWhileFree();
  }

  void take() {
    std::unique_lock<std::mutex> guard(lock_);
    if (free_ > 0 && waiting_.empty()) {
      --free_;
      return;
    }
    Waiter me;
    waiting_.push_back(&me);
    me.wake.wait(guard, [&] { return me.granted; });
  }

  void give() {
    std::lock_guard<std::mutex> guard(lock_);
    ++free_;
    grantWhileFree();
  }

 private:
  struct Waiter {
    std::condition_variable wake;
    bool granted = false;
  };

  // Hands free turns straight to the oldest waiters.
  void grantWhileFree() {
    while (free_ > 0 && !waiting_.empty()) {
      Waiter* w = waiting_.front();
      waiting_.pop_front();
      --free_;
      w->granted = true;
      w->wake.notify_one();
    }
  }

  std::mutex lock_;
  int turns_ = 1;
  // May go below 0 for a while after the number of turns is lowered.
  int free_ = 1;
  std::deque<Waiter*> waiting_;
};

Gate& gate() {
  // Never destroyed: serving threads may still give turns back at exit.
  static Gate* g = new Gate;
  return *g;
}

thread_local int turnsHeld = 0;

}  // namespace

void ko_serveGateSetTurns(int turns) { gate().setTurns(turns); }

ko_serveTurn::ko_serveTurn() {
  if (turnsHeld++ == 0) gate().take();
}

ko_serveTurn::~ko_serveTurn() {
  if (--turnsHeld == 0) gate().give();
}

ko_serveYield::ko_serveYield() : gaveAway_(turnsHeld > 0) {
  if (gaveAway_) gate().give();
}

ko_serveYield::~ko_serveYield() {
  if (gaveAway_) gate().take();
}

bool ko_holdsServeTurn() { return turnsHeld > 0; }
