// The loop's threads: started as they are needed, spare ones ending; with
// one turn a leader that waits on the event set and followers, with several
// every idle thread waiting on it.
#include <pthread.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <mutex>

#include "kernel/ko_log.h"
#include "kernel/ko_loopState.h"
#include "kernel/ko_posix.h"
#include "kernel/ko_serveGate.h"
#include "kernel/ku_assert.h"

namespace ko_loop {

// Threads beyond the serving turns kept waiting for work.
constexpr int kSpareThreads = 2;
// A request's thread: room for a host's factories, little of it ever touched.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr size_t kThreadStack = 8u << 20;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr size_t kThreadStack = 8u << 20;
#else
constexpr size_t kThreadStack = 2u << 20;
#endif
#else
constexpr size_t kThreadStack = 2u << 20;
#endif

// Straight to the error sink: this may run inside a request, whose handlers
// must not see it.
void Loop::reportBusyOnce() {
  if (busyReported_.exchange(true)) return;
  ko_log(ko_logWarn, "requestsWaiting", {ko_field("limit", static_cast<long long>(maxThreads_))});
  ku_sinkError(0, "koRequestsWaiting", ku_formatReport("koRequestsWaiting", {ku_str(maxThreads_)}));
}

void Loop::tookEvent() {
  bool start = false;
  bool report = false;
  {
    ko_lockGuard guard(poolLock_);
    --idle_;
    if (idle_ == 0) {
      if (threads_ - waiting_ < maxThreads_) {
        ++threads_;
        ++idle_;
        start = true;
      } else {
        report = true;
      }
    }
  }
  if (report) reportBusyOnce();
  if (start && !startThread()) {
    ko_lockGuard guard(poolLock_);
    --threads_;
    --idle_;
  }
}

// Several turns: a thread that waits leaves room under the cap, so one is
// started to take the events if none is left waiting on the set. (One turn:
// passLeadership, which the wait notice calls right after, does that.)
void Loop::waitBegins(void* self) {
  Loop* loop = static_cast<Loop*>(self);
  bool start = false;
  {
    ko_lockGuard guard(loop->poolLock_);
    ++loop->waiting_;
    if (!loop->oneAtATime_ && loop->idle_ == 0 && !loop->stopped() &&
        loop->threads_ - loop->waiting_ < loop->maxThreads_) {
      ++loop->threads_;
      ++loop->idle_;
      start = true;
    }
  }
  if (start && !loop->startThread()) {
    ko_lockGuard guard(loop->poolLock_);
    --loop->threads_;
    --loop->idle_;
  }
}

void Loop::waitEnds(void* self) {
  Loop* loop = static_cast<Loop*>(self);
  ko_lockGuard guard(loop->poolLock_);
  --loop->waiting_;
}

bool Loop::becomeLeader() {
  ko_uniqueLock guard(poolLock_);
  for (;;) {
    if (stopped()) {
      followerWake_.notify_all();
      return false;
    }
    if (!leaderPresent_) {
      leaderPresent_ = true;
      return true;
    }
    if (followers_ >= kSpareThreads) return false;
    ++followers_;
    // A loop rather than a predicate: the analysis sees the lock held here, not in a lambda.
    while (!stopped() && leaderPresent_) followerWake_.wait(guard.native());
    --followers_;
  }
}

// The leader about to wait is counted as waiting already, so there is room
// for a new leader under the cap however many requests wait.
void Loop::passLeadership(void* self) {
  Loop* loop = static_cast<Loop*>(self);
  bool start = false;
  bool report = false;
  {
    ko_lockGuard guard(loop->poolLock_);
    loop->leaderPresent_ = false;
    if (loop->followers_ > 0) {
      loop->followerWake_.notify_one();
    } else if (loop->stopped()) {
      // Nothing left to lead.
    } else if (loop->threads_ - loop->waiting_ < loop->maxThreads_) {
      ++loop->threads_;
      start = true;
    } else {
      // The next thread done with its request leads.
      report = true;
    }
  }
  if (report) loop->reportBusyOnce();
  if (start && !loop->startThread()) {
    ko_lockGuard guard(loop->poolLock_);
    --loop->threads_;
  }
}

void Loop::wakeFollowersForStop() {
  ko_lockGuard guard(poolLock_);
  leaderPresent_ = false;
  followerWake_.notify_all();
}

// True when this thread is one too many and ends; otherwise it is idle again.
bool Loop::retireAfterWork() {
  ko_lockGuard guard(poolLock_);
  if (idle_ >= turns_ + kSpareThreads) return true;
  ++idle_;
  return false;
}

bool Loop::startThread() {
  pthread_attr_t attr;
  if (pthread_attr_init(&attr) != 0) return false;
  pthread_attr_setstacksize(&attr, kThreadStack);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_t id;
  ko_outsideSignalsBlocked inherited;
  int rc = pthread_create(&id, &attr, &Loop::threadMain, this);
  pthread_attr_destroy(&attr);
  return rc == 0;
}

void* Loop::threadMain(void* self) {
  Loop* loop = static_cast<Loop*>(self);
  // Several turns: it starts counted as idle. One turn: it starts to lead,
  // or follows.
  loop->work(!loop->oneAtATime_);
  bool last = false;
  {
    ko_lockGuard guard(loop->poolLock_);
    --loop->threads_;
    // Set under the lock, with the run's end: nobody else touches the loop now.
    last = loop->threads_ == 0 && loop->abandoned_.load();
    loop->threadsDone_.notify_all();
  }
  if (last) delete loop;
  return nullptr;
}

// Waits on the event set and serves what it hands out, until a stop or until
// it retires. With several turns it enters counted as idle and returns no
// longer counted as idle (but still among the threads); with one turn it
// enters as the leader when `leader` is true.
void Loop::work(bool leader) {
  ko_setWaitHooks(&Loop::waitBegins, &Loop::waitEnds, this);
  struct epoll_event ev;
  for (;;) {
    if (stopped()) break;
    if (oneAtATime_ && !leader) {
      if (!becomeLeader()) break;
      leader = true;
    }
    int n = epoll_wait(epfd_, &ev, 1, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || stopped() || ev.data.ptr == &wakeTag_) {
      if (n < 0) {
        ko_lockGuard guard(poolLock_);
        failed_ = true;
        process_.stopRequested.store(true);
      }
      // Passes the stop on to one more waiting thread.
      uint64_t one = 1;
      ssize_t ignored = write(wakeFd_, &one, sizeof one);
      (void)ignored;
      if (oneAtATime_) wakeFollowersForStop();
      break;
    }
    if (n == 0) continue;
    void* tag = ev.data.ptr;
    Connection* c = nullptr;
    if (tag == &readyTag_) {
      c = popReady();
      if (c == nullptr) continue;
    } else if (tag != &listenerTag_ && tag != &timerTag_ && tag != &handoffTag_) {
      c = static_cast<Connection*>(tag);
      c->handoff.load(std::memory_order_acquire);
    }
    if (oneAtATime_) {
      ko_setWaitNotice(&Loop::passLeadership, this);
    } else {
      tookEvent();
    }
    if (tag == &listenerTag_) {
      acceptAll();
    } else if (tag == &timerTag_) {
      resumeAccepting();
    } else if (tag == &handoffTag_) {
      takeHandoffs();
    } else {
      {
        ko_lockGuard guard(connsLock_);
        serving_.insert(c);
      }
      serve(c, tag == &readyTag_);
      // `c` may be gone: only its address is taken out.
      ko_lockGuard guard(connsLock_);
      serving_.erase(c);
    }
    if (oneAtATime_) {
      // Still the leader unless it passed the leadership on while it waited.
      leader = ko_clearWaitNotice();
      continue;
    }
    if (retireAfterWork()) {
      ko_setWaitHooks(nullptr, nullptr, nullptr);
      return;
    }
  }
  ko_setWaitHooks(nullptr, nullptr, nullptr);
  if (!oneAtATime_) {
    ko_lockGuard guard(poolLock_);
    --idle_;
  }
}

}  // namespace ko_loop
