// Buffered items and bulk arrays on memory streams: exact bytes, truncation,
// byte-by-byte delivery, sticky failure, large transfers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/ko_memFile.h"
#include "tests/support/xn_bytes.h"

using xnt::Bytes;
using xnt::hex;

namespace {

// One of each item kind, with values that show byte order and sign.
void writeSample(ko_rawFile& f) {
  f.writeInt(static_cast<short>(1));
  f.writeInt(static_cast<short>(-2));
  f.writeInt(0x01020304);
  f.writeInt(-1);
  int arr[3] = {7, -8, 0x7fffffff};
  f.writeInts(arr, 3);
  f.writeBytes("abc", 3);
}

std::string sampleBytes() {
  return Bytes().s16(1).s16(-2).i32(0x01020304).i32(-1).ints({7, -8, 0x7fffffff}).raw("abc");
}

// Reads the sample back; false at the first item that fails.
bool readSample(ko_rawFile& f) {
  short s1 = 0, s2 = 0;
  int i1 = 0, i2 = 0;
  int arr[3] = {0, 0, 0};
  char text[3];
  if (!f.readInt(s1) || !f.readInt(s2) || !f.readInt(i1) || !f.readInt(i2)) return false;
  if (!f.readInts(arr, 3) || !f.readBytes(text, 3)) return false;
  EXPECT_EQ(s1, 1);
  EXPECT_EQ(s2, -2);
  EXPECT_EQ(i1, 0x01020304);
  EXPECT_EQ(i2, -1);
  EXPECT_EQ(arr[0], 7);
  EXPECT_EQ(arr[1], -8);
  EXPECT_EQ(arr[2], 0x7fffffff);
  EXPECT_EQ(std::string(text, 3), "abc");
  return true;
}

class TrimmableMemFile : public ko_memFile {
 public:
  using ko_memFile::ko_memFile;
  using ko_rawFile::releaseIdleBuffers;
};

}  // namespace

TEST(KoRawFile, ItemsLeaveBigEndianOnFlushOnly) {
  ko_memFile f;
  writeSample(f);
  EXPECT_EQ(f.output(), "") << "items stay in the buffer until flush";
  ASSERT_TRUE(f.flush());
  EXPECT_EQ(hex(f.output()), hex(sampleBytes()));
}

TEST(KoRawFile, ItemsReadBackWholeAndByteByByte) {
  for (size_t chunk : {size_t(0), size_t(1), size_t(3), size_t(5)}) {
    SCOPED_TRACE(chunk);
    ko_memFile f(sampleBytes());
    if (chunk) f.setChunk(chunk);
    EXPECT_TRUE(readSample(f));
    char extra;
    EXPECT_FALSE(f.readBytes(&extra, 1)) << "the stream ends after the sample";
  }
}

TEST(KoRawFile, EveryTruncatedPrefixFailsCleanly) {
  const std::string whole = sampleBytes();
  for (size_t len = 0; len < whole.size(); ++len) {
    for (size_t chunk : {size_t(1), size_t(64)}) {
      SCOPED_TRACE("prefix " + std::to_string(len) + " chunk " + std::to_string(chunk));
      ko_memFile f(whole.substr(0, len));
      f.setChunk(chunk);
      EXPECT_FALSE(readSample(f));
      EXPECT_TRUE(f.readFailed());
    }
  }
}

TEST(KoRawFile, BulkIntsCrossBufferBoundaries) {
  // More ints than one buffer holds, starting off a 4-byte boundary.
  std::vector<int> values(5000);
  for (size_t i = 0; i < values.size(); ++i) values[i] = static_cast<int>(i * 2654435761u);
  ko_memFile out;
  out.writeInt(static_cast<short>(9));
  ASSERT_TRUE(out.writeInts(values.data(), static_cast<int>(values.size())));
  ASSERT_TRUE(out.flush());
  EXPECT_EQ(out.output(), std::string(Bytes().s16(9).ints(values)));

  for (size_t chunk : {size_t(1), size_t(4093)}) {
    SCOPED_TRACE(chunk);
    ko_memFile in(out.output());
    in.setChunk(chunk);
    short head = 0;
    ASSERT_TRUE(in.readInt(head));
    std::vector<int> back(values.size());
    ASSERT_TRUE(in.readInts(back.data(), static_cast<int>(back.size())));
    EXPECT_EQ(back, values);
  }
}

TEST(KoRawFile, IntRunsOfEveryLengthAroundTheBulkStepAreBigEndian) {
  // Runs are swapped several words at a time, the rest one by one: every
  // length up to a few steps, from and into memory off a 16-byte boundary,
  // and long runs read buffered and straight into the caller's memory.
  std::vector<int> pool(3000);
  for (size_t i = 0; i < pool.size(); ++i) pool[i] = static_cast<int>(0x80017F02u + i * 0x01030507u);
  std::vector<int> lengths;
  for (int n = 1; n <= 40; ++n) lengths.push_back(n);
  lengths.push_back(2047);
  lengths.push_back(2999);
  for (int n : lengths) {
    SCOPED_TRACE(n);
    std::vector<int> values(pool.begin() + 1, pool.begin() + 1 + n);
    ko_memFile out;
    ASSERT_TRUE(out.writeInts(pool.data() + 1, n));
    ASSERT_TRUE(out.flush());
    ASSERT_EQ(out.output(), std::string(Bytes().ints(values)));
    for (bool buffered : {true, false}) {
      ko_memFile in(buffered ? std::string(Bytes().s16(1)) + out.output() : out.output());
      short head = 0;
      if (buffered) {
        ASSERT_TRUE(in.readInt(head));
      }
      std::vector<int> back(static_cast<size_t>(n) + 2, 7);
      ASSERT_TRUE(in.readInts(back.data() + 1, n));
      EXPECT_EQ(std::vector<int>(back.begin() + 1, back.end() - 1), values);
      EXPECT_EQ(back.front(), 7);
      EXPECT_EQ(back.back(), 7);
    }
  }
}

TEST(KoRawFile, ReadIntsStoresWhatArrivedBeforeTheEnd) {
  ko_memFile f(Bytes().ints({1, 2, 3}).s16(0));
  int got[5] = {0, 0, 0, 0, 0};
  EXPECT_FALSE(f.readInts(got, 5));
  EXPECT_EQ(got[0], 1);
  EXPECT_EQ(got[1], 2);
  EXPECT_EQ(got[2], 3);
  EXPECT_EQ(got[3], 0);
}

TEST(KoRawFile, NothingForNonPositiveCounts) {
  ko_memFile f;
  int v = 5;
  EXPECT_TRUE(f.writeInts(&v, 0));
  EXPECT_TRUE(f.writeInts(&v, -3));
  EXPECT_TRUE(f.readInts(&v, 0));
  EXPECT_TRUE(f.flush());
  EXPECT_EQ(f.output(), "");
  EXPECT_FALSE(f.readFailed());
}

TEST(KoRawFile, LargeTransfersArriveIntact) {
  std::string big(3 * 1024 * 1024 + 17, '\0');
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 131 + (i >> 12));
  ko_memFile out;
  // A small piece first, so the large one meets a partly filled buffer.
  ASSERT_TRUE(out.writeBytes("head", 4));
  ASSERT_TRUE(out.writeBytes(big.data(), big.size()));
  ASSERT_TRUE(out.writeBytes("tail", 4));
  ASSERT_TRUE(out.flush());
  ASSERT_EQ(out.output(), "head" + big + "tail");

  ko_memFile in(out.output());
  in.setChunk(100000);
  std::string head(4, '\0'), body(big.size(), '\0'), tail(4, '\0');
  ASSERT_TRUE(in.readBytes(&head[0], 4));
  ASSERT_TRUE(in.readBytes(&body[0], body.size()));
  ASSERT_TRUE(in.readBytes(&tail[0], 4));
  EXPECT_EQ(head, "head");
  EXPECT_TRUE(body == big);
  EXPECT_EQ(tail, "tail");
}

TEST(KoRawFile, WriteFailureIsStickyAndNotReportedAsSuccess) {
  ko_memFile f;
  f.failWritesAfter(6);
  f.writeInt(1);
  f.writeInt(2);
  EXPECT_FALSE(f.flush());
  EXPECT_TRUE(f.writeFailed());
  EXPECT_EQ(f.output().size(), 6u) << "the budget, then nothing";
  // Every later write fails, even one that would fit in a buffer.
  EXPECT_FALSE(f.writeInt(static_cast<short>(3)));
  EXPECT_FALSE(f.writeInt(3));
  int arr[2] = {4, 5};
  EXPECT_FALSE(f.writeInts(arr, 2));
  EXPECT_FALSE(f.writeBytes("x", 1));
  EXPECT_FALSE(f.flush());
  // Reads are another direction and still work.
  f.feed(Bytes().i32(42));
  int v = 0;
  EXPECT_TRUE(f.readInt(v));
  EXPECT_EQ(v, 42);
}

TEST(KoRawFile, LargeWriteFailsWhenTheBudgetRunsOut) {
  ko_memFile f;
  f.failWritesAfter(10000);
  std::string big(50000, 'z');
  EXPECT_FALSE(f.writeBytes(big.data(), big.size()));
  EXPECT_TRUE(f.writeFailed());
  EXPECT_EQ(f.output().size(), 10000u);
}

TEST(KoRawFile, ReadFailureIsSticky) {
  ko_memFile f(Bytes().s16(1));
  int v = 0;
  EXPECT_FALSE(f.readInt(v)) << "two bytes are not an int";
  f.feed(Bytes().i32(5).i32(6));
  short s = 0;
  EXPECT_FALSE(f.readInt(s));
  EXPECT_FALSE(f.readInt(v));
  EXPECT_FALSE(f.readInts(&v, 1));
  char c;
  EXPECT_FALSE(f.readBytes(&c, 1));
  EXPECT_TRUE(f.readFailed());
  EXPECT_FALSE(f.writeFailed());
}

TEST(KoRawFile, WaitForInputIsTrueWithBufferedInput) {
  ko_memFile f(Bytes().i32(1).i32(2));
  int v = 0;
  ASSERT_TRUE(f.readInt(v));
  EXPECT_TRUE(f.hasBufferedInput());
  EXPECT_TRUE(f.waitForInput(0));
  EXPECT_TRUE(f.waitForInput(-1));
  ASSERT_TRUE(f.readInt(v));
  EXPECT_EQ(v, 2);
  EXPECT_FALSE(f.hasBufferedInput());
}

// A request and its reply must not wait on each other: a read that has to go
// to the stream first sends what was written, by every way of reading; one
// served from what is buffered leaves the output where it is.
TEST(KoRawFile, AReadThatWaitsOnTheStreamSendsWhatWasWrittenFirst) {
  const std::string input(64 * 1024, '\1');
  struct Case {
    const char* how;
    bool (*read)(ko_rawFile&);
  };
  const Case cases[] = {
      {"short",
       [](ko_rawFile& f) {
         short v;
         return f.readInt(v);
       }},
      {"int",
       [](ko_rawFile& f) {
         int v;
         return f.readInt(v);
       }},
      {"a long int run",
       [](ko_rawFile& f) {
         std::vector<int> v(4096);
         return f.readInts(v.data(), 4096);
       }},
      {"a long byte run",
       [](ko_rawFile& f) {
         std::string v(20000, '\0');
         return f.readBytes(&v[0], v.size());
       }},
      {"a wait", [](ko_rawFile& f) { return f.waitForInput(0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    ko_memFile f(input);
    f.writeInt(7);
    EXPECT_EQ(f.output(), "");
    EXPECT_TRUE(c.read(f));
    EXPECT_EQ(hex(f.output()), hex(Bytes().i32(7)));
  }
  ko_memFile f(Bytes().i32(1).i32(2));
  int v = 0;
  ASSERT_TRUE(f.readInt(v));
  f.writeInt(9);
  ASSERT_TRUE(f.readInt(v));
  EXPECT_EQ(f.output(), "") << "the second int came from the buffer";
}

TEST(KoRawFile, CloseFlushesAndEndsBothDirections) {
  ko_memFile f(Bytes().i32(1));
  f.writeInt(7);
  EXPECT_TRUE(f.close());
  EXPECT_EQ(f.output(), std::string(Bytes().i32(7)));
  int v = 0;
  EXPECT_FALSE(f.readInt(v));
  EXPECT_FALSE(f.writeInt(8));
  EXPECT_FALSE(f.flush());
}

TEST(KoRawFile, IdleBuffersGoAndComeBackWithoutLosingBytes) {
  TrimmableMemFile f(Bytes().i32(1).i32(2));
  int v = 0;
  ASSERT_TRUE(f.readInt(v));
  f.writeInt(3);
  // Neither buffer is empty: both stay.
  f.releaseIdleBuffers();
  ASSERT_TRUE(f.readInt(v));
  EXPECT_EQ(v, 2);
  ASSERT_TRUE(f.flush());
  EXPECT_EQ(f.output(), std::string(Bytes().i32(3)));
  // Now both are empty and go; the stream works on as before.
  f.releaseIdleBuffers();
  f.feed(Bytes().i32(4));
  ASSERT_TRUE(f.readInt(v));
  EXPECT_EQ(v, 4);
  f.writeInt(static_cast<short>(5));
  ASSERT_TRUE(f.flush());
  EXPECT_EQ(f.output(), std::string(Bytes().i32(3).s16(5)));
}
