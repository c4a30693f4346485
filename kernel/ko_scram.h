// SCRAM-SHA-256 (RFC 5802 with RFC 7677's hash) as two small state machines
// over message texts: the client proves it knows a password, the server
// proves it holds the user's verifier, and neither ever sends the password or
// anything an eavesdropper could replay. How the texts travel is the caller's
// business; these classes only make and check them.
//
//   client                              server
//   start(user)          client-first ->  onClientFirst
//   onServerFirst     <- server-first
//                        client-final ->  onClientFinal
//   onServerFinal     <- server-final (v=... or e=...)
//
// What is supported: the gs2 header "n,," (or "y,,": the client could bind to
// the channel but believes the server cannot; it cannot), no channel binding,
// no authorization identity; the attributes n=, r=, s=, i=, c=, p=, v=, e=.
// Optional extensions after the mandatory attributes are ignored; the
// mandatory-extension attribute m= is refused.
//
// Names: a user name is UTF-8; on the wire ',' and '=' travel as "=2C" and
// "=3D", and user() / start() take and give the name unescaped.
//
// Passwords: the password's bytes are used as given (they should be UTF-8).
// No SASLprep normalisation is done on either side: ASCII passwords are what
// SASLprep would leave them, but a password with characters that have several
// Unicode forms (a precomposed "é" against "e" and a combining accent) must be
// typed in the same form when the verifier is made and when the user logs in.
//
// Messages are at most KO_SCRAM_MAX_MESSAGE bytes; a longer or malformed
// message is an error, never read past. Every comparison of secrets (proofs,
// signatures, nonces) takes the same time whatever the bytes.
//
// Each object is one exchange, used by one thread; objects of different
// exchanges share nothing but the process's decoy secret (see ko_scramServer).
#pragma once

#include <functional>
#include <optional>
#include <string>

// The longest message either side accepts.
constexpr size_t KO_SCRAM_MAX_MESSAGE = 4096;
// The iteration counts a verifier may have and a client accepts: RFC 7677's
// minimum, and a ceiling that bounds what a server can make a client compute.
constexpr int KO_SCRAM_MIN_ITERATIONS = 4096;
constexpr int KO_SCRAM_MAX_ITERATIONS = 10000000;
constexpr int KO_SCRAM_DEFAULT_ITERATIONS = 4096;
// The salt a new verifier gets, in bytes.
constexpr size_t KO_SCRAM_SALT_BYTES = 16;

// The server's reply when the proof does not hold: the same for a wrong
// password and for a user the server does not know.
extern const char* const KO_SCRAM_INVALID_PROOF;  // "e=invalid-proof"

// What a server stores for a user, never the password: PBKDF2's salt and
// iteration count, StoredKey = H(ClientKey) and ServerKey (32 bytes each).
struct ko_scramVerifier {
  int iterations = 0;
  std::string salt;
  std::string storedKey;
  std::string serverKey;
};

// A verifier for `password` with a fresh random salt. False when the random
// source fails or the iteration count is outside the bounds above.
bool ko_scramMakeVerifier(std::string const& password, ko_scramVerifier* out,
                          int iterations = KO_SCRAM_DEFAULT_ITERATIONS);
// The same with a given salt (for a verifier that must be reproduced).
ko_scramVerifier ko_scramVerifierFromSalt(std::string const& password, std::string const& salt, int iterations);

// The verifier as PostgreSQL stores it:
// "SCRAM-SHA-256$<iterations>:<salt base64>$<StoredKey base64>:<ServerKey base64>".
std::string ko_scramVerifierText(ko_scramVerifier const& v);
// Reads that form; false with the reason in *why (which names no secret).
bool ko_scramParseVerifier(std::string const& text, ko_scramVerifier* out, std::string* why);

// Standard base64 with padding. The decoder takes only the canonical
// alphabet, a length that is a multiple of 4 and at most two '=' at the end.
std::string ko_base64Encode(std::string const& bytes);
bool ko_base64Decode(std::string const& text, std::string* bytes);

// A name a user may have: not empty, UTF-8, no NUL, at most 512 bytes.
bool ko_scramValidName(std::string const& name);

// The client's side of one exchange.
class ko_scramClient {
 public:
  // clientNonce: empty for a fresh random nonce (always, outside tests that
  // replay a recorded exchange); otherwise printable ASCII without ','.
  explicit ko_scramClient(std::string password, std::string clientNonce = std::string());
  ~ko_scramClient();
  ko_scramClient(const ko_scramClient&) = delete;
  ko_scramClient& operator=(const ko_scramClient&) = delete;

  // The client-first message for `user` ("n,,n=NAME,r=NONCE"), or an empty
  // text when the name is not valid UTF-8 or empty (the reason in error()).
  std::string start(std::string const& user);
  // Checks the server-first message and computes the proof: true with the
  // client-final message in *clientFinal, false with the reason in error().
  bool onServerFirst(std::string const& message, std::string* clientFinal);
  // Checks the server-final message: true when it carries the signature only
  // a holder of this user's verifier can make. False when the server refused
  // (its e= value in error()) or its signature is wrong.
  bool onServerFinal(std::string const& message);

  bool succeeded() const { return state_ == done; }
  const std::string& error() const { return error_; }

 private:
  bool fail(std::string why);

  enum State { fresh, sentFirst, sentFinal, done, failed };
  State state_ = fresh;
  std::string password_;
  std::string clientNonce_;
  std::string clientFirstBare_;
  std::string serverSignature_;
  std::string error_;
};

// The server's side of one exchange. Each object makes its own random server
// nonce, so a client-final recorded from one exchange is refused by another.
//
// A user the lookup does not know is not told apart: the server-first message
// carries a salt derived from the name and a random secret of the process (the
// same name gets the same salt for the process's life, as a real user's does)
// and the decoy iteration count (setDecoyIterations); the final message is checked by the same
// computation against a decoy verifier and fails as a wrong password does,
// with KO_SCRAM_INVALID_PROOF.
class ko_scramServer {
 public:
  // The user's verifier, or nothing when the user is unknown. Called once,
  // from onClientFirst, on the caller's thread.
  using Lookup = std::function<std::optional<ko_scramVerifier>(std::string const& user)>;

  // serverNonce: empty for a fresh random one (always, outside tests that
  // replay a recorded exchange); otherwise printable ASCII without ','.
  explicit ko_scramServer(Lookup lookup, std::string serverNonce = std::string());
  ~ko_scramServer();
  ko_scramServer(const ko_scramServer&) = delete;
  ko_scramServer& operator=(const ko_scramServer&) = delete;

  // The iteration count an unknown user's server-first names (default
  // KO_SCRAM_DEFAULT_ITERATIONS): a server whose verifiers were made with
  // another count sets it, so that unknown names look like its users. Before
  // onClientFirst; a count outside the bounds above is ignored.
  void setDecoyIterations(int iterations);

  // The reply to the client-first message: the server-first message
  // ("r=NONCE,s=SALT,i=COUNT"), or an "e=" error that ends the exchange
  // (failed() is then true).
  std::string onClientFirst(std::string const& message);
  // The reply to the client-final message: "v=SIGNATURE" when the proof holds
  // (succeeded() is then true), else an "e=" error. Either ends the exchange.
  std::string onClientFinal(std::string const& message);

  bool succeeded() const { return state_ == done; }
  bool failed() const { return state_ == failed_; }
  // The user name the client gave (unescaped), once onClientFirst has read it.
  const std::string& user() const { return user_; }
  // Why the exchange failed, for the server's log: no secret, and one text
  // for a wrong password and an unknown user alike.
  const std::string& error() const { return error_; }

 private:
  std::string fail(const char* reply, std::string why);

  enum State { fresh, sentFirst, done, failed_ };
  State state_ = fresh;
  Lookup lookup_;
  std::string serverNonce_;
  std::string user_;
  std::string gs2Header_;
  std::string nonce_;       // client nonce + server nonce
  std::string authPrefix_;  // client-first-bare "," server-first ","
  int decoyIterations_ = KO_SCRAM_DEFAULT_ITERATIONS;
  ko_scramVerifier verifier_;  // the user's, or the decoy
  bool known_ = false;         // verifier_ is the user's
  std::string error_;
};
