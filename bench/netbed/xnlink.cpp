// xnlink: the raw TCP throughput of a link, one stream, for the network test
// bed (scripts/netbed.sh measure). Plain POSIX sockets, no library of the
// project, so that the bed can build it with nothing but a compiler.
//
//   xnlink sink HOST:PORT        accept one connection, read it to its end,
//                                answer with the bytes read and the time they
//                                took (port 0 picks a free port; prints
//                                "listening on HOST:PORT" once it listens)
//   xnlink send HOST:PORT SECS   send as fast as the link takes for SECS
//                                seconds, then print what the sink measured:
//                                "bytes N seconds S bytes_per_s R"
//   xnlink send-bytes HOST:PORT N  the same for N bytes on the fresh
//                                connection: what TCP itself makes of a
//                                transfer that short, slow start included
//
// Both give up by themselves after a bounded wait, so a bed that breaks
// cannot leave one hanging.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace {

constexpr int kWaitMs = 30000;  // the longest either end waits for the other

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "xnlink: %s: %s\n", what.c_str(), std::strerror(errno));
  std::exit(1);
}

sockaddr_in parseAddr(const std::string& text) {
  const auto colon = text.rfind(':');
  if (colon == std::string::npos) {
    std::fprintf(stderr, "xnlink: '%s' is not HOST:PORT\n", text.c_str());
    std::exit(2);
  }
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::atoi(text.c_str() + colon + 1)));
  if (inet_pton(AF_INET, text.substr(0, colon).c_str(), &sa.sin_addr) != 1) {
    std::fprintf(stderr, "xnlink: '%s' is not an IPv4 address\n", text.substr(0, colon).c_str());
    std::exit(2);
  }
  return sa;
}

void waitFor(int fd, short events) {
  pollfd p{fd, events, 0};
  int r;
  do {
    r = poll(&p, 1, kWaitMs);
  } while (r < 0 && errno == EINTR);
  if (r < 0) fail("poll");
  if (r == 0) {
    std::fprintf(stderr, "xnlink: nothing happened within %d s\n", kWaitMs / 1000);
    std::exit(1);
  }
}

double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

int sink(const std::string& addr) {
  sockaddr_in sa = parseAddr(addr);
  const int ls = socket(AF_INET, SOCK_STREAM, 0);
  if (ls < 0) fail("socket");
  const int one = 1;
  setsockopt(ls, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (bind(ls, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) fail("bind " + addr);
  if (listen(ls, 1) != 0) fail("listen");
  socklen_t len = sizeof sa;
  getsockname(ls, reinterpret_cast<sockaddr*>(&sa), &len);
  char ip[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &sa.sin_addr, ip, sizeof ip);
  std::printf("listening on %s:%u\n", ip, ntohs(sa.sin_port));
  std::fflush(stdout);

  waitFor(ls, POLLIN);
  const int s = accept(ls, nullptr, nullptr);
  if (s < 0) fail("accept");
  std::vector<char> buf(1 << 20);
  uint64_t bytes = 0;
  double first = 0, last = 0;
  for (;;) {
    waitFor(s, POLLIN);
    const ssize_t n = read(s, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("read");
    if (n == 0) break;
    last = now();
    if (bytes == 0) first = last;
    bytes += static_cast<uint64_t>(n);
  }
  // The time from the first byte to the last one: the connection's set-up and
  // the final exchange are not the link's throughput.
  const uint64_t ns = static_cast<uint64_t>((last - first) * 1e9);
  const uint64_t answer[2] = {bytes, ns};
  if (write(s, answer, sizeof answer) != static_cast<ssize_t>(sizeof answer)) fail("write");
  close(s);
  close(ls);
  return 0;
}

// Sends for `seconds`, or, when `limit` is above 0, exactly `limit` bytes.
int send(const std::string& addr, double seconds, uint64_t limit) {
  const sockaddr_in sa = parseAddr(addr);
  const int s = socket(AF_INET, SOCK_STREAM, 0);
  if (s < 0) fail("socket");
  if (connect(s, reinterpret_cast<const sockaddr*>(&sa), sizeof sa) != 0) fail("connect " + addr);
  std::vector<char> buf(1 << 18, 'x');
  const double end = now() + seconds;
  uint64_t sent = 0;
  while (limit > 0 ? sent < limit : now() < end) {
    waitFor(s, POLLOUT);
    size_t want = buf.size();
    if (limit > 0 && limit - sent < want) want = static_cast<size_t>(limit - sent);
    const ssize_t n = write(s, buf.data(), want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) fail("write");
    sent += static_cast<uint64_t>(n);
  }
  shutdown(s, SHUT_WR);
  uint64_t answer[2];
  size_t got = 0;
  while (got < sizeof answer) {
    waitFor(s, POLLIN);
    const ssize_t n = read(s, reinterpret_cast<char*>(answer) + got, sizeof answer - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) fail("read the sink's answer");
    got += static_cast<size_t>(n);
  }
  close(s);
  const double secs = static_cast<double>(answer[1]) / 1e9;
  std::printf("bytes %llu seconds %.3f bytes_per_s %.0f\n", static_cast<unsigned long long>(answer[0]), secs,
              secs > 0 ? static_cast<double>(answer[0]) / secs : 0.0);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "sink" && argc == 3) return sink(argv[2]);
  if (mode == "send" && argc == 4) return send(argv[2], std::atof(argv[3]), 0);
  if (mode == "send-bytes" && argc == 4 && std::strtoull(argv[3], nullptr, 10) > 0) {
    return send(argv[2], 0, std::strtoull(argv[3], nullptr, 10));
  }
  std::fprintf(stderr,
               "usage: xnlink sink HOST:PORT | xnlink send HOST:PORT SECONDS | "
               "xnlink send-bytes HOST:PORT BYTES\n");
  return 2;
}
