// The server's side of the extension offer and the authentication exchange:
// arbitrary bytes as the input of one connection of a server with users
// (the user "user", password "pencil", RFC 7677's salt; the server nonce is
// fixed, so that a recorded client-final can pass and the fuzzer reaches
// what follows an authentication). The connection object (xn_connect) serves
// them request by request, byte by byte. For every request it checks:
//   - an offer is answered with grants of offered names and versions only,
//     each name once, or with an error that ends the connection;
//   - before an authentication succeeded, every other request but the
//     exchange gets exactly XN_AUTH_REQUIRED_TEXT and ends the connection;
//   - an exchange message is answered OK and a text (server-first, then
//     server-final "v="), or with an error that ends the connection;
//   - the connection counts as authenticated only after a "v=" answer, and
//     then a create outside the user's pattern ("range") is refused by name;
// and that live heap memory stays within a bound proportional to the bytes.
//
// The seeds in fuzz/corpus/fuzz_auth/ are written by hand, one exchange each:
// RFC 7677's, a wrong proof, an unknown name, malformed offers and messages,
// a request before authentication and a create the user may not make.
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "fuzz/xn_fuzzSupport.h"
#include "kernel/ko_scram.h"
#include "protocol/xn_protocol.h"
#include "server/xn_auth.h"
#include "server/xn_builtins.h"
#include "server/xn_connect.h"
#include "server/xn_service.h"

namespace {

const size_t kMaxTraffic = 1 << 20;

bool setUp() {
  xn_fuzzQuietReports(false);
  xn_registerBuiltinEnums();
  std::string salt;
  ko_base64Decode("W22ZaJ0SNY7soEsUEjb6gQ==", &salt);
  auto users = std::make_shared<xn_users>();
  std::string why;
  users->parse("user " + ko_scramVerifierText(ko_scramVerifierFromSalt("pencil", salt, 4096)) + " range\n", "users",
               &why);
  xn_setServerUsers(users, [] { return std::string("%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0"); });
  return true;
}

// One error reply and nothing after it; its text.
std::string errorText(std::string const& out) {
  xn_wireCursor c(out);
  short status = 0;
  std::string text;
  XN_FUZZ_CHECK(c.s16(status) && status == XN_REPLY_ERROR && c.str(text) && c.atEnd(), "one whole error reply");
  return text;
}

// Checks the replies to the request that began at `start`.
void checkRequest(std::string const& input, size_t start, bool done, bool wasAuthenticated, bool isAuthenticated,
                  std::string const& out) {
  xn_wireCursor in(input, start);
  short code = 0;
  if (!in.s16(code)) {
    XN_FUZZ_CHECK(done && out.empty(), "the end of the input ends the connection in silence");
    return;
  }
  XN_FUZZ_CHECK(!isAuthenticated || wasAuthenticated || code == XN_CLIENT_AUTHENTICATE,
                "only an exchange authenticates");
  if (code == XN_CLIENT_EXTENSIONS) {
    if (done) {
      XN_FUZZ_CHECK(errorText(out).rfind("Protocol error: XN_CLIENT_EXTENSIONS", 0) == 0, "a refused offer");
      return;
    }
    int n = 0;
    XN_FUZZ_CHECK(in.i32(n) && n >= 0 && n <= 32, "an offer that was taken has 0..32 items");
    std::set<std::pair<std::string, int>> offered;
    for (int i = 0; i < n; ++i) {
      std::string name;
      int version = 0;
      XN_FUZZ_CHECK(in.str(name) && in.i32(version), "an offer that was taken is whole");
      offered.insert({name, version});
    }
    xn_wireCursor c(out);
    short status = 0;
    int m = 0;
    XN_FUZZ_CHECK(c.s16(status) && status == XN_REPLY_OK && c.i32(m) && m >= 0 && m <= n, "grants");
    std::set<std::string> names;
    for (int i = 0; i < m; ++i) {
      std::string name, parameters;
      int version = 0;
      XN_FUZZ_CHECK(c.str(name) && c.i32(version) && c.str(parameters), "a whole grant");
      XN_FUZZ_CHECK(offered.count({name, version}) == 1, "a grant of what was offered");
      XN_FUZZ_CHECK(names.insert(name).second, "each name granted once");
      XN_FUZZ_CHECK(name != "scram-sha-256" || !wasAuthenticated, "no second authentication is granted");
    }
    XN_FUZZ_CHECK(c.atEnd(), "nothing after the grants");
    return;
  }
  if (code == XN_CLIENT_AUTHENTICATE) {
    if (done) {
      std::string text = errorText(out);
      XN_FUZZ_CHECK(text.rfind("authentication failed: e=", 0) == 0 || text.rfind("Protocol error: ", 0) == 0,
                    "a refused exchange says why: %s", text.c_str());
      XN_FUZZ_CHECK(!isAuthenticated || wasAuthenticated, "a refusal admits no one");
      return;
    }
    xn_wireCursor c(out);
    short status = 0;
    std::string text;
    XN_FUZZ_CHECK(c.s16(status) && status == XN_REPLY_OK && c.str(text) && c.atEnd(), "OK and a message");
    XN_FUZZ_CHECK(text.rfind("r=", 0) == 0 || text.rfind("v=", 0) == 0, "server-first or server-final");
    XN_FUZZ_CHECK((text[0] == 'v') == (isAuthenticated && !wasAuthenticated), "server-final admits the user");
    return;
  }
  if (!wasAuthenticated) {
    XN_FUZZ_CHECK(done, "a request before authentication ends the connection");
    XN_FUZZ_CHECK(errorText(out) == XN_AUTH_REQUIRED_TEXT, "the refusal of a request before authentication");
    return;
  }
  if (code == XN_CLIENT_CREATE_ENUM) {
    std::string name;
    short hasParent = 0;
    if (in.str(name) && in.s16(hasParent) && name != "range") {
      XN_FUZZ_CHECK(done, "a create outside the rights ends the connection");
      XN_FUZZ_CHECK(errorText(out) == "the user 'user' may not create '" + name + "'",
                    "a create outside the user's rights is refused by name");
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = setUp();
  (void)ready;
  std::string input(reinterpret_cast<const char*>(data), size);
  size_t traffic = size;
  xn_fuzzMemory::begin();
  {
    xn_fuzzFile stream(input);
    stream.setChunk(1);
    std::unique_ptr<xn_connect> connection(new xn_connect(xn_theService));
    for (;;) {
      size_t start = stream.delivered();
      if (traffic > kMaxTraffic) break;
      stream.clearOutput();
      bool was = !connection->awaitsAuthentication();
      bool done = connection->serve(&stream);
      std::string out = stream.output();
      traffic += out.size();
      checkRequest(input, start, done, was, !connection->awaitsAuthentication(), out);
      if (done) break;
      XN_FUZZ_CHECK(stream.delivered() > start, "a request that keeps the connection consumes input");
    }
  }
  xn_fuzzMemory::end();
  xn_fuzzCheckMemory("auth", traffic, 1024 * 1024, 32);
  return 0;
}
