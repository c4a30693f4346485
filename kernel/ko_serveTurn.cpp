// A connection's turn with a thread: admitted from the event set, served a
// request at a time (and giving way to the others after a while), armed again
// or finished.
#include <sys/epoll.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "kernel/ko_countingStream.h"
#include "kernel/ko_log.h"
#include "kernel/ko_loopState.h"
#include "kernel/ko_posix.h"
#include "kernel/ko_serveGate.h"
#include "kernel/ko_service.h"
#include "kernel/ku_err.h"
#include "kernel/ku_exceptionText.h"

namespace ko_loop {

#if defined(__SANITIZE_THREAD__)
#define QORXN_RACE_DETECTOR 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QORXN_RACE_DETECTOR 1
#endif
#endif
#ifndef QORXN_RACE_DETECTOR
#define QORXN_RACE_DETECTOR 0
#endif

// Replies made faster than this wait for the reply to a request already
// queued behind them, so that pipelined batches leave in full packets.
constexpr long long kHoldRepliesBelowNs = 200 * 1000;
// A connection whose input stays buffered is served on for this long (and
// the request that ends past it) before it looks whether anything else is
// ready, and gives way if so; then again after as long. Pipelined requests
// of a walk take well under a microsecond each: a look after every few of
// them would cost the walk a system call every few requests.
constexpr long long kGiveWayAfterNs = 50 * 1000;

// Why a connection whose serve is over ends, as the log says it.
const char* endReason(Connection* c) {
  ko_File* stream = c->stream;
  if (stream->fd() >= 0 && (stream->readFailed() || stream->writeFailed())) {
    switch (stream->lastError()) {
      case 0:
      case ECONNRESET:
      case EPIPE: return "peer left";
      case ECANCELED: return "stop";
      case ETIMEDOUT: {
        auto* counted = dynamic_cast<CountedFile*>(stream);
        return counted != nullptr && counted->timedOut != nullptr ? counted->timedOut : "time limit";
      }
      default: return "stream error";
    }
  }
  if (c->log.endReason != nullptr) return c->log.endReason;
  if (!c->accepted) return "peer left";
  return "service done";
}

void Loop::arm(Connection* c, bool toWrite) {
  rest(c);
  int fd = c->stream->fd();
  // A TLS handshake may wait for room to write rather than for input.
  uint32_t events = (toWrite ? EPOLLOUT : EPOLLIN) | EPOLLRDHUP | EPOLLONESHOT;
  c->handoff.fetch_add(1, std::memory_order_release);
  // From here on another thread may own it.
#if QORXN_RACE_DETECTOR
  // The detector sees the order epoll gives only for an added descriptor.
  epoll_ctl(epfd_, EPOLL_CTL_DEL, fd, nullptr);
  if (!watch(fd, c, events, EPOLL_CTL_ADD)) finish(c, "stream error");
#else
  if (!watch(fd, c, events, EPOLL_CTL_MOD)) finish(c, "stream error");
#endif
}

// The client goes first, so that its destructor still finds the stream open,
// and so that a peer which sees the stream end knows the client is gone.
void Loop::finish(Connection* c, const char* why) {
  ko_File* stream = c->stream;
  if (ko_logWants(ko_logInfo)) {
    std::vector<ko_logField> fields{ko_field("requests", static_cast<long long>(c->log.requests)),
                                    ko_field("errorReplies", static_cast<long long>(c->log.errorReplies))};
    if (auto* counted = dynamic_cast<CountedFile*>(stream)) {
      fields.push_back(ko_field("bytesIn", counted->bytesIn));
      fields.push_back(ko_field("bytesOut", counted->bytesOut));
    }
    fields.push_back(ko_field("why", why));
    ko_logAbout(ko_logInfo, c->log.id, c->log.peer, "closed", std::move(fields));
  }
  if (stream->fd() >= 0) epoll_ctl(epfd_, EPOLL_CTL_DEL, stream->fd(), nullptr);
  {
    // The client's destructor is host code (its enumerators', the controller's clean-up).
    ko_serveTurn turn;
    delete c->client;
    c->client = nullptr;
  }
  // Counted as held until its client is gone, so that what the client's
  // destructor does is done by the time the count drops.
  {
    ko_lockGuard guard(connsLock_);
    conns_.erase(c);
    // A thread that wakes after its loop was abandoned counts for no run.
    if (!abandoned_.load()) counts_.connectionCount.store(static_cast<int>(conns_.size()));
  }
  stream->close();
  delete stream;
  delete c;
}

bool Loop::admit(Connection* c) {
  unsigned state = c->state.load(std::memory_order_acquire);
  if ((state & 3u) != kAtRest ||
      !c->state.compare_exchange_strong(state, (state & ~3u) | kServed, std::memory_order_acq_rel)) {
    // The sweep found its time up while it rested and woke it to end here.
    finish(c, c->expiredWhy.load(std::memory_order_acquire));
    return false;
  }
  if (c->draining) {
    drainRefused(c);
    return false;
  }
  if (c->accepted || c->function != nullptr) return true;
  if (tls_ && !c->tlsDone && !stepTls(c)) return false;
  return readHandshake(c);
}

bool Loop::callServe(ko_service* s, Connection* c) {
  std::vector<std::pair<ko_File*, ko_client*>> handed;
  handedHere = &handed;
  bool done = true;
  ko_logConnectionScope scope(&c->log);
  ko_serveTurn turn;
  try {
    done = s->serve(c->stream);
  } catch (...) {
    // Whatever the service was doing, the stream cannot be trusted now.
    ku_str text = ku_currentExceptionText();
    ko_log(ko_logWarn, "exception", {ko_field("what", text.str())});
    ku_err(0, 0).ku_raiseErr("koServeException") << text;
    c->log.endReason = "exception";
    done = true;
  }
  handedHere = nullptr;
  placeHanded(handed, c);
  return done;
}

void Loop::serve(Connection* c, bool queuedTurn) {
  if (!queuedTurn && !admit(c)) return;
  long long lookNs = ko_monotonicNs() + kGiveWayAfterNs;
  for (;;) {
    // Time spent idle between requests does not count against the next one.
    c->stream->startRequest();
    long long serveStartNs = ko_monotonicNs();
    if (auto* counted = dynamic_cast<CountedFile*>(c->stream)) counted->stepStartNs = serveStartNs;
    bool done = c->accepted ? callServe(c->client, c) : handshake(c);
    long long servedNs = ko_monotonicNs();
    bool quick = servedNs - serveStartNs < kHoldRepliesBelowNs;
    ko_File* stream = c->stream;
    if (!done && !c->client) done = true;
    // A failed read or write is sticky: the peer is gone, or stalled past a limit.
    if (!done && (stream->fd() < 0 || stream->readFailed() || stream->writeFailed())) done = true;
    // Requests that came together (a pipelined walk) get their replies
    // together: what is written leaves with the last of them, or whenever
    // the stream has to wait for more input. A reply that took long to make
    // leaves at once: its peer would otherwise wait for the next one too.
    // (Inside TLS too: bytes it has decrypted no longer show on the socket.)
    bool queued = !done && !stopped() && stream->hasPendingInput();
    // A client that keeps its input buffered (it pipelines faster than it is
    // served) must not starve the others: after a bounded time of serving it
    // gives way when anything else is ready, and its replies leave now.
    bool giveWay = false;
    if (queued && servedNs >= lookNs) {
      giveWay = othersReady();
      lookNs = servedNs + kGiveWayAfterNs;
    }
    bool hold = queued && quick && !giveWay;
    // Whatever a serve left unflushed would wait forever for the next request.
    if (!done && !hold && !stream->flush()) done = true;
    if (!done && stopped()) {
      // Left for the loop's end, which closes it.
      return;
    }
    if (done) {
      finish(c, endReason(c));
      return;
    }
    // A request already buffered would never show on the event set.
    if (giveWay) {
      pushReady(c);
      return;
    }
    if (queued) continue;
    stream->trimBuffers();
    arm(c);
    return;
  }
}

}  // namespace ko_loop
