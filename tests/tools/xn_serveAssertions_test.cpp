// xnserve and the library's assertions: a client that asks a browse slot for
// crefs makes the server assert, once per slot. The lines that gives follow
// the program's log settings (none with --quiet, JSON objects with
// --log-format json) and stay few however many requests come.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <memory>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "client/xn_credentials.h"
#include "protocol/xn_protocol.h"
#include "tests/tools/xn_toolProcess.h"

namespace {

const int kRunMs = 120000;
const char kAssertion[] = "xn: empty virtual.";

std::vector<std::string> linesWith(std::string const& text, std::string const& part) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (line.find(part) != std::string::npos) lines.push_back(line);
  }
  return lines;
}

// An xnserve with `options`; `requests` times a browse enumerator is
// created, asked for a batch (the request that asserts) and destroyed; then
// SIGTERM. Its standard error.
std::string serveBrowseBatches(std::vector<std::string> const& options, int requests) {
  xnt_Server server;
  EXPECT_TRUE(server.start(options)) << server.error();
  if (server.port() <= 0) return std::string();
  // Scripted on the wire, one connection, each reply checked: a client of
  // the base protocol, which offers no packed batches.
  std::unique_ptr<ko_File> f(xn_connectToService(ku_str(server.address().c_str()), xn_credentials{}, false));
  EXPECT_TRUE(f);
  if (!f) return std::string();
  for (int i = 0; i < requests; ++i) {
    f->writeInt(XN_CLIENT_CREATE_ENUM);
    xn_writeStr(f.get(), "browse");
    f->writeInt(static_cast<short>(0));
    f->writeInt(XN_CLIENT_INFO_MAGIC);
    f->flush();
    short created = -1;
    int slot = -1;
    bool read = f->readInt(created) && f->readInt(slot);
    f->writeInt(XN_CLIENT_REQUEST_CREFS);
    f->writeInt(slot);
    f->writeInt(20);
    f->flush();
    short batch = -1;
    int count = -1;
    read = read && f->readInt(batch) && f->readInt(count);
    f->writeInt(XN_CLIENT_DESTROY_ENUM);
    f->writeInt(slot);
    f->flush();
    short destroyed = -1;
    read = read && f->readInt(destroyed);
    EXPECT_TRUE(read && created == XN_REPLY_OK && batch == XN_REPLY_OK && count == 0 && destroyed == XN_REPLY_OK)
        << "round " << i << ": " << created << " " << batch << " " << count << " " << destroyed;
    if (!read) break;
  }
  f->close();
  // The server has asserted for the first request before it answered it.
  EXPECT_TRUE(server.program().signal(SIGTERM));
  EXPECT_EQ(xnt_exitCode(server.program().wait(kRunMs)), 0) << server.program().err();
  return server.program().err();
}

TEST(ToolsServeAssertions, FollowTheLogSettings) {
  struct Case {
    std::vector<std::string> options;
    size_t lines;      // with the assertion's text
    const char* line;  // a pattern of the whole line
  } cases[] = {
      {{}, 1, R"(xnserve: assertion failed: xn: empty virtual\.)"},
      {{"--quiet"}, 0, ""},
      {{"--log-level", "warn"}, 1, R"(\S+Z warn conn=1 peer=127\.0\.0\.1:\d+ assertion text="xn: empty virtual\.")"},
      {{"--log-level", "error"}, 0, ""},
      // One whole object, about the connection that asked.
      {{"--log-format", "json"},
       1,
       R"(\{"time":"[^"]+","level":"warn","conn":1,"peer":"127\.0\.0\.1:\d+","event":"assertion",)"
       R"("text":"xn: empty virtual\."\})"},
  };
  for (auto const& c : cases) {
    std::string err = serveBrowseBatches(c.options, 1);
    std::vector<std::string> lines = linesWith(err, kAssertion);
    ASSERT_EQ(lines.size(), c.lines) << ::testing::PrintToString(c.options) << ":\n" << err;
    if (c.lines == 0) continue;
    EXPECT_TRUE(std::regex_match(lines[0], std::regex(c.line))) << lines[0];
  }
}

TEST(ToolsServeAssertions, AFloodGivesABoundedNumberOfLines) {
  const int requests = 1000;
  for (std::vector<std::string> options :
       {std::vector<std::string>{}, std::vector<std::string>{"--log-format", "json"}}) {
    auto start = std::chrono::steady_clock::now();
    std::string err = serveBrowseBatches(options, requests);
    auto seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - start).count();
    std::vector<std::string> lines = linesWith(err, kAssertion);
    // The first at once, then at most one a second.
    ASSERT_GE(lines.size(), 1u) << err;
    EXPECT_LE(lines.size(), static_cast<size_t>(seconds) + 2) << err.substr(0, 2000);
  }
}

}  // namespace
