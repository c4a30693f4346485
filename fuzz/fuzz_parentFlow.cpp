// The server's decoding of the parent flow: arbitrary bytes as the input of
// one connection on which "parent-flow" was granted (a window of 16 crefs)
// and two enumerators with a parent were created (slot 0 rangeMinusParent,
// slot 1 rangeAndParent, both over 1..1000). The input is flow messages,
// batch and skip requests, and whatever else the fuzzer makes, served
// request by request, byte by byte, by a connection object (xn_connect).
// For every request it checks:
//   - a flow message (XN_CLIENT_PARENT_FLOW, XN_CLIENT_PARENT_DONE) read
//     between requests gets no reply and keeps the connection, or gets one
//     whole error reply and ends it;
//   - the replies to a batch or skip request are credits of at least one
//     cref and skips, then one final reply (OK, or an error with a whole
//     text, after which nothing follows); a parent that flowed is never
//     asked for with XN_REPLY_PARENT_CREFS;
//   - no more credit comes back than crefs were sent;
// and, for the whole input, that live heap memory stays within a bound
// proportional to the bytes, beyond room for one batch at its cap and the
// two windows.
//
// The seeds in fuzz/corpus/fuzz_parentFlow/ are written by hand: a walk
// with credit and the end, a skip, an overrun, a flow after the end.
#include <cstdint>
#include <string>

#include "fuzz/xn_fuzzSupport.h"
#include "protocol/xn_extensions.h"
#include "protocol/xn_protocol.h"
#include "server/xn_builtins.h"
#include "server/xn_connect.h"
#include "server/xn_server.h"
#include "server/xn_service.h"

namespace {

const size_t kMaxTraffic = 1 << 20;
const int kWindow = 16;

void put16(std::string& b, int v) {
  b.push_back(static_cast<char>((v >> 8) & 0xff));
  b.push_back(static_cast<char>(v & 0xff));
}
void put32(std::string& b, int v) {
  for (int k = 3; k >= 0; --k) b.push_back(static_cast<char>((static_cast<unsigned>(v) >> (8 * k)) & 0xff));
}
void putStr(std::string& b, std::string const& s) {
  put32(b, static_cast<int>(s.size()));
  b += s;
}

// The offer and the two creates before the fuzzer's bytes.
std::string prelude() {
  std::string b;
  put16(b, XN_CLIENT_EXTENSIONS);
  put32(b, 1);
  putStr(b, XN_EXTENSION_PARENT_FLOW);
  put32(b, 1);
  for (const char* name : {"rangeMinusParent", "rangeAndParent"}) {
    put16(b, XN_CLIENT_CREATE_ENUM);
    putStr(b, name);
    put16(b, 1);
    put32(b, 1);
    put32(b, 1000);
    put32(b, XN_CLIENT_INFO_MAGIC);
  }
  return b;
}

// The credit in the replies to one batch or skip request; aborts on a shape
// the server must not write.
long long checkRequestReplies(std::string const& out, bool done, bool flowing) {
  xn_wireCursor c(out);
  long long credit = 0;
  for (;;) {
    short status = 0;
    if (!c.s16(status)) {
      // A request that could not be read whole ends in its error reply or,
      // unanswered, in silence.
      XN_FUZZ_CHECK(done, "a request that keeps the connection has its final reply");
      return credit;
    }
    int value = 0;
    if (status == XN_REPLY_PARENT_CREDIT) {
      XN_FUZZ_CHECK(c.i32(value) && value >= 1, "a credit of at least one cref");
      credit += value;
      continue;
    }
    if (status == XN_REPLY_PARENT_SKIP) {
      XN_FUZZ_CHECK(c.i32(value), "a whole skip");
      continue;
    }
    if (status == XN_REPLY_PARENT_CREFS) {
      // The base exchange of a slot that has not flowed (yet).
      XN_FUZZ_CHECK(!flowing, "a flowing parent is not asked for");
      XN_FUZZ_CHECK(c.i32(value), "a whole ask");
      continue;
    }
    if (status == XN_REPLY_ERROR) {
      std::string text;
      XN_FUZZ_CHECK(c.str(text) && c.atEnd(), "one whole error reply, and nothing after it");
    } else {
      XN_FUZZ_CHECK(status == XN_REPLY_OK, "a final reply is OK or an error");
    }
    return credit;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready =
      (xn_fuzzQuietReports(false), xn_registerBuiltinEnums(), xn_setParentFlowWindow(kWindow), true);
  (void)ready;
  std::string head = prelude();
  std::string input = head + std::string(reinterpret_cast<const char*>(data), size);
  size_t traffic = input.size();

  xn_fuzzMemory::begin();
  {
    xn_fuzzFile stream(input);
    stream.setChunk(1);
    xn_connect* connection = new xn_connect(xn_theService);
    long long credited = 0;
    bool flowed[2] = {false, false};  // a flow message of the slot was taken between requests
    for (;;) {
      size_t start = stream.delivered();
      if (traffic > kMaxTraffic) break;
      stream.clearOutput();
      bool done = connection->serve(&stream);
      std::string out = stream.output();
      traffic += out.size();
      stream.clearOutput();
      if (start >= head.size()) {
        xn_wireCursor in(input, start);
        short code = 0;
        if (in.s16(code) && (code == XN_CLIENT_PARENT_FLOW || code == XN_CLIENT_PARENT_DONE)) {
          int slot = -1;
          if (!done) {
            XN_FUZZ_CHECK(out.empty(), "no reply to a flow message");
            if (in.i32(slot) && slot >= 0 && slot < 2) flowed[slot] = true;
          } else {
            xn_wireCursor c(out);
            short status = 0;
            std::string text;
            XN_FUZZ_CHECK(c.s16(status) && status == XN_REPLY_ERROR && c.str(text) && c.atEnd(),
                          "a refused flow message gets one error reply");
          }
        } else if (code == XN_CLIENT_REQUEST_CREFS || code == XN_CLIENT_REQUEST_HINT_CREFS ||
                   code == XN_CLIENT_SKIP_TO_CREF) {
          int slot = -1;
          bool flowing = in.i32(slot) && slot >= 0 && slot < 2 && flowed[slot];
          credited += checkRequestReplies(out, done, flowing);
        }
      }
      // Every cref credited back came in the input, four bytes each.
      XN_FUZZ_CHECK(credited * 4 <= static_cast<long long>(stream.delivered()), "no credit beyond what was sent");
      if (done) break;
      XN_FUZZ_CHECK(stream.delivered() > start, "a request that keeps the connection consumes input");
    }
    delete connection;
  }
  xn_fuzzMemory::end();
  const long long kBatchAtCap = 6LL * XN_MAX_BATCH_CREFS * static_cast<long long>(sizeof(int));
  xn_fuzzCheckMemory("parentFlow", traffic, 1024 * 1024 + kBatchAtCap + 2LL * kWindow * 4, 32);
  return 0;
}
