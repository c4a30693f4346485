// The server loop: a pool of threads around one epoll set.
//
// Every descriptor is armed one-shot, so an event hands its connection to
// exactly one thread, which serves one request on it (or the handshake) and
// arms it again. A request runs on its thread from start to end and waits on
// its own stream; the serve gate decides how many requests run their code at
// once, and every piece of host code (a serve, a client's destructor) runs
// in a turn. Threads are started as they are needed and spare ones end; the
// cap on requests in progress bounds the threads that compute, not those
// waiting on a stream (the gate's wait hooks count them).
//
// A connection whose next request is already buffered shows on no event: it
// is served on, but after some 50 us of serving in a row it gives way when
// the set has anything else ready, and joins the ready queue, which an eventfd in the
// set (readyTag_) brings round in turn with the other events.
//
// With several turns, every idle thread waits on the set, and a thread that
// takes an event while no other is left waiting starts another one. With
// one turn only one request's code runs at a time anyway, so one thread, the
// leader, waits on the set and serves what it takes itself, like a single
// threaded loop: events that come while it serves wait for it, with no
// hand-over between threads. Only when the leader is about to wait on a
// stream does it pass the leadership on, to an idle follower or a new thread.
//
// The thread that calls ko_runServices serves nothing: it waits for the
// stop, then for the pool, no longer than the stop grace. Threads still busy
// after it (blocked in host code) are abandoned with the whole loop, which the
// last of them deletes if it ever ends, and the next run takes its turns from
// a new gate.
//
// Its parts, each given the run's Loop (ko_loopState.h):
//   ko_serverLoop.cpp      the run: the event set, the wait for the stop and
//                          the stop grace, ko_runServices and ko_stopServices
//   ko_workerPool.cpp      the threads, the leader and its followers
//   ko_acceptLoop.cpp      accepted and handed-over connections
//   ko_connectionCaps.cpp  the caps in all and per peer
//   ko_acceptTls.cpp       an accepted connection's TLS handshake
//   ko_handshake.cpp       the service handshake: read, accepted or refused
//   ko_serveTurn.cpp       a connection's turn: admitted, served, armed again
//   ko_readyQueue.cpp      connections that gave way, waiting their next go
//   ko_idleSweep.cpp       rests, and the timer's sweep of those run out
//   ko_countingStream.h    the stream of an accepted connection
//   ko_loopMetrics.cpp     the counts and the budgets' warnings
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <utility>
#include <vector>

#include "kernel/ko_log.h"
#include "kernel/ko_loopState.h"
#include "kernel/ko_serveGate.h"
#include "kernel/ko_service.h"
#include "kernel/ko_serviceState.h"

namespace ko_loop {

// Its members have constant initialisers: the object is whole before any
// code runs, so ko_stopServices may reach it from a signal handler at any
// time. Destroyed at exit like any global: its mutex and its (by then empty)
// vector of clients have nothing left to do.
Process theProcess;

Process& process() { return theProcess; }

void drainEventFd(int fd) {
  uint64_t count;
  while (read(fd, &count, sizeof count) > 0) {
  }
}

thread_local std::vector<std::pair<ko_File*, ko_client*>>* handedHere = nullptr;

// The loop's timer ticks this often: it sweeps the connections whose time is
// up, and ends a pause of the listener (out of descriptors: the listener rests
// until the next tick instead of waking us in a spin).
constexpr long kTickUs = 100 * 1000;
// Descriptors kept beyond the connection cap: the loop's own, a host's files,
// and refused connections while their answer leaves.
constexpr int kDescriptorReserve = 32;

// Run by ko_runServices after the run, or by the last thread of an
// abandoned run as it ends: a later run may be going on by then, so the
// clients handed to the loop from outside and the connection count are left
// to that one.
Loop::~Loop() {
  std::vector<std::pair<ko_File*, ko_client*>> handed;
  if (!abandoned_.load()) {
    ko_lockGuard guard(process_.pendingLock);
    handed.swap(process_.pendingClients);
  }
  std::vector<Connection*> left;
  {
    ko_lockGuard guard(connsLock_);
    left.assign(conns_.begin(), conns_.end());
  }
  {
    // The clients' destructors are service code: they run in a turn too.
    ko_serveTurn turn;
    for (auto& entry : handed) {
      delete entry.second;
      entry.first->close();
      delete entry.first;
    }
    for (Connection* c : left) finish(c, "stop");
  }
  if (timerFd_ >= 0) ::close(timerFd_);
  if (readyFd_ >= 0) ::close(readyFd_);
  if (epfd_ >= 0) ::close(epfd_);
  if (!abandoned_.load()) counts_.connectionCount.store(0);
}

void Loop::abandon() {
  ko_lockGuard guard(connsLock_);
  for (Connection* c : conns_) {
    if (serving_.count(c) == 0 && c->stream->fd() >= 0) shutdown(c->stream->fd(), SHUT_RDWR);
  }
  counts_.connectionCount.store(0);
}

bool Loop::watch(int fd, void* tag, uint32_t events, int op) {
  struct epoll_event ev {};
  ev.events = events;
  ev.data.ptr = tag;
  return epoll_ctl(epfd_, op, fd, &ev) == 0;
}

// The thread that runs the loop serves nothing itself: it waits for the
// stop, then for the threads to end, for no longer than the stop grace, so
// that host code that never returns cannot keep the run from ending.
int Loop::run(bool* abandoned) {
  *abandoned = false;
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epfd_ < 0) return -1;
  timerFd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
  if (timerFd_ < 0) return -1;
  readyFd_ = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (readyFd_ < 0) return -1;
  if (!watch(listenFd_, &listenerTag_, EPOLLIN | EPOLLONESHOT, EPOLL_CTL_ADD)) return -1;
  // Level-triggered, never drained during a run: every thread sees a stop.
  if (!watch(wakeFd_, &wakeTag_, EPOLLIN, EPOLL_CTL_ADD)) return -1;
  if (!watch(handoffFd_, &handoffTag_, EPOLLIN | EPOLLONESHOT, EPOLL_CTL_ADD)) return -1;
  struct itimerspec tick {};
  tick.it_interval.tv_nsec = tick.it_value.tv_nsec = kTickUs * 1000;
  if (timerfd_settime(timerFd_, 0, &tick, nullptr) != 0) return -1;
  if (!watch(timerFd_, &timerTag_, EPOLLIN | EPOLLONESHOT, EPOLL_CTL_ADD)) return -1;
  struct rlimit files {};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    long long room = static_cast<long long>(files.rlim_cur) - kDescriptorReserve;
    if (room < descriptorRoom_) descriptorRoom_ = room < 1 ? 1 : static_cast<int>(room);
  }
  if (!watch(readyFd_, &readyTag_, EPOLLIN | EPOLLONESHOT, EPOLL_CTL_ADD)) return -1;
  turns_ = ko_serveThreads();
  tls_ = ko_serviceTls();
  oneAtATime_ = turns_ <= 1;
  maxThreads_ = ko_maxRequestsInProgress();
  if (maxThreads_ < 1) maxThreads_ = 1;
  // A thread an earlier run left blocked may hold a turn for ever.
  if (process_.turnsAbandoned.exchange(false)) {
    ko_serveGateRenew(turns_);
  } else {
    ko_serveGateSetTurns(turns_);
  }
  {
    ko_lockGuard guard(poolLock_);
    threads_ = 1;
    idle_ = oneAtATime_ ? 0 : 1;
    leaderPresent_ = false;
  }
  // Clients handed over before the run began.
  uint64_t one = 1;
  ssize_t ignored = write(handoffFd_, &one, sizeof one);
  (void)ignored;
  if (!startThread()) return -1;
  struct pollfd stop {};
  stop.fd = wakeFd_;
  stop.events = POLLIN;
  while (poll(&stop, 1, -1) < 0 && errno == EINTR) {
  }
  stopping_.store(true);
  wakeFollowersForStop();
  long graceUs = process_.stopGraceUs.load();
  ko_uniqueLock guard(poolLock_);
  // Loops rather than predicates: the analysis sees the lock held here, not in a lambda.
  bool allDone = true;
  if (graceUs < 0) {
    while (threads_ != 0) threadsDone_.wait(guard.native());
  } else {
    auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(graceUs);
    while (threads_ != 0) {
      if (threadsDone_.wait_until(guard.native(), until) == std::cv_status::timeout) {
        allDone = threads_ == 0;
        break;
      }
    }
  }
  if (!allDone) {
    int left = threads_;
    abandoned_.store(true);
    abandon();
    process_.turnsAbandoned.store(true);
    *abandoned = true;
    guard.unlock();
    // From here on the last thread left behind may delete the loop.
    ko_log(ko_logWarn, "stopAbandoned", {ko_field("threads", static_cast<long long>(left))});
    return 0;
  }
  return failed_ ? -1 : 0;
}

}  // namespace ko_loop

using namespace ko_loop;

int ko_runServices() {
  ko_listener* listener = ko_serviceListener();
  if (!listener) return -1;
  Process& p = process();
  bool idle = false;
  if (!p.running.compare_exchange_strong(idle, true)) return -1;
  // Kept for the life of the process: ko_stopServices may write to it at any time.
  if (p.wakeFd.load() < 0) p.wakeFd.store(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  if (p.handoffFd.load() < 0) p.handoffFd.store(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  struct RunGuard {
    Process& p;
    ~RunGuard() {
      // The stop that ended this run is used up; a later run starts afresh.
      int fd = p.wakeFd.load();
      if (fd >= 0) drainEventFd(fd);
      p.stopRequested.store(false);
      p.running.store(false);
    }
  } guard{p};
  if (p.wakeFd.load() < 0 || p.handoffFd.load() < 0) return -1;
  // A stop asked for before the run began ends it at once.
  if (p.stopRequested.load()) {
    uint64_t one = 1;
    ssize_t ignored = write(p.wakeFd.load(), &one, sizeof one);
    (void)ignored;
  } else {
    drainEventFd(p.wakeFd.load());
  }
  Loop* loop = new Loop(p, listener->fd());
  bool abandoned = false;
  int rc = loop->run(&abandoned);
  if (!abandoned) delete loop;
  return rc;
}

void ko_setStopGrace(long us) { process().stopGraceUs.store(us); }

void ko_stopServices() {
  int savedErrno = errno;
  Process& p = process();
  p.stopRequested.store(true);
  int fd = p.wakeFd.load();
  if (fd >= 0) {
    uint64_t one = 1;
    ssize_t ignored = write(fd, &one, sizeof one);
    (void)ignored;
  }
  errno = savedErrno;
}
