#include "kernel/ko_File.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>

#include "kernel/ko_posix.h"
#include "kernel/ko_serveGate.h"
#include "kernel/ko_tlsSession.h"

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

void ko_File::armDeadline() {
  if (requestDeadlineUs_ >= 0) deadlineNs_ = ko_monotonicNs() + static_cast<long long>(requestDeadlineUs_) * 1000LL;
}

bool ko_File::requestDeadlinePassed() const { return requestDeadlineUs_ >= 0 && ko_monotonicNs() >= deadlineNs_; }

long ko_File::waitLimitUs() {
  long limit = -1;
  if (requestDeadlineUs_ >= 0) {
    long long left = deadlineNs_ - ko_monotonicNs();
    limit = left <= 0 ? 0 : static_cast<long>((left + 999) / 1000);
  }
  if (idleLimitUs_ >= 0) {
    long long left = windowEndNs_ - ko_monotonicNs();
    long windowUs = left <= 0 ? 0 : static_cast<long>((left + 999) / 1000);
    if (limit < 0 || windowUs < limit) limit = windowUs;
  }
  if (requestLimitUs_ >= 0) {
    long long left = static_cast<long long>(requestLimitUs_) * 1000LL - stepWaitedNs_;
    long stepUs = left <= 0 ? 0 : static_cast<long>((left + 999) / 1000);
    if (limit < 0 || stepUs < limit) limit = stepUs;
  }
  return limit;
}

bool ko_File::limited() const {
  return idleLimitUs_ >= 0 || requestLimitUs_ >= 0 || requestDeadlineUs_ >= 0 || cancelFd_ >= 0 ||
         killBox_ != nullptr || ko_holdsServeTurn();
}

bool ko_File::waitReady(short events) {
  for (;;) {
    if (killed()) {
      lastError_ = ECANCELED;
      return false;
    }
    long limitUs = waitLimitUs();
    // With a kill box the wait is cut into slices, the box asked after each.
    long sliceUs = limitUs;
    if (killBox_ != nullptr && (sliceUs < 0 || sliceUs > kKillPollUs)) sliceUs = kKillPollUs;
    long long startNs = ko_monotonicNs();
    int ready;
    {
      // A request that waits for its peer lets the others run meanwhile.
      ko_serveYield yield;
      ready = ko_pollFd(fd_, events, ko_deadline(sliceUs), cancelFd_);
    }
    if (requestLimitUs_ >= 0) stepWaitedNs_ += ko_monotonicNs() - startNs;
    if (ready > 0) return true;
    if (ready < 0) {
      lastError_ = errno;
      return false;
    }
    if (sliceUs != limitUs && !killed()) continue;  // only a slice ended
    if (onStall_ && !killed() && requestLimitPassed() && !requestDeadlinePassed() && onStall_()) {
      stepWaitedNs_ = 0;
      continue;
    }
    lastError_ = killed() ? ECANCELED : ETIMEDOUT;
    return false;
  }
}

void ko_File::madeProgress(long bytes) {
  windowBytes_ += static_cast<size_t>(bytes);
  if (windowBytes_ >= kIdleProgressBytes) restartIdleWindow();
}

bool ko_File::flush() {
  bool flushed = ko_rawFile::flush();
  restartIdleWindow();
  stepWaitedNs_ = 0;
  return flushed;
}

// With a limit, a cancel descriptor, or a serving turn to give away, the
// socket is asked without blocking first and waited on only when it has
// nothing, so the common case costs one system call.

long ko_File::rawRead(void* dst, size_t max) {
  if (fd_ < 0) {
    lastError_ = EBADF;
    return -1;
  }
  if (tls_ != nullptr) return tlsTransfer(true, dst, max);
  int flags = limited() ? MSG_DONTWAIT : 0;
  for (;;) {
    if (killed()) {
      lastError_ = ECANCELED;
      return -1;
    }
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
    if (!waitReady(POLLIN)) return -1;
  }
}

long ko_File::rawWrite(const void* src, size_t n) {
  if (fd_ < 0) {
    lastError_ = EBADF;
    return -1;
  }
  if (tls_ != nullptr) return tlsTransfer(false, const_cast<void*>(src), n);
  // MSG_NOSIGNAL: a peer that went away is a failed write, never a SIGPIPE.
  int flags = MSG_NOSIGNAL | (limited() ? MSG_DONTWAIT : 0);
  for (;;) {
    if (killed()) {
      lastError_ = ECANCELED;
      return -1;
    }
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
    if (!waitReady(POLLOUT)) return -1;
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
  if (tls_ != nullptr && tls_->hasPending()) return true;
  // Any revents counts: a hang-up or an error is "ready", the read then fails.
  if (timeout_us >= 0 && timeout_us < kSpinWaitUs) {
    ko_deadline deadline(timeout_us);
    do {
      if (ko_pollFd(fd_, POLLIN | POLLRDHUP, ko_deadline(0)) != 0) return true;
    } while (deadline.remainingUs() > 0);
    return false;
  }
  ko_serveYield yield;
  if (killBox_ == nullptr) {
    int ready = ko_pollFd(fd_, POLLIN | POLLRDHUP, ko_deadline(timeout_us), cancelFd_);
    return ready != 0;
  }
  // A kill counts as input: the read that follows fails at once.
  ko_deadline deadline(timeout_us);
  for (;;) {
    if (killed()) return true;
    long left = deadline.remainingUs();
    long sliceUs = left < 0 || left > kKillPollUs ? kKillPollUs : left;
    if (ko_pollFd(fd_, POLLIN | POLLRDHUP, ko_deadline(sliceUs), cancelFd_) != 0) return true;
    if (!deadline.unlimited() && deadline.remainingUs() <= 0) return killed();
  }
}

namespace {

// A wait at least this long may be a blocking receive with the socket's
// receive time-out, which the kernel keeps in scheduler ticks (a few ms).
const long kTimedReceiveMinUs = 200000;

}  // namespace

long ko_File::rawWaitAndRead(void* dst, size_t max, long timeout_us) {
  // A wait of 0 on a plain socket: one non-blocking receive instead of a
  // poll and a receive. Nothing is waited for, so there is no turn to give
  // away and nothing to cancel; a kill is still seen (by the poll's path).
  if (timeout_us == 0 && fd_ >= 0 && tls_ == nullptr && !killed()) {
    for (;;) {
      ssize_t k = recv(fd_, dst, max, MSG_DONTWAIT);
      if (k > 0) {
        if (idleLimitUs_ >= 0) madeProgress(static_cast<long>(k));
        return static_cast<long>(k);
      }
      if (k == 0) {
        lastError_ = 0;
        return 0;
      }
      if (errno == EINTR) continue;
      if (errno == EAGAIN || errno == EWOULDBLOCK) return kRawTimedOut;
      lastError_ = errno;
      return -1;
    }
  }
  // A client waiting for its reply: one blocking receive stands for the wait
  // and the read after it, a system call less per exchange. Anything that
  // must end a wait early (a kill box, a cancel descriptor, a serving turn
  // to give away) or a short wait keeps the poll.
  if (fd_ < 0 || tls_ != nullptr || killBox_ != nullptr || cancelFd_ >= 0 || ko_holdsServeTurn() ||
      (timeout_us >= 0 && timeout_us < kTimedReceiveMinUs)) {
    return ko_rawFile::rawWaitAndRead(dst, max, timeout_us);
  }
  long wantUs = timeout_us < 0 ? 0 : timeout_us;
  if (wantUs != recvTimeoutUs_) {
    timeval tv{};
    tv.tv_sec = wantUs / 1000000;
    tv.tv_usec = wantUs % 1000000;
    if (setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) {
      return ko_rawFile::rawWaitAndRead(dst, max, timeout_us);
    }
    recvTimeoutUs_ = wantUs;
  }
  long long startNs = ko_monotonicNs();
  for (;;) {
    ssize_t k = recv(fd_, dst, max, 0);
    if (k > 0) {
      if (idleLimitUs_ >= 0) madeProgress(static_cast<long>(k));
      return static_cast<long>(k);
    }
    if (k == 0) {
      lastError_ = 0;
      return 0;
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return kRawTimedOut;
    if (errno != EINTR) {
      lastError_ = errno;
      return -1;
    }
    // Interrupted: wait on for what is left of the time-out.
    if (timeout_us >= 0) {
      long leftUs = timeout_us - static_cast<long>((ko_monotonicNs() - startNs) / 1000);
      if (leftUs <= 0) return kRawTimedOut;
      if (leftUs < kTimedReceiveMinUs) return ko_rawFile::rawWaitAndRead(dst, max, leftUs);
      return rawWaitAndRead(dst, max, leftUs);
    }
  }
}

void ko_File::rawClose() {
  if (fd_ < 0) return;
  if (tls_ != nullptr) {
    tls_->shutdown();
    delete tls_;
    tls_ = nullptr;
  }
  // Not retried on EINTR: Linux releases the descriptor either way.
  ::close(fd_);
  fd_ = -1;
}

bool ko_File::tlsWait(int step) {
  tlsWantsWrite_ = step == ko_tlsSession::kWantWrite;
  return waitReady(tlsWantsWrite_ ? POLLOUT : POLLIN);
}

long ko_File::tlsTransfer(bool reading, void* data, size_t n) {
  for (;;) {
    if (killed()) {
      lastError_ = ECANCELED;
      return -1;
    }
    size_t moved = 0;
    ko_tlsSession::Step step = reading ? tls_->read(data, n, &moved) : tls_->write(data, n, &moved);
    switch (step) {
      case ko_tlsSession::kDone:
        if (idleLimitUs_ >= 0) madeProgress(static_cast<long>(moved));
        return static_cast<long>(moved);
      case ko_tlsSession::kEnd: lastError_ = 0; return 0;
      case ko_tlsSession::kWantRead:
      case ko_tlsSession::kWantWrite:
        if (!tlsWait(step)) return -1;
        break;
      default: lastError_ = tls_->errorNumber() != 0 ? tls_->errorNumber() : EPROTO; return -1;
    }
  }
}

bool ko_File::startTlsClient(std::shared_ptr<ko_tlsContext> const& context, std::string const& serverName,
                             std::string* why) {
  why->clear();
  if (fd_ < 0 || tls_ != nullptr || !context) {
    *why = "the stream cannot start TLS";
    return false;
  }
  // Nothing may be buffered in plain text around the handshake.
  if (!ko_rawFile::flush()) return false;
  tls_ = ko_tlsSession::client(*context, fd_, serverName, why);
  if (tls_ == nullptr) return false;
  tlsContext_ = context;
  for (;;) {
    ko_tlsSession::Step step = tls_->handshake(why);
    if (step == ko_tlsSession::kDone) return true;
    if (step == ko_tlsSession::kFailed) {
      lastError_ = EPROTO;
      return false;
    }
    if (!tlsWait(step)) return false;
  }
}

int ko_File::stepTlsServer(std::shared_ptr<ko_tlsContext> const& context, std::string* why) {
  if (fd_ < 0 || !context) {
    *why = "the stream cannot start TLS";
    return -1;
  }
  if (tls_ == nullptr) {
    tls_ = ko_tlsSession::server(*context, fd_, why);
    if (tls_ == nullptr) return -1;
    tlsContext_ = context;
  }
  ko_tlsSession::Step step = tls_->handshake(why);
  tlsWantsWrite_ = step == ko_tlsSession::kWantWrite;
  if (step == ko_tlsSession::kDone) return 1;
  if (step == ko_tlsSession::kFailed) {
    lastError_ = EPROTO;
    return -1;
  }
  return 0;
}

bool ko_File::acceptTls(std::shared_ptr<ko_tlsContext> const& context, std::string* why) {
  why->clear();
  for (;;) {
    int done = stepTlsServer(context, why);
    if (done != 0) return done > 0;
    if (!waitReady(tlsWantsWrite_ ? POLLOUT : POLLIN)) return false;
  }
}

std::string ko_File::tlsPeerName() const { return tls_ != nullptr ? tls_->peerCommonName() : std::string(); }

bool ko_File::hasPendingInput() const { return hasBufferedInput() || (tls_ != nullptr && tls_->hasPending()); }

long ko_File::writeUnbuffered(const void* src, size_t n) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  if (tls_ != nullptr) {
    errno = ENOTSUP;
    return -1;
  }
  if (!flush()) return -1;
  for (;;) {
    ssize_t k = send(fd_, src, n, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (k >= 0) {
      if (idleLimitUs_ >= 0) madeProgress(static_cast<long>(k));
      return static_cast<long>(k);
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) return 0;
    lastError_ = errno;
    return -1;
  }
}

long ko_File::readUnbuffered(void* dst, size_t max) {
  if (fd_ < 0) {
    errno = EBADF;
    return -1;
  }
  if (tls_ == nullptr) {
    for (;;) {
      ssize_t k = recv(fd_, dst, max, MSG_DONTWAIT);
      if (k < 0 && errno == EINTR) continue;
      return static_cast<long>(k);
    }
  }
  size_t got = 0;
  ko_tlsSession::Step step = tls_->read(dst, max, &got);
  tlsWantsWrite_ = step == ko_tlsSession::kWantWrite;
  switch (step) {
    case ko_tlsSession::kDone: return static_cast<long>(got);
    case ko_tlsSession::kEnd: return 0;
    case ko_tlsSession::kWantRead:
    case ko_tlsSession::kWantWrite: errno = EAGAIN; return -1;
    default: errno = tls_->errorNumber() != 0 ? tls_->errorNumber() : EPROTO; return -1;
  }
}
