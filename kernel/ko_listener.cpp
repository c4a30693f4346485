/*
 * Turns an address text into a listening socket and hands out its connections one at a time.
 * Opening resolves the text to a list of candidates, tries them in order until one listens, then
 * asks the kernel which port it got. The listener object owns that descriptor from then on and
 * closes it when destroyed. Accepting tries first and polls only when nothing is queued, which
 * relies on the socket being non-blocking.
 */
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "kernel/ko_File.h"
#include "kernel/ko_posix.h"
#include "kernel/ko_service.h"

namespace {

void setReason(ku_str* reason, std::string text) {
  if (reason) *reason = ku_str(std::move(text));
}

// A bound, listening, non-blocking socket, or -1 with the reason.
int listenOne(const struct addrinfo* ai, std::string* why) {
  int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, ai->ai_protocol);
  if (fd < 0) {
    int err = errno;
    *why = "socket: " + ko_errnoText(err);
    return -1;
  }
  // A restarted server must not wait for the old connections' TIME_WAIT.
  int one = 1;
  // Names the call about to run, so a failure reads like "bind: " followed by the error text.
  const char* step = "setsockopt";
  if (setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one) == 0) {
    step = "bind";
    if (bind(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      step = "listen";
      if (listen(fd, SOMAXCONN) == 0) return fd;
    }
  }
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  *why = std::string(step) + ": " + ko_errnoText(err);
  return -1;
}

int boundPort(int fd) {
  struct sockaddr_storage addr;
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) return -1;
  char serv[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<struct sockaddr*>(&addr), len, nullptr, 0, serv, sizeof serv, NI_NUMERICSERV) != 0)
    return -1;
  return std::stoi(serv);
}

}  // namespace

ko_listener* ko_listener::open(ku_str const& address, ku_str* reason) {
  std::string why;
  struct addrinfo* list = ko_resolveAddress(address, true, &why);
  if (list == nullptr) {
    setReason(reason, why);
    return nullptr;
  }
  ko_addressFailures failures;
  int fd = -1;
  // The first candidate that listens ends the loop; failures gathered before it are then dropped,
  // and reported only when none succeeds.
  for (const struct addrinfo* ai = list; ai && fd < 0; ai = ai->ai_next) {
    std::string failed;
    fd = listenOne(ai, &failed);
    if (fd < 0) failures.add(ko_sockaddrText(ai->ai_addr, ai->ai_addrlen), failed);
  }
  freeaddrinfo(list);
  if (fd < 0) {
    setReason(reason, failures.empty() ? std::string("no address to listen on") : failures.text());
    return nullptr;
  }
  // Read back from the socket because a requested port of 0 leaves the choice to the kernel.
  int bound = boundPort(fd);
  if (bound < 0) {
    setReason(reason, "getsockname: " + ko_errnoText(errno));
    ::close(fd);
    return nullptr;
  }
  return new ko_listener(fd, bound);
}

ku_str ko_localAddressText(int fd) {
  struct sockaddr_storage addr;
  socklen_t len = sizeof addr;
  if (getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len) != 0) return ku_str();
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (getnameinfo(reinterpret_cast<struct sockaddr*>(&addr), len, host, sizeof host, serv, sizeof serv,
                  NI_NUMERICHOST | NI_NUMERICSERV) != 0)
    return ku_str();
  std::string h = host;
  // Brackets keep the address's own colons apart from the port's: "::" with "9300" gives
  // "[::]:9300".
  if (addr.ss_family == AF_INET6) h = "[" + h + "]";
  return ku_str(h + ":" + serv);
}

ko_listener::~ko_listener() {
  if (fd_ >= 0) ::close(fd_);
}

ko_File* ko_listener::accept(long timeout_us) {
  // Set once, before the loop, so retries share one time limit instead of restarting it.
  ko_deadline deadline(timeout_us);
  for (;;) {
    // Accepted sockets block (they do not inherit the listener's O_NONBLOCK).
    int fd = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) return new ko_File(fd);
    // A connection reset before we took it is no reason to stop waiting.
    if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN && errno != EWOULDBLOCK) return nullptr;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // Readiness is only a hint: the connection may be gone by the next accept4, which then leads
      // back here.
      if (ko_pollFd(fd_, POLLIN, deadline) <= 0) return nullptr;
    }
  }
}
