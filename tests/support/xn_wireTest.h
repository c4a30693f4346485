// The fixture of the server's wire tests: a real server loop on loopback for
// the whole suite, and a scripted client connected afresh for every test.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "tests/support/xn_bytes.h"
#include "tests/support/xn_serverThread.h"
#include "tests/support/xn_wireClient.h"

// A real server loop on loopback for the whole suite.
class xnt_ServerSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { server = new xnt_ServerThread(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  inline static xnt_ServerThread* server = nullptr;
};

// And a scripted client connected afresh for every test.
class xnt_WireTest : public xnt_ServerSuite {
 protected:
  void SetUp() override { ASSERT_TRUE(c.connect(server->address())) << c.error(); }

  // Sends a request and checks that exactly `reply` comes back next.
  ::testing::AssertionResult exchange(std::string const& request, std::string const& reply) {
    if (!c.send(request)) return ::testing::AssertionFailure() << "the request could not be sent";
    std::string got = c.expect(reply.size());
    if (got != reply) {
      return ::testing::AssertionFailure() << "\nexpected " << xnt::hex(reply) << "\n     got " << xnt::hex(got);
    }
    return ::testing::AssertionSuccess();
  }

  xnt_WireClient c;
};
