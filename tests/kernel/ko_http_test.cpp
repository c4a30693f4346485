// The HTTP page: GET of its path gets the body of the moment, anything else
// its status; a request head beyond the cap is refused unread; a peer that
// leaves half-way costs nothing; silent and slow peers hold up no other, and
// beyond its cap a new peer is closed at once; it binds only where it is told.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "kernel/ko_File.h"
#include "kernel/ko_http.h"
#include "kernel/ko_tls.h"
#include "tests/support/xn_testCerts.h"

namespace {

const char kType[] = "text/plain; version=0.0.4; charset=utf-8";

int connectTo(int port) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Sends `request` and reads everything until the page closes.
std::string fetch(int port, std::string const& request) {
  int fd = connectTo(port);
  if (fd < 0) return "connect failed";
  size_t sent = 0;
  while (sent < request.size()) {
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string got;
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got;
}

// A bound well under the page's 5 s per peer: a scrape that waits for a
// silent peer's time to run out fails it.
const int kAnswerBoundMs = 2000;

// Waits up to timeoutMs for the page to close the connection: everything it
// sent, or "timed out" when it kept it open.
std::string readToClose(int fd, int timeoutMs) {
  std::string got;
  auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  char buf[4096];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    struct pollfd p = {fd, POLLIN, 0};
    if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) return "timed out";
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return got;
    got.append(buf, static_cast<size_t>(n));
  }
}

bool sendText(int fd, std::string const& text) {
  return send(fd, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
}

// fetch() within a bound.
std::string fetchWithin(int port, std::string const& request, int timeoutMs) {
  int fd = connectTo(port);
  if (fd < 0) return "connect failed";
  std::string got = sendText(fd, request) ? readToClose(fd, timeoutMs) : "send failed";
  ::close(fd);
  return got;
}

// Open connections that close when the test ends.
struct Peers {
  std::vector<int> fds;
  ~Peers() {
    for (int fd : fds) ::close(fd);
  }
};

std::string statusLine(std::string const& response) { return response.substr(0, response.find("\r\n")); }
std::string bodyOf(std::string const& response) {
  size_t at = response.find("\r\n\r\n");
  return at == std::string::npos ? std::string() : response.substr(at + 4);
}

class HttpPageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ku_str why;
    page.reset(ko_httpPage::start(
        "127.0.0.1:0", "/metrics", kType, [this] { return "calls " + std::to_string(++calls) + "\n"; }, &why));
    ASSERT_TRUE(page) << why.str();
    ASSERT_GT(page->port(), 0);
  }
  std::atomic<int> calls{0};
  std::unique_ptr<ko_httpPage> page;
};

TEST_F(HttpPageTest, AnswersEachRequestWithItsStatus) {
  struct Case {
    std::string request;
    const char* status;
  } cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: localhost\r\nAccept: */*\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET /metrics?name=x HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK"},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"GET /metrics/more HTTP/1.1\r\n\r\n", "HTTP/1.1 404 Not Found"},
      {"POST /metrics HTTP/1.1\r\nContent-Length: 0\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"HEAD /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405 Method Not Allowed"},
      {"hello\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /metrics\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /metrics SPDY/3\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /metrics HTTP/1.1\r\nX: " + std::string(ko_httpPage::kMaxHeadBytes, 'a') + "\r\n\r\n",
       "HTTP/1.1 431 Request Header Fields Too Large"},
  };
  for (auto const& c : cases) {
    std::string response = fetch(page->port(), c.request);
    EXPECT_EQ(statusLine(response), c.status) << c.request.substr(0, 40);
    // Every answer says how long it is, and that the connection ends.
    std::string body = bodyOf(response);
    EXPECT_NE(response.find("\r\nContent-Length: " + std::to_string(body.size()) + "\r\n"), std::string::npos)
        << response;
    EXPECT_NE(response.find("\r\nConnection: close\r\n"), std::string::npos) << response;
  }
  // Only the two GETs of the page asked for its body.
  EXPECT_EQ(calls.load(), 2);
}

TEST_F(HttpPageTest, TheBodyIsTheTextOfTheMomentWithTheContentType) {
  for (int i = 1; i <= 3; ++i) {
    std::string response = fetch(page->port(), "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n");
    EXPECT_EQ(bodyOf(response), "calls " + std::to_string(i) + "\n");
    EXPECT_NE(response.find(std::string("\r\nContent-Type: ") + kType + "\r\n"), std::string::npos) << response;
  }
}

TEST_F(HttpPageTest, PeersThatLeaveHalfWayDoNotStopIt) {
  for (std::string part : {std::string(), std::string("GET /met"), std::string("GET /metrics HTTP/1.1\r\n")}) {
    int fd = connectTo(page->port());
    ASSERT_GE(fd, 0);
    if (!part.empty()) {
      ASSERT_EQ(send(fd, part.data(), part.size(), MSG_NOSIGNAL), static_cast<ssize_t>(part.size()));
    }
    ::close(fd);
  }
  EXPECT_EQ(statusLine(fetch(page->port(), "GET /metrics HTTP/1.1\r\n\r\n")), "HTTP/1.1 200 OK");
}

const char kScrape[] = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";

TEST_F(HttpPageTest, SilentPeersDoNotHoldUpAScrape) {
  Peers silent;
  for (int i = 0; i < 20; ++i) {
    silent.fds.push_back(connectTo(page->port()));
    ASSERT_GE(silent.fds.back(), 0);
  }
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(statusLine(fetchWithin(page->port(), kScrape, kAnswerBoundMs)), "HTTP/1.1 200 OK");
  }
  // They are still held, within their time.
  for (int fd : silent.fds) {
    char c;
    EXPECT_EQ(recv(fd, &c, 1, MSG_DONTWAIT), -1);
  }
}

TEST_F(HttpPageTest, APeerTricklingItsHeadDoesNotHoldUpAnother) {
  const std::string request = kScrape;
  int slow = connectTo(page->port());
  ASSERT_GE(slow, 0);
  Peers held;
  held.fds.push_back(slow);
  // Half its head, a byte at a time; then another peer scrapes, then the rest.
  size_t half = request.size() / 2;
  for (size_t i = 0; i < half; ++i) ASSERT_TRUE(sendText(slow, request.substr(i, 1)));
  EXPECT_EQ(statusLine(fetchWithin(page->port(), kScrape, kAnswerBoundMs)), "HTTP/1.1 200 OK");
  for (size_t i = half; i < request.size(); ++i) ASSERT_TRUE(sendText(slow, request.substr(i, 1)));
  std::string response = readToClose(slow, kAnswerBoundMs);
  EXPECT_EQ(statusLine(response), "HTTP/1.1 200 OK");
  EXPECT_EQ(bodyOf(response), "calls 2\n");
}

TEST_F(HttpPageTest, PeersBeyondTheCapAreClosedAtOnce) {
  Peers silent;
  for (size_t i = 0; i < ko_httpPage::kMaxPeers; ++i) {
    silent.fds.push_back(connectTo(page->port()));
    ASSERT_GE(silent.fds.back(), 0);
  }
  // The page takes connections in order: the ones beyond the cap are closed
  // unanswered, long before a held peer's time runs out.
  for (int i = 0; i < 3; ++i) {
    int extra = connectTo(page->port());
    ASSERT_GE(extra, 0);
    EXPECT_EQ(readToClose(extra, kAnswerBoundMs), "");
    ::close(extra);
  }
  for (int fd : silent.fds) {
    char c;
    EXPECT_EQ(recv(fd, &c, 1, MSG_DONTWAIT), -1) << "a held peer was closed";
  }
  // A held peer that asks is answered, and its place goes to the next one.
  ASSERT_TRUE(sendText(silent.fds[0], kScrape));
  EXPECT_EQ(statusLine(readToClose(silent.fds[0], kAnswerBoundMs)), "HTTP/1.1 200 OK");
  EXPECT_EQ(statusLine(fetchWithin(page->port(), kScrape, kAnswerBoundMs)), "HTTP/1.1 200 OK");
}

TEST(HttpPage, ABearerTokenIsAskedForAndCheckedWhenSet) {
  ku_str why;
  std::atomic<int> calls{0};
  std::unique_ptr<ko_httpPage> page(ko_httpPage::start(
      "127.0.0.1:0", "/metrics", kType, [&] { return "calls " + std::to_string(++calls) + "\n"; }, &why,
      "s3cret-t0ken"));
  ASSERT_TRUE(page) << why.str();
  struct Case {
    const char* what;
    std::string headers;
    const char* status;
  } cases[] = {
      {"the token", "Authorization: Bearer s3cret-t0ken\r\n", "HTTP/1.1 200 OK"},
      {"the header's name in another case", "authorization:   Bearer s3cret-t0ken  \r\n", "HTTP/1.1 200 OK"},
      {"no token", "", "HTTP/1.1 401 Unauthorized"},
      {"another token", "Authorization: Bearer s3cret-t0keN\r\n", "HTTP/1.1 401 Unauthorized"},
      {"a prefix of it", "Authorization: Bearer s3cret\r\n", "HTTP/1.1 401 Unauthorized"},
      {"more than it", "Authorization: Bearer s3cret-t0ken0\r\n", "HTTP/1.1 401 Unauthorized"},
      {"another scheme", "Authorization: Basic czNjcmV0LXQwa2Vu\r\n", "HTTP/1.1 401 Unauthorized"},
  };
  for (auto const& c : cases) {
    std::string response = fetch(page->port(), "GET /metrics HTTP/1.1\r\nHost: x\r\n" + c.headers + "\r\n");
    EXPECT_EQ(statusLine(response), c.status) << c.what;
    if (std::string(c.status).find("401") != std::string::npos) {
      EXPECT_NE(response.find("\r\nWWW-Authenticate: Bearer"), std::string::npos) << response;
    }
  }
  EXPECT_EQ(calls.load(), 2) << "the body is made only for a request that carries the token";
  // What is not the page stays as it is.
  EXPECT_EQ(statusLine(fetch(page->port(), "GET / HTTP/1.1\r\n\r\n")), "HTTP/1.1 404 Not Found");
}

TEST(HttpPage, OverTlsThePageAnswersTlsAndTellsPlainHttpSo) {
  xnt::TestCerts certs;
  ASSERT_TRUE(certs.issue("page", {"127.0.0.1"})) << certs.error();
  std::string whyTls;
  auto serverTls = ko_tlsServerContext({certs.file("page.crt"), certs.file("page.key"), ""}, &whyTls);
  ASSERT_TRUE(serverTls) << whyTls;
  ku_str why;
  std::unique_ptr<ko_httpPage> page(ko_httpPage::start(
      "127.0.0.1:0", "/metrics", kType, [] { return std::string("over tls\n"); }, &why, "", serverTls));
  ASSERT_TRUE(page) << why.str();
  auto clientTls = ko_tlsClientContext({certs.file("ca.crt"), "", ""}, &whyTls);
  ASSERT_TRUE(clientTls) << whyTls;
  // Two at once: one peer's handshake does not hold up another's.
  std::unique_ptr<ko_File> first(ko_File::connectTcp(ku_str("127.0.0.1:" + std::to_string(page->port())), nullptr));
  std::unique_ptr<ko_File> f(ko_File::connectTcp(ku_str("127.0.0.1:" + std::to_string(page->port())), nullptr));
  ASSERT_TRUE(first && f);
  f->setIdleLimit(static_cast<long>(kAnswerBoundMs) * 1000);
  ASSERT_TRUE(f->startTlsClient(clientTls, "127.0.0.1", &whyTls)) << whyTls;
  std::string request = "GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_TRUE(f->writeBytes(request.data(), request.size()));
  ASSERT_TRUE(f->flush());
  std::string response;
  char c;
  while (f->readBytes(&c, 1)) response += c;
  EXPECT_EQ(statusLine(response), "HTTP/1.1 200 OK") << response;
  EXPECT_EQ(bodyOf(response), "over tls\n");

  std::string plain = fetch(page->port(), request);
  EXPECT_EQ(statusLine(plain), "HTTP/1.1 400 Bad Request") << plain;
  EXPECT_NE(bodyOf(plain).find("https"), std::string::npos) << plain;
}

TEST(HttpPage, BindsOnlyWhereItIsTold) {
  ku_str why;
  std::unique_ptr<ko_httpPage> page(ko_httpPage::start(
      "127.0.0.1:0", "/metrics", kType, [] { return std::string(); }, &why));
  ASSERT_TRUE(page) << why.str();
  // The same port is taken on loopback: a second page there cannot bind it.
  std::unique_ptr<ko_httpPage> again(ko_httpPage::start(("127.0.0.1:" + std::to_string(page->port())).c_str(),
                                                        "/metrics", kType, [] { return std::string(); }, &why));
  EXPECT_FALSE(again);
  EXPECT_FALSE(why.empty());
  ku_str unknown;
  EXPECT_EQ(ko_httpPage::start(
                "no-such-host.invalid:0", "/m", kType, [] { return std::string(); }, &unknown),
            nullptr);
  EXPECT_FALSE(unknown.empty());
  // Stopping with a peer connected and silent ends at once, without waiting for it.
  int fd = connectTo(page->port());
  ASSERT_GE(fd, 0);
  page.reset();
  ::close(fd);
}

}  // namespace
