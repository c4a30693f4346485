// The stream items: texts and int arrays, written and read on memory streams.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/ko_memFile.h"
#include "protocol/xn_protocol.h"
#include "tests/support/xn_bytes.h"

using namespace xnt;

namespace {

// The flush comes before output(), so bytes still buffered in the file count as written. The
// parameter is a plain function pointer, so the lambdas passed in can capture nothing.
std::string written(void (*write)(ko_rawFile*)) {
  ko_memFile f;
  write(&f);
  f.flush();
  return f.output();
}

TEST(Items, WriteStr) {
  EXPECT_EQ(hex(written([](ko_rawFile* f) { EXPECT_TRUE(xn_writeStr(f, "range")); })),
            hex(Bytes().i32(5).raw("range")));
  // The empty text is the int -1 alone.
  EXPECT_EQ(hex(written([](ko_rawFile* f) { EXPECT_TRUE(xn_writeStr(f, "")); })), hex(Bytes().i32(-1)));
  // Bytes pass unchanged, a zero byte included.
  EXPECT_EQ(hex(written([](ko_rawFile* f) { EXPECT_TRUE(xn_writeStr(f, ku_str(3, "a\0b"))); })),
            hex(Bytes().i32(3).raw(std::string("a\0b", 3))));
}

TEST(Items, WriteInts) {
  EXPECT_EQ(hex(written([](ko_rawFile* f) {
              const int v[] = {1, -2, 0x7fffffff};
              EXPECT_TRUE(xn_writeInts(f, v, 3));
            })),
            hex(Bytes().ints({1, -2, 0x7fffffff})));
  // A count of zero or less writes no byte and still succeeds, so a null array is allowed with it.
  EXPECT_EQ(written([](ko_rawFile* f) { EXPECT_TRUE(xn_writeInts(f, nullptr, 0)); }), "");
  EXPECT_EQ(written([](ko_rawFile* f) { EXPECT_TRUE(xn_writeInts(f, nullptr, -4)); }), "");
  EXPECT_EQ(hex(written([](ko_rawFile* f) {
              const int v[] = {7, 8};
              EXPECT_TRUE(xn_writeCountedInts(f, v, 2));
            })),
            hex(Bytes().counted({7, 8})));
  // Unlike the plain form, the counted form writes its count even for an empty array: four zero
  // bytes.
  EXPECT_EQ(hex(written([](ko_rawFile* f) { EXPECT_TRUE(xn_writeCountedInts(f, nullptr, 0)); })), hex(Bytes().i32(0)));
}

TEST(Items, FailedWritesAreReported) {
  ko_memFile f;
  f.failWritesAfter(2);
  const int v[] = {1, 2, 3};
  // The failure may show in the write or only when the buffer is flushed, so both results are
  // joined.
  bool ok = xn_writeCountedInts(&f, v, 3) && f.flush();
  EXPECT_FALSE(ok);
}

struct StrCase {
  const char* what;
  std::string bytes;
  std::string text;
};

TEST(Items, ReadStr) {
  const std::string big(XN_MAX_STRING_LENGTH, 'x');
  const StrCase cases[] = {
      {"text", Bytes().str("range"), "range"},
      {"minus one", Bytes().i32(-1), ""},
      {"other negative lengths", Bytes().i32(-7), ""},
      {"most negative length", Bytes().i32(-2147483647 - 1), ""},
      {"zero length", Bytes().i32(0), ""},
      {"longest accepted", Bytes().i32(XN_MAX_STRING_LENGTH).raw(big), big},
  };
  for (auto const& k : cases) {
    SCOPED_TRACE(k.what);
    // Chunk 0 keeps the file's default. Sizes 1 and 3 are below the four bytes of the length, so a
    // reader that expects the length in one piece would fail.
    for (size_t chunk : {size_t(0), size_t(1), size_t(3)}) {
      ko_memFile f(k.bytes + "tail");
      if (chunk) f.setChunk(chunk);
      // The text starts non-empty, so the cases that expect "" prove that reading replaces the old
      // value.
      ku_str text("previous");
      ASSERT_TRUE(xn_readStr(&f, text));
      EXPECT_EQ(text.str(), k.text);
      // Exactly the item was read.
      char rest[4];
      ASSERT_TRUE(f.readBytes(rest, 4));
      EXPECT_EQ(std::string(rest, 4), "tail");
    }
  }
}

TEST(Items, ReadStrFailsOnEveryTruncatedPrefix) {
  const std::string whole = Bytes().str("enumerator");
  // The item takes 4 + 10 = 14 bytes: prefixes 0 to 3 cut the length, 4 to 13 the text.
  for (size_t n = 0; n < whole.size(); ++n) {
    ko_memFile f(whole.substr(0, n));
    ku_str text;
    EXPECT_FALSE(xn_readStr(&f, text)) << "prefix of " << n << " bytes";
  }
}

TEST(Items, ReadStrRefusesAnOverlongLength) {
  for (int n : {XN_MAX_STRING_LENGTH + 1, 0x7fffffff}) {
    // Even with the bytes there, a length beyond the limit is not taken.
    ko_memFile f(Bytes().i32(n).raw("abc"));
    ku_str text;
    EXPECT_FALSE(xn_readStr(&f, text)) << n;
  }
}

TEST(Items, ReadInts) {
  // The lowest int is spelled as a difference because 2147483648 does not fit an int literal.
  ko_memFile f(Bytes().ints({1, -1, 0x7fffffff, -2147483647 - 1}));
  int v[4] = {0, 0, 0, 0};
  ASSERT_TRUE(xn_readInts(&f, v, 4));
  EXPECT_EQ(std::vector<int>(v, v + 4), (std::vector<int>{1, -1, 0x7fffffff, -2147483647 - 1}));
  // Nothing to read for n <= 0, even at the end of the stream.
  EXPECT_TRUE(xn_readInts(&f, nullptr, 0));
  EXPECT_TRUE(xn_readInts(&f, nullptr, -3));
  // The first call used up all 16 bytes, so one more int must fail.
  EXPECT_FALSE(xn_readInts(&f, v, 1));
}

TEST(Items, ReadIntsFailsOnEveryTruncatedPrefix) {
  std::vector<int> values;
  for (int i = 0; i < 3000; ++i) values.push_back(i * 7919 - 100000);
  const std::string whole = Bytes().ints(values);
  std::vector<int> got(values.size());
  // The first 64 cuts go byte by byte. The later step of 997 is odd, so cuts at 64, 1061, 2058 and
  // 3055 leave 0, 1, 2 and 3 bytes of a split int.
  for (size_t n = 0; n < whole.size(); n += (n < 64 ? 1 : 997)) {
    ko_memFile f(whole.substr(0, n));
    EXPECT_FALSE(xn_readInts(&f, got.data(), static_cast<int>(values.size()))) << "prefix of " << n << " bytes";
  }
  ko_memFile f(whole);
  // Pieces of 5 do not line up with four-byte ints.
  f.setChunk(5);
  ASSERT_TRUE(xn_readInts(&f, got.data(), static_cast<int>(values.size())));
  EXPECT_EQ(got, values);
}

}  // namespace
