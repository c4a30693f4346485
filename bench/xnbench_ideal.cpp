// The yardstick: the least a request/reply walk of the same shape can cost on
// this machine, written directly on sockets. A request is 10 bytes (a short
// code, an int slot, an int wanted count); a reply is an int count n and n
// big-endian ints per field; one round trip per batch, whole buffers per
// system call, TCP_NODELAY on both ends. Beside it a one-byte ping-pong gives
// the bare round trip, and a streaming mode the least any walk of the range
// can cost: one request, and all its ints in one go.
//
// A connection opens with one mode byte: 'P' (ping-pong); 'B' followed by
// the ints per cref (a byte: 1, or 4 for a cref and three hints) and the int
// count of the range 1..count it walks; or 'S' followed by the int count,
// answered with the count and then every int of the range 1..count.
//
// The same minimal client also walks a real server's "range" (on a
// connection the library opened and created the enumerator on), which sets
// the server's share of a walk apart from the client library's.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/xnbench.h"

namespace {

const size_t kBufferSize = 64 * 1024;

void putInt(unsigned char* p, uint32_t v) {
  p[0] = static_cast<unsigned char>(v >> 24);
  p[1] = static_cast<unsigned char>(v >> 16);
  p[2] = static_cast<unsigned char>(v >> 8);
  p[3] = static_cast<unsigned char>(v);
}
int getInt(const unsigned char* p) {
  return static_cast<int>((uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]));
}

void noDelay(int fd) {
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

bool sendAll(int fd, const unsigned char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Input refilled with large reads.
class Reader {
 public:
  explicit Reader(int fd) : fd_(fd), buf_(kBufferSize) {}
  // At least n bytes buffered, or false at the end of the stream.
  bool need(size_t n) {
    if (end_ - pos_ >= n) return true;
    if (pos_ > 0) {
      std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
      end_ -= pos_;
      pos_ = 0;
    }
    while (end_ < n) {
      ssize_t r = ::recv(fd_, buf_.data() + end_, buf_.size() - end_, 0);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) return false;
      end_ += static_cast<size_t>(r);
    }
    return true;
  }
  bool readByte(unsigned char& b) {
    if (!need(1)) return false;
    b = buf_[pos_++];
    return true;
  }
  bool readShort(int& v) {
    if (!need(2)) return false;
    v = static_cast<int16_t>((buf_[pos_] << 8) | buf_[pos_ + 1]);
    pos_ += 2;
    return true;
  }
  bool readInt(int& v) {
    if (!need(4)) return false;
    v = getInt(&buf_[pos_]);
    pos_ += 4;
    return true;
  }
  // n ints, converted straight from the buffer.
  bool readInts(int* dst, int n) {
    while (n > 0) {
      if (!need(4)) return false;
      size_t avail = (end_ - pos_) / 4;
      int take = avail < static_cast<size_t>(n) ? static_cast<int>(avail) : n;
      const unsigned char* p = &buf_[pos_];
      for (int i = 0; i < take; ++i) dst[i] = getInt(p + 4 * i);
      pos_ += 4 * static_cast<size_t>(take);
      dst += take;
      n -= take;
    }
    return true;
  }

 private:
  int fd_;
  std::vector<unsigned char> buf_;
  size_t pos_ = 0, end_ = 0;
};

void servePingPong(int fd, Reader& in) {
  unsigned char b = 0;
  while (in.readByte(b)) {
    if (!sendAll(fd, &b, 1)) return;
  }
}

void serveBatches(int fd, Reader& in) {
  unsigned char ints = 0;
  int count = 0;
  if (!in.readByte(ints) || !in.readInt(count) || (ints != 1 && ints != 4)) return;
  std::vector<unsigned char> out;
  long long next = 1;
  for (;;) {
    int code = 0, slot = 0, wanted = 0;
    if (!in.readShort(code) || !in.readInt(slot) || !in.readInt(wanted) || wanted < 0) return;
    long long left = count - next + 1;
    int n = left < wanted ? static_cast<int>(left > 0 ? left : 0) : wanted;
    out.resize(4 + 4 * static_cast<size_t>(ints) * static_cast<size_t>(n));
    unsigned char* p = out.data();
    putInt(p, static_cast<uint32_t>(n));
    p += 4;
    for (int i = 0; i < n; ++i) putInt(p + 4 * i, static_cast<uint32_t>(next + i));
    if (ints == 4) {
      unsigned char* frag = p + 4 * static_cast<size_t>(n);
      unsigned char* conf = frag + 4 * static_cast<size_t>(n);
      unsigned char* map = conf + 4 * static_cast<size_t>(n);
      for (int i = 0; i < n; ++i) {
        int c = static_cast<int>(next + i);
        putInt(frag + 4 * i, static_cast<uint32_t>(c / 1000));
        putInt(conf + 4 * i, static_cast<uint32_t>(c % 1000));
        putInt(map + 4 * i, static_cast<uint32_t>(c % 7));
      }
    }
    next += n;
    if (!sendAll(fd, out.data(), out.size())) return;
  }
}

// The streaming mode writes and reads in pieces this large.
const size_t kStreamBytes = 1024 * 1024;

void serveStream(int fd, Reader& in) {
  int count = 0;
  if (!in.readInt(count) || count < 0) return;
  std::vector<unsigned char> out(kStreamBytes);
  putInt(out.data(), static_cast<uint32_t>(count));
  size_t used = 4;
  for (long long c = 1; c <= count; ++c) {
    if (used == out.size()) {
      if (!sendAll(fd, out.data(), used)) return;
      used = 0;
    }
    putInt(out.data() + used, static_cast<uint32_t>(c));
    used += 4;
  }
  sendAll(fd, out.data(), used);
}

int connectLoopback(int port, std::string& error) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    error = std::string("socket: ") + std::strerror(errno);
    return -1;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    error = std::string("connect: ") + std::strerror(errno);
    ::close(fd);
    return -1;
  }
  noDelay(fd);
  return fd;
}

}  // namespace

int xnb_serveIdealMain() {
  std::signal(SIGPIPE, SIG_IGN);
  int lfd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  ::setsockopt(lfd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (lfd < 0 || ::bind(lfd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(lfd, 16) != 0 ||
      ::getsockname(lfd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    std::fprintf(stderr, "xnbench: the ideal server cannot listen: %s\n", std::strerror(errno));
    return 1;
  }
  std::printf("PORT %d\n", ntohs(addr.sin_port));
  std::fflush(stdout);
  // One connection at a time: the benchmark walks one at a time.
  for (;;) {
    int fd = ::accept4(lfd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return 1;
    }
    noDelay(fd);
    Reader in(fd);
    unsigned char mode = 0;
    if (in.readByte(mode)) {
      if (mode == 'P') servePingPong(fd, in);
      if (mode == 'B') serveBatches(fd, in);
      if (mode == 'S') serveStream(fd, in);
    }
    ::close(fd);
  }
}

bool xnb_idealWalk(int port, int batch, long long count, int intsPerCref, xnb_Walk& walk, std::string& error) {
  int fd = connectLoopback(port, error);
  if (fd < 0) return false;
  unsigned char head[6] = {'B', static_cast<unsigned char>(intsPerCref)};
  putInt(head + 2, static_cast<uint32_t>(count));
  bool ok = sendAll(fd, head, sizeof head);
  Reader in(fd);
  std::vector<int> crefs(static_cast<size_t>(batch));
  std::vector<int> hints(intsPerCref == 4 ? 3 * static_cast<size_t>(batch) : 0);
  unsigned char request[10] = {0, 1};  // code 1, slot 0
  putInt(request + 2, 0);
  putInt(request + 6, static_cast<uint32_t>(batch));

  long long sum = 0, yielded = 0;
  double start = xnb_now();
  while (ok) {
    int n = 0;
    if (!sendAll(fd, request, sizeof request) || !in.readInt(n) || n < 0 || n > batch) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (!in.readInts(crefs.data(), n)) ok = false;
    if (ok && intsPerCref == 4) {
      for (int k = 0; k < 3 && ok; ++k) ok = in.readInts(hints.data() + k * batch, n);
    }
    if (!ok) break;
    // The caller's walk over the batch, as through cref() and the hints.
    const size_t got = static_cast<size_t>(n), rows = static_cast<size_t>(batch);  // 0 < n <= batch
    for (size_t i = 0; i < got; ++i) {
      sum += crefs[i];
      if (intsPerCref == 4) sum += hints[i] + hints[rows + i] + hints[2 * rows + i];
    }
    yielded += n;
  }
  walk.seconds = xnb_now() - start;
  walk.crefs = yielded;
  ::close(fd);
  if (!ok) {
    error = "the ideal server broke the walk off";
    return false;
  }
  long long expect = count * (count + 1) / 2;
  if (intsPerCref == 4) {
    for (long long c = 1; c <= count; ++c) expect += c / 1000 + c % 1000 + c % 7;
  }
  if (yielded != count || sum != expect) {
    error = "the ideal walk yielded other crefs than the range";
    return false;
  }
  return true;
}

bool xnb_minimalClientWalk(int fd, int slot, int batch, long long count, xnb_Walk& walk, std::string& error) {
  Reader in(fd);
  std::vector<int> crefs(static_cast<size_t>(batch));
  unsigned char request[10] = {0, 1};  // XN_CLIENT_REQUEST_CREFS
  putInt(request + 2, static_cast<uint32_t>(slot));
  putInt(request + 6, static_cast<uint32_t>(batch));
  long long sum = 0, yielded = 0;
  bool ok = true;
  double start = xnb_now();
  for (;;) {
    int status = 0, n = 0;
    if (!sendAll(fd, request, sizeof request) || !in.readShort(status) || status != 1 || !in.readInt(n) || n < 0 ||
        n > batch) {
      ok = false;
      break;
    }
    if (n == 0) break;
    if (!in.readInts(crefs.data(), n)) {
      ok = false;
      break;
    }
    for (size_t i = 0; i < static_cast<size_t>(n); ++i) sum += crefs[i];  // 0 < n <= batch
    yielded += n;
  }
  walk.seconds = xnb_now() - start;
  walk.crefs = yielded;
  if (!ok) {
    error = "the server broke the minimal client's walk off";
    return false;
  }
  if (yielded != count || sum != count * (count + 1) / 2) {
    error = "the minimal client's walk yielded other crefs than the range";
    return false;
  }
  return true;
}

bool xnb_streamWalk(int port, long long count, xnb_Walk& walk, std::string& error) {
  int fd = connectLoopback(port, error);
  if (fd < 0) return false;
  int rcv = static_cast<int>(kStreamBytes);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &rcv, sizeof rcv);
  unsigned char head[5] = {'S'};
  putInt(head + 1, static_cast<uint32_t>(count));
  std::vector<unsigned char> bytes(kStreamBytes);
  std::vector<int> crefs(kStreamBytes / 4);
  long long sum = 0, yielded = 0;
  int announced = -1;
  size_t held = 0;  // bytes of a partial int carried to the next read
  double start = xnb_now();
  bool ok = sendAll(fd, head, sizeof head);
  while (ok && yielded < count) {
    ssize_t r = ::recv(fd, bytes.data() + held, bytes.size() - held, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      ok = false;
      break;
    }
    size_t avail = held + static_cast<size_t>(r);
    const unsigned char* p = bytes.data();
    if (announced < 0) {
      if (avail < 4) {
        held = avail;
        continue;
      }
      announced = getInt(p);
      p += 4;
      avail -= 4;
    }
    // Into an array, then walked, as a caller walks a batch it holds.
    size_t n = avail / 4;
    for (size_t i = 0; i < n; ++i) crefs[i] = getInt(p + 4 * i);
    for (size_t i = 0; i < n; ++i) sum += crefs[i];
    yielded += static_cast<long long>(n);
    held = avail - 4 * n;
    std::memmove(bytes.data(), p + 4 * n, held);
  }
  walk.seconds = xnb_now() - start;
  walk.crefs = yielded;
  ::close(fd);
  if (!ok || announced != count || yielded != count || sum != count * (count + 1) / 2) {
    error = "the streaming walk yielded other ints than the range";
    return false;
  }
  return true;
}

bool xnb_pingPong(int port, int rounds, double& secondsPerRound, std::string& error) {
  int fd = connectLoopback(port, error);
  if (fd < 0) return false;
  unsigned char mode = 'P';
  bool ok = sendAll(fd, &mode, 1);
  Reader in(fd);
  double start = xnb_now();
  for (int i = 0; i < rounds && ok; ++i) {
    unsigned char b = static_cast<unsigned char>(i);
    unsigned char back = 0;
    ok = sendAll(fd, &b, 1) && in.readByte(back) && back == b;
  }
  secondsPerRound = (xnb_now() - start) / rounds;
  ::close(fd);
  if (!ok) error = "the ping-pong broke off";
  return ok;
}
