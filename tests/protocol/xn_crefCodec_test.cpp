// Packed blocks of ints: round trips for the shapes a walk gives, the exact
// bytes of each codec, the raw fallback, and every kind of corrupt block.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdio>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "kernel/ko_memFile.h"
#include "protocol/xn_crefCodec.h"
#include "tests/support/xn_bytes.h"

using namespace xnt;

namespace {

// Packs int columns into blocks and reads them back, from memory and from streams that deliver a
// few bytes at a time. A block is a 9-byte header (codec, count, payload length) and a payload in
// whichever codec comes out smallest. shapes() supplies columns with the codec each must get,
// roundTrip() sends one through the sizing, packing and reading calls, and validBlocks() supplies
// blocks for the tests that cut or flip them. A reader must check the header before it touches the
// payload, stay within the caller's bound and consume exactly one block, as batches are blocks
// laid end to end.
std::string id(int codec) { return std::string(1, static_cast<char>(codec)); }
std::string asString(const std::vector<uint8_t>& b) { return std::string(b.begin(), b.end()); }
std::vector<uint8_t> asBytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

std::vector<uint8_t> pack(const std::vector<int>& v) {
  std::vector<uint8_t> out;
  size_t n = xn_packInts(v.data(), static_cast<int>(v.size()), out);
  EXPECT_EQ(n, out.size());
  return out;
}

// Decodes a block that must fill `bytes` exactly, from an allocation of its
// own size (so that a sanitizer sees a read past it).
bool unpack(const std::vector<uint8_t>& bytes, int maxCount, std::vector<int>& out, const char** why) {
  std::vector<uint8_t> exact(bytes);
  size_t used = 0;
  if (!xn_unpackInts(exact.data(), exact.size(), maxCount, out, &used, why)) return false;
  EXPECT_EQ(used, exact.size());
  return true;
}

// Gaps start at 1, so the values rise strictly and their differences are small positive words,
// which suits svb delta.
std::vector<int> ascending(size_t n, int maxGap, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> gap(1, maxGap);
  std::vector<int> v;
  long long c = 0;
  for (size_t i = 0; i < n; ++i) {
    c += gap(rng);
    v.push_back(static_cast<int>(c));
  }
  return v;
}

std::vector<int> uniform(size_t n, int lo, int hi, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> d(lo, hi);
  std::vector<int> v(n);
  for (int& x : v) x = d(rng);
  return v;
}

std::vector<int> strided(int first, int step, size_t n) {
  std::vector<int> v;
  for (size_t i = 0; i < n; ++i) v.push_back(first + static_cast<int>(i) * step);
  return v;
}

struct Shape {
  const char* name;
  std::vector<int> values;
  // The codec with the fewest bytes; a tie goes to the earlier of raw, run, svb delta, svb zigzag,
  // svb zigzag delta.
  xn_blockCodec codec;
};

std::vector<Shape> shapes() {
  std::vector<int> descending = ascending(5000, 40, 3);
  // Falling values have negative differences, four bytes each as unsigned words; zigzag turns the
  // largest, -40, into 79, which fits one byte.
  std::reverse(descending.begin(), descending.end());
  std::vector<int> sparse = strided(0, 16, 10000);
  sparse[5000] += 3;  // no longer one run
  std::vector<int> hints = uniform(10000, -1, 20, 9);
  // Steps down to -1 are negative differences of four bytes, while the zigzagged values stay
  // within 0 to 40.
  for (size_t i = 0; i < hints.size(); i += 3) hints[i] = -1;
  // Small columns turn on a few bytes. 42 takes a control byte and a value byte, 2 against 4 raw,
  // while 0x12345678 would take 5 and stays raw. Three zeros take 4 in svb delta against 8 for a
  // run. The alternating extremes have differences 0x7fffffff, 1, -1, 1; zigzagged they need 4, 1,
  // 1 and 1 bytes plus a control byte, 8 against 11 without zigzag. The wrapping run counts as a
  // run because differences are taken modulo 2 to the 32.
  return {
      {"empty", {}, XN_BLOCK_RAW},
      {"one", {42}, XN_BLOCK_SVB_DELTA},
      {"one large", {0x12345678}, XN_BLOCK_RAW},
      {"dense run", iota(100, 10099), XN_BLOCK_RUN},
      {"every 16th", strided(7, 16, 10000), XN_BLOCK_RUN},
      {"every 16th but one", sparse, XN_BLOCK_SVB_DELTA},
      {"random ascending", ascending(10000, 1000, 1), XN_BLOCK_SVB_DELTA},
      {"random ascending, wide gaps", ascending(10000, 200000, 2), XN_BLOCK_SVB_DELTA},
      {"descending", descending, XN_BLOCK_SVB_ZIGZAG_DELTA},
      {"extremes", {INT_MIN, INT_MIN + 1, -1, 0, 1, INT_MAX - 1, INT_MAX}, XN_BLOCK_SVB_DELTA},
      {"extremes, alternating", {INT_MAX, INT_MIN, INT_MAX, INT_MIN}, XN_BLOCK_SVB_ZIGZAG_DELTA},
      {"wrapping run",
       {INT_MAX - 1, INT_MAX, INT_MIN, INT_MIN + 1, INT_MIN + 2, INT_MIN + 3, INT_MIN + 4, INT_MIN + 5},
       XN_BLOCK_RUN},
      {"huge gaps", {INT_MIN, -5, 0, 1 << 30, INT_MAX}, XN_BLOCK_SVB_ZIGZAG},
      {"huge gaps, ascending", {0, 1 << 29, 1 << 30, INT_MAX - 3, INT_MAX}, XN_BLOCK_SVB_DELTA},
      {"repeated values", {5, 5, 5, 5, 7, 7, 7, 9, 9, 9, 9, 9}, XN_BLOCK_SVB_DELTA},
      {"65536 dense", iota(-30000, 35535), XN_BLOCK_RUN},
      {"65536 random ascending", ascending(65536, 70, 4), XN_BLOCK_SVB_DELTA},
      {"random any order", uniform(10000, INT_MIN, INT_MAX, 5), XN_BLOCK_RAW},
      {"hint column of -1", std::vector<int>(10000, -1), XN_BLOCK_RUN},
      {"hint column, small and -1", hints, XN_BLOCK_SVB_ZIGZAG},
      {"hint column, zero", std::vector<int>(3, 0), XN_BLOCK_SVB_DELTA},
  };
}

// Every way in: memory (both forms), a stream whole and byte by byte.
void roundTrip(const char* name, const std::vector<int>& v) {
  SCOPED_TRACE(name);
  const int n = static_cast<int>(v.size());
  std::vector<uint8_t> block = pack(v);
  EXPECT_EQ(block.size(), xn_packedSize(v.data(), n));
  // A column that would grow is stored raw, so header plus 4 bytes a value is the most a block can
  // take.
  EXPECT_LE(block.size(), XN_BLOCK_HEADER_BYTES + 4 * v.size());
  EXPECT_EQ(block[0], xn_packedCodec(v.data(), n));

  const char* why = "";
  std::vector<int> got;
  ASSERT_TRUE(unpack(block, n, got, &why)) << why;
  EXPECT_EQ(got, v);

  // One int more than the count, as a guard the decoder must leave at 12345; it is removed before
  // the columns are compared.
  std::vector<int> arr(v.size() + 1, 12345);
  int count = -1;
  size_t used = 0;
  ASSERT_TRUE(xn_unpackInts(block.data(), block.size(), n, arr.data(), &count, &used, &why)) << why;
  EXPECT_EQ(count, n);
  EXPECT_EQ(arr.back(), 12345) << "wrote past the count";
  arr.pop_back();
  EXPECT_EQ(arr, v);

  for (size_t chunk : {size_t(1), size_t(7), size_t(-1)}) {
    // A reader that fetched more than its block would eat into these four bytes, which stand for
    // whatever follows on a connection.
    ko_memFile stream(asString(block) + "tail");
    stream.setChunk(chunk);
    std::vector<int> out(v.size());
    std::vector<uint8_t> scratch;
    ASSERT_TRUE(xn_readPackedInts(&stream, n, out.data(), &count, scratch, &why)) << why;
    EXPECT_EQ(count, n);
    EXPECT_EQ(out, v);
    // Exactly the block was taken.
    char tail[4];
    ASSERT_TRUE(stream.readBytes(tail, 4));
    EXPECT_EQ(std::string(tail, 4), "tail");
  }
}

TEST(CrefCodec, RoundTripsEveryShape) {
  for (Shape const& s : shapes()) {
    roundTrip(s.name, s.values);
    EXPECT_EQ(int(xn_packedCodec(s.values.data(), static_cast<int>(s.values.size()))), int(s.codec)) << s.name;
  }
}

// Every count from 0 to 80 for each Stream VByte codec, so that blocks end in
// every position of a control byte and on both sides of the decoder's
// whole-group path.
TEST(CrefCodec, RoundTripsEveryLengthOfEachStreamVByteCodec) {
  std::mt19937 rng(11);
  std::uniform_int_distribution<int> width(0, 3);
  auto mixed = [&] {
    // The byte width is drawn first and then a value up to that width's limit; a single draw up to
    // 2000000000 would nearly always take four bytes.
    static const int kLimits[] = {200, 60000, 16000000, 2000000000};
    return std::uniform_int_distribution<int>(1, kLimits[width(rng)])(rng);
  };
  for (int n = 0; n <= 80; ++n) {
    std::vector<int> up, down, zig, hints;
    long long c = 0, d = 0;
    for (int i = 0; i < n; ++i) {
      c += mixed() % 100000;
      up.push_back(static_cast<int>(c));
      d -= mixed() % 100000;
      down.push_back(static_cast<int>(d));
      zig.push_back((i % 2 ? 1 : -1) * (mixed() % 1000000));
      hints.push_back(i % 5 == 0 ? -1 : mixed() % 300 - 100);
    }
    std::string name = "n=" + std::to_string(n);
    roundTrip((name + " ascending").c_str(), up);
    roundTrip((name + " descending").c_str(), down);
    roundTrip((name + " zigzag").c_str(), zig);
    roundTrip((name + " hints").c_str(), hints);
  }
}

TEST(CrefCodec, AppendsToAGrowingBufferAndDecodesInSequence) {
  std::vector<uint8_t> buf = {'x', 'y'};
  std::vector<int> a = iota(1, 100), b = ascending(300, 50, 8), c = {-1, -1, 4};
  // The packer appends, so the two bytes already there stay and the three blocks follow them;
  // decoding starts after those two.
  xn_packInts(a.data(), 100, buf);
  xn_packInts(b.data(), 300, buf);
  xn_packInts(c.data(), 3, buf);
  const uint8_t* p = buf.data() + 2;
  size_t left = buf.size() - 2;
  for (const std::vector<int>* want : {&a, &b, &c}) {
    std::vector<int> got;
    size_t used = 0;
    const char* why = "";
    ASSERT_TRUE(xn_unpackInts(p, left, 1000, got, &used, &why)) << why;
    EXPECT_EQ(got, *want);
    // The used count is the link from one block to the next, as the blocks carry no separator; a
    // wrong value would misplace the next header.
    p += used;
    left -= used;
  }
  EXPECT_EQ(left, 0u);
}

// The format, pinned: one small block of each codec, byte by byte.
TEST(CrefCodec, ExactBytesOfEachCodec) {
  struct Case {
    const char* name;
    std::vector<int> values;
    std::string bytes;
  };
  // Control bytes come before the value bytes. Each holds four lengths less one, two bits apiece,
  // the first value in the lowest bits: lengths 1, 1, 2, 3 give 0, 0, 1, 2 and so 0x10 + 0x80 =
  // 0x90. Values are stored low byte first, so 289 (0x0121) is 21 01 and 69700 (0x011044) is 44 10
  // 01, whereas header, raw and run ints are high byte first. The strings get an explicit length
  // because they contain zero bytes.
  const Case cases[] = {
      {"raw: one value that would not shrink", {0x12345678}, Bytes().raw(id(0)).i32(1).i32(4).i32(0x12345678)},
      {"raw: empty", {}, Bytes().raw(id(0)).i32(0).i32(0)},
      {"run: 1000..1007", iota(1000, 1007), Bytes().raw(id(0x01)).i32(8).i32(8).i32(1000).i32(1)},
      {"run: -1 eight times", std::vector<int>(8, -1), Bytes().raw(id(0x01)).i32(8).i32(8).i32(-1).i32(0)},
      // Differences 10, 1, 289, 69700, 1: lengths 1, 1, 2, 3, 1.
      {"svb delta",
       {10, 11, 300, 70000, 70001},
       Bytes().raw(id(0x02)).i32(5).i32(10).raw(std::string("\x90\x00"
                                                            "\x0a\x01\x21\x01\x44\x10\x01\x01",
                                                            10))},
      // Differences 1000, -10 x4, -5; zigzagged 2000, 19 x4, 9.
      {"svb zigzag delta",
       {1000, 990, 980, 970, 960, 955},
       Bytes().raw(id(0x03)).i32(6).i32(9).raw(std::string("\x01\x00"
                                                           "\xd0\x07\x13\x13\x13\x13\x09",
                                                           9))},
      // Zigzagged values 199, 200, 199, 200.
      {"svb zigzag",
       {-100, 100, -100, 100},
       Bytes().raw(id(0x04)).i32(4).i32(5).raw(std::string("\x00\xc7\xc8\xc7\xc8", 5))},
  };
  for (Case const& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(hex(asString(pack(c.values))), hex(c.bytes));
    const char* why = "";
    std::vector<int> got;
    ASSERT_TRUE(unpack(asBytes(c.bytes), 100, got, &why)) << why;
    EXPECT_EQ(got, c.values);
  }
}

// A block that would not shrink goes raw: exactly today's ints behind the
// header, whatever the order of the values.
TEST(CrefCodec, IncompressibleBlocksGoRaw) {
  for (unsigned seed = 0; seed < 20; ++seed) {
    std::vector<int> v = uniform(1 + seed * 50, INT_MIN, INT_MAX, seed);
    std::vector<uint8_t> block = pack(v);
    // Four-byte values cost a control byte per four of them on top, 4.25 bytes a value against 4.
    // About one random word in 256 is a byte shorter, which does not make up for that.
    ASSERT_EQ(block[0], XN_BLOCK_RAW);
    EXPECT_EQ(hex(asString(block)), hex(Bytes().raw(id(0)).i32(int(v.size())).i32(int(4 * v.size())).ints(v)));
  }
}

// A valid block of each codec, for damaging.
std::vector<std::vector<uint8_t>> validBlocks() {
  std::vector<std::vector<uint8_t>> blocks;
  for (Shape const& s : shapes()) {
    // The tests that use these go through each prefix or each bit of a block, so big shapes would
    // make them slow; 300 is also the bound the bit-flipping test decodes with.
    if (s.values.size() <= 300) blocks.push_back(pack(s.values));
  }
  // 37 is nine groups of four and one value over, so the last control byte is only partly used.
  blocks.push_back(pack(ascending(37, 3000, 12)));
  blocks.push_back(pack(uniform(37, -40, 40, 13)));
  std::vector<int> down = ascending(37, 3000, 14);
  std::reverse(down.begin(), down.end());
  blocks.push_back(pack(down));
  blocks.push_back(pack(iota(1, 50)));
  return blocks;
}

struct Corrupt {
  const char* name;
  std::string bytes;
  int maxCount;
  const char* why;
};

TEST(CrefCodec, CorruptBlocksAreRefusedWithTheirReason) {
  // A header is refused before the payload is looked at: the last bad length has no payload at all
  // and is still not called cut short. For svb a length must lie between one and four bytes a
  // value plus the control bytes: 4 values need at least 1 + 4 = 5, so 4 is refused, and 1 value
  // at most 1 + 4 = 5, so 6 is. The final three cases have a length in that range and fail only
  // while the values are decoded.
  const Corrupt cases[] = {
      {"header cut short", id(2) + std::string(3, '\0'), 10, XN_BLOCK_CUT_SHORT},
      {"payload cut short", Bytes().raw(id(0x01)).i32(8).i32(8).i32(7), 10, XN_BLOCK_CUT_SHORT},
      {"codec 5", Bytes().raw(id(0x05)).i32(0).i32(0), 10, XN_BLOCK_UNKNOWN_CODEC},
      {"codec 255", Bytes().raw(id(0xff)).i32(1).i32(4).i32(1), 10, XN_BLOCK_UNKNOWN_CODEC},
      {"count over the bound", Bytes().raw(id(0)).i32(11).i32(44).ints(std::vector<int>(11, 0)), 10,
       XN_BLOCK_BAD_COUNT},
      {"count far over the bound", Bytes().raw(id(0x02)).i32(INT_MAX).i32(INT_MAX), 65536, XN_BLOCK_BAD_COUNT},
      {"negative count", Bytes().raw(id(0)).i32(-1).i32(0), 10, XN_BLOCK_BAD_COUNT},
      {"raw length not 4n", Bytes().raw(id(0)).i32(2).i32(4).i32(1), 10, XN_BLOCK_BAD_LENGTH},
      {"run length not 8", Bytes().raw(id(0x01)).i32(3).i32(4).i32(1), 10, XN_BLOCK_BAD_LENGTH},
      {"negative length", Bytes().raw(id(0x02)).i32(1).i32(-2), 10, XN_BLOCK_BAD_LENGTH},
      {"svb length under one byte a value", Bytes().raw(id(0x02)).i32(4).i32(4).raw(std::string("\x00\x01\x01\x01", 4)),
       10, XN_BLOCK_BAD_LENGTH},
      {"svb length over four bytes a value", Bytes().raw(id(0x03)).i32(1).i32(6).raw("\x03\x01\x02\x03\x04\x05"), 10,
       XN_BLOCK_BAD_LENGTH},
      {"svb length far over", Bytes().raw(id(0x04)).i32(1).i32(INT_MAX), 10, XN_BLOCK_BAD_LENGTH},
      // Control 0xff asks 16 value bytes; 4 are there.
      {"svb payload ends before the count", Bytes().raw(id(0x02)).i32(4).i32(5).raw("\xff\x01\x02\x03\x04"), 10,
       XN_BLOCK_TOO_FEW_VALUES},
      // Three values, and the control byte gives a fourth a length.
      {"svb values past the count", Bytes().raw(id(0x02)).i32(3).i32(4).raw("\x40\x01\x02\x03"), 10,
       XN_BLOCK_TOO_MANY_VALUES},
      {"svb bytes left over", Bytes().raw(id(0x04)).i32(2).i32(4).raw(std::string("\x00\x01\x02\x03", 4)), 10,
       XN_BLOCK_BYTES_LEFT_OVER},
  };
  for (Corrupt const& c : cases) {
    SCOPED_TRACE(c.name);
    const char* why = "";
    std::vector<int> got;
    EXPECT_FALSE(unpack(asBytes(c.bytes), c.maxCount, got, &why));
    EXPECT_STREQ(why, c.why);
    EXPECT_TRUE(got.empty());
    // The same from a stream, which also allocates nothing for a refused header.
    ko_memFile stream(c.bytes);
    std::vector<int> out(static_cast<size_t>(c.maxCount));
    std::vector<uint8_t> scratch;
    int count = -1;
    why = "";
    EXPECT_FALSE(xn_readPackedInts(&stream, c.maxCount, out.data(), &count, scratch, &why));
    EXPECT_STREQ(why, c.why);
    EXPECT_EQ(count, -1);
    // These four can come up after the payload has begun to be read into scratch; the other
    // reasons come from the header, so scratch must not have grown.
    if (c.why != XN_BLOCK_CUT_SHORT && c.why != XN_BLOCK_TOO_FEW_VALUES && c.why != XN_BLOCK_TOO_MANY_VALUES &&
        c.why != XN_BLOCK_BYTES_LEFT_OVER) {
      EXPECT_EQ(scratch.capacity(), 0u);
    }
  }
}

// Every prefix of a valid block is a block cut short.
TEST(CrefCodec, EveryPrefixIsCutShort) {
  for (std::vector<uint8_t> const& block : validBlocks()) {
    // Length 0 is included and the whole block is not. Once the 9 header bytes are intact, the
    // length they promise is what shows that payload is missing.
    for (size_t len = 0; len < block.size(); ++len) {
      std::vector<uint8_t> prefix(block.begin(), block.begin() + static_cast<long>(len));
      const char* why = "";
      std::vector<int> got;
      size_t used = 0;
      ASSERT_FALSE(xn_unpackInts(prefix.data(), prefix.size(), 1 << 16, got, &used, &why)) << len;
      EXPECT_STREQ(why, XN_BLOCK_CUT_SHORT);
      ko_memFile stream(asString(prefix));
      stream.setChunk(3);
      std::vector<int> out(1 << 16);
      std::vector<uint8_t> scratch;
      int count = 0;
      ASSERT_FALSE(xn_readPackedInts(&stream, 1 << 16, out.data(), &count, scratch, &why));
      EXPECT_STREQ(why, XN_BLOCK_CUT_SHORT);
    }
  }
}

// Each bit of each valid block flipped: either a reason from the list, or a
// block that decodes within its bound (a flipped value bit is still a block).
TEST(CrefCodec, FlippedBitsNeverReadOrWritePastTheBlock) {
  const char* reasons[] = {XN_BLOCK_CUT_SHORT,      XN_BLOCK_UNKNOWN_CODEC,  XN_BLOCK_BAD_COUNT,
                           XN_BLOCK_BAD_LENGTH,     XN_BLOCK_TOO_FEW_VALUES, XN_BLOCK_TOO_MANY_VALUES,
                           XN_BLOCK_BYTES_LEFT_OVER};
  for (std::vector<uint8_t> const& block : validBlocks()) {
    for (size_t bit = 0; bit < 8 * block.size(); ++bit) {
      std::vector<uint8_t> bad(block);
      bad[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
      // A flipped count bit can stay under this: 37 becomes 101 when bit 6 flips, and the payload
      // length is then too small for the count.
      const int bound = 300;
      // The int past the bound is a guard, checked whether the block is accepted or refused.
      std::vector<int> out(bound + 1, 777);
      int count = -1;
      size_t used = 0;
      const char* why = nullptr;
      if (xn_unpackInts(bad.data(), bad.size(), bound, out.data(), &count, &used, &why)) {
        EXPECT_LE(count, bound);
        EXPECT_LE(used, bad.size());
      } else {
        // std::find compares addresses here, so a reason must be one of the constants themselves
        // and not an equal text.
        EXPECT_NE(std::find(std::begin(reasons), std::end(reasons), why), std::end(reasons));
      }
      EXPECT_EQ(out[bound], 777) << "wrote past the bound";
    }
  }
}

TEST(CrefCodec, BatchesWithHintColumns) {
  std::vector<int> crefs = iota(500, 999), frag(500, -1), conf = uniform(500, -1, 3, 21), map = uniform(500, 0, 9, 22);
  std::vector<uint8_t> buf;
  // The batch is four blocks in the order crefs, frag, conf, map, each with its own header and its
  // own choice of codec.
  size_t bytes = xn_packBatch(crefs.data(), frag.data(), conf.data(), map.data(), 500, true, buf);
  EXPECT_EQ(bytes, buf.size());
  EXPECT_EQ(bytes, xn_packedBatchSize(crefs.data(), frag.data(), conf.data(), map.data(), 500, true));
  // Room for 600 shows that the count comes from the block and not from the space offered; the
  // columns are then cut to 500 for comparing.
  std::vector<int> c(600), f(600), k(600), m(600);
  std::vector<uint8_t> scratch;
  int count = 0;
  const char* why = "";
  ko_memFile stream(asString(buf));
  stream.setChunk(5);
  ASSERT_TRUE(xn_readPackedBatch(&stream, 600, c.data(), f.data(), k.data(), m.data(), true, &count, scratch, &why))
      << why;
  ASSERT_EQ(count, 500);
  for (std::vector<int>* column : {&c, &f, &k, &m}) column->resize(500);
  EXPECT_EQ(c, crefs);
  EXPECT_EQ(f, frag);
  EXPECT_EQ(k, conf);
  EXPECT_EQ(m, map);

  // An empty batch has no hint columns, packed or not.
  std::vector<uint8_t> empty;
  // With a count of 0 null columns are accepted, and the result is a lone header with no blocks
  // for the hints.
  EXPECT_EQ(xn_packBatch(nullptr, nullptr, nullptr, nullptr, 0, true, empty), XN_BLOCK_HEADER_BYTES);
  EXPECT_EQ(xn_packedBatchSize(nullptr, nullptr, nullptr, nullptr, 0, true), XN_BLOCK_HEADER_BYTES);
  ko_memFile emptyStream(asString(empty) + "next");
  count = -1;
  ASSERT_TRUE(
      xn_readPackedBatch(&emptyStream, 600, c.data(), f.data(), k.data(), m.data(), true, &count, scratch, &why))
      << why;
  EXPECT_EQ(count, 0);
  char next[4];
  ASSERT_TRUE(emptyStream.readBytes(next, 4));
  EXPECT_EQ(std::string(next, 4), "next");

  // A hint column longer or shorter than the crefs.
  for (int hintCount : {499, 501}) {
    std::vector<uint8_t> bad;
    std::vector<int> h(static_cast<size_t>(hintCount), 1);
    xn_packInts(crefs.data(), 500, bad);
    xn_packInts(frag.data(), 500, bad);
    // This block is valid by itself and 501 is still under the bound of 600, so only a comparison
    // with the cref count can refuse it.
    xn_packInts(h.data(), hintCount, bad);
    xn_packInts(map.data(), 500, bad);
    ko_memFile badStream(asString(bad));
    EXPECT_FALSE(
        xn_readPackedBatch(&badStream, 600, c.data(), f.data(), k.data(), m.data(), true, &count, scratch, &why));
    EXPECT_STREQ(why, XN_BLOCK_COUNTS_DIFFER);
  }
}

// Header first, then the payload into ints sized by the header's count.
TEST(CrefCodec, ReadsAHeaderThenExactlyItsPayload) {
  std::vector<int> a = ascending(2000, 90, 31), b = std::vector<int>(50, -1);
  std::vector<uint8_t> buf;
  xn_packInts(a.data(), 2000, buf);
  xn_packInts(b.data(), 50, buf);
  ko_memFile stream(asString(buf));
  stream.setChunk(2);
  std::vector<uint8_t> scratch;
  for (const std::vector<int>* want : {&a, &b}) {
    xn_blockHeader header;
    const char* why = "";
    ASSERT_TRUE(xn_readBlockHeader(&stream, 1 << 16, header, &why)) << why;
    EXPECT_EQ(header.codec, xn_packedCodec(want->data(), int(want->size())));
    ASSERT_EQ(header.count, int(want->size()));
    // The header must be read first: it gives the count that sizes the array, and the payload call
    // relies on it for codec and length while the stream stands right behind it.
    std::vector<int> got(static_cast<size_t>(header.count));
    ASSERT_TRUE(xn_readBlockPayload(&stream, header, got.data(), scratch, &why)) << why;
    EXPECT_EQ(got, *want);
  }
  char extra;
  EXPECT_FALSE(stream.readBytes(&extra, 1));
}

TEST(CrefCodec, WritesToAStream) {
  std::vector<int> v = ascending(1000, 20, 30);
  ko_memFile stream;
  std::vector<uint8_t> scratch;
  ASSERT_TRUE(xn_writePackedInts(&stream, v.data(), 1000, scratch));
  ASSERT_TRUE(stream.flush());
  EXPECT_EQ(stream.output(), asString(pack(v)));
}

// The server's writer puts the block on the stream a piece at a time: its
// bytes are exactly those xn_packInts appends, for every shape, for counts
// whose control bytes or values span several pieces, and a batch with hints.
TEST(CrefCodec, TheStreamWriterWritesTheEncodersBytes) {
  std::vector<std::pair<std::string, std::vector<int>>> cases;
  for (Shape const& sh : shapes()) cases.push_back({sh.name, sh.values});
  cases.push_back({"four bytes each, 65536", uniform(65536, INT_MIN, INT_MAX, 9)});
  // One byte a value but 65536 / 4 = 16384 control bytes, which must all be written before the
  // first value byte.
  cases.push_back({"a byte each, 65536 (control bytes past a piece)", ascending(65536, 200, 12)});
  cases.push_back({"zigzag around zero, 40000", uniform(40000, -100, 100, 13)});
  for (auto const& c : cases) {
    SCOPED_TRACE(c.first);
    ko_memFile stream;
    ASSERT_TRUE(xn_writePackedBlock(&stream, c.second.data(), static_cast<int>(c.second.size())));
    ASSERT_TRUE(stream.flush());
    EXPECT_EQ(stream.output(), asString(pack(c.second)));
  }
  std::vector<int> crefs = ascending(5000, 30, 14), frag(5000, -1), conf = uniform(5000, -5, 5, 15),
                   map = uniform(5000, 0, 1 << 20, 16);
  for (int n : {0, 1, 5000}) {
    SCOPED_TRACE(n);
    ko_memFile stream;
    ASSERT_TRUE(xn_writePackedBatch(&stream, crefs.data(), frag.data(), conf.data(), map.data(), n, true));
    ASSERT_TRUE(stream.flush());
    std::vector<uint8_t> want;
    xn_packBatch(crefs.data(), frag.data(), conf.data(), map.data(), n, true, want);
    EXPECT_EQ(stream.output(), asString(want));
  }
}

TEST(CrefCodec, BytesPerCref) {
  struct Walk {
    const char* name;
    std::vector<int> crefs;
    double atMost;
  };
  // The limits follow from the format. A run is 9 + 8 = 17 bytes, 0.0017 a value for 10000. Gaps
  // up to 31 take one byte each and a quarter of a control byte, about 1.25; gaps up to 400000 fit
  // three bytes, so at most about 3.25.
  const Walk walks[] = {
      {"dense_range", iota(0, 9999), 0.01},
      {"every_16th", strided(0, 16, 10000), 0.01},
      {"every_16th_jittered", ascending(10000, 31, 40), 1.3},
      {"random_ascending_in_2e31", ascending(10000, 400000, 41), 3.3},
  };
  for (Walk const& w : walks) {
    const double perCref = double(xn_packedSize(w.crefs.data(), 10000)) / 10000.0;
    char text[64];
    std::snprintf(text, sizeof text, "%.4f", perCref);
    RecordProperty(std::string("bytes_per_cref_") + w.name, text);
    std::printf("bytes per cref, %s, batch 10000: %s (raw 4)\n", w.name, text);
    EXPECT_LE(perCref, w.atMost) << w.name;
  }
}

}  // namespace

namespace {

// The example blocks of docs/protocol.md, "Packed batches": each is what the
// encoder writes for the values its marker names.
TEST(CrefCodec, DocumentedBlocksAreTheEncodersBytes) {
  std::ifstream doc(std::string(QORXN_SOURCE_DIR) + "/docs/protocol.md");
  ASSERT_TRUE(doc.good());
  const std::string open = "<!-- packed block ", close = "<!-- /packed block -->";
  std::string line;
  int examples = 0;
  while (std::getline(doc, line)) {
    // The marker has to start the line. The numbers after it are read until the first word that is
    // not one, the end of the comment.
    if (line.rfind(open, 0) != 0) continue;
    std::istringstream names(line.substr(open.size()));
    std::vector<int> values;
    int v;
    while (names >> v) values.push_back(v);
    std::string bytes;
    while (std::getline(doc, line) && line.rfind(close, 0) != 0) {
      // The hex before the first two spaces; the rest is the comment.
      std::istringstream hexes(line.substr(0, line.find("  ")));
      std::string h;
      while (hexes >> h) {
        // Just two-digit hex words count as bytes, so other text on the line is passed over and
        // never reaches stoi.
        if (h.size() == 2 && std::isxdigit(static_cast<unsigned char>(h[0])) &&
            std::isxdigit(static_cast<unsigned char>(h[1]))) {
          bytes.push_back(static_cast<char>(std::stoi(h, nullptr, 16)));
        }
      }
    }
    SCOPED_TRACE(line);
    EXPECT_EQ(hex(asString(pack(values))), hex(bytes));
    ++examples;
  }
  // Without this a document with no markers would pass untested; the number changes with the
  // examples in the document.
  EXPECT_EQ(examples, 2);
}

}  // namespace
