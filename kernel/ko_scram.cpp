// SCRAM-SHA-256 over OpenSSL's libcrypto: PBKDF2, HMAC and SHA-256 for the
// keys, RAND_bytes for salts and nonces, CRYPTO_memcmp for every comparison of
// secrets. Parsing works on the message text in place; nothing is read beyond
// the text's own length.
#include "kernel/ko_scram.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <cstring>
#include <utility>
#include <vector>

// A const at namespace scope is local to its source file by default; the extern declaration in
// ko_scram.h is what gives this pointer external linkage.
const char* const KO_SCRAM_INVALID_PROOF = "e=invalid-proof";

namespace {

constexpr size_t kKeyBytes = SHA256_DIGEST_LENGTH;  // 32
// 18 is a multiple of 3, so the base64 text comes out without '=' padding: 18 / 3 * 4 = 24.
constexpr size_t kNonceBytes = 18;                  // 24 characters of base64
// An array, not a pointer, so that ko_scramParseVerifier can take its length with sizeof: 15 bytes
// with the closing NUL, 14 without.
const char kVerifierPrefix[] = "SCRAM-SHA-256$";

// The bytes are overwritten before clear(), which only resets the length and would leave them in
// memory. OPENSSL_cleanse is used because a plain memset on a string about to be dropped may be
// optimised away.
void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(&s[0], s.size());
  s.clear();
}

// On false, *out still has n bytes that must not be used: callers either drop the string or clear
// it.
bool randomBytes(size_t n, std::string* out) {
  out->assign(n, '\0');
  return RAND_bytes(reinterpret_cast<unsigned char*>(&(*out)[0]), static_cast<int>(n)) == 1;
}

// The result is 32 raw bytes held in a std::string, NULs included, so it must be handled by size()
// and never as a C string.
std::string hmac(std::string const& key, std::string const& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
       data.size(), md, &len);
  std::string out(reinterpret_cast<char*>(md), len);
  OPENSSL_cleanse(md, sizeof md);
  return out;
}

std::string sha256(std::string const& data) {
  unsigned char md[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), md);
  std::string out(reinterpret_cast<char*>(md), sizeof md);
  OPENSSL_cleanse(md, sizeof md);
  return out;
}

// Asking for 32 bytes, the size of one SHA-256 output, makes this a single PBKDF2 block, which is
// the Hi() function of RFC 5802. The cost grows linearly with iterations, so callers bound the
// count before coming here.
std::string saltedPassword(std::string const& password, std::string const& salt, int iterations) {
  std::string out(kKeyBytes, '\0');
  PKCS5_PBKDF2_HMAC(password.data(), static_cast<int>(password.size()),
                    reinterpret_cast<const unsigned char*>(salt.data()), static_cast<int>(salt.size()), iterations,
                    EVP_sha256(), static_cast<int>(out.size()), reinterpret_cast<unsigned char*>(&out[0]));
  return out;
}

// Same length and same bytes, in a time that depends on the length only.
bool sameSecret(std::string const& a, std::string const& b) {
  // The sizes are compared first because CRYPTO_memcmp reads a.size() bytes from both sides.
  return a.size() == b.size() && CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// XOR undoes itself: the client sends ClientKey ^ signature, and the server applies the same
// signature to get ClientKey back. The result has the length of a, so onClientFinal checks the
// proof's size before calling this.
std::string xorBytes(std::string const& a, std::string const& b) {
  std::string out(a);
  for (size_t i = 0; i < out.size() && i < b.size(); ++i) out[i] = static_cast<char>(out[i] ^ b[i]);
  return out;
}

// --- Base64 ---

const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int base64Value(unsigned char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

// --- Message syntax (RFC 5802 section 7) ---

// A message either side accepts at all: bounded, and no NUL (no attribute
// value may hold one).
bool boundedText(std::string const& m) { return m.size() <= KO_SCRAM_MAX_MESSAGE && m.find('\0') == std::string::npos; }

// There is always at least one part, even for an empty message, so callers may read parts[0]
// unchecked. Empty parts are kept: "a=1,,b=2" gives "a=1", "" and "b=2", and the empty one is then
// refused by attribute() or extensionForm().
std::vector<std::string> splitAttributes(std::string const& m) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    size_t comma = m.find(',', start);
    if (comma == std::string::npos) {
      parts.push_back(m.substr(start));
      return parts;
    }
    parts.push_back(m.substr(start, comma - start));
    start = comma + 1;
  }
}

// "x=value": *value gets the text after "x=".
bool attribute(std::string const& part, char name, std::string* value) {
  // The size test comes first so that both indexes exist. "n=" passes with an empty value; callers
  // that need more check the value themselves.
  if (part.size() < 2 || part[0] != name || part[1] != '=') return false;
  *value = part.substr(2);
  return true;
}

// An extension attribute: one letter, '=', a value (possibly empty: RFC 5802
// wants one character at least, but nothing hangs on it here).
bool extensionForm(std::string const& part) {
  return part.size() >= 2 && ((part[0] >= 'a' && part[0] <= 'z') || (part[0] >= 'A' && part[0] <= 'Z')) &&
         part[1] == '=';
}

// Checks the half-open range [from, to); an empty range holds. onClientFinal passes parts.size() -
// 1 as the end to leave the closing p= out.
bool extensionsForm(std::vector<std::string> const& parts, size_t from, size_t to) {
  for (size_t i = from; i < to; ++i)
    if (!extensionForm(parts[i])) return false;
  return true;
}

// printable = %x21-2B / %x2D-7E: a nonce.
bool nonceForm(std::string const& n) {
  if (n.empty()) return false;
  for (char ch : n) {
    unsigned char c = static_cast<unsigned char>(ch);
    // A comma would split the nonce into two attributes once it is put in a message. This matters
    // for a nonce given to a constructor, as one read from a message has already been cut at its
    // commas.
    if (c < 0x21 || c > 0x7e || c == ',') return false;
  }
  return true;
}

bool validUtf8(std::string const& s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    size_t len;
    // min is the smallest code point that needs this many bytes. It catches overlong forms: C0 AF
    // decodes to 0x2F, below 0x80, and is refused, while E2 82 AC gives 0x20AC, above 0x800, and
    // passes.
    unsigned min;
    unsigned cp;
    if ((c & 0xe0) == 0xc0) {
      len = 2, min = 0x80, cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3, min = 0x800, cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4, min = 0x10000, cp = c & 0x07;
    } else {
      return false;
    }
    // i is below s.size() here, so the subtraction cannot wrap; a sequence cut off by the end of
    // the text is refused before its bytes are read.
    if (s.size() - i < len) return false;
    for (size_t k = 1; k < len; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3f);
    }
    // Besides overlong forms, this refuses values past the end of Unicode and the surrogates D800
    // to DFFF, which UTF-8 may not encode.
    if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += len;
  }
  return true;
}

// A user name as it goes into n=: ',' and '=' escaped.
std::string escapeName(std::string const& name) {
  std::string out;
  // One pass over the original characters, so the '=' of an escape just added is not escaped
  // again: "a,b=c" becomes "a=2Cb=3Dc".
  for (char c : name) {
    if (c == ',')
      out += "=2C";
    else if (c == '=')
      out += "=3D";
    else
      out += c;
  }
  return out;
}

// saslname -> the name; false on any other '=' sequence, an empty name or a
// name that is not UTF-8.
bool unescapeName(std::string const& text, std::string* name) {
  name->clear();
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '=') {
      *name += text[i];
      continue;
    }
    // Near the end of the text compare() sees fewer than three characters and finds them unequal,
    // so a cut-off "=2" is refused. The match is case-sensitive: "=2c" is refused too.
    if (text.compare(i, 3, "=2C") == 0)
      *name += ',';
    else if (text.compare(i, 3, "=3D") == 0)
      *name += '=';
    else
      return false;
    // Together with the loop's ++i this steps over the three characters of the escape.
    i += 2;
  }
  // The check runs on the unescaped name, so the length limit counts the name's real bytes. On
  // false *name may hold part of the text, and the caller has to clear it.
  return ko_scramValidName(*name);
}

// A decimal count without sign or spaces, in [KO_SCRAM_MIN_ITERATIONS, KO_SCRAM_MAX_ITERATIONS].
bool iterationCount(std::string const& text, int* out) {
  // Nine digits give at most 999999999, which fits even a 32-bit long, so the sum below cannot
  // overflow before the range is tested.
  if (text.empty() || text.size() > 9) return false;
  long v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < KO_SCRAM_MIN_ITERATIONS || v > KO_SCRAM_MAX_ITERATIONS) return false;
  *out = static_cast<int>(v);
  return true;
}

std::string randomNonce() {
  std::string raw;
  if (!randomBytes(kNonceBytes, &raw)) return std::string();
  return ko_base64Encode(raw);
}

// The secret behind decoy verifiers: made once, on first use, by whichever
// thread comes first (a function-local static is initialised exactly once),
// and never written after, so its readers need no lock. Empty when the
// random source failed.
const std::string& decoySecret() {
  static const std::string secret = [] {
    std::string s;
    // A failed draw is cleared because randomBytes leaves the string at full length. The empty
    // result is kept as well, since the initialiser does not run again, and onClientFirst tests
    // for it.
    if (!randomBytes(kKeyBytes, &s)) s.clear();
    return s;
  }();
  return secret;
}

// What an unknown user looks like: stable for the process's life, made by
// the same kind of computation as a lookup's answer, and never a match (its
// StoredKey is no hash the server has seen a preimage of).
ko_scramVerifier decoyVerifier(std::string const& user, int iterations) {
  const std::string& secret = decoySecret();
  ko_scramVerifier v;
  v.iterations = iterations;
  // The lengths 5 and 7 take in the literal's closing NUL, which separates the label from the
  // name; a valid name holds no NUL, so no two inputs can run together. The 32-byte HMAC is cut to
  // 16 bytes, the length of a salt made by ko_scramMakeVerifier.
  v.salt = hmac(secret, std::string("salt", 5) + user).substr(0, KO_SCRAM_SALT_BYTES);
  v.storedKey = hmac(secret, std::string("stored", 7) + user);
  v.serverKey = hmac(secret, std::string("server", 7) + user);
  return v;
}

// onClientFirst treats a looked-up verifier that fails this test like an unknown user, so a
// damaged record ends in the same reply as a wrong password.
bool verifierShape(ko_scramVerifier const& v) {
  return v.iterations >= KO_SCRAM_MIN_ITERATIONS && v.iterations <= KO_SCRAM_MAX_ITERATIONS && !v.salt.empty() &&
         v.storedKey.size() == kKeyBytes && v.serverKey.size() == kKeyBytes;
}

}  // namespace

std::string ko_base64Encode(std::string const& bytes) {
  std::string out;
  // Every started group of three bytes takes four characters: 1 byte gives (1 + 2) / 3 * 4 = 4.
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // Each char goes through unsigned char first; where char is signed, a byte from 0x80 up would
    // otherwise spread ones over the higher bits. For "n,," v is 0x6E2C2C, whose 6-bit groups 27,
    // 34, 48 and 44 give "biws".
    unsigned v = (static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << 16) |
                 (static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    // One or two bytes are left, padded with zero bits. A lone "M" (0x4D) gives the groups 19 and
    // 16, hence "TQ==".
    unsigned v = static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << 16;
    if (rest == 2) v |= static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

bool ko_base64Decode(std::string const& text, std::string* bytes) {
  bytes->clear();
  // An empty text decodes to no bytes and returns true, which is why the callers that need a salt
  // also test for empty. On a later failure *bytes may already hold a part of the output.
  if (text.size() % 4 != 0) return false;
  size_t pad = 0;
  if (!text.empty() && text[text.size() - 1] == '=') {
    pad = 1;
    // A non-empty text has at least four characters by now, so this index exists.
    if (text[text.size() - 2] == '=') pad = 2;
  }
  bytes->reserve(text.size() / 4 * 3);
  for (size_t i = 0; i < text.size(); i += 4) {
    bool last = i + 4 == text.size();
    int v[4];
    for (size_t k = 0; k < 4; ++k) {
      unsigned char c = static_cast<unsigned char>(text[i + k]);
      // '=' is accepted only in the last group and only in its last pad places. With pad 1 that is
      // k = 3, so in "A=B=" the '=' at k = 1 falls through to base64Value and is refused.
      if (last && c == '=' && k + pad >= 4) {
        v[k] = 0;
        continue;
      }
      v[k] = base64Value(c);
      if (v[k] < 0) return false;
    }
    unsigned n = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                 (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
    *bytes += static_cast<char>((n >> 16) & 0xff);
    // Padding tells how many bytes of the last group are real: "TQ==" has pad 2 and yields only
    // 0x4D, while pad 1 yields two bytes.
    if (!last || pad < 2) *bytes += static_cast<char>((n >> 8) & 0xff);
    if (!last || pad < 1) *bytes += static_cast<char>(n & 0xff);
  }
  return true;
}

bool ko_scramValidName(std::string const& name) {
  // NUL needs its own test because validUtf8 takes it as plain ASCII. At 512 bytes, a name made
  // only of ',' or '=' grows to 1536 when escaped, still well within KO_SCRAM_MAX_MESSAGE.
  return !name.empty() && name.size() <= 512 && name.find('\0') == std::string::npos && validUtf8(name);
}

// --- Verifiers ---

ko_scramVerifier ko_scramVerifierFromSalt(std::string const& password, std::string const& salt, int iterations) {
  // The iteration count is used as given; ko_scramMakeVerifier checks its bounds before calling.
  std::string salted = saltedPassword(password, salt, iterations);
  std::string clientKey = hmac(salted, "Client Key");
  ko_scramVerifier v;
  v.iterations = iterations;
  v.salt = salt;
  v.storedKey = sha256(clientKey);
  v.serverKey = hmac(salted, "Server Key");
  // Either of these is enough to compute a valid proof, so neither outlives the call; the verifier
  // keeps only the hash of the client key.
  wipe(salted);
  wipe(clientKey);
  return v;
}

bool ko_scramMakeVerifier(std::string const& password, ko_scramVerifier* out, int iterations) {
  if (iterations < KO_SCRAM_MIN_ITERATIONS || iterations > KO_SCRAM_MAX_ITERATIONS) return false;
  std::string salt;
  if (!randomBytes(KO_SCRAM_SALT_BYTES, &salt)) return false;
  *out = ko_scramVerifierFromSalt(password, salt, iterations);
  return true;
}

std::string ko_scramVerifierText(ko_scramVerifier const& v) {
  // Neither ':' nor '$' is in the base64 alphabet, so the parser can split on them. With 4096
  // iterations and a 16-byte salt the text is 14 + 4 + 1 + 24 + 1 + 44 + 1 + 44 = 133 characters.
  return kVerifierPrefix + std::to_string(v.iterations) + ":" + ko_base64Encode(v.salt) + "$" +
         ko_base64Encode(v.storedKey) + ":" + ko_base64Encode(v.serverKey);
}

bool ko_scramParseVerifier(std::string const& text, ko_scramVerifier* out, std::string* why) {
  auto bad = [why](const char* reason) {
    if (why) *why = reason;
    return false;
  };
  if (text.size() > KO_SCRAM_MAX_MESSAGE) return bad("the verifier is too long");
  const size_t prefix = sizeof kVerifierPrefix - 1;
  if (text.compare(0, prefix, kVerifierPrefix) != 0) return bad("the verifier does not begin with SCRAM-SHA-256$");
  // Both searches start after the prefix, so the '$' that ends the prefix is not taken for the one
  // before StoredKey.
  size_t colon = text.find(':', prefix);
  size_t dollar = text.find('$', prefix);
  if (colon == std::string::npos || dollar == std::string::npos || colon > dollar)
    return bad("the verifier is not SCRAM-SHA-256$<iterations>:<salt>$<StoredKey>:<ServerKey>");
  size_t colon2 = text.find(':', dollar + 1);
  if (colon2 == std::string::npos)
    return bad("the verifier is not SCRAM-SHA-256$<iterations>:<salt>$<StoredKey>:<ServerKey>");
  // The fields are parsed into a local, so *out changes only when the whole text has passed.
  ko_scramVerifier v;
  if (!iterationCount(text.substr(prefix, colon - prefix), &v.iterations))
    return bad("the verifier's iteration count is not a number from 4096 to 10000000");
  if (!ko_base64Decode(text.substr(colon + 1, dollar - colon - 1), &v.salt) || v.salt.empty())
    return bad("the verifier's salt is not base64");
  if (!ko_base64Decode(text.substr(dollar + 1, colon2 - dollar - 1), &v.storedKey) || v.storedKey.size() != kKeyBytes)
    return bad("the verifier's StoredKey is not 32 bytes of base64");
  // The last field runs to the end of the text; anything extra there, such as another ':', is
  // refused by the decoder.
  if (!ko_base64Decode(text.substr(colon2 + 1), &v.serverKey) || v.serverKey.size() != kKeyBytes)
    return bad("the verifier's ServerKey is not 32 bytes of base64");
  *out = std::move(v);
  return true;
}

// --- Client ---

ko_scramClient::ko_scramClient(std::string password, std::string clientNonce)
    : password_(std::move(password)), clientNonce_(std::move(clientNonce)) {}

// Covers an exchange dropped halfway, when the password or the expected signature is still held.
ko_scramClient::~ko_scramClient() {
  wipe(password_);
  wipe(serverSignature_);
}

// Returns false so that a caller can fail in one statement. The failed state is final, and a call
// out of order lands here too: calling start() again after success makes succeeded() false.
bool ko_scramClient::fail(std::string why) {
  state_ = failed;
  error_ = std::move(why);
  wipe(password_);
  return false;
}

std::string ko_scramClient::start(std::string const& user) {
  if (state_ != fresh) {
    fail("SCRAM: the exchange has already started");
    return std::string();
  }
  if (!ko_scramValidName(user)) {
    fail("SCRAM: the user name is empty, too long or not UTF-8");
    return std::string();
  }
  if (clientNonce_.empty()) clientNonce_ = randomNonce();
  if (!nonceForm(clientNonce_)) {
    fail("SCRAM: no nonce (the random source failed)");
    return std::string();
  }
  // Kept without the "n,," header, because this bare form is what opens the AuthMessage that both
  // sides sign.
  clientFirstBare_ = "n=" + escapeName(user) + ",r=" + clientNonce_;
  state_ = sentFirst;
  return "n,," + clientFirstBare_;
}

bool ko_scramClient::onServerFirst(std::string const& message, std::string* clientFinal) {
  if (state_ != sentFirst) return fail("SCRAM: a server-first message out of order");
  if (!boundedText(message)) return fail("SCRAM: a malformed server-first message");
  std::string value;
  // Matched against the whole message rather than its first part, so the error text keeps any
  // commas it contains.
  if (attribute(message, 'e', &value)) return fail("SCRAM: the server refused: " + value);
  std::vector<std::string> parts = splitAttributes(message);
  if (attribute(parts[0], 'm', &value)) return fail("SCRAM: the server requires an extension (m=) we do not know");
  std::string nonce, saltText, countText;
  if (parts.size() < 3 || !attribute(parts[0], 'r', &nonce) || !attribute(parts[1], 's', &saltText) ||
      !attribute(parts[2], 'i', &countText) || !extensionsForm(parts, 3, parts.size()))
    return fail("SCRAM: a malformed server-first message");
  // The server must add at least one character of its own after our nonce. The length test also
  // keeps the comparison within the received nonce.
  if (!nonceForm(nonce) || nonce.size() <= clientNonce_.size() ||
      CRYPTO_memcmp(nonce.data(), clientNonce_.data(), clientNonce_.size()) != 0)
    return fail("SCRAM: the server's nonce does not extend ours");
  std::string salt;
  if (!ko_base64Decode(saltText, &salt) || salt.empty()) return fail("SCRAM: the server's salt is not base64");
  int iterations = 0;
  // Checked before any key is derived, so a huge count is refused without costing the client the
  // work.
  if (!iterationCount(countText, &iterations))
    return fail("SCRAM: the server's iteration count is not a number from 4096 to 10000000");

  std::string salted = saltedPassword(password_, salt, iterations);
  // The password has done its part once the salted form exists, so it is not held while waiting
  // for the server's last message.
  wipe(password_);
  std::string clientKey = hmac(salted, "Client Key");
  std::string storedKey = sha256(clientKey);
  std::string serverKey = hmac(salted, "Server Key");
  std::string withoutProof = "c=" + ko_base64Encode("n,,") + ",r=" + nonce;
  // The server's message goes in exactly as received, ignored extensions included. Both sides must
  // build this text byte for byte alike, or the proof and the signature will not match.
  std::string authMessage = clientFirstBare_ + "," + message + "," + withoutProof;
  std::string proof = xorBytes(clientKey, hmac(storedKey, authMessage));
  // Computed now, while the server key is at hand, and kept as the value onServerFinal expects.
  serverSignature_ = hmac(serverKey, authMessage);
  *clientFinal = withoutProof + ",p=" + ko_base64Encode(proof);
  wipe(salted);
  wipe(clientKey);
  wipe(storedKey);
  wipe(serverKey);
  wipe(proof);
  state_ = sentFinal;
  return true;
}

bool ko_scramClient::onServerFinal(std::string const& message) {
  if (state_ != sentFinal) return fail("SCRAM: a server-final message out of order");
  if (!boundedText(message)) return fail("SCRAM: a malformed server-final message");
  std::vector<std::string> parts = splitAttributes(message);
  std::string value;
  if (attribute(message, 'e', &value)) return fail("SCRAM: the server refused: " + value);
  std::string signature;
  if (!attribute(parts[0], 'v', &value) || !extensionsForm(parts, 1, parts.size()) ||
      !ko_base64Decode(value, &signature))
    return fail("SCRAM: a malformed server-final message");
  // This is where the server proves itself: the signature needs ServerKey and covers both nonces,
  // so one from another exchange does not match.
  if (!sameSecret(signature, serverSignature_))
    return fail("SCRAM: the server's signature is wrong: it does not hold this user's verifier");
  wipe(serverSignature_);
  state_ = done;
  return true;
}

// --- Server ---

ko_scramServer::ko_scramServer(Lookup lookup, std::string serverNonce)
    : lookup_(std::move(lookup)), serverNonce_(std::move(serverNonce)) {}

ko_scramServer::~ko_scramServer() {
  wipe(verifier_.storedKey);
  wipe(verifier_.serverKey);
}

void ko_scramServer::setDecoyIterations(int iterations) {
  if (iterations >= KO_SCRAM_MIN_ITERATIONS && iterations <= KO_SCRAM_MAX_ITERATIONS) decoyIterations_ = iterations;
}

// The reply is what goes to the client and why is kept for error(), so the log can say more than
// the peer is told. The keys are wiped because no later step can use them in the failed state.
std::string ko_scramServer::fail(const char* reply, std::string why) {
  state_ = failed_;
  error_ = std::move(why);
  wipe(verifier_.storedKey);
  wipe(verifier_.serverKey);
  return reply;
}

std::string ko_scramServer::onClientFirst(std::string const& message) {
  if (state_ != fresh) return fail("e=other-error", "SCRAM: a client-first message out of order");
  if (!boundedText(message)) return fail("e=invalid-encoding", "SCRAM: a malformed client-first message");
  // The cases with an error code of their own come before the general syntax error. compare() on a
  // message shorter than the prefix simply finds it unequal.
  if (message.compare(0, 2, "p=") == 0)
    return fail("e=channel-binding-not-supported", "SCRAM: the client asks for channel binding");
  if (message.compare(0, 3, "n,,") != 0 && message.compare(0, 3, "y,,") != 0) {
    if (message.compare(0, 4, "n,a=") == 0 || message.compare(0, 4, "y,a=") == 0)
      return fail("e=other-error", "SCRAM: the client asks for an authorization identity");
    return fail("e=invalid-encoding", "SCRAM: a malformed client-first message");
  }
  // Kept as sent, "n,," or "y,,", because the client must repeat it in the c= of its final
  // message.
  gs2Header_ = message.substr(0, 3);
  std::string bare = message.substr(3);
  std::vector<std::string> parts = splitAttributes(bare);
  std::string value;
  if (attribute(parts[0], 'm', &value))
    return fail("e=extensions-not-supported", "SCRAM: the client requires an extension (m=)");
  std::string nameText, clientNonce;
  if (parts.size() < 2 || !attribute(parts[0], 'n', &nameText) || !attribute(parts[1], 'r', &clientNonce) ||
      !nonceForm(clientNonce) || !extensionsForm(parts, 2, parts.size()))
    return fail("e=invalid-encoding", "SCRAM: a malformed client-first message");
  if (!unescapeName(nameText, &user_)) {
    // unescapeName may have stored part of the name before it failed, and user() must not show
    // that.
    user_.clear();
    return fail("e=invalid-username-encoding", "SCRAM: the user name is not a valid SCRAM name");
  }
  if (serverNonce_.empty()) serverNonce_ = randomNonce();
  // Tested before the lookup, so a missing decoy secret ends the exchange for known and unknown
  // names alike.
  if (!nonceForm(serverNonce_) || decoySecret().empty())
    return fail("e=other-error", "SCRAM: the random source failed");

  // The decoy is made for every user, so that a known and an unknown name
  // cost the same work before the reply.
  ko_scramVerifier decoy = decoyVerifier(user_, decoyIterations_);
  // An empty lookup function counts as knowing nobody, so each name then gets the decoy.
  std::optional<ko_scramVerifier> found = lookup_ ? lookup_(user_) : std::nullopt;
  if (found && verifierShape(*found)) {
    verifier_ = std::move(*found);
    known_ = true;
  } else {
    verifier_ = std::move(decoy);
    known_ = false;
  }
  // For a known user this erases the unused decoy keys. In the other case they were moved into
  // verifier_, and a moved-from string may still be cleared.
  wipe(decoy.storedKey);
  wipe(decoy.serverKey);

  nonce_ = clientNonce + serverNonce_;
  std::string serverFirst =
      "r=" + nonce_ + ",s=" + ko_base64Encode(verifier_.salt) + ",i=" + std::to_string(verifier_.iterations);
  // The first two parts of the AuthMessage with their commas, stored because onClientFinal sees
  // only the third.
  authPrefix_ = bare + "," + serverFirst + ",";
  state_ = sentFirst;
  return serverFirst;
}

std::string ko_scramServer::onClientFinal(std::string const& message) {
  if (state_ != sentFirst) return fail("e=other-error", "SCRAM: a client-final message out of order");
  if (!boundedText(message)) return fail("e=invalid-encoding", "SCRAM: a malformed client-final message");
  std::vector<std::string> parts = splitAttributes(message);
  std::string binding, nonce, proofText;
  // At least c=, r= and p= are required, with p= last; whatever stands between r= and p= must look
  // like an extension.
  if (parts.size() < 3 || !attribute(parts[0], 'c', &binding) || !attribute(parts[1], 'r', &nonce) ||
      !attribute(parts.back(), 'p', &proofText) || !extensionsForm(parts, 2, parts.size() - 1))
    return fail("e=invalid-encoding", "SCRAM: a malformed client-final message");
  std::string header, proof;
  if (!ko_base64Decode(binding, &header) || !ko_base64Decode(proofText, &proof) || proof.size() != kKeyBytes)
    return fail("e=invalid-encoding", "SCRAM: a malformed client-final message");
  if (!sameSecret(header, gs2Header_))
    return fail("e=channel-bindings-dont-match", "SCRAM: the client-final's c= is not the client-first's header");
  if (!sameSecret(nonce, nonce_)) return fail("e=other-error", "SCRAM: the nonce is not this exchange's");

  // Cuts off the last part and the comma before it: "c=biws,r=abc,p=XYZ" has 18 characters, and 18
  // - 5 - 1 = 12 leaves "c=biws,r=abc". Extensions stay in, since the client's proof covers them.
  std::string withoutProof = message.substr(0, message.size() - parts.back().size() - 1);
  std::string authMessage = authPrefix_ + withoutProof;
  // The server does not store ClientKey; it recovers it from the proof, and the hash of the result
  // must equal StoredKey. A wrong password gives other bytes here and so another hash.
  std::string clientKey = xorBytes(proof, hmac(verifier_.storedKey, authMessage));
  bool holds = sameSecret(sha256(clientKey), verifier_.storedKey);
  wipe(clientKey);
  // known_ is looked at only after the full computation, so an unknown user costs the same HMAC
  // and hash as a wrong password. It also means the decoy can never log anyone in, whatever the
  // comparison says.
  if (!holds || !known_)
    return fail(KO_SCRAM_INVALID_PROOF, "SCRAM: the proof does not hold (wrong password or unknown user)");
  std::string reply = "v=" + ko_base64Encode(hmac(verifier_.serverKey, authMessage));
  // The reply is already built, so the keys need not wait for the destructor.
  wipe(verifier_.storedKey);
  wipe(verifier_.serverKey);
  state_ = done;
  return reply;
}
