// Which addresses a listener would reach only from this machine.
#include <gtest/gtest.h>

#include "kernel/ko_File.h"

namespace {

TEST(KoAddress, OnlyLoopbackAddressesAreLoopback) {
  struct Case {
    const char* address;
    bool loopback;
  } cases[] = {
      {"127.0.0.1:7300", true},
      {"127.0.0.1", true},
      {"127.8.9.10:0", true},
      {"[::1]:7300", true},
      {"localhost:7300", true},
      {":7300", false},
      {"0.0.0.0:7300", false},
      {"[::]:7300", false},
      {"10.1.2.3:7300", false},
      {"192.168.0.1", false},
      {"", false},
      {"127.0.0.1:99999", false},
      {"no-such-host.invalid:7300", false},
  };
  for (auto const& c : cases) EXPECT_EQ(ko_isLoopbackAddress(ku_str(c.address)), c.loopback) << c.address;
}

}  // namespace
