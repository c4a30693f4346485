#include "kernel/ko_File.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "kernel/ko_posix.h"

ko_File::ko_File(int fd) : fd_(fd) {
  // Items are small and replies short: never hold them back for Nagle.
  // (Fails harmlessly on a descriptor that is not TCP.)
  int one = 1;
  setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

ko_File::~ko_File() {
  if (fd_ >= 0) close();
}

void ko_File::restartIdleWindow() {
  windowBytes_ = 0;
  if (idleLimitUs_ >= 0) windowEndNs_ = ko_monotonicNs() + static_cast<long long>(idleLimitUs_) * 1000LL;
}

long ko_File::idleWaitUs() {
  if (idleLimitUs_ < 0) return -1;
  long long left = windowEndNs_ - ko_monotonicNs();
  return left <= 0 ? 0 : static_cast<long>((left + 999) / 1000);
}

void ko_File::madeProgress(long bytes) {
  windowBytes_ += static_cast<size_t>(bytes);
  if (windowBytes_ >= kIdleProgressBytes) restartIdleWindow();
}

bool ko_File::flush() {
  bool flushed = ko_rawFile::flush();
  restartIdleWindow();
  return flushed;
}

// With an idle limit the socket is asked without blocking first and waited on
// only when it has nothing, so the common case costs one system call.

long ko_File::rawRead(void* dst, size_t max) {
  if (fd_ < 0) {
    lastError_ = EBADF;
    return -1;
  }
  int flags = idleLimitUs_ >= 0 ? MSG_DONTWAIT : 0;
  for (;;) {
    ssize_t k = recv(fd_, dst, max, flags);
    if (k > 0) {
      if (idleLimitUs_ >= 0) madeProgress(static_cast<long>(k));
      return static_cast<long>(k);
    }
    if (k == 0) {
      lastError_ = 0;
      return 0;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      lastError_ = errno;
      return -1;
    }
    int ready = ko_pollFd(fd_, POLLIN, ko_deadline(idleWaitUs()));
    if (ready <= 0) {
      lastError_ = ready == 0 ? ETIMEDOUT : errno;
      return -1;
    }
  }
}

long ko_File::rawWrite(const void* src, size_t n) {
  if (fd_ < 0) {
    lastError_ = EBADF;
    return -1;
  }
  // MSG_NOSIGNAL: a peer that went away is a failed write, never a SIGPIPE.
  int flags = MSG_NOSIGNAL | (idleLimitUs_ >= 0 ? MSG_DONTWAIT : 0);
  for (;;) {
    ssize_t k = send(fd_, src, n, flags);
    if (k >= 0) {
      if (idleLimitUs_ >= 0) madeProgress(static_cast<long>(k));
      return static_cast<long>(k);
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      lastError_ = errno;
      return -1;
    }
    int ready = ko_pollFd(fd_, POLLOUT, ko_deadline(idleWaitUs()));
    if (ready <= 0) {
      lastError_ = ready == 0 ? ETIMEDOUT : errno;
      return -1;
    }
  }
}

namespace {

// A sleeping wait ends up to the scheduler's timer slack (50 us by default)
// late, so a 10 us wait would take 60: waits shorter than this are spun on a
// non-blocking poll instead (a parallel walk polls its servers so).
const long kSpinWaitUs = 100;

}  // namespace

bool ko_File::rawWait(long timeout_us) {
  if (fd_ < 0) return true;
  // Any revents counts: a hang-up or an error is "ready", the read then fails.
  if (timeout_us >= 0 && timeout_us < kSpinWaitUs) {
    ko_deadline deadline(timeout_us);
    do {
      if (ko_pollFd(fd_, POLLIN | POLLRDHUP, ko_deadline(0)) != 0) return true;
    } while (deadline.remainingUs() > 0);
    return false;
  }
  int ready = ko_pollFd(fd_, POLLIN | POLLRDHUP, ko_deadline(timeout_us));
  return ready != 0;
}

void ko_File::rawClose() {
  if (fd_ < 0) return;
  // Not retried on EINTR: Linux releases the descriptor either way.
  ::close(fd_);
  fd_ = -1;
}
