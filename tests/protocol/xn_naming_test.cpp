// The service name, and the handshake that xn_connectToService sends.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <thread>

#include "client/xn_credentials.h"
#include "kernel/ko_File.h"
#include "kernel/ku_version.h"
#include "protocol/xn_protocol.h"
#include "tests/support/xn_bytes.h"

using namespace xnt;

namespace {

// Sets the platform version numbers for one test and restores them after.
class Versions {
 public:
  // The initializers save the current numbers before the body overwrites them.
  Versions(int major, int minor) : major_(ku_gVersionNumber(0)), minor_(ku_gVersionNumber(1)) {
    ku_setVersionNumber(0, major);
    ku_setVersionNumber(1, minor);
  }
  ~Versions() {
    ku_setVersionNumber(0, major_);
    ku_setVersionNumber(1, minor_);
  }

 private:
  int major_, minor_;
};

TEST(Naming, ServiceNameFromTheVersionNumbers) {
  struct Case {
    int major, minor;
    const char* name;
  };
  const Case cases[] = {{2, 5, "qorD-2.5"}, {10, 0, "qorD-10.0"}, {-1, 3, "qorD--1.3"}, {0, -20, "qorD-0.-20"}};
  for (auto const& k : cases) {
    // Destroyed at the end of each pass, so the next case saves the original numbers and not this
    // case's.
    Versions v(k.major, k.minor);
    EXPECT_EQ(xn_findServiceName().str(), k.name);
  }
}

TEST(Naming, ReadEveryTime) {
  std::string before = xn_findServiceName().str();
  EXPECT_EQ(xn_findServiceName().str(), before);
  {
    Versions v(77, 1);
    EXPECT_EQ(xn_findServiceName().str(), "qorD-77.1");
  }
  EXPECT_EQ(xn_findServiceName().str(), before);
}

TEST(Naming, ConnectSendsTheServiceNameFunctionAndVersion) {
  Versions v(3, 14);
  ku_str reason;
  // Port 0 lets the system pick a free port, which the client's address then takes from port().
  std::unique_ptr<ko_listener> listener(ko_listener::open("127.0.0.1:0", &reason));
  ASSERT_TRUE(listener) << reason.str();
  std::string received;
  std::thread peer([&] {
    std::unique_ptr<ko_File> f(listener->accept(30 * 1000 * 1000));
    if (!f) return;
    f->setIdleLimit(30 * 1000 * 1000);
    // Each text has a four-byte length in front: 13 + 16 + 5 = 34 bytes. The size must be known
    // because the client keeps the stream open while it waits for the answer.
    const size_t size = Bytes().str("qorD-3.14").str("XnEnumerator").str("4").bytes().size();
    received.resize(size);
    if (!f->readBytes(&received[0], size)) received.clear();
    f->writeInt(static_cast<short>(1));
    f->flush();
    char c;
    f->readBytes(&c, 1);  // until the client closes
  });
  // A client that offers no extension: the handshake is all it sends.
  ko_File* f =
      xn_connectToService(ku_str(("127.0.0.1:" + std::to_string(listener->port())).c_str()), xn_credentials{}, false);
  // Not an ASSERT: leaving the test here would destroy a thread that is still joinable, which
  // terminates the program.
  EXPECT_NE(f, nullptr);
  if (f) {
    f->close();
    delete f;
  }
  // The join must come before `received` is read, since the peer thread fills it.
  peer.join();
  EXPECT_EQ(hex(received), hex(Bytes().str("qorD-3.14").str("XnEnumerator").str("4")));
}

}  // namespace
