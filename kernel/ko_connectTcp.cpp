/*
 * Connects to the TCP server an address text names: the text is resolved to a list, whose entries
 * are tried one after another until one connects, and the descriptor goes into a new ko_File. Each
 * failed attempt leaves its own text and kind. When none succeeds, the caller gets null, with the
 * texts joined into one reason and the kinds reduced to one: timeout, refused or plain failed.
 */
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "kernel/ko_File.h"
#include "kernel/ko_posix.h"

namespace {

void setReason(ku_str* reason, std::string text) {
  if (reason) *reason = ku_str(std::move(text));
}

// A non-blocking connect bounded by timeout_us: the connected (blocking)
// descriptor, or -1 with the reason and its kind.
int connectOne(const struct addrinfo* ai, long timeout_us, std::string* why, ku_errKind* kind) {
  *kind = ku_errKind::failed;
  int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) {
    *why = ko_errnoText(errno);
    return -1;
  }
  int err = 0;
  if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
    err = errno;
    // After EINTR the connect goes on in the background, as after EINPROGRESS.
    if (err == EINPROGRESS || err == EINTR) {
      int ready = ko_pollFd(fd, POLLOUT, ko_deadline(timeout_us));
      if (ready == 0) {
        ::close(fd);
        *why = "timed out after " + ko_durationText(timeout_us);
        *kind = ku_errKind::timeout;
        return -1;
      }
      // Being writable tells only that the connect has ended. SO_ERROR then overwrites the
      // EINPROGRESS or EINTR in err with the outcome, 0 when connected, and the steps below go by
      // that.
      socklen_t len = sizeof err;
      if (ready < 0) {
        err = errno;
      } else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) {
        err = errno;
      }
    }
  }
  if (err == 0) {
    int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags & ~O_NONBLOCK) != 0) err = errno;
  }
  if (err != 0) {
    ::close(fd);
    *why = ko_errnoText(err);
    if (err == ETIMEDOUT) *kind = ku_errKind::timeout;
    if (err == ECONNREFUSED) *kind = ku_errKind::refused;
    return -1;
  }
  return fd;
}

}  // namespace

ko_File* ko_File::connectTcp(ku_str const& address, ku_str* reason) { return connectTcp(address, reason, nullptr); }

ko_File* ko_File::connectTcp(ku_str const& address, ku_str* reason, ku_errKind* kind) {
  ku_errKind unused;
  if (kind == nullptr) kind = &unused;
  *kind = ku_errKind::failed;
  bool timedOut = false;
  bool allRefused = true;
  std::string why;
  struct addrinfo* list = ko_resolveAddress(address, false, &why);
  if (list == nullptr) {
    setReason(reason, why);
    return nullptr;
  }
  // The bound holds for each address by itself: three silent addresses can take three times this
  // long.
  long timeout = ko_connectTimeoutSetting();
  ko_addressFailures failures;
  int fd = -1;
  for (const struct addrinfo* ai = list; ai && fd < 0; ai = ai->ai_next) {
    std::string failed;
    ku_errKind one = ku_errKind::failed;
    fd = connectOne(ai, timeout, &failed, &one);
    if (fd < 0) {
      failures.add(ko_sockaddrText(ai->ai_addr, ai->ai_addrlen), failed);
      timedOut = timedOut || one == ku_errKind::timeout;
      allRefused = allRefused && one == ku_errKind::refused;
    }
  }
  // Freed only after the loop, which reads each entry's address for the failure text.
  freeaddrinfo(list);
  if (fd < 0) {
    // A single timeout decides the kind, even beside refusals, while refused needs every attempt
    // refused: one refused and one unreachable address give plain failed.
    if (timedOut) {
      *kind = ku_errKind::timeout;
    } else if (allRefused && !failures.empty()) {
      *kind = ku_errKind::refused;
    }
    setReason(reason, failures.empty() ? std::string("no address to connect to") : failures.text());
    return nullptr;
  }
  return new ko_File(fd);
}
