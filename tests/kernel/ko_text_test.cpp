// The wire's counted text at its edges: a text of exactly the limit is read,
// one byte more is refused before anything is allocated or read after its
// length, and both readers (from a stream, from bytes held) follow the one rule.
#include <gtest/gtest.h>

#include <string>

#include "kernel/ko_memFile.h"
#include "kernel/ko_text.h"
#include "tests/support/xn_bytes.h"

namespace {

using xnt::Bytes;

const int kLimit = 4096;
// Follows every case's bytes: what a reader that stopped where it should finds next.
const int kAfter = 0x0A0B0C0D;

const char* statusName(ko_textStatus s) {
  switch (s) {
    case ko_textOk: return "ok";
    case ko_textFailed: return "failed";
    case ko_textNegative: return "negative";
    case ko_textTooLong: return "too long";
    case ko_textPartial: return "partial";
  }
  return "?";
}

struct Case {
  const char* what;
  std::string bytes;     // the text's bytes on the wire (kAfter follows)
  ko_textStatus status;  // of ko_readText
  size_t textSize;       // of the text read, when ok
  int length;            // the declared length reported
  bool afterIsNext;      // the reader stopped right before kAfter
};

const Case kCases[] = {
    {"exactly the limit", Bytes().i32(kLimit).raw(std::string(kLimit, 'x')), ko_textOk, kLimit, kLimit, true},
    // Refused on its length alone: the bytes that follow it are not its.
    {"one byte over the limit", Bytes().i32(kLimit + 1), ko_textTooLong, 0, kLimit + 1, true},
    {"far over the limit", Bytes().i32(0x7FFFFFFF), ko_textTooLong, 0, 0x7FFFFFFF, true},
    {"the empty text", Bytes().i32(-1), ko_textOk, 0, -1, true},
    {"a zero length", Bytes().i32(0), ko_textOk, 0, 0, true},
    {"a negative length", Bytes().i32(-2), ko_textNegative, 0, -2, true},
    {"the most negative length", Bytes().i32(-2147483647 - 1), ko_textNegative, 0, -2147483647 - 1, true},
};

TEST(KoText, AStreamReaderFollowsTheRuleAtTheLimit) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    ko_memFile f(c.bytes + std::string(Bytes().i32(kAfter)));
    std::string out = "stale";
    int length = 12345;
    ko_textStatus got = ko_readText(&f, &out, kLimit, &length);
    EXPECT_STREQ(statusName(got), statusName(c.status));
    EXPECT_EQ(length, c.length);
    EXPECT_EQ(out.size(), c.status == ko_textOk ? c.textSize : 0u);
    if (c.status == ko_textOk) {
      EXPECT_EQ(out, c.bytes.substr(4));
    }
    int next = 0;
    ASSERT_TRUE(f.readInt(next));
    EXPECT_EQ(next, kAfter);
  }
}

TEST(KoText, AReaderOfHeldBytesFollowsTheSameRule) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    std::string held = c.bytes + std::string(Bytes().i32(kAfter));
    const unsigned char* data = reinterpret_cast<const unsigned char*>(held.data());
    std::string out;
    size_t used = 0;
    int length = 12345;
    ko_textStatus got = ko_parseText(data, held.size(), &out, kLimit, &used, &length);
    EXPECT_STREQ(statusName(got), statusName(c.status));
    EXPECT_EQ(length, c.length);
    if (c.status == ko_textOk) {
      EXPECT_EQ(out.size(), c.textSize);
      EXPECT_EQ(used, c.bytes.size()) << "the text ends where kAfter begins";
    }
    // Every prefix short of the whole text is partial, never a text.
    if (c.status == ko_textOk) {
      for (size_t n = 0; n < c.bytes.size(); n += n < 8 ? 1 : 509) {
        EXPECT_EQ(ko_parseText(data, n, &out, kLimit, &used), ko_textPartial) << n << " bytes";
      }
    }
  }
}

TEST(KoText, ATextCutShortFailsAndLeavesNothingHalfRead) {
  for (size_t have : {size_t(0), size_t(1), size_t(kLimit - 1)}) {
    SCOPED_TRACE(have);
    ko_memFile f(Bytes().i32(kLimit).raw(std::string(have, 'x')));
    std::string out = "stale";
    EXPECT_EQ(ko_readText(&f, &out, kLimit), ko_textFailed);
    EXPECT_TRUE(out.empty());
  }
  ko_memFile noLength(std::string("\x00\x00", 2));
  std::string out;
  int length = 12345;
  EXPECT_EQ(ko_readText(&noLength, &out, kLimit, &length), ko_textFailed);
}

TEST(KoText, TheWriterSendsWhatTheReaderTakesAtTheLimit) {
  for (size_t n : {size_t(0), size_t(1), size_t(kLimit)}) {
    SCOPED_TRACE(n);
    ko_memFile out;
    std::string text(n, 'y');
    ASSERT_TRUE(ko_writeText(&out, text));
    ASSERT_TRUE(out.flush());
    // The empty text travels as -1 and no bytes.
    std::string expected = n == 0 ? Bytes().i32(-1) : Bytes().i32(static_cast<int>(n)).raw(text);
    EXPECT_EQ(out.output(), expected);
    ko_memFile in(out.output());
    std::string back = "stale";
    EXPECT_EQ(ko_readText(&in, &back, kLimit), ko_textOk);
    EXPECT_EQ(back, text);
  }
}

}  // namespace
