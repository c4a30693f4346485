// The ready queue: connections whose next request is already buffered, and
// which gave way to the others, wait here for their next go, brought round by
// readyTag_'s eventfd in turn with the other events of the set.
#include <poll.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cstdint>
#include <mutex>

#include "kernel/ko_loopState.h"

namespace ko_loop {

void Loop::pushReady(Connection* c) {
  ko_lockGuard guard(readyLock_);
  ready_.push_back(c);
  if (readySignalled_) return;
  readySignalled_ = true;
  uint64_t one = 1;
  ssize_t ignored = write(readyFd_, &one, sizeof one);
  (void)ignored;
}

// Taken with readyTag_'s event; the tag is armed again for the next one, and
// comes round behind whatever else the set has ready by then.
Connection* Loop::popReady() {
  Connection* c = nullptr;
  {
    ko_lockGuard guard(readyLock_);
    if (!ready_.empty()) {
      c = ready_.front();
      ready_.pop_front();
    }
    if (ready_.empty() && readySignalled_) {
      readySignalled_ = false;
      drainEventFd(readyFd_);
    }
  }
  watch(readyFd_, &readyTag_, EPOLLIN | EPOLLONESHOT, EPOLL_CTL_MOD);
  return c;
}

// One system call that takes nothing: the set is readable while it holds an
// event nobody has taken (a waiting connection, the listener, the ready queue).
bool Loop::othersReady() {
  struct pollfd p {};
  p.fd = epfd_;
  p.events = POLLIN;
  return poll(&p, 1, 0) > 0;
}

}  // namespace ko_loop
