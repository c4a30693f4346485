// The stream item readers, xn_readStr and xn_readInts, on arbitrary bytes.
//
// Data: one byte choosing how many bytes each raw read delivers, one byte
// giving the number of script steps, the steps (a byte each: even reads a
// string, odd reads (byte >> 1) ints), then the stream's bytes. The script
// repeats until a read fails.
//
// What must hold: a read succeeds exactly when the bytes hold a whole item
// (a string no longer than XN_MAX_STRING_LENGTH), gives exactly those values,
// fails for good after the first failure, writes back to the same bytes
// (the empty text as -1), and costs memory in proportion to the bytes.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/xn_fuzzSupport.h"
#include "kernel/ko_memFile.h"
#include "protocol/xn_protocol.h"

namespace {

const size_t kChunks[] = {1, 2, 3, 4, 5, 7, 64, 4096, 8191, 8192, 65536, static_cast<size_t>(-1)};

// The bytes an item writes back as, for what it read.
std::string written(void (*write)(ko_memFile&)) {
  ko_memFile out;
  write(out);
  out.flush();
  return out.output();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (xn_fuzzQuietReports(true), true);
  (void)quiet;
  xn_fuzzReader in(data, size);
  size_t chunk = kChunks[in.byte() % (sizeof kChunks / sizeof kChunks[0])];
  size_t steps = in.byte() % 9;
  std::vector<uint8_t> script;
  for (size_t i = 0; i < steps; ++i) script.push_back(in.byte());
  if (script.empty()) script.push_back(0);
  std::string bytes = in.rest();

  xn_fuzzMemory::begin();
  {
    ko_memFile stream(bytes);
    stream.setChunk(chunk);
    xn_wireCursor model(bytes);
    size_t cycleStart = static_cast<size_t>(-1);
    for (size_t step = 0;; ++step) {
      uint8_t op = script[step % script.size()];
      size_t at = model.pos();
      if ((op & 1) == 0) {
        ku_str text("untouched");
        bool ok = xn_readStr(&stream, text);
        xn_wireCursor probe(bytes, at);
        int n = 0;
        bool whole = probe.i32(n) && (n <= 0 || (n <= XN_MAX_STRING_LENGTH && probe.left() >= size_t(n)));
        XN_FUZZ_CHECK(ok == whole, "xn_readStr at %zu: result %d, the bytes hold a whole string: %d", at, ok, whole);
        if (!ok) break;
        std::string expected;
        model.str(expected);
        XN_FUZZ_CHECK(text.str() == expected, "xn_readStr at %zu: a text of %d bytes, expected %zu", at, text.length(),
                      expected.size());
        // The writer sends the same text back; the empty one as -1.
        static std::string echo;
        echo = text.str();
        std::string back = written([](ko_memFile& out) { xn_writeStr(&out, ku_str(echo)); });
        std::string original = n > 0 ? bytes.substr(at, 4 + size_t(n)) : std::string("\xff\xff\xff\xff", 4);
        XN_FUZZ_CHECK(back == original, "xn_writeStr does not give back the string read at %zu", at);
      } else {
        int n = op >> 1;
        std::vector<int> values(static_cast<size_t>(n) + 1, 0x5a5a5a5a);
        bool ok = xn_readInts(&stream, values.data(), n);
        bool whole = model.left() >= 4 * size_t(n);
        XN_FUZZ_CHECK(ok == whole, "xn_readInts(%d) at %zu: result %d, whole: %d", n, at, ok, whole);
        XN_FUZZ_CHECK(values[size_t(n)] == 0x5a5a5a5a, "xn_readInts(%d) wrote past its array", n);
        if (!ok) break;
        for (int i = 0; i < n; ++i) {
          int v = 0;
          model.i32(v);
          XN_FUZZ_CHECK(values[size_t(i)] == v, "xn_readInts: int %d at %zu differs", i, at);
        }
        static std::vector<int> echo;
        echo.assign(values.begin(), values.begin() + n);
        std::string back =
            written([](ko_memFile& out) { xn_writeInts(&out, echo.data(), static_cast<int>(echo.size())); });
        XN_FUZZ_CHECK(back == bytes.substr(at, 4 * size_t(n)), "xn_writeInts does not give back the ints read");
      }
      // A script of empty reads would go on for ever.
      if (step % script.size() == script.size() - 1) {
        if (model.pos() == cycleStart && !model.atEnd()) break;
        cycleStart = model.pos();
      }
      if (model.atEnd() && step >= script.size()) {
        // Everything is read: one more read of each kind must fail.
        ku_str text;
        int v = 0;
        XN_FUZZ_CHECK(!xn_readStr(&stream, text), "xn_readStr succeeds at the end of the stream");
        XN_FUZZ_CHECK(!xn_readInts(&stream, &v, 1), "xn_readInts succeeds at the end of the stream");
        break;
      }
    }
    // A failed read stays failed.
    if (stream.readFailed()) {
      int v = 0;
      ku_str text;
      XN_FUZZ_CHECK(!xn_readInts(&stream, &v, 1) && !xn_readStr(&stream, text), "a read succeeds after a failure");
    }
  }
  xn_fuzzMemory::end();
  // The stream's buffers, one string chunk, the scratch of the oracle.
  xn_fuzzCheckMemory("items", size, 256 * 1024, 12);
  return 0;
}
