// Packed blocks against a plain encoder written from the block format: the
// chunked encoder (a chunk of single-byte words narrowed at once), the
// choice that skips the byte counts when a transform is all single bytes,
// the one-pass stream writer, and the reader that decodes in place must all
// give exactly the plain encoder's bytes and values.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "kernel/ko_memFile.h"
#include "protocol/xn_crefCodec.h"
#include "protocol/xn_protocol.h"

namespace {

uint32_t zig(uint32_t x) { return (x << 1) ^ (0u - (x >> 31)); }
uint32_t bytesOf(uint32_t w) { return w <= 0xFFu ? 1 : w <= 0xFFFFu ? 2 : w <= 0xFFFFFFu ? 3 : 4; }
void big(std::vector<uint8_t>& out, uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<uint8_t>(v >> s));
}

// One value at a time, as the format reads: every codec's size, the fewest
// bytes winning and ties going to raw, run, svb-delta, svb-zigzag,
// svb-zigzag-delta in that order.
std::vector<uint8_t> plainBlock(const std::vector<int>& v) {
  const size_t n = v.size();
  std::vector<uint32_t> u(v.begin(), v.end());
  std::vector<uint32_t> words[3];  // delta, zigzag, zigzag-delta
  for (size_t i = 0; i < n; ++i) {
    const uint32_t d = u[i] - (i ? u[i - 1] : 0);
    words[0].push_back(d);
    words[1].push_back(zig(u[i]));
    words[2].push_back(zig(d));
  }
  const int codecs[3] = {XN_BLOCK_SVB_DELTA, XN_BLOCK_SVB_ZIGZAG, XN_BLOCK_SVB_ZIGZAG_DELTA};
  int codec = XN_BLOCK_RAW;
  size_t payload = 4 * n;
  bool run = n > 0;
  for (size_t i = 2; i < n; ++i) run = run && u[i] - u[i - 1] == u[1] - u[0];
  if (run && 8 < payload) codec = XN_BLOCK_RUN, payload = 8;
  int svb = -1;
  for (int k = 0; k < 3 && n > 0; ++k) {
    size_t size = (n + 3) / 4;
    for (uint32_t w : words[k]) size += bytesOf(w);
    if (size < payload) codec = codecs[k], payload = size, svb = k;
  }
  std::vector<uint8_t> out;
  out.push_back(static_cast<uint8_t>(codec));
  big(out, static_cast<uint32_t>(n));
  big(out, static_cast<uint32_t>(payload));
  if (codec == XN_BLOCK_RAW) {
    for (uint32_t x : u) big(out, x);
  } else if (codec == XN_BLOCK_RUN) {
    big(out, u[0]);
    big(out, n > 1 ? u[1] - u[0] : 0);
  } else {
    const std::vector<uint32_t>& w = words[svb];
    for (size_t g = 0; g < n; g += 4) {
      uint32_t key = 0;
      for (size_t k = 0; k < 4 && g + k < n; ++k) key |= (bytesOf(w[g + k]) - 1) << (2 * k);
      out.push_back(static_cast<uint8_t>(key));
    }
    for (uint32_t x : w)
      for (uint32_t b = 0; b < bytesOf(x); ++b) out.push_back(static_cast<uint8_t>(x >> (8 * b)));
  }
  return out;
}

struct Column {
  std::string name;
  std::vector<int> values;
};

std::vector<int> made(size_t n, int (*f)(size_t)) {
  std::vector<int> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = f(i);
  return v;
}

std::vector<Column> columns() {
  std::vector<Column> c;
  c.push_back({"empty", {}});
  c.push_back({"one value", {-1}});
  c.push_back({"constant -1", std::vector<int>(10000, -1)});
  c.push_back({"constant 5, six values", std::vector<int>(6, 5)});
  c.push_back({"arithmetic cref + 3", made(10000, [](size_t i) { return static_cast<int>(i) + 3; })});
  c.push_back({"arithmetic step -7", made(999, [](size_t i) { return 50000 - 7 * static_cast<int>(i); })});
  c.push_back({"frag c / 1000", made(10000, [](size_t i) { return static_cast<int>((1000 + i) / 1000); })});
  c.push_back({"conf c % 1000", made(10000, [](size_t i) { return static_cast<int>((1000 + i) % 1000); })});
  c.push_back({"map c % 7", made(10000, [](size_t i) { return static_cast<int>((1000 + i) % 7); })});
  c.push_back({"small around zero", made(4097, [](size_t i) { return static_cast<int>(i % 5) - 2; })});
  // One wide word in an otherwise single-byte chunk, at each place of it.
  for (size_t at : {size_t(0), size_t(1), size_t(63), size_t(64), size_t(127), size_t(130)}) {
    std::vector<int> v(131);
    for (size_t i = 0; i < v.size(); ++i) v[i] = static_cast<int>(i % 3);
    v[at] = 1 << 20;
    c.push_back({"one wide word at " + std::to_string(at), v});
  }
  for (size_t n : {size_t(63), size_t(64), size_t(65), size_t(255), size_t(256), size_t(257)}) {
    c.push_back({"small, " + std::to_string(n) + " values", made(n, [](size_t i) { return static_cast<int>(i % 9); })});
  }
  // A batch far into a walk: the first word is the position, the rest small.
  c.push_back({"frag far into the walk", made(10000, [](size_t i) { return static_cast<int>((5000000 + i) / 1000); })});
  c.push_back({"conf far into the walk", made(10000, [](size_t i) { return static_cast<int>((5000000 + i) % 1000); })});
  c.push_back({"map far into the walk", made(10000, [](size_t i) { return static_cast<int>((5000000 + i) % 7); })});
  // The differences are single bytes after a first word of 4 (a value of
  // -200), while zigzagged differences have one word of 2 bytes: exactly a
  // byte more than their least, and still a byte under the differences.
  std::vector<int> close(20, -200);
  close[18] = close[19] = -50;
  c.push_back({"one wide zigzagged difference", close});
  // Differences and zigzagged differences come to the same size, the
  // differences' first word 3 bytes over and three zigzagged words a byte
  // over each: the tie goes to the differences, counted after the others.
  std::vector<int> tie(20, 595);
  tie[0] = -5;
  tie[1] = 195;
  tie[2] = 395;
  c.push_back({"differences tie zigzagged differences", tie});
  // Small columns after a first value of each width, with a wider word or
  // none further on: the sizes of the transforms lie close, and the ties
  // between them must go as the byte counts say.
  std::mt19937 pick(5);
  for (int k = 0; k < 1000; ++k) {
    const size_t n = 1 + pick() % 40;
    std::vector<int> v(n);
    const int spread = 1 + static_cast<int>(pick() % 300);
    for (size_t i = 0; i < n; ++i) v[i] = static_cast<int>(pick() % static_cast<unsigned>(spread)) - spread / 3;
    const int widths[6] = {-5, 100, 200, 30000, 5000000, -2000000000};
    v[0] = widths[pick() % 6] + static_cast<int>(pick() % 3);
    if (pick() % 2 && n > 2) v[1 + pick() % (n - 1)] = 100 + static_cast<int>(pick() % 1000);
    c.push_back({"close sizes " + std::to_string(k), v});
  }
  std::mt19937 rng(11);
  std::vector<int> mixed(5000);
  for (size_t i = 0; i < mixed.size(); ++i) {
    mixed[i] = i % 700 < 350 ? static_cast<int>(i % 4) : static_cast<int>(rng());
  }
  c.push_back({"mixed narrow and wide stretches", mixed});
  std::vector<int> largest(static_cast<size_t>(XN_MAX_BATCH_CREFS));
  for (size_t i = 0; i < largest.size(); ++i) largest[i] = static_cast<int>(i % 1000 + (i % 4093 == 0 ? 70000 : 0));
  c.push_back({"largest batch", largest});
  std::vector<int> largestSmall(static_cast<size_t>(XN_MAX_BATCH_CREFS));
  for (size_t i = 0; i < largestSmall.size(); ++i) largestSmall[i] = static_cast<int>(i % 7);
  c.push_back({"largest batch, single bytes", largestSmall});
  return c;
}

TEST(CrefCodecChunks, EncodersGiveThePlainBytes) {
  for (const Column& c : columns()) {
    const int n = static_cast<int>(c.values.size());
    const std::vector<uint8_t> expect = plainBlock(c.values);
    std::vector<uint8_t> packed;
    xn_packInts(c.values.data(), n, packed);
    EXPECT_EQ(packed, expect) << c.name;
    EXPECT_EQ(xn_packedSize(c.values.data(), n), expect.size()) << c.name;
    EXPECT_EQ(int(xn_packedCodec(c.values.data(), n)), int(expect[0])) << c.name;
    ko_memFile stream;
    ASSERT_TRUE(xn_writePackedBlock(&stream, c.values.data(), n)) << c.name;
    ASSERT_TRUE(stream.flush());
    EXPECT_EQ(stream.output(), std::string(expect.begin(), expect.end())) << c.name;
  }
}

TEST(CrefCodecChunks, DecodersGiveTheValues) {
  for (const Column& c : columns()) {
    const std::vector<uint8_t> block = plainBlock(c.values);
    const int n = static_cast<int>(c.values.size());
    // From memory, from an allocation of the block's own size.
    std::vector<int> got;
    size_t used = 0;
    const char* why = nullptr;
    ASSERT_TRUE(xn_unpackInts(block.data(), block.size(), n, got, &used, &why)) << c.name << ": " << why;
    EXPECT_EQ(got, c.values) << c.name;
    EXPECT_EQ(used, block.size()) << c.name;
    // From a stream, in place in ints of exactly the count, whole and in
    // pieces of 7 bytes.
    for (size_t chunk : {size_t(0), size_t(7)}) {
      ko_memFile stream(std::string(block.begin(), block.end()));
      if (chunk) stream.setChunk(chunk);
      std::vector<int> out(c.values.size());
      std::vector<uint8_t> scratch;
      int count = -1;
      ASSERT_TRUE(xn_readPackedInts(&stream, n, out.data(), &count, scratch, &why)) << c.name << ": " << why;
      EXPECT_EQ(count, n) << c.name;
      EXPECT_EQ(out, c.values) << c.name << ", pieces of " << chunk;
    }
  }
}

// A corrupt control byte inside a chunk that would otherwise be all single
// bytes is refused by the reader that decodes in place, as from memory.
TEST(CrefCodecChunks, CorruptControlInPlaceIsRefused) {
  const std::vector<int> v = made(256, [](size_t i) { return static_cast<int>(i % 7); });
  std::vector<uint8_t> block = plainBlock(v);
  ASSERT_EQ(block[0], XN_BLOCK_SVB_ZIGZAG);
  block[XN_BLOCK_HEADER_BYTES + 20] = 0x01;  // one value claims 2 bytes
  ko_memFile stream(std::string(block.begin(), block.end()));
  std::vector<int> out(v.size());
  std::vector<uint8_t> scratch;
  int count = 0;
  const char* why = nullptr;
  EXPECT_FALSE(xn_readPackedInts(&stream, 256, out.data(), &count, scratch, &why));
  EXPECT_STREQ(why, XN_BLOCK_TOO_FEW_VALUES);
}

}  // namespace
