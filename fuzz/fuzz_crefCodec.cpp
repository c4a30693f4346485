// Packed blocks of ints (protocol/xn_crefCodec.h): the decoders on arbitrary
// bytes, and the encoder's round trip on values made from them.
//
// Data: one byte choosing how many bytes each raw read of the stream
// delivers and how the round trip shapes its values, two bytes giving the
// caller's bound on the count, then the bytes: first taken as a block (or a
// batch of blocks), then as the values to encode.
//
// What must hold: a decode succeeds with at most the bound's values and takes
// no more bytes than it was given, or fails with one of the listed reasons;
// memory and stream agree on the outcome, the values and the bytes taken;
// the stream's scratch grows with the bytes that arrived, not the length
// claimed; and whatever is encoded decodes to itself in a block of exactly
// the size announced, never more than 9 bytes over its raw ints.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "fuzz/xn_fuzzSupport.h"
#include "kernel/ko_memFile.h"
#include "protocol/xn_crefCodec.h"

namespace {

const size_t kChunks[] = {1, 2, 3, 5, 9, 64, 4096, static_cast<size_t>(-1)};

bool known(const char* why) {
  const char* reasons[] = {XN_BLOCK_CUT_SHORT,       XN_BLOCK_UNKNOWN_CODEC,  XN_BLOCK_BAD_COUNT,
                           XN_BLOCK_BAD_LENGTH,      XN_BLOCK_TOO_FEW_VALUES, XN_BLOCK_TOO_MANY_VALUES,
                           XN_BLOCK_BYTES_LEFT_OVER, XN_BLOCK_COUNTS_DIFFER};
  return std::find(std::begin(reasons), std::end(reasons), why) != std::end(reasons);
}

// The bytes as one block, from memory (an allocation of exactly their size)
// and from a stream.
void decodeBlock(const std::string& bytes, int bound, size_t chunk) {
  std::vector<uint8_t> exact(bytes.begin(), bytes.end());
  const int kGuard = 0x5A5A5A5A;
  std::vector<int> out(static_cast<size_t>(bound) + 1, kGuard);
  int count = -1;
  size_t used = 0;
  const char* why = nullptr;
  bool ok = xn_unpackInts(exact.data(), exact.size(), bound, out.data(), &count, &used, &why);
  XN_FUZZ_CHECK(out[static_cast<size_t>(bound)] == kGuard, "decoder wrote past the bound %d", bound);
  if (ok) {
    XN_FUZZ_CHECK(count >= 0 && count <= bound, "count %d outside 0..%d", count, bound);
    XN_FUZZ_CHECK(used >= XN_BLOCK_HEADER_BYTES && used <= exact.size(), "took %zu of %zu bytes", used, exact.size());
  } else {
    XN_FUZZ_CHECK(known(why), "refused without a listed reason: %s", why ? why : "(null)");
  }

  ko_memFile stream(bytes);
  stream.setChunk(chunk);
  std::vector<int> streamed(static_cast<size_t>(bound) + 1, kGuard);
  std::vector<uint8_t> scratch;
  int streamCount = -1;
  const char* streamWhy = nullptr;
  bool streamOk = xn_readPackedInts(&stream, bound, streamed.data(), &streamCount, scratch, &streamWhy);
  XN_FUZZ_CHECK(streamed[static_cast<size_t>(bound)] == kGuard, "stream decoder wrote past the bound %d", bound);
  XN_FUZZ_CHECK(streamOk == ok, "memory says %d, the stream %d", ok, streamOk);
  XN_FUZZ_CHECK(scratch.capacity() <= 2 * (bytes.size() + 65536), "scratch of %zu for %zu bytes", scratch.capacity(),
                bytes.size());
  if (ok) {
    XN_FUZZ_CHECK(streamCount == count, "counts %d and %d", count, streamCount);
    XN_FUZZ_CHECK(std::equal(out.begin(), out.begin() + count, streamed.begin()), "values differ");
    // The stream took exactly the block.
    std::string rest(bytes.size() - used, '\0');
    XN_FUZZ_CHECK(stream.readBytes(&rest[0], rest.size()) && rest == bytes.substr(used),
                  "the stream did not stop after the block");
    char extra;
    XN_FUZZ_CHECK(!stream.readBytes(&extra, 1), "the stream holds more than was given");
    // What decoded encodes again, and back to the same values.
    std::vector<uint8_t> again;
    xn_packInts(out.data(), count, again);
    std::vector<int> back;
    size_t againUsed = 0;
    XN_FUZZ_CHECK(xn_unpackInts(again.data(), again.size(), count, back, &againUsed, &why), "re-encoded: %s", why);
    XN_FUZZ_CHECK(std::equal(back.begin(), back.end(), out.begin()) && back.size() == size_t(count),
                  "re-encoded values differ");
  } else {
    XN_FUZZ_CHECK(streamWhy == why, "memory says \"%s\", the stream \"%s\"", why, streamWhy);
  }
}

// The bytes as a batch with hint columns.
void decodeBatch(const std::string& bytes, int bound, size_t chunk) {
  ko_memFile stream(bytes);
  stream.setChunk(chunk);
  std::vector<int> columns[4];
  for (std::vector<int>& c : columns) c.assign(static_cast<size_t>(bound), 0);
  std::vector<uint8_t> scratch;
  int count = -1;
  const char* why = nullptr;
  if (xn_readPackedBatch(&stream, bound, columns[0].data(), columns[1].data(), columns[2].data(), columns[3].data(),
                         true, &count, scratch, &why)) {
    XN_FUZZ_CHECK(count >= 0 && count <= bound, "batch count %d outside 0..%d", count, bound);
  } else {
    XN_FUZZ_CHECK(known(why), "batch refused without a listed reason: %s", why ? why : "(null)");
  }
}

// Values from the bytes, shaped so that every codec gets its turn.
std::vector<int> shaped(const std::string& bytes, int shape) {
  std::vector<int> v;
  uint32_t c = 0;
  for (size_t i = 0; i < bytes.size() && v.size() < 70000; ++i) {
    const uint8_t b = static_cast<uint8_t>(bytes[i]);
    switch (shape) {
      case 0: {  // raw ints, 4 bytes each
        if (i + 4 > bytes.size()) return v;
        uint32_t u;
        std::memcpy(&u, bytes.data() + i, 4);
        i += 3;
        v.push_back(static_cast<int>(u));
        continue;
      }
      case 1:  // ascending: gaps of 0..255, with runs of 1 where the byte is 1
        c += b;
        break;
      case 2:  // small values around zero (hint columns)
        c = static_cast<uint32_t>(static_cast<int8_t>(b));
        break;
      default:  // steps back and forth
        c += static_cast<uint32_t>(static_cast<int8_t>(b)) * 977u;
        break;
    }
    v.push_back(static_cast<int>(c));
  }
  return v;
}

void roundTrip(const std::vector<int>& v, size_t chunk) {
  const int n = static_cast<int>(v.size());
  std::vector<uint8_t> block;
  const size_t size = xn_packInts(v.data(), n, block);
  XN_FUZZ_CHECK(size == block.size() && size == xn_packedSize(v.data(), n), "sizes %zu, %zu, %zu", size, block.size(),
                xn_packedSize(v.data(), n));
  XN_FUZZ_CHECK(size <= XN_BLOCK_HEADER_BYTES + 4 * v.size(), "%zu bytes for %d values", size, n);
  XN_FUZZ_CHECK(block[0] == xn_packedCodec(v.data(), n), "codec %d, announced %d", block[0],
                xn_packedCodec(v.data(), n));
  std::vector<int> back;
  size_t used = 0;
  const char* why = nullptr;
  XN_FUZZ_CHECK(xn_unpackInts(block.data(), block.size(), n, back, &used, &why), "own block refused: %s", why);
  XN_FUZZ_CHECK(back == v && used == size, "own block decodes to other values");
  ko_memFile stream(std::string(block.begin(), block.end()));
  stream.setChunk(chunk);
  std::vector<int> streamed(v.size());
  std::vector<uint8_t> scratch;
  int count = -1;
  XN_FUZZ_CHECK(xn_readPackedInts(&stream, n, streamed.data(), &count, scratch, &why), "own block refused: %s", why);
  XN_FUZZ_CHECK(count == n && streamed == v, "own block streams to other values");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (xn_fuzzQuietReports(true), true);
  (void)quiet;
  xn_fuzzReader in(data, size);
  const uint8_t mode = in.byte();
  const size_t chunk = kChunks[mode % (sizeof kChunks / sizeof kChunks[0])];
  const int bound = in.u16() % 70001;
  const std::string bytes = in.rest();

  decodeBlock(bytes, bound, chunk);
  decodeBatch(bytes, bound, chunk);
  roundTrip(shaped(bytes, (mode >> 3) & 3), chunk);
  return 0;
}
