// TLS between the programs: xnserve with a certificate, xnwalk trusting a CA,
// over real sockets on loopback, with keys and certificates made here. The
// good case walks by address and by name; a stranger's CA, another name, an
// expired certificate and plain text against TLS either way each fail with
// their own line, within the time-out, and the server goes on serving.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>

#include <string>
#include <vector>

#include "tests/support/xn_testCerts.h"
#include "tests/tools/xn_toolProcess.h"

namespace {

// Outer limit handed to each xnt_run, readLine and wait below, so a program that hangs fails its
// test instead of blocking the suite.
const int kRunMs = 60000;
const std::vector<std::string> kNoServersVariable = {"XN_SERVERS"};

// The time-out goes first and the caller's arguments after it, so callers put their options before
// the generator and its numbers: walk({"-s", a, "range", "1", "5"}) runs xnwalk --timeout 10 -s a
// range 1 5.
xnt_RunResult walk(std::vector<std::string> args) {
  std::vector<std::string> all = {"--timeout", "10"};
  all.insert(all.end(), args.begin(), args.end());
  return xnt_run(xnt_toolPath("xnwalk"), all, kRunMs, kNoServersVariable);
}

// gtest builds a new fixture for each test, so every test issues its own CA and certificates. One
// CA signs all four, so when "other" or "expired" is refused under that CA's ca.crt, the signer
// cannot be the reason.
class SecurityTls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(certs.issue("server", {"127.0.0.1", "localhost"})) << certs.error();
    ASSERT_TRUE(certs.issue("other", {"other.example"})) << certs.error();
    // The address matches and the CA is the right one; both ends of the validity lie in the past,
    // so the date is all that is wrong.
    ASSERT_TRUE(certs.issue("expired", {"127.0.0.1"}, "", -10, -1)) << certs.error();
    // No host names here: this is a client's certificate, and the third argument is the user it
    // names.
    ASSERT_TRUE(certs.issue("alice", {}, "alice")) << certs.error();
  }
  // Returns a fresh vector, so a test can append --tls-client-ca or --users to it before starting
  // the server.
  std::vector<std::string> serving(std::string const& name) const {
    return {"--tls-cert", certs.file(name + ".crt"), "--tls-key", certs.file(name + ".key")};
  }
  std::string port(xnt_Server const& s) const { return std::to_string(s.port()); }

  xnt::TestCerts certs;
  // A second CA with its own ca.crt. A walker given that file has no ground to accept what certs
  // signed.
  xnt::TestCerts strangers{"another CA"};
};

TEST_F(SecurityTls, AWalkOverTlsByAddressAndByName) {
  xnt_Server server;
  ASSERT_TRUE(server.start(serving("server"))) << server.error();
  // Long and pipelined: requests and replies pile up inside TLS, read ahead
  // of what the socket shows, on both sides.
  auto longWalk =
      walk({"--tls-ca", certs.file("ca.crt"), "-s", server.address(), "-b", "10000", "-c", "range", "1", "3000000"});
  EXPECT_EQ(xnt_exitCode(longWalk.status), 0) << longWalk.err;
  // With -c the output is a count, not the values. The range includes both ends, so 1 to 3000000
  // gives 3000000, and a lost or repeated reply would change the number.
  EXPECT_EQ(longWalk.out, "3000000\n");
  for (std::string const& address : {"127.0.0.1:" + port(server), "tls://localhost:" + port(server)}) {
    SCOPED_TRACE(address);
    std::vector<std::string> args = {"--tls-ca", certs.file("ca.crt"), "-s", address, "range", "1", "5"};
    auto r = walk(args);
    EXPECT_EQ(xnt_exitCode(r.status), 0) << r.err;
    EXPECT_EQ(r.out, "1\n2\n3\n4\n5\n");
  }
}

TEST_F(SecurityTls, EachRefusalIsOneLineOfItsOwnAndTheServerGoesOn) {
  ASSERT_TRUE(strangers.issue("server", {"127.0.0.1"})) << strangers.error();
  // All four run at once on ports of their own, so the servers that met a refusal can be walked
  // again at the end.
  xnt_Server good, other, expired, plain;
  ASSERT_TRUE(good.start(serving("server"))) << good.error();
  ASSERT_TRUE(other.start(serving("other"))) << other.error();
  ASSERT_TRUE(expired.start(serving("expired"))) << expired.error();
  ASSERT_TRUE(plain.start()) << plain.error();
  std::string ca = certs.file("ca.crt");
  struct Case {
    // More than a label: the loop compares this text to pick the check in parts, so a change here
    // must be made there too.
    const char* what;
    std::vector<std::string> args;
    // The whole of the expected stderr, newline included; left empty for the case checked in
    // parts.
    std::string line;
  } cases[] = {
      {"a stranger's CA",
       {"--tls-ca", strangers.file("ca.crt"), "-s", good.address()},
       "xnwalk: Cannot connect to " + good.address() + ": the server's certificate is not signed by a trusted CA\n"},
      {"another name",
       {"--tls-ca", ca, "-s", other.address()},
       "xnwalk: Cannot connect to " + other.address() + ": the server's certificate is not for 127.0.0.1\n"},
      {"expired",
       {"--tls-ca", ca, "-s", expired.address()},
       "xnwalk: Cannot connect to " + expired.address() + ": the server's certificate has expired\n"},
      {"TLS to a plain server",
       {"--tls-ca", ca, "-s", plain.address()},
       "xnwalk: Cannot connect to " + plain.address() +
           ": the server does not speak TLS (it answered in plain text)\n"},
      // The line names the service, whose version is the build's: checked in parts below.
      {"plain text to a TLS server", {"-s", good.address()}, ""},
  };
  for (auto const& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args = c.args;
    // The generator goes in after the case's options, on a copy, since the cases are const in this
    // loop.
    args.insert(args.end(), {"range", "1", "5"});
    auto r = walk(args);
    EXPECT_EQ(xnt_exitCode(r.status), 1) << r.err;
    EXPECT_EQ(r.out, "");
    if (std::string(c.what) == "plain text to a TLS server") {
      // A result of 0, not merely a match, pins the prefix to the very start of stderr; the
      // version that follows is skipped over.
      EXPECT_EQ(r.err.find("xnwalk: Service qorD-"), 0u) << r.err;
      EXPECT_NE(r.err.find(" at " + good.address() +
                           " refused the connection: this server speaks only TLS: connect with TLS "
                           "(tls://HOST:PORT, or xnwalk --tls)\n"),
                std::string::npos)
          << r.err;
    } else {
      // Equality, not a search: a second line or any extra diagnostic fails the case.
      EXPECT_EQ(r.err, c.line);
    }
  }
  // Every server serves on.
  auto again = walk({"--tls-ca", ca, "-s", good.address(), "range", "1", "3"});
  // By now this server has met a walker with the wrong CA and one speaking plain text, and the
  // plain server below has met a TLS handshake.
  EXPECT_EQ(again.out, "1\n2\n3\n") << again.err;
  auto plainAgain = walk({"-s", plain.address(), "range", "1", "3"});
  EXPECT_EQ(plainAgain.out, "1\n2\n3\n") << plainAgain.err;
}

TEST_F(SecurityTls, AServerThatAsksForClientCertificatesWalksOnlyWithOne) {
  std::vector<std::string> args = serving("server");
  // The same CA signs servers and clients here, so alice.crt passes this check.
  args.insert(args.end(), {"--tls-client-ca", certs.file("ca.crt")});
  xnt_Server server;
  ASSERT_TRUE(server.start(args)) << server.error();
  std::string ca = certs.file("ca.crt");
  auto without = walk({"--tls-ca", ca, "-s", server.address(), "range", "1", "3"});
  // The walker accepts the server as before; its own missing certificate is the one difference
  // from the walk below. The wording of the error is left open.
  EXPECT_EQ(xnt_exitCode(without.status), 1) << without.err;
  EXPECT_EQ(without.out, "");
  auto with = walk({"--tls-ca", ca, "--tls-cert", certs.file("alice.crt"), "--tls-key", certs.file("alice.key"), "-s",
                    server.address(), "range", "1", "3"});
  EXPECT_EQ(xnt_exitCode(with.status), 0) << with.err;
  EXPECT_EQ(with.out, "1\n2\n3\n");
}

// A users file's `cert` entry: a client whose verified certificate names
// the user is that user, with no password, through the real loop.
TEST_F(SecurityTls, AClientCertificateStandsForItsUser) {
  // Signed by the same CA as alice, so the certificate itself verifies; what she lacks is a line
  // in the users file.
  ASSERT_TRUE(certs.issue("mallory", {}, "mallory")) << certs.error();
  std::string users = certs.dir() + "/users";
  {
    std::FILE* f = std::fopen(users.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // User, then cert where a password would stand, then a pattern for what she may create. range*
    // admits range but not hintRange, which does not begin with range.
    std::fputs("alice cert range*\n", f);
    std::fclose(f);
  }
  // fopen creates the file with a mode that depends on the umask; this makes it readable and
  // writable by the owner alone, whatever the umask is.
  ASSERT_EQ(::chmod(users.c_str(), 0600), 0);
  std::vector<std::string> args = serving("server");
  args.insert(args.end(), {"--tls-client-ca", certs.file("ca.crt"), "--users", users});
  xnt_Server server;
  ASSERT_TRUE(server.start(args)) << server.error();
  std::string ca = certs.file("ca.crt");
  // Picks the client's certificate and key by name, so the walks below differ only in who connects
  // and what is asked for.
  auto as = [&](std::string const& who, std::vector<std::string> walkArgs) {
    std::vector<std::string> all = {
        "--tls-ca",      ca, "--tls-cert", certs.file(who + ".crt"), "--tls-key", certs.file(who + ".key"), "-s",
        server.address()};
    all.insert(all.end(), walkArgs.begin(), walkArgs.end());
    return walk(all);
  };
  auto alice = as("alice", {"range", "1", "3"});
  EXPECT_EQ(xnt_exitCode(alice.status), 0) << alice.err;
  EXPECT_EQ(alice.out, "1\n2\n3\n");
  // Her rights are her entry's.
  auto forbidden = as("alice", {"hintRange", "1", "3"});
  EXPECT_EQ(xnt_exitCode(forbidden.status), 1) << forbidden.err;
  EXPECT_NE(forbidden.err.find("the user 'alice' may not create 'hintRange'"), std::string::npos) << forbidden.err;
  // A certificate the CA signed for nobody in the file is no user.
  auto mallory = as("mallory", {"range", "1", "3"});
  EXPECT_EQ(xnt_exitCode(mallory.status), 1) << mallory.err;
  EXPECT_EQ(mallory.out, "");
}

// Beyond loopback, a server that cannot tell who connects does not start
// unless told in so many words; its metrics page likewise.
TEST(SecurityProtectedMode, BeyondLoopbackWithoutAWayToTellWhoConnectsIsRefused) {
  xnt::TestCerts certs;
  ASSERT_TRUE(certs.issue("server", {"127.0.0.1"})) << certs.error();
  std::string tokenFile = certs.dir() + "/token";
  {
    std::FILE* f = std::fopen(tokenFile.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("t0ken\n", f);
    std::fclose(f);
  }
  ASSERT_EQ(::chmod(tokenFile.c_str(), 0600), 0);
  // A refusal ends the process by itself, so xnt_run can wait for it. The servers that do start,
  // further down, need xnt_Program and a signal. Port 0 lets the system choose one.
  auto refused = xnt_run(xnt_toolPath("xnserve"), {"--listen", "0.0.0.0:0"}, kRunMs);
  EXPECT_EQ(xnt_exitCode(refused.status), 1);
  EXPECT_EQ(refused.err,
            "xnserve: refusing to listen on 0.0.0.0:0, beyond this machine, with no way to tell who connects: give "
            "--users FILE or --tls-client-ca FILE, or --insecure-open to serve whoever can reach it\n");
  auto every = xnt_run(xnt_toolPath("xnserve"), {"--listen", ":0"}, kRunMs);
  EXPECT_EQ(xnt_exitCode(every.status), 1) << ":PORT is every interface";
  // The listening address is loopback, so the metrics address alone can cause this refusal.
  auto metrics = xnt_run(xnt_toolPath("xnserve"), {"--listen", "127.0.0.1:0", "--metrics", "0.0.0.0:0"}, kRunMs);
  EXPECT_EQ(xnt_exitCode(metrics.status), 1);
  EXPECT_EQ(metrics.err,
            "xnserve: refusing to serve metrics on 0.0.0.0:0, beyond this machine, to anyone: give "
            "--metrics-token-file FILE, or --insecure-open\n");
  // Each way out starts it.
  std::vector<std::vector<std::string>> starts = {
      {"--listen", "0.0.0.0:0", "--insecure-open"},
      {"--listen", "0.0.0.0:0", "--tls-cert", certs.file("server.crt"), "--tls-key", certs.file("server.key"),
       "--tls-client-ca", certs.file("ca.crt")},
      {"--listen", "127.0.0.1:0", "--metrics", "0.0.0.0:0", "--metrics-token-file", tokenFile},
  };
  for (auto const& args : starts) {
    xnt_Program serve;
    ASSERT_TRUE(serve.start(xnt_toolPath("xnserve"), args)) << serve.error();
    std::string line;
    // Waiting for the first line makes sure the server is up before it is signalled. args[1] is
    // the --listen address in each of the lists.
    EXPECT_TRUE(serve.readLine(&line, kRunMs)) << args[1] << ": " << serve.err();
    // "listening on " is 13 characters; the address after it varies. A shorter or empty line
    // compares unequal, so it fails here without throwing.
    EXPECT_EQ(line.compare(0, 13, "listening on "), 0) << line;
    EXPECT_TRUE(serve.signal(SIGTERM));
    // SIGTERM has to lead to an orderly exit with status 0, within the limit.
    EXPECT_EQ(xnt_exitCode(serve.wait(kRunMs)), 0);
  }
}

TEST(SecurityTlsSetUp, AFileThatCannotServeStopsTheServerWithOneLine) {
  xnt::TestCerts certs;
  ASSERT_TRUE(certs.issue("a", {"127.0.0.1"})) << certs.error();
  // Same CA and same address as "a", so the pair a.crt with b.key is wrong only in that the key
  // belongs to another certificate.
  ASSERT_TRUE(certs.issue("b", {"127.0.0.1"})) << certs.error();
  auto r =
      xnt_run(xnt_toolPath("xnserve"),
              {"--listen", "127.0.0.1:0", "--tls-cert", certs.file("a.crt"), "--tls-key", certs.file("b.key")}, kRunMs);
  EXPECT_EQ(xnt_exitCode(r.status), 1);
  EXPECT_EQ(r.err, "xnserve: --tls-cert: the key " + certs.file("b.key") + " does not belong to the certificate " +
                       certs.file("a.crt") + "\n");
  // Nothing on stdout means that no "listening on" line was printed before the server gave up.
  EXPECT_EQ(r.out, "");
}

}  // namespace
