// SCRAM-SHA-256's message parsing: the server's two steps over hostile
// client messages, the verifier text of a users file, base64, and the
// client's reading of hostile server messages.
//
// The first byte chooses (its value modulo 4); the rest is the input:
//   0  client-first, '\n', client-final, to a server that knows "user"
//      (RFC 7677's password and salt) and has RFC 7677's server nonce
//   1  a verifier text
//   2  a base64 text
//   3  server-first, '\n', server-final, to a client of "user" with RFC
//      7677's client nonce
//
// What must hold: no crash and no read past the input; every server reply is
// a server-first of this exchange's nonce or an "e=" error, bounded in
// length; the server succeeds only for "user" with a proof that holds, and
// its final is then "v=" and only then; whatever parses re-reads as itself.
#include <cstdint>
#include <string>

#include "fuzz/xn_fuzzSupport.h"
#include "kernel/ko_scram.h"

namespace {

const char kServerNonce[] = "%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0";
const char kClientNonce[] = "rOprNGfwEbeRWgbNEkqO";

const ko_scramVerifier& pencil() {
  static const ko_scramVerifier v = [] {
    std::string salt;
    ko_base64Decode("W22ZaJ0SNY7soEsUEjb6gQ==", &salt);
    return ko_scramVerifierFromSalt("pencil", salt, 4096);
  }();
  return v;
}

bool startsWith(std::string const& s, std::string const& prefix) { return s.compare(0, prefix.size(), prefix) == 0; }

void splitAtNewline(std::string const& in, std::string* first, std::string* second) {
  size_t nl = in.find('\n');
  *first = in.substr(0, nl);
  *second = nl == std::string::npos ? std::string() : in.substr(nl + 1);
}

void server(std::string const& input) {
  std::string first, final;
  splitAtNewline(input, &first, &final);
  int lookups = 0;
  ko_scramServer s(
      [&lookups](std::string const& user) -> std::optional<ko_scramVerifier> {
        ++lookups;
        if (user == "user") return pencil();
        return std::nullopt;
      },
      kServerNonce);
  std::string reply = s.onClientFirst(first);
  XN_FUZZ_CHECK(reply.size() <= 2 * KO_SCRAM_MAX_MESSAGE, "a server-first of %zu bytes", reply.size());
  if (startsWith(reply, "e=")) {
    XN_FUZZ_CHECK(s.failed() && lookups == 0, "an error after a lookup");
  } else {
    XN_FUZZ_CHECK(startsWith(reply, "r=") && lookups == 1, "a server-first that is neither: %s", reply.c_str());
    std::string nonce = reply.substr(2, reply.find(',') - 2);
    XN_FUZZ_CHECK(nonce.size() > sizeof kServerNonce - 1 &&
                      nonce.compare(nonce.size() - (sizeof kServerNonce - 1), std::string::npos, kServerNonce) == 0,
                  "the server nonce is not the exchange's: %s", reply.c_str());
  }
  std::string last = s.onClientFinal(final);
  XN_FUZZ_CHECK(last.size() <= 2 * KO_SCRAM_MAX_MESSAGE, "a server-final of %zu bytes", last.size());
  XN_FUZZ_CHECK(startsWith(last, "v=") == s.succeeded(), "a final that says otherwise: %s", last.c_str());
  XN_FUZZ_CHECK(startsWith(last, "v=") || startsWith(last, "e="), "a final that is neither: %s", last.c_str());
  if (s.succeeded()) XN_FUZZ_CHECK(s.user() == "user", "an unknown user succeeded");
  XN_FUZZ_CHECK(s.succeeded() || s.failed(), "the exchange is not over");
}

void verifier(std::string const& input) {
  ko_scramVerifier v;
  std::string why;
  if (!ko_scramParseVerifier(input, &v, &why)) {
    XN_FUZZ_CHECK(!why.empty(), "a refusal without a reason");
    return;
  }
  ko_scramVerifier again;
  XN_FUZZ_CHECK(ko_scramParseVerifier(ko_scramVerifierText(v), &again, &why), "its own text does not parse: %s",
                why.c_str());
  XN_FUZZ_CHECK(again.iterations == v.iterations && again.salt == v.salt && again.storedKey == v.storedKey &&
                    again.serverKey == v.serverKey,
                "its own text parses to another verifier");
}

void base64(std::string const& input) {
  std::string bytes;
  if (!ko_base64Decode(input, &bytes)) return;
  XN_FUZZ_CHECK(bytes.size() <= input.size() / 4 * 3, "%zu bytes from %zu characters", bytes.size(), input.size());
  std::string text = ko_base64Encode(bytes), back;
  XN_FUZZ_CHECK(text.size() == input.size(), "re-encoded to another length");
  XN_FUZZ_CHECK(ko_base64Decode(text, &back) && back == bytes, "does not read back");
}

// A client computes PBKDF2 at the count the server names: more than the
// minimum would only make the fuzzer slow, so such inputs are left out.
bool cheap(std::string const& serverFirst) {
  size_t at = serverFirst.find(",i=");
  if (at == std::string::npos) return true;
  std::string count = serverFirst.substr(at + 3, serverFirst.find(',', at + 3) - at - 3);
  return count.size() <= 4 && count <= "4096";
}

void client(std::string const& input) {
  std::string first, final;
  splitAtNewline(input, &first, &final);
  if (!cheap(first)) return;
  ko_scramClient c("pencil", kClientNonce);
  c.start("user");
  std::string clientFinal;
  if (!c.onServerFirst(first, &clientFinal)) {
    XN_FUZZ_CHECK(!c.error().empty(), "a refusal without a reason");
    return;
  }
  XN_FUZZ_CHECK(startsWith(clientFinal, "c=biws,r=rOprNGfwEbeRWgbNEkqO"), "a client-final of another nonce");
  bool ok = c.onServerFinal(final);
  XN_FUZZ_CHECK(ok == c.succeeded() && (ok || !c.error().empty()), "the client's state says otherwise");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string input(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0: server(input); break;
    case 1: verifier(input); break;
    case 2: base64(input); break;
    default: client(input); break;
  }
  return 0;
}
