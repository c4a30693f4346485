/*
 * Helpers for waiting and for readable texts. A deadline is kept as an absolute monotonic time,
 * and ko_pollFd asks it for the time left before each ppoll, so an interrupted wait does not start
 * over. The rest turns errno values, addresses, failures and time limits into text, or holds back
 * signals on one thread.
 */
#include "kernel/ko_posix.h"

#include <netdb.h>
#include <poll.h>
#include <pthread.h>
#include <string.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <climits>

ko_outsideSignalsBlocked::ko_outsideSignalsBlocked() {
  sigset_t outside;
  sigemptyset(&outside);
  for (int sig : {SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM, SIGCHLD}) sigaddset(&outside, sig);
  pthread_sigmask(SIG_BLOCK, &outside, &saved_);
}

// Restores the saved mask instead of unblocking the set, so signals blocked beforehand stay
// blocked. The mask is per thread: destroy the object where it was made.
ko_outsideSignalsBlocked::~ko_outsideSignalsBlocked() { pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }

long long ko_monotonicNs() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

namespace {

// strerror_r comes in two flavours; overloads pick whichever the C library declares.
[[maybe_unused]] const char* pickText(int rc, const char* buf) { return rc == 0 ? buf : nullptr; }
[[maybe_unused]] const char* pickText(const char* text, const char*) { return text; }

}  // namespace

std::string ko_errnoText(int err) {
  char buf[256];
  buf[0] = '\0';
  // The GNU flavour may return a fixed string and leave buf untouched, so the returned pointer is
  // used, not buf.
  const char* text = pickText(strerror_r(err, buf, sizeof buf), buf);
  if (!text || !*text) return "error " + std::to_string(err);
  return text;
}

ko_deadline::ko_deadline(long timeout_us) : unlimited_(timeout_us < 0) {
  // A timeout of 0 has passed at once, which makes ko_pollFd look once without waiting.
  if (!unlimited_) endNs_ = ko_monotonicNs() + static_cast<long long>(timeout_us) * 1000LL;
}

long ko_deadline::remainingUs() const {
  if (unlimited_) return -1;
  long long left = endNs_ - ko_monotonicNs();
  // Never negative here, since -1 means unlimited.
  if (left <= 0) return 0;
  // Round up, so that a wait never ends before the deadline.
  long long us = (left + 999) / 1000;
  return us > LONG_MAX ? LONG_MAX : static_cast<long>(us);
}

int ko_pollFd(int fd, short events, ko_deadline const& deadline, int cancelFd) {
  for (;;) {
    struct pollfd p[2];
    p[0].fd = fd;
    p[0].events = events;
    p[0].revents = 0;
    p[1].fd = cancelFd;
    p[1].events = POLLIN;
    p[1].revents = 0;
    // Without a cancel descriptor the second entry is left out of the count.
    nfds_t count = cancelFd >= 0 ? 2 : 1;
    struct timespec ts;
    struct timespec* tsp = nullptr;
    if (!deadline.unlimited()) {
      long us = deadline.remainingUs();
      ts.tv_sec = us / 1000000;
      // 1500000 us becomes 1 s and 500000000 ns; tv_nsec must stay below a full second.
      ts.tv_nsec = (us % 1000000) * 1000;
      tsp = &ts;
    }
    int rc = ppoll(p, count, tsp, nullptr);
    if (rc > 0) {
      // Tested first, so a cancel wins even when `fd` is ready too.
      if (count == 2 && p[1].revents != 0) {
        errno = ECANCELED;
        return -1;
      }
      // May hold POLLERR or POLLHUP, which poll reports unasked.
      return p[0].revents;
    }
    if (rc == 0) return 0;
    if (errno != EINTR) return -1;
    if (!deadline.unlimited() && deadline.remainingUs() == 0) return 0;
  }
}

std::string ko_sockaddrText(const struct sockaddr* addr, unsigned addrLen) {
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (getnameinfo(addr, addrLen, host, sizeof host, serv, sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return "(unprintable address)";
  return std::string(host) + " port " + serv;
}

void ko_addressFailures::add(std::string const& address, std::string const& reason) {
  // Kept apart because a lone failure is told without its address.
  if (count_ == 0) first_ = reason;
  if (count_ > 0) all_ += "; ";
  all_ += address + ": " + reason;
  ++count_;
}

std::string ko_addressFailures::text() const { return count_ == 1 ? first_ : all_; }

std::string ko_durationText(long us) {
  // A unit is used only when it divides evenly: 1500000 gives "1500 ms", not "1.5 s".
  if (us >= 1000000 && us % 1000000 == 0) return std::to_string(us / 1000000) + " s";
  if (us >= 1000 && us % 1000 == 0) return std::to_string(us / 1000) + " ms";
  return std::to_string(us) + " us";
}
