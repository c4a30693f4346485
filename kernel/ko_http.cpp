/*
 * Serves one text page over HTTP from a thread of its own. The start method opens a listener and
 * an eventfd, fills the shared state and starts the loop, which takes one connection at a time,
 * reads its head, answers and closes it. The destructor signals the eventfd, which is watched both
 * while waiting for a connection and while waiting on a peer, and joins the thread before it
 * releases anything the thread uses.
 */
#include "kernel/ko_http.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>
#include <utility>

#include "kernel/ko_File.h"
#include "kernel/ko_posix.h"

// Filled in before the thread starts and not changed by the serving code, so it has no lock. The
// page owns it, together with the listener and stopFd.
struct ko_httpPage::State {
  ko_listener* listener = nullptr;
  int stopFd = -1;
  std::string path;
  std::string contentType;
  std::function<std::string()> body;
  std::thread thread;
};

namespace {

std::string answer(int status, const char* reason, std::string const& contentType, std::string const& body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  out += "Content-Type: " + contentType + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "Connection: close\r\n\r\n";
  return out + body;
}

// Reads the request head (up to the empty line). 1: read; 0: the peer left,
// stalled or a stop came; -1: longer than the cap.
int readHead(int fd, int stopFd, ko_deadline const& deadline, std::string* head) {
  char buf[1024];
  for (;;) {
    // The whole head is searched again after each read, so an empty line split over two reads is
    // still found.
    size_t end = head->find("\r\n\r\n");
    if (end != std::string::npos) {
      // Cuts off the final line end as well: a request without headers leaves just its request
      // line, with no "\r\n" in it.
      head->resize(end);
      return 1;
    }
    // Tested after the search, so a head that ends exactly at the cap is still accepted. It also
    // keeps room below above zero, so that a recv result of 0 can only mean that the peer closed.
    if (head->size() >= ko_httpPage::kMaxHeadBytes) return -1;
    if (ko_pollFd(fd, POLLIN, deadline, stopFd) <= 0) return 0;
    size_t room = ko_httpPage::kMaxHeadBytes - head->size();
    ssize_t n = recv(fd, buf, room < sizeof buf ? room : sizeof buf, MSG_DONTWAIT);
    if (n == 0) return 0;
    if (n < 0) {
      // Readiness can prove false by the time of the recv; the loop polls again, still under the
      // same deadline.
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return 0;
    }
    head->append(buf, static_cast<size_t>(n));
  }
}

void writeAll(int fd, int stopFd, ko_deadline const& deadline, std::string const& text) {
  size_t sent = 0;
  while (sent < text.size()) {
    ssize_t n = send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<size_t>(n);
      continue;
    }
    // Hard errors end the write. A full send buffer or an interrupted call goes on to the poll,
    // and the rest is sent from offset sent.
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;
    if (ko_pollFd(fd, POLLOUT, deadline, stopFd) <= 0) return;
  }
}

// After an answer to a request that was not read whole: what the peer still
// sends is read and dropped (a bounded amount, within the time left), so that
// closing with unread bytes does not reset the connection before the peer
// has read the answer.
void drain(int fd, int stopFd, ko_deadline const& deadline) {
  // Closes only the sending side: the peer sees the end of the answer while its own bytes can
  // still be read here.
  shutdown(fd, SHUT_WR);
  char buf[4096];
  // The cap is 16 * 8192 = 131072 bytes, so a peer that keeps sending cannot hold the thread by
  // volume alone.
  for (size_t dropped = 0; dropped < 16 * ko_httpPage::kMaxHeadBytes;) {
    if (ko_pollFd(fd, POLLIN, deadline, stopFd) <= 0) return;
    ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0) return;
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      return;
    }
    dropped += static_cast<size_t>(n);
  }
}

void serveOne(ko_httpPage::State* s, int fd) {
  // One deadline covers reading, answering and draining, so a peer that is slow with its head
  // leaves less time for the rest.
  ko_deadline deadline(ko_httpPage::kPeerLimitUs);
  std::string head;
  const std::string plain = "text/plain; charset=utf-8";
  int got = readHead(fd, s->stopFd, deadline, &head);
  if (got == 0) return;
  if (got < 0) {
    writeAll(fd, s->stopFd, deadline, answer(431, "Request Header Fields Too Large", plain, "request head too long\n"));
    drain(fd, s->stopFd, deadline);
    return;
  }
  // The request line: METHOD SP TARGET SP HTTP/1.x
  std::string line = head.substr(0, head.find("\r\n"));
  // For "GET /metrics HTTP/1.1" a is 3, b is 12 and the size is 21, which is b + 9: the space,
  // "HTTP/1." and one character of minor version. A further space or text at the end breaks that
  // sum and gives 400.
  size_t a = line.find(' ');
  size_t b = a == std::string::npos ? a : line.find(' ', a + 1);
  if (a == std::string::npos || b == std::string::npos || line.compare(b + 1, 7, "HTTP/1.") != 0 ||
      line.size() != b + 9) {
    writeAll(fd, s->stopFd, deadline, answer(400, "Bad Request", plain, "bad request\n"));
    drain(fd, s->stopFd, deadline);
    return;
  }
  std::string method = line.substr(0, a);
  std::string target = line.substr(a + 1, b - a - 1);
  // The query is ignored: "/metrics?x=1" is served as "/metrics".
  size_t query = target.find('?');
  if (query != std::string::npos) target.resize(query);
  std::string out;
  // The path is judged before the method, so a POST to an unknown path gets 404, not 405.
  if (target != s->path) {
    out = answer(404, "Not Found", plain, "not found\n");
  } else if (method != "GET") {
    out = answer(405, "Method Not Allowed", plain, "only GET\n");
    // Just past the first line end, so the header lands right after the status line.
    out.insert(out.find("\r\n") + 2, "Allow: GET\r\n");
  } else {
    // The body function runs here, on the serving thread, once per successful request; an unset
    // one gives an empty page.
    out = answer(200, "OK", s->contentType, s->body ? s->body() : std::string());
  }
  writeAll(fd, s->stopFd, deadline, out);
}

void run(ko_httpPage::State* s) {
  for (;;) {
    struct pollfd fds[2];
    fds[0].fd = s->listener->fd();
    fds[0].events = POLLIN;
    fds[1].fd = s->stopFd;
    fds[1].events = POLLIN;
    int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // Looked at before the accept, so a stop wins over a connection that is waiting too.
    if (fds[1].revents != 0) return;
    // The listener does not block, so a connection that vanished after the poll makes this fail
    // instead of hanging where a stop could not reach it.
    int fd = accept4(s->listener->fd(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) continue;
    serveOne(s, fd);
    // Tell the peer the answer is whole before the close, so that it is not lost to a reset.
    shutdown(fd, SHUT_WR);
    ::close(fd);
  }
}

}  // namespace

ko_httpPage* ko_httpPage::start(ku_str const& address, std::string path, std::string contentType,
                                std::function<std::string()> body, ku_str* reason) {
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
  try {
    // Must come after the fields above are set, as the loop may use them at once. The loop does
    // not touch s->thread, which is still being assigned when it starts.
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

int ko_httpPage::port() const { return state_->listener->port(); }
