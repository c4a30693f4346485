// Memory budgets below the server: charges within both limits, refusals that
// name the budget and charge nothing, holds that give back what they took,
// and the byte counts the settings are written in.
#include <gtest/gtest.h>

#include <string>

#include "kernel/ko_memoryBudget.h"
#include "kernel/ku_err.h"
#include "kernel/ku_errHdlr.h"

namespace {

// Drives charges made through holds, which count both against a connection's budget and against
// one server-wide total, and checks refusals, releases and the byte texts. Limits saves the two
// process-wide limits, sets a test's own and restores the old ones in its destructor, so a failed
// assertion cannot leave them changed for the next test. The server total is shared too, so tests
// read it first as a base and compare against that. Charges go either straight to a hold or
// through free functions that act on the current one.
struct Limits {
  Limits(long long connection, long long server) : connection_(ko_maxConnectionMemory()), server_(ko_maxMemory()) {
    ko_setMaxConnectionMemory(connection);
    ko_setMaxMemory(server);
  }
  ~Limits() {
    ko_setMaxConnectionMemory(connection_);
    ko_setMaxMemory(server_);
  }
  long long connection_;
  long long server_;
};

TEST(MemoryBudget, ChargesWithinBothLimitsAndRefusesWholeBeyondEither) {
  long long base = ko_memoryBudget::ko_serverHeld();
  // The server limit is set above what the process already holds, so exactly 1500 bytes are free:
  // 900 for a and 600 for b will fill it.
  Limits limits(1000, base + 1500);
  ko_memoryBudget a;
  ko_memoryBudget b;
  ko_memoryHold ha(&a);
  ko_memoryHold hb(&b);
  ku_str why;
  EXPECT_TRUE(ha.ko_tryCharge(900, &why));
  EXPECT_FALSE(ha.ko_tryCharge(101, &why));
  EXPECT_EQ(why.str(), "the connection's memory budget of 1000 bytes is spent");
  EXPECT_EQ(a.ko_held(), 900);
  EXPECT_TRUE(hb.ko_tryCharge(600, &why));
  // b has 400 bytes left under its own limit of 1000, so only the server total, now at base +
  // 1500, can refuse this byte.
  EXPECT_FALSE(hb.ko_tryCharge(1, &why));
  EXPECT_EQ(why.str(), "the server's memory budget of " + ko_bytesText(base + 1500) + " is spent");
  // The refused charge took nothing from the connection either.
  EXPECT_EQ(b.ko_held(), 600);
  ha.ko_release(5000);  // no more than it holds
  EXPECT_EQ(ha.ko_held(), 0);
  EXPECT_EQ(a.ko_held(), 0);
  // This fits only if the release above also lowered the server total; b then stands at 600 + 400
  // = 1000, and reaching a limit exactly is allowed.
  EXPECT_TRUE(hb.ko_tryCharge(400, &why));
  EXPECT_EQ(ko_memoryBudget::ko_serverHeld(), base + 1000);
}

TEST(MemoryBudget, AHoldGivesBackWhatItTookWhenItDies) {
  long long base = ko_memoryBudget::ko_serverHeld();
  ko_memoryBudget budget;
  {
    ko_memoryHold hold(&budget);
    ASSERT_TRUE(hold.ko_tryCharge(4096, nullptr));
    EXPECT_EQ(ko_memoryBudget::ko_serverHeld(), base + 4096);
  }
  EXPECT_EQ(budget.ko_held(), 0);
  EXPECT_EQ(ko_memoryBudget::ko_serverHeld(), base);
}

TEST(MemoryBudget, ChargesGoToTheCurrentHoldAndARefusalRaisesItsText) {
  // The server limit is far out of reach, so that only the 100-byte connection limit can refuse.
  Limits limits(100, 1LL << 40);
  EXPECT_TRUE(ko_chargeMemory(1LL << 30)) << "no hold current: granted";
  ko_memoryBudget budget;
  ko_memoryHold hold(&budget);
  // Taking the refusal also clears it, so the check after the scope sees this test's refusal and
  // not an earlier one.
  ko_takeMemoryRefusal();
  {
    ko_memoryHoldScope scope(&hold);
    EXPECT_TRUE(ko_chargeMemory(60));
    std::string captured;
    bool threw = false;
    try {
      ku_conHdlrScope capture([&](ku_msgProj, ku_str const&, ku_str const& message) {
        captured = message.str();
        ku_sysErrors().ku_errHandled();
      });
      ko_chargeMemory(60);
    } catch (PROTECTEXCEPTION&) {
      threw = true;
    }
    EXPECT_TRUE(threw);
    EXPECT_EQ(captured, "the connection's memory budget of 100 bytes is spent");
    ko_releaseMemory(10);
  }
  EXPECT_TRUE(ko_takeMemoryRefusal());
  EXPECT_FALSE(ko_takeMemoryRefusal());
  // 60 granted, the second 60 refused whole, 10 released: 50 remain.
  EXPECT_EQ(hold.ko_held(), 50);
  EXPECT_EQ(ko_currentMemoryHold(), nullptr);
}

TEST(MemoryBudget, BytesAsABudgetTextGivesThem) {
  const struct {
    long long bytes;
    const char* text;
  } cases[] = {{1, "1 byte"},
               {1000, "1000 bytes"},
               {1024, "1 KiB"},
               {1536, "1.5 KiB"},
               {256LL << 20, "256 MiB"},
               {12LL << 30, "12 GiB"},
               {(3LL << 30) + (1LL << 29), "3.5 GiB"}};
  for (auto const& k : cases) EXPECT_EQ(ko_bytesText(k.bytes), k.text) << k.bytes;
}

TEST(MemoryBudget, ByteCountsParseWithTheirSuffixes) {
  const struct {
    const char* text;
    long long bytes;  // -1: refused
  } cases[] = {{"4096", 4096},
               {"64K", 64000},
               {"64KiB", 65536},
               {"256M", 256000000},
               {"256MiB", 256LL << 20},
               {"2G", 2000000000},
               {"2GiB", 2LL << 30},
               {"0", -1},
               {"", -1},
               {"12k", -1},
               {"MiB", -1},
               {"1.5GiB", -1},
               {"-5", -1},
               {"99999999999999999999", -1}};
  for (auto const& k : cases) {
    long long bytes = 0;
    std::string why;
    bool parsed = ko_parseBytes(k.text, 1, &bytes, &why);
    // K counts in thousands and KiB in 1024s, so 64K is 64000 and 64KiB is 65536.
    EXPECT_EQ(parsed, k.bytes >= 0) << k.text << ": " << why;
    if (parsed) {
      EXPECT_EQ(bytes, k.bytes) << k.text;
    } else {
      EXPECT_FALSE(why.empty()) << k.text;
    }
  }
}

}  // namespace
