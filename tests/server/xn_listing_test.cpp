// The listing of a server's enumerators with their declared parameter counts:
// the registry that keeps the counts, and XN_CLIENT_LIST_ENUMS as exact bytes
// against the real server loop on loopback.
#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "kernel/ku_assert.h"
#include "protocol/xn_protocol.h"
#include "server/xn_builtins.h"
#include "server/xn_server.h"
#include "server/xn_service.h"
#include "tests/support/xn_bytes.h"
#include "tests/support/xn_wireClient.h"
#include "tests/support/xn_wireTest.h"

using namespace xnt;

namespace {

xn_Enum* oneToTwo(ko_client*, xn_Enum*, ko_File*) { return xn_cEnumDummy(nullptr, 1, 2); }

// Names of this file, with what each declares: -1 for the call without a count.
const std::map<std::string, int> kOwnDeclared = {
    {"xntListTwo", 2}, {"xntListZero", 0}, {"xntListNone", -1}, {"xntListNegative", -1}};

void registerOwn() {
  static std::once_flag once;
  std::call_once(once, [] {
    xn_RegisterServerEnum("xntListTwo", oneToTwo, 2);
    xn_RegisterServerEnum("xntListZero", oneToTwo, 0);
    xn_RegisterServerEnum("xntListNone", oneToTwo);
    // Any negative count declares nothing.
    xn_RegisterServerEnum("xntListNegative", oneToTwo, -7);
  });
}

// What the built-in factories declare ("list" reads a count, then that many).
const std::map<std::string, int> kBuiltinDeclared = {
    {"range", 2},         {"list", -1},     {"rangeMinusParent", 2}, {"rangeAndParent", 2},
    {"rangeOrParent", 2}, {"hintRange", 2}, {"browse", 0},           {"busyRange", 3}};

std::map<std::string, int> asMap(std::vector<xn_enumListing> const& listed) {
  std::map<std::string, int> m;
  for (auto const& e : listed) m[e.first.str()] = e.second;
  return m;
}

TEST(Listing, TheRegistryKeepsEachDeclaredCount) {
  xn_registerBuiltinEnums();
  xn_registerBenchEnums();
  registerOwn();
  std::map<std::string, int> listed = asMap(xn_theService->xn_listEnums());
  for (auto const* table : {&kBuiltinDeclared, &kOwnDeclared}) {
    for (auto const& [name, count] : *table) {
      ASSERT_EQ(listed.count(name), 1u) << name;
      EXPECT_EQ(listed[name], count) << name;
    }
  }
}

TEST(Listing, ARefusedSecondRegistrationLeavesTheFirstCount) {
  registerOwn();
  ku_assertHook previous = ku_setAssertHook([](ku_str const&) {});
  xn_RegisterServerEnum("xntListTwo", oneToTwo, 5);
  xn_RegisterServerEnum("xntListNone", oneToTwo, 1);
  ku_setAssertHook(previous);
  std::vector<xn_enumListing> listed = xn_theService->xn_listEnums();
  int twos = 0;
  for (auto const& e : listed) twos += e.first.str() == "xntListTwo";
  EXPECT_EQ(twos, 1);
  std::map<std::string, int> m = asMap(listed);
  EXPECT_EQ(m["xntListTwo"], 2);
  EXPECT_EQ(m["xntListNone"], -1);
}

TEST(Listing, RegistrationsWhileOtherThreadsList) {
  registerOwn();
  std::atomic<bool> stop{false};
  std::atomic<int> unordered{0};
  std::atomic<int> wrongCount{0};
  std::atomic<int> rounds{0};
  std::vector<std::thread> listers;
  for (int t = 0; t < 3; ++t) {
    listers.emplace_back([&] {
      while (!stop.load() || rounds.load() < 3) {
        std::vector<xn_enumListing> listed = xn_theService->xn_listEnums();
        for (size_t i = 1; i < listed.size(); ++i) unordered += !(listed[i - 1].first.str() < listed[i].first.str());
        for (auto const& e : listed) {
          // Each name "xntListMany<i>" declares i % 4.
          if (e.first.str().rfind("xntListMany", 0) == 0) {
            wrongCount += e.second != std::stoi(e.first.str().substr(11)) % 4;
          }
        }
        ++rounds;
        // Under a serializing checker (valgrind) the registering thread must get its turns.
        std::this_thread::yield();
      }
    });
  }
  const int kNames = 300;
  for (int i = 0; i < kNames; ++i) {
    xn_RegisterServerEnum(("xntListMany" + std::to_string(i)).c_str(), oneToTwo, i % 4);
  }
  stop = true;
  for (auto& t : listers) t.join();
  EXPECT_EQ(unordered.load(), 0);
  EXPECT_EQ(wrongCount.load(), 0);
  std::map<std::string, int> m = asMap(xn_theService->xn_listEnums());
  for (int i = 0; i < kNames; ++i) EXPECT_EQ(m.count("xntListMany" + std::to_string(i)), 1u) << i;
}

// On the wire. The test program's server offers the built-in, benchmark and
// test factories, this file's own, and whatever other tests of the same
// process registered: the checks name what they know and read the rest.
class ListingWire : public xnt_WireTest {
 protected:
  void SetUp() override {
    registerOwn();
    xnt_WireTest::SetUp();
  }

  struct Entry {
    std::string name;
    int count;
    std::string bytes;  // as it came
  };

  // Reads one whole listing reply; false when its bytes are not one.
  ::testing::AssertionResult readListing(std::vector<Entry>* entries, std::string* all) {
    std::string head = c.expect(6);
    *all = head;
    if (head.size() != 6 || head.compare(0, 2, Bytes().s16(XN_REPLY_OK)) != 0) {
      return ::testing::AssertionFailure() << "head " << hex(head);
    }
    int n = int32At(head, 2);
    for (int i = 0; i < n; ++i) {
      std::string len = c.expect(4);
      if (len.size() != 4) return ::testing::AssertionFailure() << "entry " << i << " of " << n << " cut short";
      int l = int32At(len, 0);
      if (l <= 0) return ::testing::AssertionFailure() << "entry " << i << ": name length " << l;
      std::string name = c.expect(static_cast<size_t>(l));
      std::string count = c.expect(4);
      if (name.size() != static_cast<size_t>(l) || count.size() != 4) {
        return ::testing::AssertionFailure() << "entry " << i << " cut short";
      }
      entries->push_back({name, int32At(count, 0), len + name + count});
      *all += len + name + count;
    }
    return ::testing::AssertionSuccess();
  }

  static int int32At(std::string const& b, size_t at) {
    return static_cast<int>((uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
                            (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3])));
  }
};

TEST_F(ListingWire, TheRequestIsTheCodeAloneAndTheReplyListsByName) {
  // The code on the wire: the bytes "XL".
  ASSERT_EQ(hex(Bytes().s16(XN_CLIENT_LIST_ENUMS)), "58 4c");
  ASSERT_TRUE(c.send(Bytes().raw("XL")));
  std::vector<Entry> entries;
  std::string all;
  ASSERT_TRUE(readListing(&entries, &all));

  std::map<std::string, Entry> byName;
  for (size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) {
      EXPECT_LT(entries[i - 1].name, entries[i].name) << "in the order of the names' bytes";
    }
    byName[entries[i].name] = entries[i];
  }
  for (auto const* table : {&kBuiltinDeclared, &kOwnDeclared}) {
    for (auto const& [name, count] : *table) {
      ASSERT_EQ(byName.count(name), 1u) << name;
      EXPECT_EQ(hex(byName[name].bytes), hex(Bytes().str(name).i32(count))) << name;
    }
  }
  // A test factory registered without a count.
  ASSERT_EQ(byName.count("failCreate"), 1u);
  EXPECT_EQ(byName["failCreate"].count, -1);
  EXPECT_EQ(hex(all.substr(0, 6)), hex(okReply().i32(static_cast<int>(entries.size()))));
}

TEST_F(ListingWire, TheConnectionGoesOnAndItsSlotsAreUntouched) {
  ASSERT_TRUE(exchange(createRequest("range", 0, Bytes().i32(1).i32(6)), slotReply(0)));
  ASSERT_TRUE(exchange(batchRequest(0, 2), batchReply({1, 2})));
  std::string first;
  std::string second;
  std::vector<Entry> entries;
  ASSERT_TRUE(c.send(Bytes().s16(XN_CLIENT_LIST_ENUMS)));
  ASSERT_TRUE(readListing(&entries, &first));
  // The walk continues where it stood; a second create takes the next slot.
  EXPECT_TRUE(exchange(batchRequest(0, 2), batchReply({3, 4})));
  EXPECT_TRUE(exchange(createRequest("xntListTwo", 0), slotReply(1)));
  ASSERT_TRUE(c.send(Bytes().s16(XN_CLIENT_LIST_ENUMS)));
  entries.clear();
  ASSERT_TRUE(readListing(&entries, &second));
  EXPECT_TRUE(exchange(batchRequest(0, 5), batchReply({5, 6})));
  EXPECT_TRUE(exchange(destroyRequest(1), okReply()));
  EXPECT_TRUE(exchange(destroyRequest(0), okReply()));
  // Nothing a connection does changes what the server offers.
  EXPECT_EQ(hex(first), hex(second));
}

TEST_F(ListingWire, BytesAfterTheCodeAreTheNextRequest) {
  // The listing reads nothing more: a browse request sent with it in one
  // write is answered as the next request, after the listing.
  ASSERT_TRUE(exchange(createRequest("browse", 0), slotReply(0)));
  ASSERT_TRUE(c.send(Bytes().s16(XN_CLIENT_LIST_ENUMS).raw(browseRequest(0))));
  std::vector<Entry> entries;
  std::string all;
  ASSERT_TRUE(readListing(&entries, &all));
  EXPECT_EQ(hex(c.expect(6)), hex(okReply().i32(1)));
}

}  // namespace
