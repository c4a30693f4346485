// A TLS client certificate standing for a user: a TLS-accepting peer takes
// the connection, hands the certificate name it verified to the connection
// of the enumeration service (xn_connect::xn_admitCertificate) and serves
// the requests that follow through TLS, as exact bytes.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "kernel/ko_File.h"
#include "kernel/ko_tls.h"
#include "protocol/xn_protocol.h"
#include "server/xn_auth.h"
#include "server/xn_connect.h"
#include "server/xn_service.h"
#include "tests/support/xn_bytes.h"
#include "tests/support/xn_testCerts.h"
#include "tests/support/xn_testFactories.h"
#include "tests/support/xn_wireClient.h"

using namespace xnt;

namespace {

const long kWaitUs = 10 * 1000 * 1000;

class AuthCertificate : public ::testing::Test {
 protected:
  void SetUp() override {
    xnt_registerTestEnums();
    ASSERT_TRUE(certs.issue("server", {"127.0.0.1"})) << certs.error();
    ASSERT_TRUE(certs.issue("carol", {}, "carol")) << certs.error();
    ASSERT_TRUE(certs.issue("dave", {}, "dave")) << certs.error();
    auto users = std::make_shared<xn_users>();
    std::string why;
    // dave is a certificate user with no right; erin has no entry at all.
    ASSERT_TRUE(certs.issue("erin", {}, "erin")) << certs.error();
    ASSERT_TRUE(users->parse("carol cert rangeMinus* hint*\ndave cert\n", "users", &why)) << why;
    xn_setServerUsers(users);
  }
  void TearDown() override { xn_setServerUsers(nullptr); }

  // Serves one TLS connection as the service does, once the certificate is
  // verified: sends `request` and reads `replyBytes` back; with closedAfter,
  // also whether the peer then ended the connection.
  std::string exchange(std::string const& clientName, std::string const& request, size_t replyBytes,
                       bool* closedAfter) {
    std::string why;
    auto serverCtx =
        ko_tlsServerContext({certs.file("server.crt"), certs.file("server.key"), certs.file("ca.crt")}, &why);
    EXPECT_TRUE(serverCtx) << why;
    auto clientCtx = ko_tlsClientContext(
        {certs.file("ca.crt"), certs.file(clientName + ".crt"), certs.file(clientName + ".key")}, &why);
    EXPECT_TRUE(clientCtx) << why;
    ku_str reason;
    std::unique_ptr<ko_listener> listener(ko_listener::open("127.0.0.1:0", &reason));
    EXPECT_TRUE(listener);
    if (!serverCtx || !clientCtx || !listener) return std::string();
    std::string peerName;
    std::thread peer([&] {
      std::unique_ptr<ko_File> f(listener->accept(kWaitUs));
      if (!f) return;
      f->setIdleLimit(kWaitUs);
      std::string serverWhy;
      if (!f->acceptTls(serverCtx, &serverWhy)) return;
      peerName = f->tlsPeerName();
      xn_connect connection(xn_theService);
      connection.xn_admitCertificate(peerName);
      while (!connection.serve(f.get())) {
      }
    });
    std::unique_ptr<ko_File> f(
        ko_File::connectTcp(ku_str(("127.0.0.1:" + std::to_string(listener->port())).c_str()), nullptr));
    std::string reply;
    if (f) {
      f->setIdleLimit(kWaitUs);
      EXPECT_TRUE(f->startTlsClient(clientCtx, "127.0.0.1", &why)) << why;
      f->writeBytes(request.data(), request.size());
      f->flush();
      reply.assign(replyBytes, '\0');
      if (!f->readBytes(&reply[0], reply.size())) reply.clear();
      char more;
      if (closedAfter != nullptr) *closedAfter = !f->readBytes(&more, 1);
      f->close();
    }
    peer.join();
    EXPECT_EQ(peerName, clientName);
    return reply;
  }

  TestCerts certs;
};

TEST_F(AuthCertificate, ACertEntryAdmitsItsUserWithItsRights) {
  bool closed = false;
  // The listing comes at once, with no exchange, and holds carol's names only.
  Bytes listing = Bytes().s16(XN_REPLY_OK).i32(2).str("hintRange").i32(2).str("rangeMinusParent").i32(2);
  std::string request =
      Bytes().s16(XN_CLIENT_LIST_ENUMS).bytes() + createRequest("range", 0, Bytes().i32(1).i32(2)).bytes();
  Bytes refusal = Bytes().s16(XN_REPLY_ERROR).str("the user 'carol' may not create 'range'");
  std::string got = exchange("carol", request, listing.bytes().size() + refusal.bytes().size(), &closed);
  EXPECT_EQ(hex(got), hex(listing.bytes() + refusal.bytes()));
  EXPECT_TRUE(closed);
  // A certificate user is not offered the exchange.
  got = exchange("carol", Bytes().s16(XN_CLIENT_EXTENSIONS).i32(1).str("scram-sha-256").i32(1), 6, nullptr);
  EXPECT_EQ(hex(got), hex(Bytes().s16(XN_REPLY_OK).i32(0)));
}

TEST_F(AuthCertificate, ACertificateWithoutAnEntryIsNotAdmitted) {
  bool closed = false;
  Bytes want = Bytes().s16(XN_REPLY_ERROR).str(XN_AUTH_REQUIRED_TEXT);
  std::string got = exchange("erin", Bytes().s16(XN_CLIENT_LIST_ENUMS), want.bytes().size(), &closed);
  EXPECT_EQ(hex(got), hex(want));
  EXPECT_TRUE(closed);
  // dave is admitted and may create nothing: his listing is empty.
  got = exchange("dave", Bytes().s16(XN_CLIENT_LIST_ENUMS), 6, nullptr);
  EXPECT_EQ(hex(got), hex(Bytes().s16(XN_REPLY_OK).i32(0)));
}

}  // namespace
