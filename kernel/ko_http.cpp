#include "kernel/ko_http.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include "kernel/ko_File.h"
#include "kernel/ko_posix.h"
#include "kernel/ko_service.h"
#include "kernel/ko_threadSafety.h"
#include "kernel/ko_tls.h"
#include "kernel/ko_tlsSession.h"

struct ko_httpPage::State {
  ko_listener* listener = nullptr;
  int stopFd = -1;
  std::string path;
  std::string contentType;
  std::function<std::string()> body;
  // Empty: no credential asked for. tokenLock guards it: the page's thread
  // reads it, setBearerToken replaces it.
  std::string token GUARDED_BY(tokenLock);
  mutable ko_mutex tokenLock;
  std::shared_ptr<ko_tlsContext> tls;  // null: plain HTTP
  std::thread thread;
};

namespace {

// One connection of the page. Peers belong to the page's thread alone: each
// has its own head buffer, answer and deadline, and none waits for another.
struct Peer {
  enum Phase { handshaking, reading, writing, draining };
  int fd = -1;
  Phase phase = reading;
  // Over TLS: the session, and whether its last step waits to write.
  std::unique_ptr<ko_tlsSession> tls;
  bool tlsWantsWrite = false;
  std::string head;
  std::string out;
  size_t sent = 0;
  // After an answer to a request that was not read whole (400, 431).
  bool drainAfter = false;
  size_t dropped = 0;
  long long endNs = 0;
};

std::string answer(int status, const char* reason, std::string const& contentType, std::string const& body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  out += "Content-Type: " + contentType + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  return out + body;
}

// The head has "Authorization: Bearer TOKEN" (the header's name in any
// case). Compared in constant time: how long the answer takes says nothing
// of how much of a guess was right.
bool carriesToken(std::string const& head, std::string const& token) {
  const std::string name = "authorization:";
  bool found = false;
  size_t at = head.find("\r\n");
  while (at != std::string::npos) {
    size_t start = at + 2;
    size_t end = head.find("\r\n", start);
    std::string line = head.substr(start, end == std::string::npos ? std::string::npos : end - start);
    at = end;
    if (line.size() < name.size()) continue;
    bool match = true;
    for (size_t i = 0; i < name.size(); ++i) {
      if (std::tolower(static_cast<unsigned char>(line[i])) != name[i]) match = false;
    }
    if (!match) continue;
    size_t v = name.size();
    while (v < line.size() && line[v] == ' ') ++v;
    std::string value = line.substr(v);
    while (!value.empty() && value.back() == ' ') value.pop_back();
    const std::string scheme = "Bearer ";
    if (value.compare(0, scheme.size(), scheme) != 0) continue;
    std::string given = value.substr(scheme.size());
    unsigned char diff = given.size() == token.size() ? 0 : 1;
    for (size_t i = 0; i < token.size(); ++i) {
      diff |= static_cast<unsigned char>(token[i] ^ (i < given.size() ? given[i] : 0));
    }
    found = found || diff == 0;
  }
  return found;
}

// The answer to a whole head (without its empty line); *drain when the
// request was not understood, so what follows it is not known to be read.
std::string answerHead(ko_httpPage::State const* s, std::string const& head, bool* drain) {
  const std::string plain = "text/plain; charset=utf-8";
  // The request line: METHOD SP TARGET SP HTTP/1.x
  std::string line = head.substr(0, head.find("\r\n"));
  size_t a = line.find(' ');
  size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
  if (a == std::string::npos || b == std::string::npos || line.compare(b + 1, 7, "HTTP/1.") != 0 ||
      line.size() != b + 9) {
    *drain = true;
    return answer(400, "Bad Request", plain, "bad request\n");
  }
  std::string method = line.substr(0, a);
  std::string target = line.substr(a + 1, b - a - 1);
  size_t query = target.find('?');
  if (query != std::string::npos) target.resize(query);
  if (target != s->path) return answer(404, "Not Found", plain, "not found\n");
  if (method != "GET") {
    std::string out = answer(405, "Method Not Allowed", plain, "only GET\n");
    out.insert(out.find("\r\n") + 2, "Allow: GET\r\n");
    return out;
  }
  std::string token;
  {
    ko_lockGuard lock(s->tokenLock);
    token = s->token;
  }
  if (!token.empty() && !carriesToken(head, token)) {
    std::string out = answer(401, "Unauthorized", plain, "a bearer token is required\n");
    out.insert(out.find("\r\n") + 2, "WWW-Authenticate: Bearer realm=\"metrics\"\r\n");
    return out;
  }
  return answer(200, "OK", s->contentType, s->body ? s->body() : std::string());
}

bool retryable(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// recv() and send() of a peer, through TLS when it speaks it: the count
// moved, 0 at the end of its stream, or -1 with errno (EAGAIN: not now).
ssize_t peerRecv(Peer* p, char* buf, size_t n) {
  if (!p->tls) return recv(p->fd, buf, n, MSG_DONTWAIT);
  size_t got = 0;
  ko_tlsSession::Step step = p->tls->read(buf, n, &got);
  p->tlsWantsWrite = step == ko_tlsSession::kWantWrite;
  if (step == ko_tlsSession::kDone) return static_cast<ssize_t>(got);
  if (step == ko_tlsSession::kEnd) return 0;
  errno = step == ko_tlsSession::kFailed ? EPROTO : EAGAIN;
  return -1;
}

ssize_t peerSend(Peer* p, const char* data, size_t n) {
  if (!p->tls) return send(p->fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
  size_t put = 0;
  ko_tlsSession::Step step = p->tls->write(data, n, &put);
  p->tlsWantsWrite = step == ko_tlsSession::kWantWrite;
  if (step == ko_tlsSession::kDone) return static_cast<ssize_t>(put);
  errno = step == ko_tlsSession::kFailed ? EPROTO : EAGAIN;
  return -1;
}

// The events a peer waits for.
short peerEvents(Peer const& p) {
  if (p.tls && p.tlsWantsWrite) return POLLOUT;
  if (p.tls && p.phase != Peer::writing) return POLLIN;
  return p.phase == Peer::writing ? POLLOUT : POLLIN;
}

// Sends what it can of the answer. False when the peer is gone.
bool sendSome(Peer* p) {
  while (p->sent < p->out.size()) {
    ssize_t n = peerSend(p, p->out.data() + p->sent, p->out.size() - p->sent);
    if (n > 0) {
      p->sent += static_cast<size_t>(n);
      continue;
    }
    return n < 0 && retryable(errno);
  }
  return true;
}

// Moves the peer on with what its socket has for it. False when it is done
// (answered, gone, or over a cap) and is to be closed.
bool advance(ko_httpPage::State const* s, Peer* p) {
  char buf[4096];
  if (p->phase == Peer::handshaking) {
    if (!p->tls) {
      // The first byte tells TLS from plain HTTP, which is told so in its own words.
      unsigned char first = 0;
      ssize_t n = recv(p->fd, &first, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0) return false;
      if (n < 0) return retryable(errno);
      if (first != ko_kTlsHandshakeRecord) {
        p->out = answer(400, "Bad Request", "text/plain; charset=utf-8",
                        "this page is served over TLS: ask for it with https\n");
        p->drainAfter = true;
        p->phase = Peer::writing;
        return advance(s, p);
      }
      std::string why;
      p->tls.reset(ko_tlsSession::server(*s->tls, p->fd, &why));
      if (!p->tls) return false;
    }
    std::string why;
    ko_tlsSession::Step step = p->tls->handshake(&why);
    p->tlsWantsWrite = step == ko_tlsSession::kWantWrite;
    if (step == ko_tlsSession::kFailed) return false;
    if (step != ko_tlsSession::kDone) return true;
    p->phase = Peer::reading;
  }
  if (p->phase == Peer::reading) {
    for (;;) {
      size_t room = ko_httpPage::kMaxHeadBytes - p->head.size();
      ssize_t n = peerRecv(p, buf, room < sizeof buf ? room : sizeof buf);
      if (n == 0) return false;
      if (n < 0) {
        if (retryable(errno)) return true;
        return false;
      }
      size_t from = p->head.size() < 3 ? 0 : p->head.size() - 3;
      p->head.append(buf, static_cast<size_t>(n));
      size_t end = p->head.find("\r\n\r\n", from);
      if (end != std::string::npos) {
        p->head.resize(end);
        p->out = answerHead(s, p->head, &p->drainAfter);
        break;
      }
      if (p->head.size() >= ko_httpPage::kMaxHeadBytes) {
        p->out = answer(431, "Request Header Fields Too Large", "text/plain; charset=utf-8", "request head too long\n");
        p->drainAfter = true;
        break;
      }
    }
    p->head = std::string();
    p->phase = Peer::writing;
  }
  if (p->phase == Peer::writing) {
    if (!sendSome(p)) return false;
    if (p->sent < p->out.size()) return true;
    if (!p->drainAfter) return false;
    // What the peer still sends is read and dropped (a bounded amount, within
    // its time), so that closing with unread bytes does not reset the
    // connection before the peer has read the answer.
    if (p->tls) p->tls->shutdown();
    shutdown(p->fd, SHUT_WR);
    p->out = std::string();
    p->phase = Peer::draining;
  }
  while (p->dropped < 16 * ko_httpPage::kMaxHeadBytes) {
    ssize_t n = peerRecv(p, buf, sizeof buf);
    if (n == 0) return false;
    if (n < 0) return retryable(errno);
    p->dropped += static_cast<size_t>(n);
  }
  return false;
}

void closePeer(Peer* p) {
  // Tell the peer the answer is whole before the close, so that it is not lost to a reset.
  if (p->tls) p->tls->shutdown();
  p->tls.reset();
  shutdown(p->fd, SHUT_WR);
  ::close(p->fd);
}

// Takes the connections waiting on the listener; beyond the cap, a new one is
// closed at once, so that a crowd of silent peers costs a bounded amount.
// False when the process is out of descriptors (or memory) for a new one.
bool acceptPeers(ko_httpPage::State const* s, std::vector<Peer>* peers) {
  for (;;) {
    int fd = accept4(s->listener->fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return errno != EMFILE && errno != ENFILE && errno != ENOBUFS && errno != ENOMEM;
    }
    if (peers->size() >= ko_httpPage::kMaxPeers) {
      ::close(fd);
      continue;
    }
    Peer p;
    p.fd = fd;
    if (s->tls) p.phase = Peer::handshaking;
    p.endNs = ko_monotonicNs() + ko_httpPage::kPeerLimitUs * 1000LL;
    peers->push_back(std::move(p));
  }
}

// Out of descriptors, the listener stays readable with nothing to take: it
// is left alone this long, rather than polled in a busy loop.
const long long kAcceptPauseNs = 100LL * 1000 * 1000;

void run(ko_httpPage::State* s) {
  std::vector<Peer> peers;
  std::vector<struct pollfd> fds;
  long long acceptPausedUntilNs = 0;
  for (;;) {
    long long now = ko_monotonicNs();
    bool accepting = now >= acceptPausedUntilNs;
    fds.clear();
    fds.push_back({s->stopFd, POLLIN, 0});
    fds.push_back({accepting ? s->listener->fd() : -1, POLLIN, 0});
    long long firstEndNs = accepting ? -1 : acceptPausedUntilNs;
    for (Peer const& p : peers) {
      fds.push_back({p.fd, peerEvents(p), 0});
      if (firstEndNs < 0 || p.endNs < firstEndNs) firstEndNs = p.endNs;
    }
    int timeoutMs = -1;
    if (firstEndNs >= 0) timeoutMs = firstEndNs <= now ? 0 : static_cast<int>((firstEndNs - now + 999999) / 1000000);
    int n = poll(fds.data(), fds.size(), timeoutMs);
    if (n < 0 && errno != EINTR) break;
    if (n > 0 && fds[0].revents != 0) break;
    // The peers first: one that is done leaves room for a new one.
    now = ko_monotonicNs();
    std::vector<Peer> kept;
    kept.reserve(peers.size());
    for (size_t i = 0; i < peers.size(); ++i) {
      Peer& p = peers[i];
      bool open = true;
      if (n > 0 && fds[i + 2].revents != 0) open = advance(s, &p);
      if (open && p.endNs <= now) open = false;  // stalled past its time
      if (open) {
        kept.push_back(std::move(p));
      } else {
        closePeer(&p);
      }
    }
    peers.swap(kept);
    if (n > 0 && fds[1].revents != 0 && !acceptPeers(s, &peers)) acceptPausedUntilNs = now + kAcceptPauseNs;
  }
  for (Peer& p : peers) {
    p.tls.reset();
    ::close(p.fd);
  }
}

}  // namespace

ko_httpPage* ko_httpPage::start(ku_str const& address, std::string path, std::string contentType,
                                std::function<std::string()> body, ku_str* reason, std::string bearerToken,
                                std::shared_ptr<ko_tlsContext> tls) {
  State* s = new State;
  s->listener = ko_listener::open(address, reason);
  if (s->listener == nullptr) {
    delete s;
    return nullptr;
  }
  s->stopFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (s->stopFd < 0) {
    if (reason) *reason = ku_str(("eventfd: " + ko_errnoText(errno)).c_str());
    delete s->listener;
    delete s;
    return nullptr;
  }
  s->path = std::move(path);
  s->contentType = std::move(contentType);
  s->body = std::move(body);
  {
    // No other thread sees the page yet; taken so that every write holds the lock.
    ko_lockGuard lock(s->tokenLock);
    s->token = std::move(bearerToken);
  }
  s->tls = std::move(tls);
  try {
    ko_outsideSignalsBlocked inherited;
    s->thread = std::thread(run, s);
  } catch (...) {
    if (reason) *reason = "cannot start the thread";
    ::close(s->stopFd);
    delete s->listener;
    delete s;
    return nullptr;
  }
  return new ko_httpPage(s);
}

ko_httpPage::~ko_httpPage() {
  // An eventfd takes writes of eight bytes. Nothing in this code reads the counter back, so it
  // stays readable and each later poll sees the stop too.
  uint64_t one = 1;
  ssize_t ignored = write(state_->stopFd, &one, sizeof one);
  (void)ignored;
  // The join comes before the releases below, because until then the thread may still use the
  // descriptor, the listener and the state.
  if (state_->thread.joinable()) state_->thread.join();
  ::close(state_->stopFd);
  delete state_->listener;
  delete state_;
}

void ko_httpPage::setBearerToken(std::string bearerToken) {
  ko_lockGuard lock(state_->tokenLock);
  state_->token = std::move(bearerToken);
}

int ko_httpPage::port() const { return state_->listener->port(); }

ku_str ko_httpPage::address() const { return ko_localAddressText(state_->listener->fd()); }
