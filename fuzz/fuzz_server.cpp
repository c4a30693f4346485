// The server's request handling: arbitrary bytes as the input of one
// connection, served request by request by a connection object (xn_connect)
// with the built-in and the benchmark factories registered. The client's answers to parent
// requests are just more of those bytes.
//
// The stream delivers the input byte by byte, so it never holds input ahead
// of the item being read, and the harness knows where each request begins.
// For every request it checks the replies written while serving it:
//   - any number of XN_REPLY_PARENT_CREFS (asking for 20), and only in a
//     batch or skip request of a slot created with a parent;
//   - then exactly one final reply, shaped as the request's OK payload or as
//     XN_REPLY_ERROR with a whole string, and nothing after it;
//   - the exact texts of unreadable and unknown requests, of the slot and
//     count checks, and the lowest free slot for every create;
//   - serve() ends the connection exactly when the request could not be
//     read (or its code is unknown, or its create marker is wrong);
// and, for the whole input, that live heap memory stays within a bound
// proportional to the bytes received and sent, beyond room for one batch at
// its cap.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz/xn_fuzzSupport.h"
#include "protocol/xn_protocol.h"
#include "server/xn_builtins.h"
#include "server/xn_connect.h"
#include "server/xn_service.h"

namespace {

enum SlotState { kFree, kPlain, kWithParent };

struct Model {
  std::vector<SlotState> slots;  // the connection's slot table as it must be
  int listVersion = 1;           // of the listing, as the last grant of "list" set it

  int lowestFree() const {
    for (size_t i = 0; i < slots.size(); ++i)
      if (slots[i] == kFree) return static_cast<int>(i);
    return static_cast<int>(slots.size());
  }
  // The error text the slot checks give, or "" for a valid slot.
  std::string slotError(int slot) const {
    if (slot < 0 || slot >= static_cast<int>(slots.size()))
      return "Enumerator slot " + std::to_string(slot) + " is out of range";
    if (slots[static_cast<size_t>(slot)] == kFree)
      return "Enumerator slot " + std::to_string(slot) + " is not allocated";
    return "";
  }
};

struct Final {
  bool ok = false;
  std::string text;  // of an error reply
  int value = 0;     // slot, count, found or browse of an OK reply
};

// Splits the replies of one request into parent requests and one final reply
// shaped for `code`; aborts on anything else. For a listing, `wanted` is its version.
Final parseReplies(std::string const& out, short code, int wanted, int* parentRequests) {
  xn_wireCursor c(out);
  *parentRequests = 0;
  short status = 0;
  for (;;) {
    XN_FUZZ_CHECK(c.s16(status), "a final reply for request %d (%zu bytes written)", code, out.size());
    if (status != XN_REPLY_PARENT_CREFS) break;
    int asked = 0;
    XN_FUZZ_CHECK(c.i32(asked) && asked == 20, "a parent request asks for 20 crefs");
    ++*parentRequests;
  }
  Final f;
  if (status == XN_REPLY_ERROR) {
    XN_FUZZ_CHECK(c.str(f.text), "a whole error text");
  } else {
    XN_FUZZ_CHECK(status == XN_REPLY_OK, "status %d is a final reply", status);
    f.ok = true;
    switch (code) {
      case XN_CLIENT_CREATE_ENUM:
      case XN_CLIENT_IS_BROWSE: XN_FUZZ_CHECK(c.i32(f.value), "an int in the OK reply to %d", code); break;
      case XN_CLIENT_SKIP_TO_CREF: {
        short found = 0;
        XN_FUZZ_CHECK(c.s16(found) && (found == 0 || found == 1), "a found flag of 0 or 1");
        f.value = found;
        break;
      }
      case XN_CLIENT_REQUEST_CREFS:
      case XN_CLIENT_REQUEST_HINT_CREFS: {
        XN_FUZZ_CHECK(c.i32(f.value), "a batch count");
        XN_FUZZ_CHECK(f.value >= 0 && f.value <= wanted && f.value <= XN_MAX_BATCH_CREFS,
                      "a batch of %d crefs for %d wanted", f.value, wanted);
        size_t arrays = code == XN_CLIENT_REQUEST_HINT_CREFS ? 4 : 1;
        XN_FUZZ_CHECK(c.skip(arrays * 4 * static_cast<size_t>(f.value)), "the batch's %d crefs", f.value);
        break;
      }
      case XN_CLIENT_DESTROY_ENUM: break;
      case XN_CLIENT_LIST_ENUMS: {
        int n = 0;
        XN_FUZZ_CHECK(c.i32(n) && n >= 0, "a count of listed enumerators");
        std::string previous;
        for (int i = 0; i < n; ++i) {
          std::string name;
          int count = 0;
          XN_FUZZ_CHECK(c.str(name) && c.i32(count) && count >= -1, "listed enumerator %d of %d", i, n);
          XN_FUZZ_CHECK(i == 0 || previous < name, "the listing is ordered by name");
          if (wanted >= 2) {
            int shape = 0;
            int names = 0;
            std::string text;
            XN_FUZZ_CHECK(c.i32(shape) && c.i32(names) && shape >= -1 && shape <= 1 && names >= 0 &&
                              names <= XN_MAX_SIGNATURE_PARAMS,
                          "the signature of listed enumerator %d", i);
            for (int k = 0; k <= names; ++k) XN_FUZZ_CHECK(c.str(text), "a text of listed enumerator %d", i);
          }
          previous = name;
        }
        break;
      }
      default: XN_FUZZ_CHECK(false, "an OK reply to the unknown request %d", code);
    }
  }
  XN_FUZZ_CHECK(c.atEnd(), "nothing after the final reply to %d (%zu bytes left)", code, c.left());
  return f;
}

void expectError(Final const& f, std::string const& text, short code) {
  XN_FUZZ_CHECK(!f.ok && f.text == text, "request %d answered '%s' (expected the error '%s')", code,
                f.ok ? "OK" : f.text.c_str(), text.c_str());
}

// Checks one served request that began at `start` in the input.
void checkRequest(Model& model, std::string const& input, size_t start, bool done, std::string const& out) {
  xn_wireCursor in(input, start);
  short code = 0;
  if (!in.s16(code)) {
    XN_FUZZ_CHECK(done && out.empty(), "an unreadable code ends the connection silently");
    return;
  }
  int parents = 0;
  switch (code) {
    case XN_CLIENT_CREATE_ENUM: {
      std::string name;
      short hasParent = 0;
      int n = 0;
      xn_wireCursor len(input, in.pos());
      bool lengthOk = len.i32(n) && n <= XN_MAX_STRING_LENGTH;
      if (!lengthOk || !in.str(name) || !in.s16(hasParent)) {
        XN_FUZZ_CHECK(done, "an unreadable create ends the connection");
        expectError(parseReplies(out, code, 0, &parents), "Protocol error: XN_CLIENT_CREATE_ENUM", code);
        return;
      }
      Final f = parseReplies(out, code, 0, &parents);
      XN_FUZZ_CHECK(parents == 0, "no parent request while creating");
      if (done) {
        expectError(f, "Protocol error: Failed to read magic number initializing enumerator " + name, code);
        return;
      }
      if (f.ok) {
        XN_FUZZ_CHECK(f.value == model.lowestFree(), "create gave slot %d, the lowest free is %d", f.value,
                      model.lowestFree());
        if (f.value == static_cast<int>(model.slots.size())) model.slots.push_back(kFree);
        model.slots[static_cast<size_t>(f.value)] = hasParent ? kWithParent : kPlain;
      }
      return;
    }
    case XN_CLIENT_REQUEST_CREFS:
    case XN_CLIENT_REQUEST_HINT_CREFS:
    case XN_CLIENT_SKIP_TO_CREF: {
      int slot = 0;
      int second = 0;
      if (!in.i32(slot) || !in.i32(second)) {
        XN_FUZZ_CHECK(done, "an unreadable request ends the connection");
        const char* text = code == XN_CLIENT_SKIP_TO_CREF ? "Protocol error: XN_CLIENT_SKIP_TO_CREF"
                                                          : "Protocol error: XN_CLIENT_REQUEST_CREFS";
        expectError(parseReplies(out, code, 0, &parents), text, code);
        return;
      }
      XN_FUZZ_CHECK(!done, "a readable request %d keeps the connection", code);
      bool skip = code == XN_CLIENT_SKIP_TO_CREF;
      Final f = parseReplies(out, code, skip ? 0 : second, &parents);
      std::string slotError = model.slotError(slot);
      if (!slotError.empty()) {
        XN_FUZZ_CHECK(parents == 0, "no parent request for an invalid slot");
        expectError(f, slotError, code);
        return;
      }
      if (!skip && second < 0) {
        XN_FUZZ_CHECK(parents == 0, "no parent request for a negative count");
        expectError(f, "Enumerator count (" + std::to_string(second) + ") is out of range", code);
        return;
      }
      XN_FUZZ_CHECK(parents == 0 || model.slots[static_cast<size_t>(slot)] == kWithParent,
                    "parent requests only for a slot with a parent");
      XN_FUZZ_CHECK(f.ok || !f.text.empty(), "a failed batch or skip says why");
      return;
    }
    case XN_CLIENT_IS_BROWSE:
    case XN_CLIENT_DESTROY_ENUM: {
      int slot = 0;
      if (!in.i32(slot)) {
        XN_FUZZ_CHECK(done, "an unreadable request ends the connection");
        expectError(parseReplies(out, code, 0, &parents),
                    code == XN_CLIENT_IS_BROWSE ? "Protocol error: XN_CLIENT_IS_BROWSE"
                                                : "Protocol error: XN_CLIENT_DESTROY_ENUM",
                    code);
        return;
      }
      XN_FUZZ_CHECK(!done, "a readable request %d keeps the connection", code);
      Final f = parseReplies(out, code, 0, &parents);
      XN_FUZZ_CHECK(parents == 0, "no parent request for request %d", code);
      std::string slotError = model.slotError(slot);
      if (!slotError.empty()) {
        expectError(f, slotError, code);
        return;
      }
      XN_FUZZ_CHECK(f.ok, "request %d on a valid slot is answered OK", code);
      if (code == XN_CLIENT_IS_BROWSE) XN_FUZZ_CHECK(f.value == 0 || f.value == 1, "browse is 0 or 1");
      if (code == XN_CLIENT_DESTROY_ENUM) model.slots[static_cast<size_t>(slot)] = kFree;
      return;
    }
    case XN_CLIENT_LIST_ENUMS: {
      XN_FUZZ_CHECK(!done, "a listing keeps the connection");
      Final f = parseReplies(out, code, model.listVersion, &parents);
      XN_FUZZ_CHECK(f.ok && parents == 0, "a listing is one OK reply");
      return;
    }
    case XN_CLIENT_EXTENSIONS: {
      // Checked by fuzz_auth; here only the version of "list" it grants,
      // which shapes the listings after it.
      xn_wireCursor c(out);
      short status = 0;
      int m = 0;
      if (done || !c.s16(status) || status != XN_REPLY_OK || !c.i32(m)) return;
      for (int i = 0; i < m; ++i) {
        std::string name;
        std::string parameters;
        int version = 0;
        if (!c.str(name) || !c.i32(version) || !c.str(parameters)) return;
        if (name == "list") model.listVersion = version;
      }
      return;
    }
    case XN_CLIENT_AUTHENTICATE:
      // Authentication has a target of its own (fuzz_auth), which checks its
      // replies; it changes nothing here.
      return;
    default:
      XN_FUZZ_CHECK(done, "an unknown request ends the connection");
      expectError(parseReplies(out, code, 0, &parents), "Protocol error: unknown request", code);
      XN_FUZZ_CHECK(parents == 0, "no parent request for an unknown request");
      return;
  }
}

// Work that is legitimately huge (ranges of 2^32 crefs walked in full
// batches, a busy range spending a millisecond on each cref) would only make inputs
// slow; the harness ends the connection before serving such a request, or
// once the replies have grown past a bound.
const long long kMaxSpan = 1 << 20;
// Within what busyRange accepts (XN_MAX_BUSY_NS): a negative ns is still
// served, and refused by the factory.
const int kMaxBusyNs = 1000;
static_assert(kMaxBusyNs <= XN_MAX_BUSY_NS, "the harness serves only what busyRange accepts");
const size_t kMaxTraffic = 16 << 20;

bool tooMuchWork(std::string const& input, size_t start) {
  xn_wireCursor in(input, start);
  short code = 0;
  if (!in.s16(code) || code != XN_CLIENT_CREATE_ENUM) return false;
  std::string name;
  short hasParent = 0;
  int first = 0;
  int last = 0;
  int ns = 0;
  if (!in.str(name) || !in.s16(hasParent)) return false;
  const bool ranged = name == "range" || name == "rangeMinusParent" || name == "rangeAndParent" ||
                      name == "rangeOrParent" || name == "hintRange" || name == "busyRange";
  if (!ranged) return false;
  if (!in.i32(first) || !in.i32(last)) return false;
  if (static_cast<long long>(last) - first > kMaxSpan) return true;
  return name == "busyRange" && in.i32(ns) && ns > kMaxBusyNs;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = (xn_fuzzQuietReports(false), xn_registerBuiltinEnums(), xn_registerBenchEnums(), true);
  (void)ready;
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t traffic = size;

  xn_fuzzMemory::begin();
  {
    xn_fuzzFile stream(input);
    stream.setChunk(1);
    xn_connect* connection = new xn_connect(xn_theService);
    Model model;
    for (;;) {
      size_t start = stream.delivered();
      if (tooMuchWork(input, start) || traffic > kMaxTraffic) break;
      stream.clearOutput();
      bool done = connection->serve(&stream);
      std::string out = stream.output();
      traffic += out.size();
      stream.clearOutput();
      checkRequest(model, input, start, done, out);
      if (done) break;
      XN_FUZZ_CHECK(stream.delivered() > start, "a request that keeps the connection consumes input");
    }
    // A client that leaves without destroying its enumerators.
    delete connection;
  }
  xn_fuzzMemory::end();
  // Besides what the bytes bring: one batch at its cap, crefs and three hints
  // (four arrays), and half again while a buffer regrows. It is built before
  // the request can fail on a broken parent answer, whose error reply is short.
  const long long kBatchAtCap = 6LL * XN_MAX_BATCH_CREFS * static_cast<long long>(sizeof(int));
  xn_fuzzCheckMemory("server", traffic, 1024 * 1024 + kBatchAtCap, 32);
  return 0;
}
