// xnserve's first lines tell where it is bound, as the sockets have it: the
// address given, or for ":PORT" the wildcard bound, and the port picked.
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <regex>
#include <string>
#include <vector>

#include "tests/tools/xn_toolProcess.h"

namespace {

const int kRunMs = 120000;

// A connection to host (a name, a numeric address, or [V6] in brackets) and port, or -1.
int dial(std::string host, int port) {
  if (!host.empty() && host[0] == '[') host = host.substr(1, host.size() - 2);
  struct addrinfo hints {};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  struct addrinfo* list = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &list) != 0) return -1;
  int fd = -1;
  for (struct addrinfo* ai = list; ai && fd < 0; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd >= 0 && connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(list);
  return fd;
}

// The status line of GET /metrics at host:port.
std::string scrape(std::string const& host, int port) {
  int fd = dial(host, port);
  if (fd < 0) return "connect failed";
  const std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string got;
  if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
    char buf[4096];
    for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got.substr(0, got.find("\r\n"));
}

bool loopbackV6() {
  int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in6 addr {};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_loopback;
  bool ok = fd >= 0 && bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

TEST(ToolsServeBanner, TellsTheAddressAndPortBound) {
  struct Case {
    const char* listen;  // for --listen and --metrics
    const char* host;    // a pattern of the host the lines tell
    const char* dial;    // where a client on this machine reaches it
  } cases[] = {
      {"127.0.0.1:0", R"(127\.0\.0\.1)", "127.0.0.1"},
      {":0", R"(0\.0\.0\.0|\[::\])", "127.0.0.1"},  // every interface
      {"0.0.0.0:0", R"(0\.0\.0\.0)", "127.0.0.1"},
      {"localhost:0", R"(127\.0\.0\.1|\[::1\])", "localhost"},
      {"[::1]:0", R"(\[::1\])", "[::1]"},
  };
  for (auto const& c : cases) {
    if (std::string(c.listen).find("::1") != std::string::npos && !loopbackV6()) continue;
    xnt_Server server;
    // Beyond loopback only when told so: nothing here tells who connects.
    ASSERT_TRUE(server.start({"--listen", c.listen, "--metrics", c.listen, "--insecure-open"}))
        << c.listen << ": " << server.error();
    std::smatch m;
    const std::string address = server.address();
    ASSERT_TRUE(std::regex_match(address, m, std::regex("(" + std::string(c.host) + "):([1-9][0-9]*)")))
        << c.listen << ": listening on " << address;
    std::string line;
    ASSERT_TRUE(server.program().readLine(&line, kRunMs)) << server.program().err();
    std::smatch mm;
    ASSERT_TRUE(std::regex_match(line, mm, std::regex("metrics on (" + std::string(c.host) + "):([1-9][0-9]*)")))
        << c.listen << ": " << line;
    int metricsPort = std::stoi(mm[2]);
    EXPECT_NE(metricsPort, server.port());
    // Both are there to be reached, on those ports.
    auto walk = xnt_run(xnt_toolPath("xnwalk"), {"--server", c.dial + (":" + m[2].str()), "range", "1", "3"}, kRunMs);
    EXPECT_EQ(xnt_exitCode(walk.status), 0) << c.listen << ": " << walk.err;
    EXPECT_EQ(xnt_intsOf(walk.out), (std::vector<int>{1, 2, 3})) << c.listen;
    EXPECT_EQ(scrape(c.dial, metricsPort), "HTTP/1.1 200 OK") << c.listen;
    // The log's first line tells the same address.
    EXPECT_TRUE(server.program().signal(SIGTERM));
    EXPECT_EQ(xnt_exitCode(server.program().wait(kRunMs)), 0);
    EXPECT_NE(server.program().err().find("xnserve: serving qorD-"), std::string::npos) << server.program().err();
    EXPECT_NE(server.program().err().find(" on " + address + "\n"), std::string::npos) << server.program().err();
  }
}

}  // namespace
