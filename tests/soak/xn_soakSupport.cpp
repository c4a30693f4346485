/*
 * Runs whole enumeration walks against a live server and samples that server's state around them.
 * walkWithin() puts walkOnce() on a thread of its own under a time bound, and walkOnce() opens a
 * client with xnt_openClient() and compares each cref with the one due. The outcome of a walk
 * travels as text: empty for success, otherwise the failure message.
 */
#include "tests/soak/xn_soakSupport.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <vector>

#include "client/xn_client.h"
#include "enum/xn_enum.h"
#include "tests/support/xn_faultSupport.h"

double nowSeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

int soakSeconds() {
  const char* text = std::getenv("XNT_SOAK_SECONDS");
  // atoi() gives 0 for text that is no number, so "abc", "0" and "-5" all fall back to 60, as an
  // unset variable does.
  int s = text ? std::atoi(text) : 0;
  return s > 0 ? s : 60;
}

void raiseFileLimit() {
  rlimit r{};
  if (getrlimit(RLIMIT_NOFILE, &r) == 0 && r.rlim_cur < r.rlim_max) {
    r.rlim_cur = r.rlim_max;
    setrlimit(RLIMIT_NOFILE, &r);
  }
}

std::string metricsStatus(int port, int timeoutMs) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string();
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
  std::string got;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
    std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // With MSG_NOSIGNAL a peer that has already closed makes the send fail; a SIGPIPE would end
    // the test process.
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      pollfd p{fd, POLLIN, 0};
      char buf[4096];
      // timeoutMs bounds each wait for more bytes, not the whole call.
      while (got.find("\r\n") == std::string::npos && ::poll(&p, 1, timeoutMs) == 1) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
    }
  }
  ::close(fd);
  return got.substr(0, got.find("\r\n"));
}

const char* walkName(Walk w) {
  switch (w) {
    case Walk::range: return "range";
    case Walk::minusParent: return "rangeMinusParent";
    case Walk::hints: return "hintRange";
  }
  return "?";
}

std::string walkOnce(std::string const& address, Walk kind) {
  std::vector<int> parentCrefs;
  for (int c = kParentEvery; c <= kWalkLast; c += kParentEvery) parentCrefs.push_back(c);
  // Declared before e and so destroyed after it, because e is given the raw pointer.
  std::unique_ptr<xn_Enum> parent;
  if (kind == Walk::minusParent) {
    parent.reset(xn_cEnumArray(nullptr, parentCrefs.data(), static_cast<int>(parentCrefs.size()), 1, 0));
  }
  std::unique_ptr<xn_ClientEnum> e(
      xnt_openClient(address, walkName(kind), {1, kWalkLast}, kind == Walk::hints, parent.get()));
  if (!e) return std::string(walkName(kind)) + ": no connection";
  if (e->slot < 0) return std::string(walkName(kind)) + ": the create failed";
  int expected = 1;
  long long seen = 0;
  for (short r = e->first(); r; r = e->next()) {
    int c = e->cref();
    // The walk leaves out what the parent holds: after 6 the next cref due is 8. One step is
    // enough, as two multiples of kParentEvery are never neighbours.
    if (kind == Walk::minusParent && expected % kParentEvery == 0) ++expected;
    if (c != expected) {
      return std::string(walkName(kind)) + ": cref " + std::to_string(c) + " where " + std::to_string(expected) +
             " belongs";
    }
    // Cref 12345, for example, must carry the hints 12, 345 and 4.
    if (kind == Walk::hints && (e->fragIndex() != c / 1000 || e->confIndex() != c % 1000 || e->mapIndex() != c % 7)) {
      return std::string(walkName(kind)) + ": wrong hints at cref " + std::to_string(c);
    }
    ++expected;
    ++seen;
  }
  // A final cref held by the parent is never delivered, so it is stepped over here. Were kWalkLast
  // 30002, the walk would end at 30001 and expected would go from 30002 to 30003.
  if (kind == Walk::minusParent && expected % kParentEvery == 0) ++expected;
  if (expected != kWalkLast + 1) {
    return std::string(walkName(kind)) + ": ended after " + std::to_string(seen) + " crefs, before " +
           std::to_string(expected);
  }
  return std::string();
}

int settledFds(pid_t pid, int timeoutMs) {
  double end = nowSeconds() + timeoutMs / 1000.0;
  // -2 is neither a count nor the -1 of an unreadable process, so the first reading is never taken
  // for a repeat. Six equal readings in a row, about 250 ms, count as settled.
  int last = -2, same = 0;
  while (nowSeconds() < end) {
    int n = xnt_processFdCount(pid);
    same = n == last ? same + 1 : 0;
    last = n;
    if (same >= 5) return n;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return last;
}

std::string walkWithin(std::string const& address, Walk kind, int boundMs, void (*release)(void*), void* context) {
  // mutex, done and result are shared with the walk's thread: mutex guards them.
  struct Shared {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    std::string result;
  } shared;
  std::thread walker([&] {
    std::string r = walkOnce(address, kind);
    std::lock_guard<std::mutex> guard(shared.mutex);
    shared.result = r;
    shared.done = true;
    shared.changed.notify_all();
  });
  std::unique_lock<std::mutex> lock(shared.mutex);
  bool inTime = shared.changed.wait_for(lock, std::chrono::milliseconds(boundMs), [&] { return shared.done; });
  // The walk's thread needs the mutex to store its result, so joining with the lock held would
  // deadlock.
  lock.unlock();
  if (!inTime && release) release(context);
  // The thread uses shared and the arguments by reference, so it has to end before this function
  // returns, even when the bound has passed.
  walker.join();
  if (!inTime) return std::string(walkName(kind)) + ": not done within " + std::to_string(boundMs) + " ms";
  return shared.result;
}
