#include "tests/support/xn_hostileClients.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>

#include "protocol/xn_protocol.h"
#include "tests/support/xn_bytes.h"

namespace {

using xnt::Bytes;

// The size of one write of a long message: the pipeliners' 64 KiB.
const size_t kChunk = 64 * 1024;
// Error texts kept for the report.
const size_t kMaxErrorTexts = 32;
// The highest cref a hostile range reaches: far beyond any soak.
const int kFar = 2000000000;

int readInt(const char* p) {
  const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<int>((static_cast<uint32_t>(u[0]) << 24) | (static_cast<uint32_t>(u[1]) << 16) |
                          (static_cast<uint32_t>(u[2]) << 8) | u[3]);
}

int readShort(const char* p) {
  const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
  return static_cast<short>((u[0] << 8) | u[1]);
}

// The ints from..from+count-1 as wire bytes, appended to out.
void appendInts(std::string& out, long long from, long long count) {
  size_t at = out.size();
  out.resize(at + static_cast<size_t>(count) * 4);
  for (long long i = 0; i < count; ++i) {
    uint32_t u = static_cast<uint32_t>(from + i);
    out[at++] = static_cast<char>(u >> 24);
    out[at++] = static_cast<char>(u >> 16);
    out[at++] = static_cast<char>(u >> 8);
    out[at++] = static_cast<char>(u);
  }
}

// A source of `total` ints counting up from `from`, 64 KiB a time, then `tail`.
std::function<bool(std::string&)> countingInts(long long from, long long total, std::string tail) {
  auto next = std::make_shared<long long>(0);
  return [=](std::string& out) {
    if (*next > total) return false;
    if (*next == total) {
      out += tail;
      ++*next;
      return true;
    }
    long long n = std::min<long long>(static_cast<long long>(kChunk / 4), total - *next);
    appendInts(out, from + *next, n);
    *next += n;
    return true;
  };
}

// An endless stream of one request, in writes of 64 KiB: 65536 is no
// multiple of a request's length, so each write ends inside one.
std::function<bool(std::string&)> endless(std::string request) {
  auto phase = std::make_shared<size_t>(0);
  return [=](std::string& out) {
    size_t at = out.size();
    out.resize(at + kChunk);
    for (size_t i = 0; i < kChunk; ++i) {
      out[at + i] = request[*phase];
      *phase = (*phase + 1) % request.size();
    }
    return true;
  };
}

std::string createRange(int first, int last) {
  return Bytes().s16(XN_CLIENT_CREATE_ENUM).str("range").s16(0).i32(first).i32(last).i32(XN_CLIENT_INFO_MAGIC);
}

// The service name of the handshake, computed once.
std::string serviceName() {
  static const std::string name = xn_findServiceName().str();
  return name;
}

}  // namespace

// ---------------------------------------------------------------------------
// The engine.

xnt_HostilePeers::xnt_HostilePeers(std::string address, int count) : count_(count) {
  size_t colon = address.rfind(':');
  if (colon != std::string::npos) {
    host_ = address.substr(0, colon);
    port_ = std::atoi(address.c_str() + colon + 1);
  }
}

xnt_HostilePeers::~xnt_HostilePeers() {
  // A subclass stops in its own destructor, while its hooks still exist.
  stop();
}

long long xnt_HostilePeers::nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool xnt_HostilePeers::start() {
  if (thread_.joinable()) return true;
  in_addr probe{};
  if (port_ <= 0 || inet_pton(AF_INET, host_.c_str(), &probe) != 1) return false;
  serviceName();
  if (pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) return false;
  peers_.resize(static_cast<size_t>(count_));
  for (int i = 0; i < count_; ++i) peers_[static_cast<size_t>(i)].index = i;
  stopping_.store(false);
  try {
    thread_ = std::thread([this] { run(); });
  } catch (...) {
    return false;
  }
  return true;
}

void xnt_HostilePeers::stop() {
  if (thread_.joinable()) {
    stopping_.store(true);
    char c = 1;
    ssize_t ignored = ::write(wake_[1], &c, 1);
    (void)ignored;
    thread_.join();
  }
  for (Peer& p : peers_) {
    if (p.fd >= 0) ::close(p.fd);
  }
  peers_.clear();
  for (int& fd : wake_) {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
  std::lock_guard<std::mutex> guard(lock_);
  ready_ = 0;
}

bool xnt_HostilePeers::waitReady(int n, int timeoutMs) {
  std::unique_lock<std::mutex> lock(lock_);
  return readyChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return ready_ >= n; });
}

int xnt_HostilePeers::ready() const {
  std::lock_guard<std::mutex> guard(lock_);
  return ready_;
}

std::vector<std::string> xnt_HostilePeers::errorTexts() const {
  std::lock_guard<std::mutex> guard(lock_);
  return errorTexts_;
}

bool xnt_HostilePeers::sawError(std::string const& word) const {
  std::lock_guard<std::mutex> guard(lock_);
  for (auto const& t : errorTexts_) {
    if (t.find(word) != std::string::npos) return true;
  }
  return false;
}

void xnt_HostilePeers::noteReply(bool ok, std::string const& errorText) {
  if (ok) {
    ++okReplies_;
    return;
  }
  ++errorReplies_;
  std::lock_guard<std::mutex> guard(lock_);
  if (errorTexts_.size() < kMaxErrorTexts &&
      std::find(errorTexts_.begin(), errorTexts_.end(), errorText) == errorTexts_.end()) {
    errorTexts_.push_back(errorText);
  }
}

void xnt_HostilePeers::markReady(Peer& p) {
  if (p.readyMarked) return;
  p.readyMarked = true;
  std::lock_guard<std::mutex> guard(lock_);
  ++ready_;
  readyChanged_.notify_all();
}

void xnt_HostilePeers::wakeIn(Peer& p, long long ms) { p.wakeAtMs = nowMs() + std::max(1LL, ms); }

void xnt_HostilePeers::send(Peer& p, std::string const& bytes) {
  if (p.fd < 0) return;
  if (p.outAt > 0 && p.outAt == p.out.size()) {
    p.out.clear();
    p.outAt = 0;
  }
  p.out += bytes;
}

void xnt_HostilePeers::sendHandshake(Peer& p) { send(p, Bytes().str(serviceName()).str("XnEnumerator").str("4")); }

void xnt_HostilePeers::consume(Peer& p, size_t n) { p.in.erase(0, n); }

size_t xnt_HostilePeers::parseReply(std::string const& in, Reply& r, int intsPerCref) {
  if (in.size() < 2) return 0;
  r = Reply();
  r.status = readShort(in.data());
  if (r.status == XN_REPLY_OK && intsPerCref == 0) return 2;
  if (in.size() < 6) return 0;
  r.value = readInt(in.data() + 2);
  if (r.status == XN_REPLY_ERROR) {
    size_t length = r.value < 0 ? 0 : static_cast<size_t>(r.value);
    if (in.size() < 6 + length) return 0;
    r.text = in.substr(6, length);
    return 6 + length;
  }
  if (r.status != XN_REPLY_OK || intsPerCref < 0) return 6;
  size_t whole = 6 + static_cast<size_t>(std::max(0, r.value)) * 4 * static_cast<size_t>(intsPerCref);
  return in.size() < whole ? 0 : whole;
}

void xnt_HostilePeers::closePeer(Peer& p, bool byServer) {
  if (p.fd >= 0) ::close(p.fd);
  if (byServer) ++closedByServer_;
  if (p.readyMarked) {
    std::lock_guard<std::mutex> guard(lock_);
    --ready_;
  }
  int index = p.index;
  p = Peer();
  p.index = index;
  wakeIn(p, reopenMs_);
}

void xnt_HostilePeers::open(Peer& p) {
  p.wakeAtMs = 0;
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    wakeIn(p, reopenMs_);
    return;
  }
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(static_cast<uint16_t>(port_));
  inet_pton(AF_INET, host_.c_str(), &to.sin_addr);
  int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to);
  if (rc != 0 && errno != EINPROGRESS) {
    ::close(fd);
    wakeIn(p, reopenMs_);
    return;
  }
  p.fd = fd;
  p.connecting = rc != 0;
  if (!p.connecting) {
    ++connects_;
    begin(p);
  }
}

void xnt_HostilePeers::readFrom(Peer& p) {
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(p.fd, buf, sizeof buf);
    if (n > 0) {
      bytesReceived_ += n;
      p.in.append(buf, static_cast<size_t>(n));
      if (static_cast<size_t>(n) < sizeof buf) break;
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    // The server's last words are read before its close is.
    if (!p.in.empty()) input(p);
    if (p.fd >= 0) closePeer(p, true);
    return;
  }
  if (!p.in.empty()) input(p);
}

void xnt_HostilePeers::writeTo(Peer& p) {
  for (;;) {
    if (p.outAt == p.out.size()) {
      p.out.clear();
      p.outAt = 0;
      if (!p.more || !p.more(p.out)) {
        p.more = nullptr;
        return;
      }
      continue;  // the piece may be empty
    }
    ssize_t n = ::send(p.fd, p.out.data() + p.outAt, p.out.size() - p.outAt, MSG_NOSIGNAL);
    if (n > 0) {
      bytesSent_ += n;
      p.outAt += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
    closePeer(p, true);
    return;
  }
}

void xnt_HostilePeers::run() {
  for (Peer& p : peers_) open(p);
  std::vector<pollfd> fds;
  std::vector<size_t> which;
  while (!stopping_.load()) {
    fds.clear();
    which.clear();
    fds.push_back(pollfd{wake_[0], POLLIN, 0});
    long long now = nowMs();
    long long nextWake = now + 1000;
    for (size_t i = 0; i < peers_.size(); ++i) {
      Peer& p = peers_[i];
      if (p.wakeAtMs != 0) nextWake = std::min(nextWake, p.wakeAtMs);
      if (p.fd < 0) continue;
      short events = p.reading ? POLLIN : POLLRDHUP;
      if (p.connecting || p.outAt < p.out.size() || p.more) events |= POLLOUT;
      fds.push_back(pollfd{p.fd, events, 0});
      which.push_back(i);
    }
    int timeout = static_cast<int>(std::max(0LL, nextWake - now));
    int ready = ::poll(fds.data(), fds.size(), timeout);
    if (ready < 0 && errno != EINTR) break;
    for (size_t k = 1; ready > 0 && k < fds.size(); ++k) {
      Peer& p = peers_[which[k - 1]];
      short ev = fds[k].revents;
      if (ev == 0 || p.fd != fds[k].fd) continue;
      if (p.connecting) {
        int err = 0;
        socklen_t len = sizeof err;
        getsockopt(p.fd, SOL_SOCKET, SO_ERROR, &err, &len);
        if (err != 0 || (ev & (POLLERR | POLLHUP))) {
          closePeer(p, false);
          continue;
        }
        p.connecting = false;
        ++connects_;
        begin(p);
        if (p.fd >= 0) writeTo(p);
        continue;
      }
      if (!p.reading && (ev & (POLLRDHUP | POLLHUP | POLLERR))) {
        closePeer(p, true);
        continue;
      }
      if (ev & (POLLIN | POLLHUP | POLLERR)) readFrom(p);
      if (p.fd >= 0 && (ev & POLLOUT)) writeTo(p);
    }
    now = nowMs();
    for (Peer& p : peers_) {
      if (stopping_.load()) break;
      if (p.wakeAtMs == 0 || p.wakeAtMs > now) continue;
      if (p.fd < 0) {
        open(p);
      } else {
        p.wakeAtMs = 0;
        timer(p);
      }
      if (p.fd >= 0 && !p.connecting) writeTo(p);
    }
    // What the hooks queued goes out at once where the socket takes it.
    for (Peer& p : peers_) {
      if (p.fd >= 0 && !p.connecting && p.outAt < p.out.size()) writeTo(p);
    }
  }
}

// ---------------------------------------------------------------------------
// The misbehaviours. Stage 0 is always "handshake sent, its answer awaited".

bool xnt_HostilePeers::handshakeAccepted(Peer& p) {
  if (p.stage != 0) return true;
  if (p.in.size() < 2) return false;
  if (readShort(p.in.data()) != 1) {
    closePeer(p, true);
    return false;
  }
  consume(p, 2);
  p.stage = 1;
  return true;
}

xnt_GreedyPipeliner::xnt_GreedyPipeliner(std::string address, int connections, int wanted, Target target)
    : xnt_HostilePeers(std::move(address), connections), wanted_(wanted), target_(target) {}

void xnt_GreedyPipeliner::begin(Peer& p) {
  sendHandshake(p);
  if (target_ == onBrowse) {
    send(p, Bytes().s16(XN_CLIENT_CREATE_ENUM).str("browse").s16(0).i32(XN_CLIENT_INFO_MAGIC));
  } else {
    send(p, createRange(1, kFar));
  }
}

void xnt_GreedyPipeliner::input(Peer& p) {
  if (!handshakeAccepted(p)) return;
  Reply r;
  if (p.stage == 1) {
    size_t n = parseReply(p.in, r, -1);
    if (n == 0) return;
    consume(p, n);
    noteReply(r.status == XN_REPLY_OK, r.text);
    if (r.status != XN_REPLY_OK) {
      closePeer(p, false);
      return;
    }
    p.slot = r.value;
    p.stage = 2;
    p.more = endless(Bytes().s16(XN_CLIENT_REQUEST_CREFS).i32(p.slot).i32(wanted_));
    markReady(p);
  }
  // The replies of the flood: counted, dropped.
  size_t at = 0;
  for (;;) {
    if (p.in.size() - at < 6) break;
    size_t n = 0;
    int status = readShort(p.in.data() + at);
    int value = readInt(p.in.data() + at + 2);
    if (status == XN_REPLY_OK) {
      n = 6 + static_cast<size_t>(std::max(0, value)) * 4;
    } else if (status == XN_REPLY_ERROR) {
      n = 6 + static_cast<size_t>(std::max(0, value));
    } else {
      n = 6;
    }
    if (p.in.size() - at < n) break;
    noteReply(status == XN_REPLY_OK, status == XN_REPLY_OK ? std::string() : p.in.substr(at + 6, n - 6));
    at += n;
  }
  consume(p, at);
}

xnt_ParentTricklers::xnt_ParentTricklers(std::string address, int connections, int everyMs)
    : xnt_HostilePeers(std::move(address), connections), everyMs_(everyMs) {}

void xnt_ParentTricklers::begin(Peer& p) {
  sendHandshake(p);
  send(p, Bytes().s16(XN_CLIENT_CREATE_ENUM).str("rangeMinusParent").s16(1).i32(1).i32(kFar).i32(XN_CLIENT_INFO_MAGIC));
}

void xnt_ParentTricklers::input(Peer& p) {
  if (!handshakeAccepted(p)) return;
  Reply r;
  if (p.stage == 1) {
    size_t n = parseReply(p.in, r, -1);
    if (n == 0) return;
    consume(p, n);
    noteReply(r.status == XN_REPLY_OK, r.text);
    if (r.status != XN_REPLY_OK) {
      closePeer(p, false);
      return;
    }
    p.slot = r.value;
    p.stage = 2;
    send(p, Bytes().s16(XN_CLIENT_REQUEST_CREFS).i32(p.slot).i32(1000));
  }
  for (;;) {
    size_t n = parseReply(p.in, r, 1);
    if (n == 0) return;
    consume(p, n);
    if (r.status == XN_REPLY_PARENT_CREFS) {
      ++parentRequests_;
      markReady(p);
      wakeIn(p, everyMs_);
      continue;
    }
    // The batch ended (it never should, short of a budget): ask again.
    noteReply(r.status == XN_REPLY_OK, r.text);
    send(p, Bytes().s16(XN_CLIENT_REQUEST_CREFS).i32(p.slot).i32(1000));
  }
}

void xnt_ParentTricklers::timer(Peer& p) {
  ++p.n;
  send(p, Bytes().s16(XN_CLIENT_PARENT_CREFS).i32(p.slot).i32(1).i32(static_cast<int>(p.n)));
}

xnt_BadParentAnswers::xnt_BadParentAnswers(std::string address, int connections, Kind kind, long long crefs, bool once)
    : xnt_HostilePeers(std::move(address), connections), kind_(kind), crefs_(crefs), once_(once) {}

// Stages: 1 the slots' replies awaited; 2 the batch's parent request awaited;
// 3 the bad answer going out, then its reply awaited; 4 the browse reply
// awaited; 5 done (once).
void xnt_BadParentAnswers::begin(Peer& p) {
  sendHandshake(p);
  if (kind_ == otherSlot) send(p, createRange(1, 10));  // slot 0: no parent
  send(p, Bytes().s16(XN_CLIENT_CREATE_ENUM).str("rangeMinusParent").s16(1).i32(1).i32(1000).i32(XN_CLIENT_INFO_MAGIC));
}

void xnt_BadParentAnswers::input(Peer& p) {
  if (!handshakeAccepted(p)) return;
  Reply r;
  while (p.fd >= 0) {
    if (p.stage == 1) {
      size_t n = parseReply(p.in, r, -1);
      if (n == 0) return;
      consume(p, n);
      noteReply(r.status == XN_REPLY_OK, r.text);
      if (r.status != XN_REPLY_OK) {
        closePeer(p, false);
        return;
      }
      p.slot = r.value;
      if (kind_ == otherSlot && p.n == 0) {
        p.n = 1;  // the slot without a parent; the next reply is the parent's
        continue;
      }
      p.stage = 2;
      send(p, Bytes().s16(XN_CLIENT_REQUEST_CREFS).i32(p.slot).i32(1000));
    } else if (p.stage == 2) {
      size_t n = parseReply(p.in, r, 1);
      if (n == 0) return;
      consume(p, n);
      if (r.status != XN_REPLY_PARENT_CREFS) {
        noteReply(r.status == XN_REPLY_OK, r.text);
        closePeer(p, false);
        return;
      }
      p.stage = 3;
      if (kind_ == otherSlot) {
        int named = (answersSent_.load() % 2 == 0) ? 0 : 4242;
        send(p, Bytes().s16(XN_CLIENT_PARENT_CREFS).i32(named).i32(3).i32(1).i32(2).i32(3));
        ++answersSent_;
      } else {
        long long count = std::max<long long>(crefs_, r.value + 1LL);
        send(p, Bytes().s16(XN_CLIENT_PARENT_CREFS).i32(p.slot).i32(static_cast<int>(count)));
        // The crefs 1, 2, 3, ... as the parent: a real answer, only too long.
        auto source = countingInts(1, count, std::string());
        auto sent = std::make_shared<bool>(false);
        auto* self = this;
        p.more = [self, source, sent](std::string& out) {
          if (source(out)) return true;
          if (!*sent) {
            *sent = true;
            ++self->answersSent_;
          }
          return false;
        };
      }
    } else if (p.stage == 3) {
      size_t n = parseReply(p.in, r, 1);
      if (n == 0) return;
      consume(p, n);
      if (r.status == XN_REPLY_PARENT_CREFS) {
        // The answer was taken as a good one: the parent is done.
        send(p, Bytes().s16(XN_CLIENT_PARENT_CREFS).i32(p.slot).i32(0));
        continue;
      }
      ++answered_;
      noteReply(r.status == XN_REPLY_OK, r.text);
      if (r.status == XN_REPLY_ERROR) ++answeredWithError_;
      p.stage = 4;
      send(p, Bytes().s16(XN_CLIENT_IS_BROWSE).i32(p.slot));
    } else if (p.stage == 4) {
      size_t n = parseReply(p.in, r, -1);
      if (n == 0) return;
      consume(p, n);
      noteReply(r.status == XN_REPLY_OK, r.text);
      if (r.status == XN_REPLY_OK) ++wentOn_;
      if (once_) {
        p.stage = 5;
        markReady(p);
        return;
      }
      markReady(p);
      closePeer(p, false);
      return;
    } else {
      consume(p, p.in.size());
      return;
    }
  }
}

void xnt_BadParentAnswers::timer(Peer&) {}

xnt_StalledHandshakes::xnt_StalledHandshakes(std::string address, int connections)
    : xnt_HostilePeers(std::move(address), connections) {}

void xnt_StalledHandshakes::begin(Peer& p) {
  // The first byte of the service name's length, and no more.
  send(p, std::string(1, '\0'));
  markReady(p);
}

void xnt_StalledHandshakes::input(Peer& p) {
  // Whatever the server says (a refusal) is dropped; the socket stays until it closes.
  consume(p, p.in.size());
}

xnt_IdleConnections::xnt_IdleConnections(std::string address, int connections)
    : xnt_HostilePeers(std::move(address), connections) {}

void xnt_IdleConnections::begin(Peer& p) { sendHandshake(p); }

void xnt_IdleConnections::input(Peer& p) {
  if (!handshakeAccepted(p)) return;
  markReady(p);
  consume(p, p.in.size());
}

xnt_MemoryHogs::xnt_MemoryHogs(std::string address, int connections, Kind kind, int slots, int crefs, int holdMs)
    : xnt_HostilePeers(std::move(address), connections), kind_(kind), slots_(slots), crefs_(crefs), holdMs_(holdMs) {}

void xnt_MemoryHogs::begin(Peer& p) {
  sendHandshake(p);
  if (kind_ == hintBatches) {
    for (int i = 0; i < slots_; ++i) {
      send(p, Bytes().s16(XN_CLIENT_CREATE_ENUM).str("hintRange").s16(0).i32(1).i32(kFar).i32(XN_CLIENT_INFO_MAGIC));
    }
    return;
  }
  // `slots_` list creates of crefs_ crefs each, one after the other, streamed.
  auto made = std::make_shared<int>(0);
  auto source = std::make_shared<std::function<bool(std::string&)>>();
  int slots = slots_, crefs = crefs_;
  p.more = [made, source, slots, crefs](std::string& out) {
    for (;;) {
      if (*source && (*source)(out)) return true;
      if (*made == slots) return false;
      ++*made;
      out += Bytes().s16(XN_CLIENT_CREATE_ENUM).str("list").s16(0).i32(crefs).bytes();
      *source = countingInts(1, crefs, Bytes().i32(XN_CLIENT_INFO_MAGIC));
      return true;
    }
  };
}

void xnt_MemoryHogs::input(Peer& p) {
  if (!handshakeAccepted(p)) return;
  Reply r;
  while (p.stage == 1) {
    size_t n = parseReply(p.in, r, -1);
    if (n == 0) return;
    consume(p, n);
    noteReply(r.status == XN_REPLY_OK, r.text);
    if (r.status == XN_REPLY_OK) ++slotsMade_;
    if (++p.n < slots_) continue;
    p.stage = 2;
    if (kind_ == hintBatches) {
      // Every slot asks its full hint batch at once, and nothing more is read.
      for (int s = 0; s < slots_; ++s) send(p, Bytes().s16(XN_CLIENT_REQUEST_HINT_CREFS).i32(s).i32(65536));
      p.reading = false;
    }
    markReady(p);
    wakeIn(p, holdMs_);
  }
  if (p.stage == 2) consume(p, p.in.size());
}

void xnt_MemoryHogs::timer(Peer& p) { closePeer(p, false); }

xnt_SlotHogs::xnt_SlotHogs(std::string address, int connections, int cap)
    : xnt_HostilePeers(std::move(address), connections), cap_(cap) {}

void xnt_SlotHogs::begin(Peer& p) {
  sendHandshake(p);
  for (int i = 0; i < 64 && i < cap_; ++i) send(p, createRange(1, 10));
  p.slot = std::min(64, cap_);  // creates sent
}

void xnt_SlotHogs::input(Peer& p) {
  if (!handshakeAccepted(p)) return;
  Reply r;
  while (p.stage == 1) {
    size_t n = parseReply(p.in, r, -1);
    if (n == 0) return;
    consume(p, n);
    noteReply(r.status == XN_REPLY_OK, r.text);
    ++p.n;
    if (r.status == XN_REPLY_OK) {
      ++slotsMade_;
    } else {
      ++refused_;
      p.stage = 2;
      markReady(p);
      break;
    }
    if (p.n == p.slot) {
      if (p.slot >= cap_) {
        p.stage = 2;
        markReady(p);
        break;
      }
      int more = std::min(64, cap_ - p.slot);
      for (int i = 0; i < more; ++i) send(p, createRange(1, 10));
      p.slot += more;
    }
  }
  // Replies to creates sent after a refusal are dropped.
  if (p.stage == 2) consume(p, p.in.size());
}

xnt_SilentPeers::xnt_SilentPeers(std::string address, int connections)
    : xnt_HostilePeers(std::move(address), connections) {}

void xnt_SilentPeers::begin(Peer& p) { markReady(p); }

void xnt_SilentPeers::input(Peer& p) { consume(p, p.in.size()); }
