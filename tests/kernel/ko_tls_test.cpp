// TLS on the kernel's streams, over real sockets on loopback, with keys and
// certificates made by the test: a walk of bytes both ways, each reason a
// client refuses a server for, a peer that speaks no TLS on either side, and
// client certificates.
#include <gtest/gtest.h>

#include <cerrno>
#include <memory>
#include <string>
#include <thread>

#include "kernel/ko_File.h"
#include "kernel/ko_tls.h"
#include "tests/support/xn_testCerts.h"

namespace {

constexpr long kWaitUs = 20L * 1000000L;

std::shared_ptr<ko_tlsContext> clientContext(ko_tlsClientOptions const& o) {
  std::string why;
  auto ctx = ko_tlsClientContext(o, &why);
  EXPECT_TRUE(ctx) << why;
  return ctx;
}

std::shared_ptr<ko_tlsContext> serverContext(ko_tlsServerOptions const& o) {
  std::string why;
  auto ctx = ko_tlsServerContext(o, &why);
  EXPECT_TRUE(ctx) << why;
  return ctx;
}

// A peer on its own thread that accepts one connection and runs `serve` on it.
class Peer {
 public:
  template <class Serve>
  explicit Peer(Serve serve) : listener_(ko_listener::open("127.0.0.1:0", nullptr)) {
    thread_ = std::thread([this, serve] {
      std::unique_ptr<ko_File> f(listener_->accept(kWaitUs));
      if (!f) return;
      f->setIdleLimit(kWaitUs);
      serve(f.get());
    });
  }
  ~Peer() {
    if (thread_.joinable()) thread_.join();
  }
  std::string address(const char* host = "127.0.0.1") const {
    return std::string(host) + ":" + std::to_string(listener_->port());
  }
  void join() { thread_.join(); }

 private:
  std::unique_ptr<ko_listener> listener_;
  std::thread thread_;
};

// A TCP connection to `address` with the TLS handshake run as a client.
std::unique_ptr<ko_File> dial(std::string const& address, std::string const& name,
                              std::shared_ptr<ko_tlsContext> const& ctx, std::string* why) {
  std::unique_ptr<ko_File> f(ko_File::connectTcp(ku_str(address), nullptr));
  if (!f) {
    *why = "no connection";
    return nullptr;
  }
  f->setIdleLimit(kWaitUs);
  if (!f->startTlsClient(ctx, name, why)) return nullptr;
  return f;
}

class KoTls : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(certs.issue("server", {"127.0.0.1", "localhost"})) << certs.error();
    ASSERT_TRUE(certs.issue("other", {"other.example"})) << certs.error();
    ASSERT_TRUE(certs.issue("expired", {"127.0.0.1"}, "", -10, -1)) << certs.error();
    ASSERT_TRUE(certs.issue("alice", {}, "alice")) << certs.error();
    ASSERT_TRUE(strangers.issue("server", {"127.0.0.1"})) << strangers.error();
  }
  ko_tlsServerOptions server(std::string const& name, std::string clientCa = "") const {
    return {certs.file(name + ".crt"), certs.file(name + ".key"), std::move(clientCa)};
  }
  ko_tlsClientOptions client() const { return {certs.file("ca.crt"), "", ""}; }

  xnt::TestCerts certs;
  xnt::TestCerts strangers{"another CA"};
};

// The server echoes one counted block back, doubled in size, through TLS.
void echoServer(ko_File* f, std::shared_ptr<ko_tlsContext> ctx, std::string* serverWhy, std::string* peerName) {
  if (!f->acceptTls(ctx, serverWhy)) return;
  if (peerName != nullptr) *peerName = f->tlsPeerName();
  int n = 0;
  if (!f->readInt(n) || n < 0) return;
  std::string data(static_cast<size_t>(n), '\0');
  if (n > 0 && !f->readBytes(&data[0], data.size())) return;
  f->writeInt(2 * n);
  f->writeBytes(data.data(), data.size());
  f->writeBytes(data.data(), data.size());
  f->flush();
}

TEST_F(KoTls, BytesCrossBothWaysByAddressAndByName) {
  for (const char* name : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(name);
    auto sctx = serverContext(server("server"));
    std::string serverWhy;
    Peer peer([&](ko_File* f) { echoServer(f, sctx, &serverWhy, nullptr); });
    std::string why;
    auto f = dial(peer.address(), name, clientContext(client()), &why);
    ASSERT_TRUE(f) << why;
    EXPECT_TRUE(f->isTls());
    // Larger than any one record or socket buffer: writes and reads come in pieces.
    std::string block(3 << 20, 'q');
    for (size_t i = 0; i < block.size(); i += 4093) block[i] = static_cast<char>('a' + i % 26);
    ASSERT_TRUE(f->writeInt(static_cast<int>(block.size())));
    ASSERT_TRUE(f->writeBytes(block.data(), block.size()));
    ASSERT_TRUE(f->flush());
    int n = 0;
    ASSERT_TRUE(f->readInt(n));
    ASSERT_EQ(n, static_cast<int>(2 * block.size()));
    std::string back(static_cast<size_t>(n), '\0');
    ASSERT_TRUE(f->readBytes(&back[0], back.size()));
    EXPECT_TRUE(back == block + block);
    peer.join();
    EXPECT_EQ(serverWhy, "");
  }
}

TEST_F(KoTls, EachRefusedCertificateHasItsOwnReason) {
  struct Case {
    const char* what;
    std::string serverCert;
    bool strangerCa;
    std::string reason;
  } cases[] = {
      {"another CA", "server", true, "the server's certificate is not signed by a trusted CA"},
      {"another name", "other", false, "the server's certificate is not for 127.0.0.1"},
      {"expired", "expired", false, "the server's certificate has expired"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ko_tlsServerOptions so = c.strangerCa
                                 ? ko_tlsServerOptions{strangers.file("server.crt"), strangers.file("server.key"), ""}
                                 : server(c.serverCert);
    auto sctx = serverContext(so);
    std::string serverWhy;
    Peer peer([&](ko_File* f) { echoServer(f, sctx, &serverWhy, nullptr); });
    std::string why;
    EXPECT_FALSE(dial(peer.address(), "127.0.0.1", clientContext(client()), &why));
    EXPECT_EQ(why, c.reason);
    peer.join();
    EXPECT_NE(serverWhy, "") << "the server sees the handshake fail too";
  }
}

TEST_F(KoTls, APeerThatSpeaksNoTlsIsToldFromABrokenOne) {
  // A plain server answers the client's hello as it would answer a handshake it cannot read.
  Peer plain([](ko_File* f) {
    int length = 0;
    f->readInt(length);
    f->writeInt(static_cast<short>(0));
    f->writeInt(-1);
    f->flush();
  });
  std::string why;
  EXPECT_FALSE(dial(plain.address(), "127.0.0.1", clientContext(client()), &why));
  EXPECT_EQ(why, "the server does not speak TLS (it answered in plain text)");
  plain.join();

  // A plain client in front of a TLS server.
  auto sctx = serverContext(server("server"));
  std::string serverWhy;
  Peer tls([&](ko_File* f) { echoServer(f, sctx, &serverWhy, nullptr); });
  std::unique_ptr<ko_File> f(ko_File::connectTcp(ku_str(tls.address()), nullptr));
  ASSERT_TRUE(f);
  f->setIdleLimit(kWaitUs);
  f->writeInt(5);
  f->writeBytes("qorD-", 5);
  f->flush();
  tls.join();
  EXPECT_EQ(serverWhy, "the client does not speak TLS");

  // A server that takes the connection and says nothing: the client's limit ends the wait.
  Peer silent([](ko_File* peer) {
    // Reads the hello and answers nothing, until the client gives up and closes.
    char c;
    while (peer->readBytes(&c, 1)) {
    }
  });
  std::unique_ptr<ko_File> g(ko_File::connectTcp(ku_str(silent.address()), nullptr));
  ASSERT_TRUE(g);
  g->setIdleLimit(200 * 1000);
  EXPECT_FALSE(g->startTlsClient(clientContext(client()), "127.0.0.1", &why));
  EXPECT_EQ(why, "") << "a wait that failed leaves the words to the caller";
  EXPECT_EQ(g->lastError(), ETIMEDOUT);
  g.reset();
  silent.join();
}

TEST_F(KoTls, AServerThatAsksForClientCertificatesGetsTheirName) {
  auto sctx = serverContext(server("server", certs.file("ca.crt")));
  EXPECT_TRUE(ko_tlsRequiresClientCert(*sctx));
  std::string serverWhy, peerName;
  {
    Peer peer([&](ko_File* f) { echoServer(f, sctx, &serverWhy, &peerName); });
    ko_tlsClientOptions withCert = client();
    withCert.certFile = certs.file("alice.crt");
    withCert.keyFile = certs.file("alice.key");
    std::string why;
    auto f = dial(peer.address(), "127.0.0.1", clientContext(withCert), &why);
    ASSERT_TRUE(f) << why;
    f->writeInt(0);
    f->flush();
    int n = -1;
    EXPECT_TRUE(f->readInt(n));
    EXPECT_EQ(n, 0);
  }
  EXPECT_EQ(peerName, "alice");

  // Without a certificate the server ends the handshake; the client learns
  // it at its first read at the latest (TLS 1.3 finishes the client's side first).
  serverWhy.clear();
  Peer peer([&](ko_File* f) { echoServer(f, sctx, &serverWhy, nullptr); });
  std::string why;
  auto f = dial(peer.address(), "127.0.0.1", clientContext(client()), &why);
  if (f) {
    f->writeInt(0);
    f->flush();
    int n = 0;
    EXPECT_FALSE(f->readInt(n));
  }
  peer.join();
  EXPECT_NE(serverWhy, "");
}

TEST(KoTlsContext, FilesThatCannotServeAreRefusedWithTheirName) {
  xnt::TestCerts certs;
  ASSERT_TRUE(certs.issue("a", {"127.0.0.1"})) << certs.error();
  ASSERT_TRUE(certs.issue("b", {"127.0.0.1"})) << certs.error();
  std::string why;
  EXPECT_FALSE(ko_tlsServerContext({certs.file("a.crt"), certs.file("b.key"), ""}, &why));
  EXPECT_EQ(why, "the key " + certs.file("b.key") + " does not belong to the certificate " + certs.file("a.crt"));
  EXPECT_FALSE(ko_tlsServerContext({certs.file("none.crt"), certs.file("a.key"), ""}, &why));
  EXPECT_EQ(why.find("cannot read the certificate " + certs.file("none.crt")), 0u) << why;
  EXPECT_FALSE(ko_tlsServerContext({"", "", ""}, &why));
  EXPECT_EQ(why, "a TLS server needs both its certificate and its key");
  EXPECT_FALSE(ko_tlsClientContext({certs.file("none.crt"), "", ""}, &why));
  EXPECT_EQ(why.find("cannot read the CA file " + certs.file("none.crt")), 0u) << why;
  EXPECT_FALSE(ko_tlsClientContext({"", certs.file("a.crt"), ""}, &why));
  EXPECT_EQ(why, "a client certificate needs both its certificate and its key");
}

}  // namespace
