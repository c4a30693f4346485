// Version 2 of the listing: the signatures factories declare, the grant of
// "list" that asks for them, and the listing of version 1 that every other
// connection still gets byte for byte, as exact bytes against the real server
// loop on loopback.
#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/ku_assert.h"
#include "protocol/xn_protocol.h"
#include "server/xn_server.h"
#include "server/xn_service.h"
#include "tests/support/xn_bytes.h"
#include "tests/support/xn_wireClient.h"
#include "tests/support/xn_wireTest.h"

using namespace xnt;

namespace {

// Every registration of this file uses this one factory. It ignores the client, the parent and the
// stream, so it reads none of the parameters a signature names.
xn_Enum* oneToTwo(ko_client*, xn_Enum*, ko_File*) { return xn_cEnumDummy(nullptr, 1, 2); }

// What each invalid signature's assertion said, by name.
std::map<std::string, std::string>& refusedSignatures() {
  // Built at the first call and kept until the process ends: registerSigned fills it once, and the
  // test of the refused signatures reads it later.
  static std::map<std::string, std::string> texts;
  return texts;
}

// SetUp calls this before each test, but the registrations and the caught texts outlast a test, so
// the once flag lets just the first call do the work.
void registerSigned() {
  static std::once_flag once;
  std::call_once(once, [] {
    // A signature is the parameter names, whether they are a count followed by that many values,
    // and a description. Without the flag the listed count is the number of names, here 2; with it
    // the listed count is -1, since the client's values decide the length.
    xn_RegisterServerEnum("xntSigFixed", oneToTwo, {{"low", "high"}, false, "two ints"});
    xn_RegisterServerEnum("xntSigCounted", oneToTwo, {{"n", "values"}, true, "n, then n ints"});
    xn_RegisterServerEnum("xntSigNone", oneToTwo, {{}, false, ""});
    xn_RegisterServerEnum("xntSigCountOnly", oneToTwo, 3);
    xn_RegisterServerEnum("xntSigNothing", oneToTwo);
    struct Bad {
      const char* name;
      xn_EnumSignature signature;
    };
    // The first four cases with a size go just past a limit: one byte or name too many, or a name
    // of no bytes. The last two break a rule of form: a line break in the description, and a
    // counted signature with one name where it needs two.
    const Bad bad[] = {
        {"xntBadLongName", {{std::string(XN_MAX_PARAM_NAME + 1, 'p')}, false, ""}},
        {"xntBadEmptyName", {{""}, false, ""}},
        {"xntBadManyNames", {std::vector<std::string>(XN_MAX_SIGNATURE_PARAMS + 1, "p"), false, ""}},
        {"xntBadDescription", {{}, false, std::string(XN_MAX_ENUM_DESCRIPTION + 1, 'd')}},
        {"xntBadTwoLines", {{}, false, "one\ntwo"}},
        {"xntBadCounted", {{"n"}, true, ""}},
    };
    for (Bad const& b : bad) {
      std::string said;
      // The hook catches the assertion's text in `said`, which lives for one turn of the loop. The
      // previous hook must be back before the turn ends, or a later assertion would write to a
      // string that is gone. If nothing is asserted, `said` stays empty and the comparison with
      // the expected text fails.
      ku_assertHook previous = ku_setAssertHook([&said](ku_str const& text) { said = text.str(); });
      xn_RegisterServerEnum(b.name, oneToTwo, b.signature);
      ku_setAssertHook(previous);
      refusedSignatures()[b.name] = said;
    }
  });
}

class ListingSignatures : public xnt_WireTest {
 protected:
  void SetUp() override {
    // The names are registered before the base fixture is set up, so they are in place before a
    // test can ask for a listing.
    registerSigned();
    xnt_WireTest::SetUp();
  }

  // The client the helpers below speak through: the fixture's unless a test points elsewhere.
  xnt_WireClient* w = &c;

  // Offers "list" in `versions` and returns the grant's bytes.
  std::string offerList(std::vector<int> const& versions) {
    // The offer is a count, then a name and a version for each entry. An empty `versions` still
    // sends a request, with the count 0.
    Bytes b = Bytes().s16(XN_CLIENT_EXTENSIONS).i32(static_cast<int>(versions.size()));
    for (int v : versions) b.str("list").i32(v);
    w->send(b);
    std::string head = w->expect(6);
    // A short read or a count of 0 ends the reply here, as waiting for a grant would ask for bytes
    // that do not come. One grant brings the whole to 6 + 16 = 22 bytes.
    if (head.size() != 6 || int32At(head, 2) == 0) return head;
    // One grant: "list", its version, empty parameters.
    return head + w->expect(4 + 4 + 4 + 4);
  }

  // Reads one listing reply of `version`: each entry's bytes by name, and all of it.
  ::testing::AssertionResult readListing(int version, std::map<std::string, std::string>* entries, std::string* all) {
    // The six bytes are the reply code (2) and the number of entries (4). They go into `all` even
    // on failure, while `entries` holds the bytes of the entries alone. The map sorts by name, so
    // the order of arrival survives in `all` only.
    std::string head = w->expect(6);
    *all = head;
    if (head.size() != 6 || head.compare(0, 2, Bytes().s16(XN_REPLY_OK)) != 0) {
      return ::testing::AssertionFailure() << "head " << hex(head);
    }
    int n = int32At(head, 2);
    for (int i = 0; i < n; ++i) {
      std::string bytes;
      std::string name;
      if (!text(&bytes, &name) || !ints(1, &bytes)) return ::testing::AssertionFailure() << "entry " << i;
      if (version >= 2) {
        // Version 2 goes on with the counted flag and the number of names; that number is the last
        // four bytes read so far.
        if (!ints(2, &bytes)) return ::testing::AssertionFailure() << "entry " << i << " " << name;
        int m = int32At(bytes, bytes.size() - 4);
        // Checked before the loop, so that a reply read out of step fails here with its name
        // instead of setting off a long run of reads.
        if (m < 0 || m > XN_MAX_SIGNATURE_PARAMS) return ::testing::AssertionFailure() << name << ": " << m << " names";
        // One turn more than there are names, for the description that follows them: xntSigFixed
        // has m = 2 and three strings, "low", "high" and "two ints".
        for (int k = 0; k <= m; ++k) {
          if (!text(&bytes, nullptr)) return ::testing::AssertionFailure() << "entry " << i << " " << name;
        }
      }
      (*entries)[name] = bytes;
      *all += bytes;
    }
    return ::testing::AssertionSuccess();
  }

  // Appends what arrived even when it is short; the result tells whether all n came.
  bool ints(int n, std::string* bytes) {
    std::string got = w->expect(4 * static_cast<size_t>(n));
    *bytes += got;
    return got.size() == 4 * static_cast<size_t>(n);
  }
  bool text(std::string* bytes, std::string* out) {
    std::string len = w->expect(4);
    if (len.size() != 4) return false;
    *bytes += len;
    int l = int32At(len, 0);
    // An empty string is its length alone, so there is nothing more to wait for. `out` may be null
    // when just the bytes matter.
    if (l <= 0) {
      if (out != nullptr) out->clear();
      return true;
    }
    std::string t = w->expect(static_cast<size_t>(l));
    *bytes += t;
    if (out != nullptr) *out = t;
    return t.size() == static_cast<size_t>(l);
  }
  // Big-endian. Going through uint8_t keeps a byte of 0x80 or more from spreading its sign over
  // the higher bits, and FF FF FF FF comes out as -1. The caller makes sure that four bytes stand
  // at `at`.
  static int int32At(std::string const& b, size_t at) {
    return static_cast<int>((uint32_t(uint8_t(b[at])) << 24) | (uint32_t(uint8_t(b[at + 1])) << 16) |
                            (uint32_t(uint8_t(b[at + 2])) << 8) | uint32_t(uint8_t(b[at + 3])));
  }
};

TEST_F(ListingSignatures, Version2GivesEachSignatureExactly) {
  EXPECT_EQ(hex(offerList({2, 1})), hex(Bytes().s16(XN_REPLY_OK).i32(1).str("list").i32(2).str("")));
  ASSERT_TRUE(c.send(Bytes().s16(XN_CLIENT_LIST_ENUMS)));
  std::map<std::string, std::string> entries;
  std::string all;
  ASSERT_TRUE(readListing(2, &entries, &all));
  // After the name come the count, the counted flag, the number of names, the names and the
  // description. A flag of -1 means that no signature was declared, which sets xntSigNothing (-1,
  // -1, 0) apart from xntSigNone (0, 0, 0), declared to take nothing.
  const std::map<std::string, Bytes> expected = {
      {"xntSigFixed", Bytes().str("xntSigFixed").i32(2).i32(0).i32(2).str("low").str("high").str("two ints")},
      {"xntSigCounted",
       Bytes().str("xntSigCounted").i32(-1).i32(1).i32(2).str("n").str("values").str("n, then n ints")},
      {"xntSigNone", Bytes().str("xntSigNone").i32(0).i32(0).i32(0).str("")},
      // Registered the old ways: the count alone, or nothing.
      {"xntSigCountOnly", Bytes().str("xntSigCountOnly").i32(3).i32(-1).i32(0).str("")},
      {"xntSigNothing", Bytes().str("xntSigNothing").i32(-1).i32(-1).i32(0).str("")},
      {"range",
       Bytes().str("range").i32(2).i32(0).i32(2).str("first").str("last").str("the crefs first..last, both included")},
      {"list", Bytes().str("list").i32(-1).i32(1).i32(2).str("count").str("crefs").str(
                   "the crefs given, sorted and each once")},
  };
  for (auto const& [name, bytes] : expected) {
    // Asked first because operator[] below would add an empty entry for a missing name.
    ASSERT_EQ(entries.count(name), 1u) << name;
    EXPECT_EQ(hex(entries[name]), hex(bytes)) << name;
  }
  // The connection goes on, and the next listing is the same.
  EXPECT_TRUE(exchange(createRequest("range", 0, Bytes().i32(1).i32(2)), slotReply(0)));
  ASSERT_TRUE(c.send(Bytes().s16(XN_CLIENT_LIST_ENUMS)));
  std::map<std::string, std::string> again;
  std::string second;
  ASSERT_TRUE(readListing(2, &again, &second));
  EXPECT_EQ(hex(second), hex(all));
}

// A client that asks for no more than version 1 (or offers nothing, or only
// versions the server does not speak) sees the listing of version 1.
TEST_F(ListingSignatures, EveryOtherConnectionSeesVersion1ByteForByte) {
  // No offer has been made on this connection, so its listing is the measure for the others below.
  ASSERT_TRUE(c.send(Bytes().s16(XN_CLIENT_LIST_ENUMS)));
  std::map<std::string, std::string> entries;
  std::string unoffered;
  ASSERT_TRUE(readListing(1, &entries, &unoffered));
  EXPECT_EQ(hex(entries["xntSigFixed"]), hex(Bytes().str("xntSigFixed").i32(2)));
  EXPECT_EQ(hex(entries["xntSigCounted"]), hex(Bytes().str("xntSigCounted").i32(-1)));
  EXPECT_EQ(hex(entries["xntSigCountOnly"]), hex(Bytes().str("xntSigCountOnly").i32(3)));

  struct Case {
    const char* what;
    std::vector<int> offered;
    std::string grant;
  };
  const Case cases[] = {
      {"version 1 offered", {1}, Bytes().s16(XN_REPLY_OK).i32(1).str("list").i32(1).str("")},
      {"a version the server does not speak", {3}, Bytes().s16(XN_REPLY_OK).i32(0)},
      {"nothing of list", {}, Bytes().s16(XN_REPLY_OK).i32(0)},
  };
  for (auto const& k : cases) {
    SCOPED_TRACE(k.what);
    xnt_WireClient other;
    ASSERT_TRUE(other.connect(server->address())) << other.error();
    // The helpers speak through `other` for this turn; `w` goes back to the fixture's client
    // before `other` is destroyed.
    w = &other;
    EXPECT_EQ(hex(offerList(k.offered)), hex(k.grant));
    ASSERT_TRUE(other.send(Bytes().s16(XN_CLIENT_LIST_ENUMS)));
    std::map<std::string, std::string> seen;
    std::string bytes;
    EXPECT_TRUE(readListing(1, &seen, &bytes));
    EXPECT_EQ(hex(bytes), hex(unoffered));
    w = &c;
  }
}

TEST_F(ListingSignatures, TheHighestVersionOfferedIsGrantedAndALaterGrantHolds) {
  struct Case {
    std::vector<int> offered;
    int granted;  // 0: none
  };
  // In {3, 2} the unknown 3 is passed over and 2 granted; {2, 2} still gives a single grant.
  const Case cases[] = {{{2}, 2}, {{1}, 1}, {{1, 2}, 2}, {{3, 2}, 2}, {{3}, 0}, {{2, 2}, 2}};
  for (auto const& k : cases) {
    xnt_WireClient one;
    ASSERT_TRUE(one.connect(server->address())) << one.error();
    w = &one;
    Bytes want = Bytes().s16(XN_REPLY_OK).i32(k.granted > 0 ? 1 : 0);
    if (k.granted > 0) want.str("list").i32(k.granted).str("");
    EXPECT_EQ(hex(offerList(k.offered)), hex(want)) << k.granted;
    w = &c;
  }
  // Version 2, then a second offer of version 1 alone: the listing follows the grant.
  offerList({2});
  ASSERT_TRUE(c.send(Bytes().s16(XN_CLIENT_LIST_ENUMS)));
  std::map<std::string, std::string> entries;
  std::string v2;
  ASSERT_TRUE(readListing(2, &entries, &v2));
  offerList({1});
  ASSERT_TRUE(c.send(Bytes().s16(XN_CLIENT_LIST_ENUMS)));
  // Emptied so that an entry left from version 2 cannot stand in for one missing from the second
  // listing.
  entries.clear();
  std::string v1;
  ASSERT_TRUE(readListing(1, &entries, &v1));
  EXPECT_EQ(hex(entries["xntSigFixed"]), hex(Bytes().str("xntSigFixed").i32(2)));
  // An entry of version 2 is at least 12 bytes longer: the flag, the number of names and the
  // description's length.
  EXPECT_LT(v1.size(), v2.size());
}

TEST_F(ListingSignatures, ASignatureBeyondTheLimitsIsRefusedAndDeclaresNothing) {
  const std::map<std::string, std::string> why = {
      {"xntBadLongName", "a parameter name of 65 bytes (1 to 64)"},
      {"xntBadEmptyName", "a parameter name of 0 bytes (1 to 64)"},
      {"xntBadManyNames", "65 parameter names (at most 64)"},
      {"xntBadDescription", "a description of 257 bytes (at most 256)"},
      {"xntBadTwoLines", "a description of several lines"},
      {"xntBadCounted", "a counted signature names the count and the values: 2 names, not 1"},
  };
  offerList({2});
  ASSERT_TRUE(c.send(Bytes().s16(XN_CLIENT_LIST_ENUMS)));
  std::map<std::string, std::string> entries;
  std::string all;
  ASSERT_TRUE(readListing(2, &entries, &all));
  for (auto const& [name, text] : why) {
    // The text caught at registration is compared whole, with its closing newline.
    EXPECT_EQ(refusedSignatures()[name], "xn_RegisterServerEnum: the signature of '" + name + "': " + text + "\n");
    // Registered all the same, as without a count.
    EXPECT_EQ(hex(entries[name]), hex(Bytes().str(name).i32(-1).i32(-1).i32(0).str(""))) << name;
  }
}

}  // namespace
