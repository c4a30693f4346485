// Connections joining the loop: accepted off the listener, or handed over
// with their client by a serve or from outside the loop (ko_registerClient).
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kernel/ko_countingStream.h"
#include "kernel/ko_log.h"
#include "kernel/ko_loopMetrics.h"
#include "kernel/ko_loopState.h"
#include "kernel/ko_posix.h"
#include "kernel/ko_serviceState.h"

namespace ko_loop {

constexpr int kMaxAcceptsPerTurn = 64;

void Loop::add(ko_File* stream, ko_client* client, bool accepted) {
  Connection* c = new Connection;
  c->stream = stream;
  c->client = client;
  c->accepted = accepted;
  c->fd = stream->fd();
  c->log.id = ++counts_.lastConnectionId;
  counts_.connectionsTotal.fetch_add(1, std::memory_order_relaxed);
  std::string host;
  c->log.peer = peerText(c->fd, &host);
  ko_logAbout(ko_logInfo, c->log.id, c->log.peer, "opened", {});
  size_t held;
  {
    ko_lockGuard guard(connsLock_);
    held = conns_.size();
    conns_.insert(c);
    counts_.connectionCount.store(static_cast<int>(conns_.size()));
  }
  stream->setIdleLimit(ko_idleLimitSetting());
  stream->setRequestLimit(ko_requestLimitSetting());
  stream->setRequestDeadline(ko_requestDeadlineSetting());
  stream->setCancelFd(wakeFd_);
  c->idleTimeoutUs = ko_idleTimeoutSetting();
  if (!accepted) {
    // Accepted off the listener: its handshake is read as it comes.
    c->handshake.reset(new ko_handshakeParser);
    long timeoutUs = ko_handshakeTimeoutSetting();
    if (timeoutUs >= 0) c->handshakeEndNs = ko_monotonicNs() + usToNs(timeoutUs);
    std::string refusal = overCap(c, host, held);
    // Refused, it joins the event set all the same, to drain.
    if (!refusal.empty() && !refuse(c, refusal)) return;
  }
  rest(c);
  int fd = c->fd;
  c->handoff.fetch_add(1, std::memory_order_release);
  // From here on another thread may own it.
  if (fd < 0 || !watch(fd, c, EPOLLIN | EPOLLRDHUP | EPOLLONESHOT, EPOLL_CTL_ADD)) finish(c, "stream error");
}

void Loop::acceptAll() {
  for (int i = 0; i < kMaxAcceptsPerTurn; ++i) {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      add(new CountedFile(fd, &counts_), nullptr, false);
      continue;
    }
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) break;
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      pauseAccepting();
      return;
    }
    // EINTR, ECONNABORTED and network errors passed through: try the next one.
  }
  watch(listenFd_, &listenerTag_, EPOLLIN | EPOLLONESHOT, EPOLL_CTL_MOD);
}

// The listener stays disarmed until the timer's next tick.
void Loop::pauseAccepting() { acceptPaused_.store(true); }

void Loop::takeHandoffs() {
  uint64_t count;
  while (read(handoffFd_, &count, sizeof count) > 0) {
  }
  std::vector<std::pair<ko_File*, ko_client*>> handed;
  {
    ko_lockGuard guard(process_.pendingLock);
    handed.swap(process_.pendingClients);
  }
  placeHanded(handed, nullptr);
  watch(handoffFd_, &handoffTag_, EPOLLIN | EPOLLONESHOT, EPOLL_CTL_MOD);
}

// Called in the serve's turn: a replaced client's destructor is host code.
void Loop::placeHanded(std::vector<std::pair<ko_File*, ko_client*>>& handed, Connection* c) {
  for (auto& entry : handed) {
    if (c != nullptr && entry.first == c->stream) {
      if (c->client != entry.second) delete c->client;
      c->client = entry.second;
      c->accepted = true;
      continue;
    }
    // A stream that is not one of ours: it joins the loop with its client.
    add(entry.first, entry.second, true);
  }
  handed.clear();
}

}  // namespace ko_loop

using namespace ko_loop;

void ko_registerClient(ko_File* stream, ko_client* client, ko_clientKind) {
  if (!stream || !client) return;
  // A serve on one of the loop's threads: taken up as that serve returns.
  if (handedHere != nullptr) {
    handedHere->emplace_back(stream, client);
    return;
  }
  Process& p = process();
  {
    ko_lockGuard guard(p.pendingLock);
    p.pendingClients.emplace_back(stream, client);
  }
  int fd = p.handoffFd.load();
  if (fd >= 0) {
    uint64_t one = 1;
    ssize_t ignored = write(fd, &one, sizeof one);
    (void)ignored;
  }
}
