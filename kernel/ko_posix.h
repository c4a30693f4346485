// Internal to the kernel's stream and service code: error texts, deadlines and
// waits on one descriptor, shared by the socket, listener and server loop files.
#pragma once

#include <signal.h>

#include <string>

#include "kernel/ku_str.h"

// The text of an errno value ("Connection refused"), safe from any thread.
std::string ko_errnoText(int err);

// The monotonic clock, in nanoseconds.
long long ko_monotonicNs();

// A point on the monotonic clock timeout_us microseconds from now; negative
// timeouts give a deadline that never passes.
class ko_deadline {
 public:
  explicit ko_deadline(long timeout_us);
  bool unlimited() const { return unlimited_; }
  // Microseconds left (0 once passed; -1 when unlimited).
  long remainingUs() const;

 private:
  bool unlimited_;
  long long endNs_ = 0;
};

// While it lives, the calling thread blocks the signals a process is sent
// from outside (SIGTERM, SIGINT, SIGHUP, SIGQUIT, SIGUSR1, SIGUSR2, SIGALRM,
// SIGCHLD); a thread started meanwhile keeps them blocked for its life. The
// server's own threads start so: a stop signal is then taken by the thread
// that runs the loop, never by one that host code may hold blocked.
class ko_outsideSignalsBlocked {
 public:
  ko_outsideSignalsBlocked();
  ~ko_outsideSignalsBlocked();
  ko_outsideSignalsBlocked(ko_outsideSignalsBlocked const&) = delete;
  ko_outsideSignalsBlocked& operator=(ko_outsideSignalsBlocked const&) = delete;

 private:
  sigset_t saved_;
};

// Waits until `fd` is ready for `events` (poll flags) or the deadline passes,
// retrying EINTR with the time left. The ready revents, 0 on time-out, -1 on
// failure. With a cancel descriptor (>= 0), the wait also ends, with -1 and
// errno ECANCELED, as soon as that one is readable.
int ko_pollFd(int fd, short events, ko_deadline const& deadline, int cancelFd = -1);

// The idle limit the server loop gives new connections (microseconds).
long ko_idleLimitSetting();
// The request limit the server loop gives new connections (microseconds).
long ko_requestLimitSetting();
// The time limit of a connect and of the handshake answer (microseconds).
long ko_connectTimeoutSetting();

struct addrinfo;
// The resolver's addresses of a "host:port", "host" (port 7300) or
// "[v6addr]:port" for a stream socket (passive: for binding); free the list
// with freeaddrinfo. Null with the reason when it is malformed or unknown.
struct addrinfo* ko_resolveAddress(ku_str const& address, bool passive, std::string* why);

struct sockaddr;
// "127.0.0.1 port 7300" or "::1 port 7300" for a socket address.
std::string ko_sockaddrText(const struct sockaddr* addr, unsigned addrLen);

// Collects why each address of a name failed; one address gives its reason
// alone, several give "address: reason; address: reason".
class ko_addressFailures {
 public:
  void add(std::string const& address, std::string const& reason);
  bool empty() const { return count_ == 0; }
  std::string text() const;

 private:
  int count_ = 0;
  std::string first_;
  std::string all_;
};

// "10 s", "250 ms" or "40 us" for a time limit.
std::string ko_durationText(long us);

// A port in decimal, `lowest` to 65535, nothing else (no sign, no blanks).
bool ko_parsePort(std::string const& text, int lowest, int* port);
