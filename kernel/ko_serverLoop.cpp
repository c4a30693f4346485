// The server loop: one thread, one epoll set, one new connection or one ready
// request at a time.
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "kernel/ko_posix.h"
#include "kernel/ko_service.h"
#include "kernel/ko_serviceState.h"

namespace {

std::atomic<bool> stopRequested{false};
std::atomic<bool> running{false};
std::atomic<int> wakeFd{-1};
std::atomic<int> connectionCount{0};
thread_local bool onLoopThread = false;

// Clients handed over with ko_registerClient, not yet taken up by the loop.
std::mutex pendingLock;
std::vector<std::pair<ko_File*, ko_client*>> pendingClients;

// A handshake text longer than this is refused before anything is allocated for it.
constexpr int kMaxHandshakeText = 4096;
constexpr int kMaxEvents = 64;
constexpr int kMaxAcceptsPerTurn = 64;
// Out of descriptors: the listener rests this long instead of waking us in a spin.
constexpr long kAcceptPauseUs = 100 * 1000;

constexpr uint64_t kListenerId = 0;
constexpr uint64_t kWakeId = 1;

struct Connection {
  uint64_t id;
  ko_File* stream;
  ko_client* client = nullptr;  // owned; null until a service function hands one over
  bool accepted = false;        // the handshake is done
  bool queued = false;          // in the ready queue
};

bool writeText(ko_File* f, std::string const& text) {
  if (text.empty()) return f->writeInt(-1);
  return f->writeInt(static_cast<int>(text.size())) && f->writeBytes(text.data(), text.size());
}

// 1: read; 0: the stream failed; -1: an absurd length (*refusal says so).
int readText(ko_File* f, std::string* out, std::string* refusal) {
  int length = 0;
  if (!f->readInt(length)) return 0;
  if (length == -1) {
    out->clear();
    return 1;
  }
  if (length < 0) {
    *refusal = "malformed handshake (text length " + std::to_string(length) + ")";
    return -1;
  }
  if (length > kMaxHandshakeText) {
    *refusal = "handshake text too long (" + std::to_string(length) + " bytes)";
    return -1;
  }
  out->assign(static_cast<size_t>(length), '\0');
  if (length > 0 && !f->readBytes(&(*out)[0], out->size())) return 0;
  return 1;
}

class Loop {
 public:
  Loop(int listenFd, int wake) : listenFd_(listenFd), wakeFd_(wake) {}
  ~Loop();
  // 0 after a stop; -1 when the event set cannot be built or waited on.
  int run();

 private:
  bool watch(int fd, uint64_t id, uint32_t events, int op);
  Connection* find(uint64_t id);
  void add(ko_File* stream, ko_client* client, bool accepted);
  void finish(Connection* c);
  void acceptAll();
  void pauseAccepting();
  void resumeAcceptingWhenDue();
  void drainWake();
  void takePendingClients();
  void serve(uint64_t id);
  void handshake(Connection* c);
  void refuse(Connection* c, std::string const& reason);
  void afterServe(Connection* c, bool done);
  int waitTimeoutMs() const;

  int listenFd_;
  int wakeFd_;
  int epfd_ = -1;
  uint64_t nextId_ = 2;
  std::unordered_map<uint64_t, std::unique_ptr<Connection>> conns_;
  std::unordered_map<ko_File*, uint64_t> byStream_;
  // Connections whose buffer still holds input: epoll will not report those bytes.
  std::deque<uint64_t> ready_;
  bool acceptPaused_ = false;
  ko_deadline acceptResume_{0};
};

Loop::~Loop() {
  takePendingClients();
  while (!conns_.empty()) finish(conns_.begin()->second.get());
  if (epfd_ >= 0) ::close(epfd_);
  connectionCount.store(0);
}

bool Loop::watch(int fd, uint64_t id, uint32_t events, int op) {
  struct epoll_event ev {};
  ev.events = events;
  ev.data.u64 = id;
  return epoll_ctl(epfd_, op, fd, &ev) == 0;
}

Connection* Loop::find(uint64_t id) {
  auto it = conns_.find(id);
  return it == conns_.end() ? nullptr : it->second.get();
}

void Loop::add(ko_File* stream, ko_client* client, bool accepted) {
  uint64_t id = nextId_++;
  if (stream->fd() < 0 || !watch(stream->fd(), id, EPOLLIN | EPOLLRDHUP, EPOLL_CTL_ADD)) {
    delete client;
    stream->close();
    delete stream;
    return;
  }
  std::unique_ptr<Connection> c(new Connection);
  c->id = id;
  c->stream = stream;
  c->client = client;
  c->accepted = accepted;
  byStream_[stream] = id;
  conns_[id] = std::move(c);
  connectionCount.store(static_cast<int>(conns_.size()));
}

// The client goes first, so that its destructor still finds the stream open,
// and so that a peer which sees the stream end knows the client is gone.
void Loop::finish(Connection* c) {
  uint64_t id = c->id;
  ko_File* stream = c->stream;
  if (stream->fd() >= 0) epoll_ctl(epfd_, EPOLL_CTL_DEL, stream->fd(), nullptr);
  byStream_.erase(stream);
  delete c->client;
  c->client = nullptr;
  stream->close();
  delete stream;
  conns_.erase(id);
  connectionCount.store(static_cast<int>(conns_.size()));
}

void Loop::acceptAll() {
  for (int i = 0; i < kMaxAcceptsPerTurn; ++i) {
    int fd = accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd >= 0) {
      ko_File* stream = new ko_File(fd);
      stream->setIdleLimit(ko_idleLimitSetting());
      add(stream, nullptr, false);
      continue;
    }
    int err = errno;
    if (err == EAGAIN || err == EWOULDBLOCK) return;
    if (err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM) {
      pauseAccepting();
      return;
    }
    // EINTR, ECONNABORTED and network errors passed through: try the next one.
  }
}

void Loop::pauseAccepting() {
  if (acceptPaused_) return;
  if (watch(listenFd_, kListenerId, 0, EPOLL_CTL_MOD)) {
    acceptPaused_ = true;
    acceptResume_ = ko_deadline(kAcceptPauseUs);
  }
}

void Loop::resumeAcceptingWhenDue() {
  if (!acceptPaused_ || acceptResume_.remainingUs() > 0) return;
  if (watch(listenFd_, kListenerId, EPOLLIN, EPOLL_CTL_MOD)) acceptPaused_ = false;
}

int Loop::waitTimeoutMs() const {
  if (!ready_.empty()) return 0;
  if (!acceptPaused_) return -1;
  return static_cast<int>((acceptResume_.remainingUs() + 999) / 1000);
}

void Loop::drainWake() {
  uint64_t count;
  while (read(wakeFd_, &count, sizeof count) > 0) {
  }
}

void Loop::takePendingClients() {
  std::vector<std::pair<ko_File*, ko_client*>> handed;
  {
    std::lock_guard<std::mutex> guard(pendingLock);
    handed.swap(pendingClients);
  }
  for (auto& entry : handed) {
    auto it = byStream_.find(entry.first);
    if (it == byStream_.end()) {
      // A stream that is not one of ours: it joins the loop with its client.
      add(entry.first, entry.second, true);
      continue;
    }
    Connection* c = find(it->second);
    if (c->client != entry.second) delete c->client;
    c->client = entry.second;
    c->accepted = true;
  }
}

void Loop::serve(uint64_t id) {
  Connection* c = find(id);
  if (!c) return;
  // Time spent idle between requests does not count against the next one.
  c->stream->restartIdleWindow();
  if (!c->accepted) {
    handshake(c);
    return;
  }
  bool done = c->client->serve(c->stream);
  afterServe(c, done);
}

void Loop::handshake(Connection* c) {
  ko_File* stream = c->stream;
  std::string texts[3];
  std::string refusal;
  for (std::string& text : texts) {
    int got = readText(stream, &text, &refusal);
    if (got == 0) {
      // Gone or silent past the idle limit: nobody to answer.
      finish(c);
      return;
    }
    if (got < 0) {
      refuse(c, refusal);
      return;
    }
  }
  const std::string& service = texts[0];
  const std::string& function = texts[1];
  const std::string& version = texts[2];
  if (ku_str(service) != ko_announcedServiceName()) {
    refuse(c, "unknown service '" + service + "'");
    return;
  }
  ko_service* fn = nullptr;
  switch (ko_findServFunc(ku_str(function), ku_str(version), &fn)) {
    case ko_funcUnknown:
      refuse(c, "unknown service function '" + function + "'");
      return;
    case ko_funcNoSuchVersion:
      refuse(c, "service function '" + function + "' has no version '" + version + "'");
      return;
    case ko_funcFound:
      break;
  }
  if (!stream->writeInt(static_cast<short>(1)) || !stream->flush()) {
    finish(c);
    return;
  }
  c->accepted = true;
  uint64_t id = c->id;
  bool done = fn->serve(stream);
  takePendingClients();
  c = find(id);
  if (!c) return;
  // Nobody was given the stream: the service function has finished with it.
  if (!c->client) done = true;
  afterServe(c, done);
}

void Loop::refuse(Connection* c, std::string const& reason) {
  ko_File* stream = c->stream;
  if (stream->writeInt(static_cast<short>(0))) writeText(stream, reason);
  stream->flush();
  finish(c);
}

void Loop::afterServe(Connection* c, bool done) {
  uint64_t id = c->id;
  takePendingClients();
  c = find(id);
  if (!c) return;
  ko_File* stream = c->stream;
  // A failed read or write is sticky: the peer is gone, or stalled past the idle limit.
  if (!done && (stream->fd() < 0 || stream->readFailed() || stream->writeFailed())) done = true;
  // Whatever a serve left unflushed would wait forever for the next request.
  if (!done && !stream->flush()) done = true;
  if (done) {
    finish(c);
    return;
  }
  if (stream->hasBufferedInput()) {
    if (!c->queued) {
      c->queued = true;
      ready_.push_back(id);
    }
  } else {
    stream->trimBuffers();
  }
}

int Loop::run() {
  epfd_ = epoll_create1(EPOLL_CLOEXEC);
  if (epfd_ < 0) return -1;
  if (!watch(listenFd_, kListenerId, EPOLLIN, EPOLL_CTL_ADD)) return -1;
  if (!watch(wakeFd_, kWakeId, EPOLLIN, EPOLL_CTL_ADD)) return -1;
  drainWake();
  takePendingClients();
  struct epoll_event events[kMaxEvents];
  while (!stopRequested.load()) {
    int n = epoll_wait(epfd_, events, kMaxEvents, waitTimeoutMs());
    if (n < 0) {
      if (errno == EINTR) continue;
      return -1;
    }
    resumeAcceptingWhenDue();
    for (int i = 0; i < n && !stopRequested.load(); ++i) {
      uint64_t id = events[i].data.u64;
      if (id == kListenerId) {
        acceptAll();
      } else if (id == kWakeId) {
        drainWake();
        takePendingClients();
      } else {
        serve(id);
      }
    }
    // One more request for each connection that already holds one in its buffer.
    for (size_t turns = ready_.size(); turns > 0 && !stopRequested.load(); --turns) {
      uint64_t id = ready_.front();
      ready_.pop_front();
      Connection* c = find(id);
      if (!c) continue;
      c->queued = false;
      serve(id);
    }
  }
  return 0;
}

}  // namespace

void ko_registerClient(ko_File* stream, ko_client* client, ko_clientKind) {
  if (!stream || !client) return;
  {
    std::lock_guard<std::mutex> guard(pendingLock);
    pendingClients.emplace_back(stream, client);
  }
  // The loop takes it up after the serve in progress; from elsewhere, wake it.
  if (!onLoopThread) {
    int fd = wakeFd.load();
    if (fd >= 0) {
      uint64_t one = 1;
      ssize_t ignored = write(fd, &one, sizeof one);
      (void)ignored;
    }
  }
}

int ko_runServices() {
  ko_listener* listener = ko_serviceListener();
  if (!listener) return -1;
  bool idle = false;
  if (!running.compare_exchange_strong(idle, true)) return -1;
  // Kept for the life of the process: ko_stopServices may write to it at any time.
  if (wakeFd.load() < 0) wakeFd.store(eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
  struct RunGuard {
    ~RunGuard() {
      onLoopThread = false;
      // The stop that ended this run is used up; a later run starts afresh.
      stopRequested.store(false);
      running.store(false);
    }
  } guard;
  if (wakeFd.load() < 0) return -1;
  onLoopThread = true;
  Loop loop(listener->fd(), wakeFd.load());
  return loop.run();
}

void ko_stopServices() {
  int savedErrno = errno;
  stopRequested.store(true);
  int fd = wakeFd.load();
  if (fd >= 0) {
    uint64_t one = 1;
    ssize_t ignored = write(fd, &one, sizeof one);
    (void)ignored;
  }
  errno = savedErrno;
}

int ko_connectionCount() { return connectionCount.load(); }
