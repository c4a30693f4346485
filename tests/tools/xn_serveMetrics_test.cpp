// xnserve --metrics: the page answers GET /metrics over HTTP while a walk
// runs, in the Prometheus text format, and its request counts rise with the
// walk; other paths get 404.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/xn_bytes.h"
#include "tests/support/xn_wireClient.h"
#include "tests/tools/xn_toolProcess.h"

namespace {

// A create the server refuses: an enumerator it does not have, sent as raw
// bytes (xnwalk refuses a name the server does not list before it sends).
void createUnknown(std::string const& address) {
  xnt_WireClient c;
  ASSERT_TRUE(c.connect(address)) << c.error();
  ASSERT_TRUE(c.send(xnt::createRequest("nosuch", 0)));
  std::string const expected = xnt::errorReply("No enumerator named 'nosuch' is registered");
  EXPECT_EQ(xnt::hex(c.expect(expected.size())), xnt::hex(expected));
  c.close();
}

const int kRunMs = 120000;

// One HTTP/1.1 GET by hand: the whole response, or "" when the page cannot be reached.
std::string httpGet(int port, std::string const& path) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string();
  struct sockaddr_in addr {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string got;
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) == 0) {
    std::string request = "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nAccept: text/plain\r\n\r\n";
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(request.size())) {
      char buf[4096];
      for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

struct Page {
  std::string status;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

Page parse(std::string const& response) {
  Page p;
  size_t headEnd = response.find("\r\n\r\n");
  if (headEnd == std::string::npos) return p;
  std::istringstream head(response.substr(0, headEnd));
  std::string line;
  std::getline(head, line);
  p.status = line.substr(0, line.find('\r'));
  while (std::getline(head, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    p.headers[name] = line.substr(line.find_first_not_of(' ', colon + 1));
  }
  p.body = response.substr(headEnd + 4);
  return p;
}

// The samples of an exposition text by NAME{labels}, after checking that
// every line is a # HELP or # TYPE line or a sample that parses, and that
// every sample's family was typed before it.
std::map<std::string, double> samplesOf(std::string const& text) {
  static const std::regex sample(
      R"re(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[a-zA-Z_][a-zA-Z0-9_]*="[^"]*"(,[a-zA-Z_][a-zA-Z0-9_]*="[^"]*")*\})? )re"
      R"re(([-+]?[0-9]+(\.[0-9]+)?([eE][-+]?[0-9]+)?|\+Inf|-Inf|NaN)$)re");
  static const std::regex type(R"re(^# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram|summary|untyped)$)re");
  static const std::regex help(R"re(^# HELP [a-zA-Z_:][a-zA-Z0-9_:]* .*$)re");
  std::map<std::string, std::string> types;
  std::map<std::string, double> out;
  EXPECT_TRUE(!text.empty() && text.back() == '\n');
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, type)) {
      types[m[1]] = m[2];
      continue;
    }
    if (std::regex_match(line, m, help)) continue;
    if (!std::regex_match(line, m, sample)) {
      ADD_FAILURE() << "not a sample line: '" << line << "'";
      continue;
    }
    std::string name = m[1];
    std::string family = name;
    for (std::string suffix : {"_bucket", "_sum", "_count"}) {
      if (name.size() > suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0 &&
          types[name.substr(0, name.size() - suffix.size())] == "histogram") {
        family = name.substr(0, name.size() - suffix.size());
      }
    }
    EXPECT_EQ(types.count(family), 1u) << "no # TYPE for " << line;
    out[name + m.str(2)] = std::stod(m[4]);
  }
  return out;
}

double requestsOf(std::map<std::string, double>& samples, const char* kind) {
  return samples[std::string("qorxn_requests_total{kind=\"") + kind + "\"}"];
}

// The page's samples once `done` holds for them (or a bound passed): the
// server counts a request after its reply has left, so a client that has
// ended may be ahead of the page.
template <class Done>
std::map<std::string, double> samplesOnceThey(int port, Done done) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  for (;;) {
    auto samples = samplesOf(parse(httpGet(port, "/metrics")).body);
    if (done(samples) || std::chrono::steady_clock::now() > until) return samples;
  }
}

TEST(ToolsServeMetrics, ThePageCountsAWalkWhileItRuns) {
  xnt_Server server;
  ASSERT_TRUE(server.start({"--bench-enums", "--metrics", "127.0.0.1:0"})) << server.error();
  std::string line;
  ASSERT_TRUE(server.program().readLine(&line, kRunMs)) << server.program().err();
  std::smatch m;
  ASSERT_TRUE(std::regex_match(line, m, std::regex(R"(metrics on 127\.0\.0\.1:(\d+))"))) << line;
  int port = std::stoi(m[1]);
  ASSERT_NE(port, server.port());

  auto first = samplesOf(parse(httpGet(port, "/metrics")).body);
  EXPECT_EQ(requestsOf(first, "batch"), 0);
  EXPECT_EQ(first["qorxn_connections_open"], 0);

  // A walk slow enough to be in the middle of it for a while.
  xnt_Program walk;
  ASSERT_TRUE(
      walk.start(xnt_toolPath("xnwalk"), {"--server", server.address(), "busyRange", "1", "100000000", "2000"}));
  double lastBatches = 0;
  for (size_t output : {200u, 4000u, 20000u}) {
    ASSERT_TRUE(walk.waitForOutput(output, kRunMs)) << walk.err();
    Page page = parse(httpGet(port, "/metrics"));
    ASSERT_EQ(page.status, "HTTP/1.1 200 OK");
    EXPECT_EQ(page.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
    EXPECT_EQ(page.headers["content-length"], std::to_string(page.body.size()));
    // The walk moves on while its output is read (a full pipe would hold it),
    // and the page follows it.
    auto now = samplesOnceThey(port, [&](std::map<std::string, double>& samples) {
      walk.pump();
      return requestsOf(samples, "batch") > lastBatches;
    });
    EXPECT_EQ(requestsOf(now, "create"), 1);
    EXPECT_GT(requestsOf(now, "batch"), lastBatches) << "after " << output << " bytes of crefs";
    lastBatches = requestsOf(now, "batch");
    EXPECT_EQ(now["qorxn_connections_open"], 1);
    EXPECT_EQ(now["qorxn_connections_total"], 1);
    EXPECT_EQ(now["qorxn_enumerators_live"], 1);
    EXPECT_GE(now["qorxn_crefs_sent_total"], 20 * (lastBatches - 1));
    EXPECT_GT(now["qorxn_sent_bytes_total"], 0);
    EXPECT_GT(now["qorxn_received_bytes_total"], 0);
    // Read a moment after the requests: as many or more.
    EXPECT_GE(now["qorxn_request_duration_seconds_count"], requestsOf(now, "create") + lastBatches);
    EXPECT_EQ(now["qorxn_request_duration_seconds_bucket{le=\"+Inf\"}"], now["qorxn_request_duration_seconds_count"]);
  }
  ASSERT_TRUE(walk.signal(SIGINT));
  walk.wait(kRunMs);

  // A walk to its end, then a failed create: both show on the page.
  auto done = xnt_run(xnt_toolPath("xnwalk"), {"--server", server.address(), "range", "1", "50"}, kRunMs);
  EXPECT_EQ(xnt_exitCode(done.status), 0) << done.err;
  createUnknown(server.address());
  auto after = samplesOnceThey(port, [](std::map<std::string, double>& s) {
    return requestsOf(s, "create") >= 3 && s["qorxn_connections_open"] == 0 && s["qorxn_enumerators_live"] == 0;
  });
  EXPECT_EQ(requestsOf(after, "create"), 3);
  EXPECT_GE(requestsOf(after, "batch"), lastBatches + 3);
  EXPECT_GE(requestsOf(after, "destroy"), 1);
  EXPECT_EQ(after["qorxn_error_replies_total{reason=\"factory\"}"], 1);
  EXPECT_EQ(after["qorxn_connections_total"], 3);
  EXPECT_GE(after["qorxn_crefs_sent_total"], 20 * lastBatches + 50);
  // The walks are packed (xnwalk's default): their ranges cost far less
  // than the 4 bytes of a cref's int.
  EXPECT_GT(after["qorxn_sent_bytes_total"], 0);
  EXPECT_LT(after["qorxn_sent_bytes_total"], after["qorxn_crefs_sent_total"] * 4);
  double requests = 0;
  for (const char* kind :
       {"create", "batch", "hintBatch", "skip", "isBrowse", "destroy", "list", "extensions", "unknown"}) {
    requests += requestsOf(after, kind);
  }
  EXPECT_EQ(after["qorxn_request_duration_seconds_count"], requests);

  EXPECT_EQ(parse(httpGet(port, "/")).status, "HTTP/1.1 404 Not Found");
  ASSERT_TRUE(server.program().signal(SIGTERM));
  EXPECT_EQ(xnt_exitCode(server.program().wait(kRunMs)), 0) << server.program().err();
}

TEST(ToolsServeMetrics, AnAddressItCannotBindStopsIt) {
  xnt_Server first;
  ASSERT_TRUE(first.start({"--metrics", "127.0.0.1:0"})) << first.error();
  std::string line;
  ASSERT_TRUE(first.program().readLine(&line, kRunMs));
  std::string taken = line.substr(line.rfind(' ') + 1);
  auto r = xnt_run(xnt_toolPath("xnserve"), {"--listen", "127.0.0.1:0", "--metrics", taken}, kRunMs);
  EXPECT_EQ(xnt_exitCode(r.status), 1) << r.err;
  EXPECT_NE(r.err.find("xnserve: cannot serve metrics on " + taken + ": "), std::string::npos) << r.err;
  auto usage = xnt_run(xnt_toolPath("xnserve"), {"--metrics", ""}, kRunMs);
  EXPECT_EQ(xnt_exitCode(usage.status), 2) << usage.err;
}

}  // namespace
