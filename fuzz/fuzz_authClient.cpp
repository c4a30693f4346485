// The client's side of the extension offer and the authentication exchange:
// a byte that sets how the stream delivers, then arbitrary server bytes as
// the answers to xn_negotiateExtensions and
// xn_authenticate (the user "user", password "pencil" and RFC 7677's client
// nonce), on a stream whose peer is the fuzz data.
//
// What must hold, besides no access outside a buffer (ASan):
//   - the client writes exactly the offer, then (when "scram-sha-256" was
//     granted) the two exchange messages, each a whole request;
//   - a negotiation that reports grants holds only what was offered, each once;
//   - an exchange reported as admitted saw RFC 7677's server signature, the
//     only one a holder of the verifier can make for these messages;
//   - live heap memory stays within a bound proportional to the bytes.
//
// The seeds in fuzz/corpus/fuzz_authClient/ are written by hand: RFC 7677's
// answers, a wrong signature, refusals, and a server without extensions.
#include <cstdint>
#include <string>
#include <vector>

#include "client/xn_auth.h"
#include "fuzz/xn_fuzzSupport.h"
#include "protocol/xn_protocol.h"

namespace {

const char kSignature[] = "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=";

// Whether the input carries the true server signature. The last base64
// digit of a 32-byte value holds 4 bits and 2 pad bits: with the pad bits
// set ("G5=", "G6=", "G7=") it still spells the same bytes, and a lenient
// decoder may take it.
bool carriesTheSignature(std::string const& input) {
  std::string v = kSignature;
  for (char last : {'4', '5', '6', '7'}) {
    v[v.size() - 2] = last;
    if (input.find(v) != std::string::npos) return true;
  }
  return false;
}

// Reads one XN_CLIENT_AUTHENTICATE request from what the client wrote.
bool authRequest(xn_wireCursor& c, std::string* message) {
  short code = 0;
  return c.s16(code) && code == XN_CLIENT_AUTHENTICATE && c.str(*message);
}

// A client computes PBKDF2 at the count the server names: more than the
// minimum would only make the fuzzer slow, so inputs that may name more are
// not taken through the exchange.
bool cheap(std::string const& input) {
  for (size_t at = input.find("i="); at != std::string::npos; at = input.find("i=", at + 1)) {
    size_t end = at + 2;
    while (end < input.size() && input[end] >= '0' && input[end] <= '9') ++end;
    std::string count = input.substr(at + 2, end - at - 2);
    if (count.size() > 4 || (count.size() == 4 && count > "4096")) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (xn_fuzzQuietReports(false), true);
  (void)quiet;
  std::string input(reinterpret_cast<const char*>(data), size);
  xn_fuzzMemory::begin();
  {
    // The first byte: how many bytes each raw read delivers; the rest: the server's.
    xn_fuzzFile stream(size > 0 ? input.substr(1) : input);
    stream.setChunk(size > 0 ? 1 + static_cast<size_t>(data[0] % 7) : 1);
    std::vector<xn_extensionOffer> offers = {{"list", 1}, {"scram-sha-256", 1}};
    xn_extensionAnswer answer = xn_negotiateExtensions(&stream, offers, 1000000);
    std::string written = stream.output();
    {
      xn_wireCursor c(written);
      short code = 0;
      int n = 0;
      std::string name;
      int version = 0;
      XN_FUZZ_CHECK(c.s16(code) && code == XN_CLIENT_EXTENSIONS && c.i32(n) && n == 2, "the offer's head");
      for (auto const& o : offers) {
        XN_FUZZ_CHECK(c.str(name) && c.i32(version) && name == o.name && version == o.version, "an offer item");
      }
      XN_FUZZ_CHECK(c.atEnd(), "nothing after the offer");
    }
    if (answer.status == xn_negotiateGranted) {
      std::vector<std::string> names;
      for (auto const& g : answer.grants) {
        bool offered = false;
        for (auto const& o : offers) offered = offered || (o.name == g.name && o.version == g.version);
        XN_FUZZ_CHECK(offered, "a grant of what was offered");
        for (auto const& n : names) XN_FUZZ_CHECK(n != g.name, "each name granted once");
        names.push_back(g.name);
      }
      XN_FUZZ_CHECK(answer.grants.size() <= offers.size(), "no more grants than offers");
    } else {
      XN_FUZZ_CHECK(answer.grants.empty(), "no grants without a granted answer");
      XN_FUZZ_CHECK(answer.status == xn_negotiateFailed || answer.failure == XN_UNKNOWN_REQUEST_TEXT,
                    "unsupported only on the unknown-request text");
    }
    if (answer.status == xn_negotiateGranted && answer.find("scram-sha-256") != nullptr && cheap(input)) {
      stream.clearOutput();
      xn_credentials who{"user", "pencil", "rOprNGfwEbeRWgbNEkqO"};
      who.timeoutUs = 1000000;
      xn_authResult result = xn_authenticate(&stream, who);
      std::string sent = stream.output();
      xn_wireCursor c(sent);
      std::string first, final;
      XN_FUZZ_CHECK(authRequest(c, &first) && first == "n,,n=user,r=rOprNGfwEbeRWgbNEkqO", "client-first");
      if (!c.atEnd()) XN_FUZZ_CHECK(authRequest(c, &final) && final.rfind("c=biws,r=", 0) == 0, "client-final");
      XN_FUZZ_CHECK(c.atEnd(), "nothing after the exchange");
      if (result.status == xn_authOk) {
        XN_FUZZ_CHECK(!final.empty(), "admitted only after client-final");
        XN_FUZZ_CHECK(carriesTheSignature(input), "admitted only on the true signature");
      }
      XN_FUZZ_CHECK(result.status == xn_authOk || !result.failure.empty(), "a failure says why");
    }
  }
  xn_fuzzMemory::end();
  xn_fuzzCheckMemory("authClient", size, 1024 * 1024, 32);
  return 0;
}
