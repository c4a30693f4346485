// The client's decoding of a listing with signatures: a byte that sets how
// the stream delivers, then arbitrary server bytes as the answers to
// xn_describeServerEnums (the grant of "list", then the listing in the
// version granted), on a stream whose peer is the fuzz data.
//
// What must hold, besides no access outside a buffer (ASan):
//   - the client writes exactly the offer of "list" 2 and 1, then, unless the
//     offer failed or was refused, the listing's code alone;
//   - a listing taken is of version 1 or 2, and every entry within the
//     limits: a count of at least -1; in version 2 a shape of -1, 0 or 1
//     whose names fit it and the count, each name 1 to XN_MAX_PARAM_NAME
//     bytes, at most XN_MAX_SIGNATURE_PARAMS of them, a description of at
//     most XN_MAX_ENUM_DESCRIPTION bytes; in version 1 no signature at all;
//   - anything but a listing holds no entries and says why;
//   - live heap memory stays within a bound proportional to the bytes.
//
// The seeds in fuzz/corpus/fuzz_listing/ are written by hand: grants of
// version 2, 1 and none with their listings, a server without the
// negotiation, and entries just past each limit.
#include <cstdint>
#include <string>

#include "client/xn_discovery.h"
#include "fuzz/xn_fuzzSupport.h"
#include "protocol/xn_protocol.h"

namespace {

void checkEntry(xn_enumEntry const& e, int version) {
  XN_FUZZ_CHECK(e.paramCount >= -1, "a count of at least -1");
  if (version < 2) {
    XN_FUZZ_CHECK(e.shape == XN_SHAPE_UNDECLARED && e.params.empty() && e.description.empty(),
                  "no signature in version 1");
    return;
  }
  size_t names = e.params.size();
  XN_FUZZ_CHECK(names <= static_cast<size_t>(XN_MAX_SIGNATURE_PARAMS), "at most %d names", XN_MAX_SIGNATURE_PARAMS);
  switch (e.shape) {
    case XN_SHAPE_FIXED:
      XN_FUZZ_CHECK(e.paramCount >= 0 && names == static_cast<size_t>(e.paramCount), "one name per fixed parameter");
      break;
    case XN_SHAPE_COUNTED:
      XN_FUZZ_CHECK(e.paramCount == -1 && names == 2, "a counted shape names its count and its values");
      break;
    case XN_SHAPE_UNDECLARED: XN_FUZZ_CHECK(names == 0, "no names without a shape"); break;
    default: XN_FUZZ_CHECK(false, "the shape %d", e.shape);
  }
  for (auto const& p : e.params) {
    XN_FUZZ_CHECK(!p.empty() && p.size() <= static_cast<size_t>(XN_MAX_PARAM_NAME), "a name of %zu bytes", p.size());
  }
  XN_FUZZ_CHECK(e.description.size() <= static_cast<size_t>(XN_MAX_ENUM_DESCRIPTION), "a description of %zu bytes",
                e.description.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (xn_fuzzQuietReports(true), true);
  (void)quiet;
  std::string input(reinterpret_cast<const char*>(data), size);
  xn_fuzzMemory::begin();
  {
    // The first byte: how many bytes each raw read delivers; the rest: the server's.
    xn_fuzzFile stream(size > 0 ? input.substr(1) : input);
    stream.setChunk(size > 0 ? 1 + static_cast<size_t>(data[0] % 7) : 1);
    xn_enumCatalog list = xn_describeServerEnums(&stream, 1000000);
    std::string written = stream.output();
    xn_wireCursor c(written);
    short code = 0;
    int n = 0;
    std::string name;
    int version = 0;
    XN_FUZZ_CHECK(c.s16(code) && code == XN_CLIENT_EXTENSIONS && c.i32(n) && n == 2, "the offer's head");
    for (int v : {2, 1}) {
      XN_FUZZ_CHECK(c.str(name) && c.i32(version) && name == "list" && version == v, "the offer of list %d", v);
    }
    if (!c.atEnd()) {
      XN_FUZZ_CHECK(c.s16(code) && code == XN_CLIENT_LIST_ENUMS, "the listing's code");
      XN_FUZZ_CHECK(list.status != xn_listNoExtensions, "a listing asked only after a grant");
    }
    XN_FUZZ_CHECK(c.atEnd(), "nothing after the listing's code");
    if (list.status == xn_listListed) {
      XN_FUZZ_CHECK(list.version == 1 || list.version == 2, "a listing of version %d", list.version);
      XN_FUZZ_CHECK(list.enums.size() <= static_cast<size_t>(XN_MAX_LISTED_ENUMS), "at most the listed maximum");
      for (auto const& e : list.enums) checkEntry(e, list.version);
    } else {
      XN_FUZZ_CHECK(list.enums.empty(), "no entries without a listing");
      XN_FUZZ_CHECK(!list.failure.empty(), "a failure says why");
    }
  }
  xn_fuzzMemory::end();
  xn_fuzzCheckMemory("listing", size, 1024 * 1024, 32);
  return 0;
}
