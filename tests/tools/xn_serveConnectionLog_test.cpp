// xnserve's connection log (--verbose) for peers that never reach the
// enumeration service: a silent peer, a refused handshake, a handshake cut
// short. They get no line and no number; the connections that are served
// are numbered from 1 among themselves, whatever came before them.
#include <gtest/gtest.h>

#include <csignal>
#include <functional>
#include <string>

#include "tests/support/xn_wireClient.h"
#include "tests/tools/xn_toolProcess.h"

namespace {

// Two minutes, in milliseconds, passed to wait() once SIGTERM has been sent.
const int kRunMs = 120000;
// Goes into both the reply expected on the wire and the line expected in the log, so the test
// holds the two to the same wording.
const char kNoSuch[] = "No enumerator named 'nosuch' is registered";

void silentPeer(std::string const& address) {
  xnt_WireClient c;
  ASSERT_TRUE(c.connectRaw(address)) << c.error();
  c.close();
}

void refusedHandshake(std::string const& address) {
  xnt_WireClient c;
  // Checking the error text as well as the false result keeps a connection that failed for some
  // other reason from passing as a refusal.
  EXPECT_FALSE(c.connectAs(address, ku_str("noSuchService"), xn_funcName, xn_funcVersion));
  EXPECT_NE(c.error().find("unknown service 'noSuchService'"), std::string::npos) << c.error();
}

// The six bytes sent are four of length and two of the name, so the peer closes while the server
// still waits for the rest of the name.
void handshakeCutShort(std::string const& address) {
  xnt_WireClient c;
  ASSERT_TRUE(c.connectRaw(address)) << c.error();
  // The service name's length and two of its bytes.
  ASSERT_TRUE(c.send(xnt::Bytes().str(xn_findServiceName().str()).bytes().substr(0, 6)));
  c.close();
}

void handshakeOnly(std::string const& address) {
  xnt_WireClient c;
  ASSERT_TRUE(c.connect(address)) << c.error();
  c.close();
}

// The reply is read in full before close(), so the request has been answered by the time the peer
// leaves. An ASSERT that fails here ends only this helper; the calling test goes on to compare the
// log.
void oneErrorReply(std::string const& address) {
  xnt_WireClient c;
  ASSERT_TRUE(c.connect(address)) << c.error();
  ASSERT_TRUE(c.send(xnt::createRequest("nosuch", 0)));
  std::string const expected = xnt::errorReply(kNoSuch);
  EXPECT_EQ(xnt::hex(c.expect(expected.size())), xnt::hex(expected));
  c.close();
}

struct Case {
  const char* name;
  std::function<void(std::string const&)> peers;
  // The log between "serving" and "stopped".
  std::string lines;
};

TEST(ToolsConnectionLog, OnlyConnectionsThatReachTheServiceAreLoggedAndNumbered) {
  // The failed create counts twice in the closing line, once as a request and once as an error
  // reply. The number stays 1 even when three unserved peers came first.
  const std::string served = std::string("xnserve: connection 1 opened\n") +
                             "xnserve: connection 1 error reply: " + kNoSuch + "\n" +
                             "xnserve: connection 1 closed after 1 request, 1 error reply\n";
  const Case cases[] = {
      {"a silent peer", silentPeer, ""},
      {"a refused handshake", refusedHandshake, ""},
      {"a handshake cut short", handshakeCutShort, ""},
      {"a handshake and no request", handshakeOnly,
       "xnserve: connection 1 opened\nxnserve: connection 1 closed after 0 requests, 0 error replies\n"},
      {"all three, then one served",
       [](std::string const& address) {
         silentPeer(address);
         refusedHandshake(address);
         handshakeCutShort(address);
         oneErrorReply(address);
       },
       served},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case starts the numbering again, so no case depends on the ones before
    // it.
    xnt_Server server;
    ASSERT_TRUE(server.start({"--verbose"})) << server.error();
    c.peers(server.address());
    ASSERT_TRUE(server.program().signal(SIGTERM));
    ASSERT_EQ(xnt_exitCode(server.program().wait(kRunMs)), 0) << server.program().err();
    std::string const& log = server.program().err();
    std::string const serving = "xnserve: serving ";
    ASSERT_EQ(log.compare(0, serving.size(), serving), 0) << log;
    // Cuts off the "serving" line, of which only the prefix was checked. With no newline in the
    // log, find() gives npos, npos + 1 wraps to 0, and the whole log is compared and fails.
    std::string const rest = log.substr(log.find('\n') + 1);
    EXPECT_EQ(rest, c.lines + "xnserve: stopped\n");
  }
}

}  // namespace
