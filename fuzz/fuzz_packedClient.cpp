// The client's packed replies: arbitrary server bytes after a grant of
// packed batches, against xn_ClientEnum, xn_ClientHintEnum (their blocking
// reads) and the reply readers of the parallel walk and the merge (their
// reads as bytes arrive), each on a stream whose peer is the fuzz data.
//
// Data: a mode byte (kind: plain, hint, a parallel walk or a merge of one
// client, with a hint client or not; how many bytes each raw read
// delivers), the batch size, then the server's bytes after the create reply
// (which the harness supplies): the replies to the client's batch requests.
//
// What must hold, besides no access outside a buffer (ASan):
//   - the plain and hint clients, and the parallel walk of one client, yield
//     exactly the values the codec's own decoder takes from the same bytes,
//     reply by reply, up to the first reply that is no batch, an empty
//     batch, or a block the decoder refuses (for the plain client, whose
//     hint-less batches the parallel walk also reads, the hints too);
//   - a refused block leaves the client failed, with the codec's reason in
//     its text;
//   - every walk ends, and live heap memory stays within a bound of the
//     batch size asked and the bytes received, whatever a block claims.
#include <cstdint>
#include <string>
#include <vector>

#include "client/xn_client.h"
#include "client/xn_clientMerge.h"
#include "fuzz/xn_fuzzSupport.h"
#include "protocol/xn_crefCodec.h"
#include "protocol/xn_extensions.h"
#include "protocol/xn_protocol.h"

namespace {

const size_t kChunks[] = {static_cast<size_t>(-1), 1, 2, 3, 5, 9, 64, 4099};
const int kBufferSizes[] = {1, 2, 3, 5, 8, 20, 300, 1000};

enum Kind { kPlain, kHint, kArray, kMerge };

struct Row {
  int cref, frag, conf, map;
  bool operator==(Row const& o) const { return cref == o.cref && frag == o.frag && conf == o.conf && map == o.map; }
};

// What the codec takes from the replies: the rows of the batches up to the
// first reply that is no batch (or an empty one), and whether that was a
// block it refused.
std::vector<Row> reference(std::string const& bytes, int capacity, bool hints, bool* refused) {
  std::vector<Row> rows;
  *refused = false;
  const uint8_t* p = reinterpret_cast<const uint8_t*>(bytes.data());
  size_t at = 0, size = bytes.size();
  for (;;) {
    if (size - at < 2) return rows;
    short status = static_cast<short>((p[at] << 8) | p[at + 1]);
    at += 2;
    // A parent request: the client answers it (with no crefs) and waits on.
    if (status == XN_REPLY_PARENT_CREFS && size - at >= 4) {
      at += 4;
      continue;
    }
    if (status != XN_REPLY_OK) return rows;
    std::vector<int> crefs, columns[3];
    size_t used = 0;
    const char* why = nullptr;
    if (!xn_unpackInts(p + at, size - at, capacity, crefs, &used, &why)) {
      *refused = true;
      return rows;
    }
    at += used;
    if (crefs.empty()) return rows;
    for (int k = 0; hints && k < 3; ++k) {
      if (!xn_unpackInts(p + at, size - at, static_cast<int>(crefs.size()), columns[k], &used, &why) ||
          columns[k].size() != crefs.size()) {
        *refused = true;
        return rows;
      }
      at += used;
    }
    for (size_t i = 0; i < crefs.size(); ++i) {
      rows.push_back(hints ? Row{crefs[i], columns[0][i], columns[1][i], columns[2][i]} : Row{crefs[i], -1, -1, -1});
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (xn_fuzzQuietReports(false), true);
  (void)quiet;
  xn_fuzzReader in(data, size);
  uint8_t mode = in.byte();
  Kind kind = static_cast<Kind>(mode & 3);
  bool hint = kind == kHint || ((kind == kArray || kind == kMerge) && (mode & 4) != 0);
  size_t chunk = kChunks[(mode >> 4) % (sizeof kChunks / sizeof kChunks[0])];
  int bufferSize = kBufferSizes[in.byte() % (sizeof kBufferSizes / sizeof kBufferSizes[0])];
  std::string replies = in.rest();
  // The create reply, slot 0, then the fuzz data.
  std::string served = std::string("\x00\x01\x00\x00\x00\x00", 6) + replies;

  bool refused = false;
  std::vector<Row> want = reference(replies, bufferSize, hint, &refused);

  xn_fuzzMemory::begin();
  {
    xn_fuzzFile* f = new xn_fuzzFile(served);
    f->setChunk(chunk);
    f->setAgreedFeatures(XN_AGREED_PACKED);
    xn_ClientEnum* e = hint ? new xn_ClientHintEnum(f, nullptr, "range") : new xn_ClientEnum(f, nullptr, "range");
    XN_FUZZ_CHECK(e->xn_packed(), "a client on a packed stream reads packed batches");
    f->writeInt(1);
    f->writeInt(100);
    e->xn_SetBufferSize(bufferSize);
    e->xn_DoneClientInfo();
    std::vector<Row> got;
    // A walk yields at most a cref per byte received, plus the end.
    const size_t budget = 8 + served.size() * static_cast<size_t>(bufferSize);
    if (kind == kPlain || kind == kHint) {
      for (short ok = e->first(); ok && got.size() < budget; ok = e->next()) {
        got.push_back({e->cref(), e->fragIndex(), e->confIndex(), e->mapIndex()});
      }
      XN_FUZZ_CHECK(got == want, "the client yields %zu rows where the codec takes %zu", got.size(), want.size());
      if (refused) {
        XN_FUZZ_CHECK(e->failed(), "a refused block leaves the client failed");
        XN_FUZZ_CHECK(e->failedText().str().find("Protocol error between client and server: ") == 0,
                      "a refused block names its reason: %s", e->failedText().str().c_str());
      }
      delete e;
    } else {
      ku_VecT<xn_ClientEnum*> clients;
      clients.ku_append(e);
      xn_Enum* walk = kind == kArray ? static_cast<xn_Enum*>(new xn_ClientArrayEnum(&clients, nullptr))
                                     : static_cast<xn_Enum*>(new xn_ClientMergeEnum(&clients, nullptr, false));
      short ok = walk->first();
      for (; ok && got.size() < budget; ok = walk->next()) {
        got.push_back({walk->cref(), walk->fragIndex(), walk->confIndex(), walk->mapIndex()});
      }
      XN_FUZZ_CHECK(!ok, "a walk goes on past a cref per byte received");
      if (kind == kArray) {
        XN_FUZZ_CHECK(got == want, "the parallel walk yields %zu rows where the codec takes %zu", got.size(),
                      want.size());
      }
      XN_FUZZ_CHECK(walk->next() == 0, "an ended walk goes on");
      delete walk;
    }
  }
  xn_fuzzMemory::end();
  // The batch buffers (up to 1000 crefs, four arrays, twice for a reader),
  // the reader's 64 KiB of raw bytes and a block's payload as it arrived.
  xn_fuzzCheckMemory("packedClient", size, 1024 * 1024, 32);
  return 0;
}
