// The metrics page of a real xnserve, scraped after walks that touch every
// kind of figure (a walk, a failed create, a listing, a refused offer), is
// what Prometheus's own checker accepts: `promtool check metrics` finds no
// problem with any name, help text, type or unit.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/xn_bytes.h"
#include "tests/support/xn_wireClient.h"
#include "tests/tools/xn_toolProcess.h"

namespace {

const int kRunMs = 120000;

// promtool on the PATH, or "".
std::string findPromtool() {
  const char* path = std::getenv("PATH");
  std::string dirs = path != nullptr ? path : "/usr/bin:/bin";
  size_t at = 0;
  while (at <= dirs.size()) {
    size_t end = dirs.find(':', at);
    if (end == std::string::npos) end = dirs.size();
    std::string candidate = dirs.substr(at, end - at) + "/promtool";
    if (end > at && access(candidate.c_str(), X_OK) == 0) return candidate;
    at = end + 1;
  }
  return std::string();
}

// The body of GET /metrics on 127.0.0.1:port, or "".
std::string scrape(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string();
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0) {
    std::string request = "GET /metrics HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  size_t body = got.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : got.substr(body + 4);
}

TEST(MetricsPage, PromtoolFindsNoProblem) {
  std::string promtool = findPromtool();
  if (promtool.empty()) {
    GTEST_SKIP() << "promtool is not installed (Debian: apt-get install prometheus, or scripts/deps.sh all): "
                    "the metrics page is not checked";
  }
  xnt_Server server;
  ASSERT_TRUE(server.start({"--metrics", "127.0.0.1:0"})) << server.error();
  std::string line;
  ASSERT_TRUE(server.program().readLine(&line, kRunMs)) << server.program().err();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(metrics on 127\.0\.0\.1:(\d+))"))) << line;
  int port = std::stoi(m[1]);

  // A walk (offer, listing, create, batches, destroy), a create the server
  // refuses and an unknown request: every family has samples to check.
  auto walk = xnt_run(xnt_toolPath("xnwalk"), {"--server", server.address(), "range", "1", "500"}, kRunMs);
  ASSERT_EQ(xnt_exitCode(walk.status), 0) << walk.err;
  {
    xnt_WireClient c;
    ASSERT_TRUE(c.connect(server.address())) << c.error();
    ASSERT_TRUE(c.send(xnt::createRequest("nosuch", 0)));
    std::string refused = xnt::errorReply("No enumerator named 'nosuch' is registered");
    EXPECT_EQ(xnt::hex(c.expect(refused.size())), xnt::hex(refused));
    ASSERT_TRUE(c.send(xnt::Bytes().s16(99)));
    std::string unknown = xnt::errorReply("Protocol error: unknown request");
    EXPECT_EQ(xnt::hex(c.expect(unknown.size())), xnt::hex(unknown));
    EXPECT_TRUE(c.expectClosed());
  }
  std::string page = scrape(port);
  ASSERT_NE(page.find("qorxn_requests_total"), std::string::npos) << page;

  char dir[] = "/tmp/xnt_metricsXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string file = std::string(dir) + "/page.txt";
  {
    FILE* f = std::fopen(file.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fwrite(page.data(), 1, page.size(), f);
    std::fclose(f);
  }
  // promtool reads the page on standard input and lists each problem it finds.
  std::string command = "'" + promtool + "' check metrics < '" + file + "' 2>&1";
  std::string said;
  int status = -1;
  if (FILE* p = popen(command.c_str(), "r")) {
    char buf[4096];
    for (size_t n; (n = std::fread(buf, 1, sizeof buf, p)) > 0;) said.append(buf, n);
    status = pclose(p);
  }
  std::remove(file.c_str());
  rmdir(dir);
  EXPECT_EQ(status, 0) << said << "\n--- the page:\n" << page;
  EXPECT_EQ(said, "") << "\n--- the page:\n" << page;
}

}  // namespace
