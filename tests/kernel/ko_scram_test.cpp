// SCRAM-SHA-256: RFC 7677's recorded exchange byte for byte on each side,
// whole exchanges between the two state machines, the answers that must not
// tell an unknown user from a wrong password, replays, a server that cannot
// sign, and tables of malformed messages for both sides.
#include <gtest/gtest.h>

#include <cctype>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "kernel/ko_scram.h"

namespace {

// RFC 7677, section 3.
const char kUser[] = "user";
const char kPassword[] = "pencil";
// Given to the client's constructor in place of a random nonce; without fixed nonces on both sides
// the proofs would differ on each run and could not be compared with recorded text.
const char kClientNonce[] = "rOprNGfwEbeRWgbNEkqO";
// The server's own part only. It is appended to the client's nonce, and the two together are
// kFullNonce.
const char kServerNonce[] = "%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0";
// Base64 text, as it travels in the s= attribute; decoded it is 16 bytes.
const char kSalt[] = "W22ZaJ0SNY7soEsUEjb6gQ==";
// The leading "n,," is the header that says no channel binding and no authorization identity. The
// client-final repeats it in base64 as c=biws.
const char kClientFirst[] = "n,,n=user,r=rOprNGfwEbeRWgbNEkqO";
const char kServerFirst[] = "r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,s=W22ZaJ0SNY7soEsUEjb6gQ==,i=4096";
// The proof p= is computed over both first messages and this message without its proof, so a
// change to any character of them calls for another proof.
const char kClientFinal[] =
    "c=biws,r=rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0,p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=";
const char kServerFinal[] = "v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=";
const char kFullNonce[] = "rOprNGfwEbeRWgbNEkqO%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0";

// Derives the verifier from the recorded salt instead of a fresh one, so a server holding it
// reproduces the recorded messages. The derivation takes raw salt bytes, hence the decoding first.
ko_scramVerifier pencilVerifier() {
  std::string salt;
  EXPECT_TRUE(ko_base64Decode(kSalt, &salt));
  return ko_scramVerifierFromSalt(kPassword, salt, 4096);
}

// A server that knows one user, and counts its lookups.
struct OneUser {
  std::string name;
  ko_scramVerifier verifier;
  // Each name looked up, in order, so that tests can show how often the server asked, with which
  // spelling, and that it did not ask at all for a message it refused.
  std::vector<std::string> asked;

  // The returned function holds a pointer to this object, so the OneUser must outlive every server
  // made with it. A name other than the one known gives nullopt, which is how the server learns
  // that a user is unknown.
  ko_scramServer::Lookup lookup() {
    return [this](std::string const& user) -> std::optional<ko_scramVerifier> {
      asked.push_back(user);
      if (user == name) return verifier;
      return std::nullopt;
    };
  }
};

// The four messages in the order they are sent. Those after the point where the client stopped
// stay empty, and clientOk stays false unless the client accepted the server's signature.
struct Exchange {
  std::string clientFirst, serverFirst, clientFinal, serverFinal;
  bool clientOk = false;
};

// One whole exchange, as far as the two sides let it go.
Exchange run(ko_scramClient& client, ko_scramServer& server, std::string const& user) {
  Exchange e;
  e.clientFirst = client.start(user);
  e.serverFirst = server.onClientFirst(e.clientFirst);
  // Only the client's refusal ends the run early. When the server refuses, its e= reply is still
  // carried to the client, so that the client's error text can be checked as well.
  if (!client.onServerFirst(e.serverFirst, &e.clientFinal)) return e;
  e.serverFinal = server.onClientFinal(e.clientFinal);
  e.clientOk = client.onServerFinal(e.serverFinal);
  return e;
}

std::string attributeOf(std::string const& message, char name) {
  std::string key = std::string(1, name) + "=";
  size_t at = message.compare(0, 2, key) == 0 ? 0 : message.find("," + key);
  if (at == std::string::npos) return "<none>";
  if (at > 0) ++at;
  size_t end = message.find(',', at);
  return message.substr(at + 2, end == std::string::npos ? std::string::npos : end - at - 2);
}

// The server's messages come from the recording, so a mistake shared by both machines cannot hide
// here as it could when they only talk to each other.
TEST(KoScramRfc7677, ClientSideByteForByte) {
  ko_scramClient client(kPassword, kClientNonce);
  EXPECT_EQ(client.start(kUser), kClientFirst);
  std::string clientFinal;
  ASSERT_TRUE(client.onServerFirst(kServerFirst, &clientFinal)) << client.error();
  EXPECT_EQ(clientFinal, kClientFinal);
  EXPECT_TRUE(client.onServerFinal(kServerFinal)) << client.error();
  EXPECT_TRUE(client.succeeded());
}

TEST(KoScramRfc7677, ServerSideByteForByte) {
  OneUser users{kUser, pencilVerifier(), {}};
  ko_scramServer server(users.lookup(), kServerNonce);
  EXPECT_EQ(server.onClientFirst(kClientFirst), kServerFirst);
  EXPECT_EQ(server.user(), kUser);
  EXPECT_EQ(server.onClientFinal(kClientFinal), kServerFinal);
  EXPECT_TRUE(server.succeeded());
  // One entry after two messages: the verifier found for the client-first is kept for the
  // client-final, not looked up again.
  EXPECT_EQ(users.asked, std::vector<std::string>{kUser});
}

// Here each machine reads what the other really produced, and the recording serves only to compare
// the results.
TEST(KoScramRfc7677, TheTwoMachinesReplayTheExchange) {
  OneUser users{kUser, pencilVerifier(), {}};
  ko_scramClient client(kPassword, kClientNonce);
  ko_scramServer server(users.lookup(), kServerNonce);
  Exchange e = run(client, server, kUser);
  EXPECT_EQ(e.serverFirst, kServerFirst);
  EXPECT_EQ(e.clientFinal, kClientFinal);
  EXPECT_EQ(e.serverFinal, kServerFinal);
  EXPECT_TRUE(e.clientOk);
}

// The exchange docs/protocol.md shows is the one the two machines make.
TEST(KoScramRfc7677, TheProtocolDocumentShowsThisExchange) {
  // The source directory is a macro set by the build; the test reads the document from the source
  // tree, so it needs that tree at run time.
  std::ifstream doc(std::string(QORXN_SOURCE_DIR) + "/docs/protocol.md");
  ASSERT_TRUE(doc) << "docs/protocol.md";
  std::vector<std::string> shown;
  bool inside = false;
  for (std::string line; std::getline(doc, line);) {
    if (line == "<!-- scram exchange -->") inside = true;
    if (line == "<!-- /scram exchange -->") break;
    // The length is tested first so that line[0] and line[1] exist. If the opening mark is missing
    // from the document, nothing is collected and the comparison below fails rather than passing
    // on nothing.
    if (inside && line.size() > 2 && (line[0] == 'C' || line[0] == 'S') && line[1] == ' ') shown.push_back(line);
  }
  OneUser users{kUser, pencilVerifier(), {}};
  ko_scramClient client(kPassword, kClientNonce);
  ko_scramServer server(users.lookup(), kServerNonce);
  Exchange e = run(client, server, kUser);
  ASSERT_TRUE(e.clientOk) << client.error();
  EXPECT_EQ(shown, (std::vector<std::string>{"C " + e.clientFirst, "S " + e.serverFirst, "C " + e.clientFinal,
                                             "S " + e.serverFinal}));
}

TEST(KoScramBase64, Rfc4648Vectors) {
  // The last pair covers a zero byte and the two symbols that are not letters or digits: bytes 00
  // ff fe split into the six-bit values 0, 15, 63 and 62, which are A, P, / and +. Its length is
  // given explicitly because a plain literal would end at the zero byte.
  const std::vector<std::pair<std::string, std::string>> cases = {{"", ""},
                                                                  {"f", "Zg=="},
                                                                  {"fo", "Zm8="},
                                                                  {"foo", "Zm9v"},
                                                                  {"foob", "Zm9vYg=="},
                                                                  {"fooba", "Zm9vYmE="},
                                                                  {"foobar", "Zm9vYmFy"},
                                                                  {std::string("\0\xff\xfe", 3), "AP/+"}};
  for (auto const& c : cases) {
    EXPECT_EQ(ko_base64Encode(c.first), c.second);
    std::string back;
    EXPECT_TRUE(ko_base64Decode(c.second, &back)) << c.second;
    EXPECT_EQ(back, c.first) << c.second;
  }
}

TEST(KoScramBase64, RefusesWhatIsNotCanonicalBase64) {
  // Too little or too much padding, padding in the middle, two texts joined, blanks and line ends,
  // and the - and _ of the URL alphabet. Accepting such variants would let several texts stand for
  // the same bytes.
  for (const char* bad :
       {"Zg=", "Zg", "Z===", "====", "Zm9v=", "Zg==Zg==", "Zm9*", "Zm 9v", "=Zg=", "AB=C", "Zm9v\n", "Zm8-", "Zm8_"}) {
    std::string out;
    EXPECT_FALSE(ko_base64Decode(bad, &out)) << bad;
  }
}

// The same password is used twice, but each verifier draws its own salt, so the stored keys differ
// too. The text form must then carry all four fields through parsing without loss.
TEST(KoScramVerifier, TextRoundTripAndFreshSalts) {
  ko_scramVerifier a, b;
  ASSERT_TRUE(ko_scramMakeVerifier(kPassword, &a));
  ASSERT_TRUE(ko_scramMakeVerifier(kPassword, &b));
  EXPECT_EQ(a.iterations, 4096);
  EXPECT_EQ(a.salt.size(), 16u);
  EXPECT_NE(a.salt, b.salt);
  EXPECT_NE(a.storedKey, b.storedKey);

  std::string text = ko_scramVerifierText(a);
  // The 19 characters are the 13 of the mechanism name, the dollar sign, the 4 digits of the count
  // and the colon.
  EXPECT_EQ(text.compare(0, 19, "SCRAM-SHA-256$4096:"), 0) << text;
  ko_scramVerifier parsed;
  std::string why;
  ASSERT_TRUE(ko_scramParseVerifier(text, &parsed, &why)) << why;
  EXPECT_EQ(parsed.iterations, a.iterations);
  EXPECT_EQ(parsed.salt, a.salt);
  EXPECT_EQ(parsed.storedKey, a.storedKey);
  EXPECT_EQ(parsed.serverKey, a.serverKey);
  EXPECT_EQ(ko_scramVerifierText(parsed), text);

  // The same password and salt always make the same verifier.
  EXPECT_EQ(ko_scramVerifierText(ko_scramVerifierFromSalt(kPassword, a.salt, 4096)), text);
  // One below 4096, the smallest count accepted.
  EXPECT_FALSE(ko_scramMakeVerifier(kPassword, &a, 4095));
}

TEST(KoScramVerifier, MalformedTextsAreRefusedWithAReason) {
  const std::string key = ko_base64Encode(std::string(32, 'k'));
  const std::string salt = ko_base64Encode("saltsaltsaltsalt");
  // The layout is mechanism$count:salt$StoredKey:ServerKey, with salt and keys in base64. The keys
  // are 32 bytes because that is the size of a SHA-256 result; their content does not matter for
  // parsing.
  const std::string good = "SCRAM-SHA-256$4096:" + salt + "$" + key + ":" + key;
  ko_scramVerifier v;
  std::string why;
  ASSERT_TRUE(ko_scramParseVerifier(good, &v, &why)) << why;

  struct Case {
    std::string text;
    const char* reason;
  };
  // Each case spoils one part of the good text, and the reason must name that part, so a text
  // refused by the wrong check fails the test. The counts 4095 and 10000001 lie just outside the
  // accepted range, "+4096" shows that a sign is not taken, and the 31-byte key is valid base64 of
  // the wrong length.
  const std::vector<Case> cases = {
      {"", "does not begin"},
      {"SCRAM-SHA-1$4096:" + salt + "$" + key + ":" + key, "does not begin"},
      {"scram-sha-256$4096:" + salt + "$" + key + ":" + key, "does not begin"},
      {"SCRAM-SHA-256$4096:" + salt + "$" + key, "is not SCRAM-SHA-256$"},
      {"SCRAM-SHA-256$4096" + salt + "$" + key + ":" + key, "is not SCRAM-SHA-256$"},
      {"SCRAM-SHA-256$4095:" + salt + "$" + key + ":" + key, "iteration count"},
      {"SCRAM-SHA-256$10000001:" + salt + "$" + key + ":" + key, "iteration count"},
      {"SCRAM-SHA-256$+4096:" + salt + "$" + key + ":" + key, "iteration count"},
      {"SCRAM-SHA-256$:" + salt + "$" + key + ":" + key, "iteration count"},
      {"SCRAM-SHA-256$99999999999:" + salt + "$" + key + ":" + key, "iteration count"},
      {"SCRAM-SHA-256$4096:$" + key + ":" + key, "salt"},
      {"SCRAM-SHA-256$4096:c2Fsd!==$" + key + ":" + key, "salt"},
      {"SCRAM-SHA-256$4096:" + salt + "$" + ko_base64Encode(std::string(31, 'k')) + ":" + key, "StoredKey"},
      {"SCRAM-SHA-256$4096:" + salt + "$" + key + ":" + key + "A", "ServerKey"},
      {"SCRAM-SHA-256$4096:" + salt + "$" + key + ":" + key + ":" + key, "ServerKey"},
      {good + std::string(5000, 'A'), "too long"},
  };
  for (auto const& c : cases) {
    // Cleared so that the previous case's reason cannot satisfy the search below.
    why.clear();
    EXPECT_FALSE(ko_scramParseVerifier(c.text, &v, &why)) << c.text;
    EXPECT_NE(why.find(c.reason), std::string::npos) << c.text << " -> " << why;
  }
}

// No nonces are passed, so both machines make their own, as they do outside the recorded exchange.
// Success is checked on each side separately: the server has verified the proof, and the client
// has verified the server's signature.
TEST(KoScramExchange, RightPasswordSucceedsBothWays) {
  OneUser users{"alice", {}, {}};
  ASSERT_TRUE(ko_scramMakeVerifier("correct horse", &users.verifier));
  ko_scramClient client("correct horse");
  ko_scramServer server(users.lookup());
  Exchange e = run(client, server, "alice");
  EXPECT_TRUE(server.succeeded()) << server.error();
  EXPECT_TRUE(e.clientOk) << client.error();
  EXPECT_EQ(e.serverFinal.compare(0, 2, "v="), 0) << e.serverFinal;
  EXPECT_EQ(server.user(), "alice");
  // Fresh nonces: the client's is the start of the exchange's, which is longer.
  std::string clientNonce = attributeOf(e.clientFirst.substr(3), 'r');
  EXPECT_GE(clientNonce.size(), 20u);
  EXPECT_EQ(attributeOf(e.serverFirst, 'r').compare(0, clientNonce.size(), clientNonce), 0);
  // The server's part must add more than 20 characters of its own; an exchange that rested on the
  // client's nonce alone could be repeated by a client sending the same one.
  EXPECT_GT(attributeOf(e.serverFirst, 'r').size(), clientNonce.size() + 20);
}

// A comma ends an attribute and an equals sign starts an escape, so in the name they travel as =2C
// and =3D: "a,b=c" becomes "a=2Cb=3Dc". The lookup must receive the decoded name, or such a user
// would never be found.
TEST(KoScramExchange, NamesWithCommaAndEqualsTravelEscaped) {
  OneUser users{"a,b=c", {}, {}};
  ASSERT_TRUE(ko_scramMakeVerifier(kPassword, &users.verifier));
  ko_scramClient client(kPassword, "nonce");
  ko_scramServer server(users.lookup());
  Exchange e = run(client, server, "a,b=c");
  EXPECT_EQ(e.clientFirst, "n,,n=a=2Cb=3Dc,r=nonce");
  EXPECT_EQ(server.user(), "a,b=c");
  EXPECT_EQ(users.asked, std::vector<std::string>{"a,b=c"});
  EXPECT_TRUE(e.clientOk) << client.error();
}

// For an unknown name the server does not stop at the first message. It answers with a made-up
// salt and count and refuses only at the proof, so both exchanges have the same shape, the same
// final reply and the same error texts on both sides.
TEST(KoScramExchange, WrongPasswordAndUnknownUserGetTheSameAnswers) {
  OneUser users{"alice", {}, {}};
  ASSERT_TRUE(ko_scramMakeVerifier("right", &users.verifier));

  ko_scramClient wrong("wrong");
  ko_scramServer server1(users.lookup());
  Exchange w = run(wrong, server1, "alice");
  ko_scramClient unknown("right");
  ko_scramServer server2(users.lookup());
  Exchange u = run(unknown, server2, "mallory");

  EXPECT_EQ(w.serverFinal, KO_SCRAM_INVALID_PROOF);
  EXPECT_EQ(u.serverFinal, KO_SCRAM_INVALID_PROOF);
  EXPECT_EQ(std::string(KO_SCRAM_INVALID_PROOF), "e=invalid-proof");
  EXPECT_TRUE(server1.failed());
  EXPECT_TRUE(server2.failed());
  EXPECT_EQ(server1.error(), server2.error());
  EXPECT_EQ(wrong.error(), unknown.error());
  EXPECT_EQ(wrong.error(), "SCRAM: the server refused: invalid-proof");

  // The unknown user's server-first looks like a real one: a 16-byte salt,
  // the default count, and the same salt on every exchange of this process.
  std::string salt;
  ASSERT_TRUE(ko_base64Decode(attributeOf(u.serverFirst, 's'), &salt)) << u.serverFirst;
  EXPECT_EQ(salt.size(), 16u);
  EXPECT_EQ(attributeOf(u.serverFirst, 'i'), "4096");
  ko_scramServer again(users.lookup());
  // A new server object gives the same name the same salt. A real user's salt stays the same
  // between logins, so a decoy that changed each time would show that the name is unknown.
  EXPECT_EQ(attributeOf(again.onClientFirst("n,,n=mallory,r=abc"), 's'), attributeOf(u.serverFirst, 's'));
  ko_scramServer other(users.lookup());
  // Different names must get different salts, since real users do not share one.
  EXPECT_NE(attributeOf(other.onClientFirst("n,,n=trudy,r=abc"), 's'), attributeOf(u.serverFirst, 's'));

  // A server whose users have another count gives unknown names that one.
  ko_scramServer tuned(users.lookup());
  // If real users had 10000 iterations and decoys 4096, the count alone would tell them apart. The
  // setting changes the count only; the salt for mallory stays as it was.
  tuned.setDecoyIterations(10000);
  std::string first = tuned.onClientFirst("n,,n=mallory,r=abc");
  EXPECT_EQ(attributeOf(first, 'i'), "10000");
  EXPECT_EQ(attributeOf(first, 's'), attributeOf(u.serverFirst, 's'));
  ko_scramServer outOfBounds(users.lookup());
  // A count of 1 is outside the accepted range, so it is not used and the default of 4096 stays.
  outOfBounds.setDecoyIterations(1);
  EXPECT_EQ(attributeOf(outOfBounds.onClientFirst("n,,n=mallory,r=abc"), 'i'), "4096");
}

// The client knows the right password, yet is refused exactly as an unknown user would be. A
// damaged stored verifier, here one with an empty key, neither lets anyone in nor produces a reply
// of its own.
TEST(KoScramExchange, AVerifierOfTheWrongShapeCountsAsUnknown) {
  ko_scramVerifier broken = pencilVerifier();
  broken.storedKey.clear();
  OneUser users{kUser, broken, {}};
  ko_scramClient client(kPassword);
  ko_scramServer server(users.lookup());
  Exchange e = run(client, server, kUser);
  EXPECT_EQ(e.serverFinal, KO_SCRAM_INVALID_PROOF);
  EXPECT_FALSE(server.succeeded());
}

// Two different checks stop a repeated final. Sent unchanged, it carries the old nonce and gets
// other-error; with the new nonce put in, it passes that check and fails on the proof, which was
// computed over the old messages.
TEST(KoScramExchange, AReplayedClientFinalIsRefused) {
  OneUser users{"alice", {}, {}};
  ASSERT_TRUE(ko_scramMakeVerifier(kPassword, &users.verifier));
  ko_scramClient client(kPassword);
  ko_scramServer server(users.lookup());
  Exchange recorded = run(client, server, "alice");
  ASSERT_TRUE(recorded.clientOk);

  // The recorded messages, word for word, on a fresh exchange: its server
  // nonce is new, so the old final names another exchange.
  ko_scramServer fresh(users.lookup());
  std::string serverFirst = fresh.onClientFirst(recorded.clientFirst);
  EXPECT_NE(serverFirst, recorded.serverFirst);
  EXPECT_EQ(fresh.onClientFinal(recorded.clientFinal), "e=other-error");
  EXPECT_FALSE(fresh.succeeded());

  // The old proof under the new nonce: it proves nothing for this exchange.
  ko_scramServer fresh2(users.lookup());
  serverFirst = fresh2.onClientFirst(recorded.clientFirst);
  // The nonce is taken from the fresh server-first so that the nonce check passes and the proof
  // itself is what gets tested.
  std::string forged = "c=biws,r=" + attributeOf(serverFirst, 'r') + ",p=" + attributeOf(recorded.clientFinal, 'p');
  EXPECT_EQ(fresh2.onClientFinal(forged), KO_SCRAM_INVALID_PROOF);
  EXPECT_FALSE(fresh2.succeeded());

  // Nor does one exchange take two finals.
  EXPECT_EQ(server.onClientFinal(recorded.clientFinal), "e=other-error");
}

// The client goes through a genuine first step and then receives a final message its server did
// not make. Knowing the salt and count is thus not enough for a server to be accepted: it must
// sign this very exchange with the user's server key.
TEST(KoScramExchange, AServerThatCannotSignIsRefused) {
  OneUser users{kUser, pencilVerifier(), {}};
  struct Case {
    const char* what;
    std::string serverFinal;
  };
  // A signature from another exchange of the same user and password.
  ko_scramClient earlierClient(kPassword);
  ko_scramServer earlierServer(users.lookup());
  Exchange earlier = run(earlierClient, earlierServer, kUser);
  ASSERT_TRUE(earlier.clientOk);
  // All four are valid base64, so they reach the signature comparison. The 31-byte one is reported
  // as a wrong signature, not as a malformed message, and the recorded one fails because this
  // client's nonce is random.
  const std::vector<Case> cases = {
      {"random bytes", "v=" + ko_base64Encode(std::string(32, '\x5a'))},
      {"another exchange's", earlier.serverFinal},
      {"too short", "v=" + ko_base64Encode(std::string(31, '\x5a'))},
      {"the RFC's", kServerFinal},
  };
  for (auto const& c : cases) {
    ko_scramClient client(kPassword);
    ko_scramServer server(users.lookup());
    std::string clientFinal;
    ASSERT_TRUE(client.onServerFirst(server.onClientFirst(client.start(kUser)), &clientFinal));
    EXPECT_FALSE(client.onServerFinal(c.serverFinal)) << c.what;
    EXPECT_EQ(client.error(), "SCRAM: the server's signature is wrong: it does not hold this user's verifier")
        << c.what;
    EXPECT_FALSE(client.succeeded());
  }
}

// Exchanges on several threads at once share only the decoy secret, which
// the first of them makes.
TEST(KoScramExchange, ExchangesRunOnSeveralThreadsAtOnce) {
  // Read by all the threads and written by none. OneUser is not used here because its lookup
  // appends to a vector, which several threads must not do at once without a lock.
  const ko_scramVerifier verifier = pencilVerifier();
  auto lookup = [&verifier](std::string const& user) -> std::optional<ko_scramVerifier> {
    if (user == kUser) return verifier;
    return std::nullopt;
  };
  constexpr int kThreads = 4;
  // Each thread writes only to the element with its own index, so no lock is needed. The success
  // counts are ints and not bools because a vector<bool> packs neighbours into one word, where
  // such writes would collide.
  std::vector<std::string> unknownSalts(kThreads);
  std::vector<int> succeeded(kThreads, 0);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int round = 0; round < 3; ++round) {
        ko_scramClient client(kPassword);
        ko_scramServer server(lookup);
        if (run(client, server, kUser).clientOk && server.succeeded()) ++succeeded[static_cast<size_t>(t)];
        ko_scramClient stranger(kPassword);
        ko_scramServer refusing(lookup);
        Exchange e = run(stranger, refusing, "mallory");
        // The salt is kept only after the expected refusal, so a thread that saw anything else in
        // every round leaves its element empty and is caught below.
        if (e.serverFinal == KO_SCRAM_INVALID_PROOF)
          unknownSalts[static_cast<size_t>(t)] = attributeOf(e.serverFirst, 's');
      }
    });
  }
  // Joining comes before the checks because the threads write to these vectors, and before the end
  // of the test because they refer to its local variables.
  for (auto& th : threads) th.join();
  for (int t = 0; t < kThreads; ++t) {
    EXPECT_EQ(succeeded[static_cast<size_t>(t)], 3) << t;
    EXPECT_FALSE(unknownSalts[static_cast<size_t>(t)].empty()) << t;
    // Equal salts in every thread show that all of them used one decoy secret, even if several
    // asked for it at the same moment.
    EXPECT_EQ(unknownSalts[static_cast<size_t>(t)], unknownSalts[0]) << t;
  }
}

// The nonce is filled up so that the whole message has exactly the permitted length: the 12
// characters of the head plus the maximum less 12. That one is answered with a server-first; one
// character more is refused as badly encoded.
TEST(KoScramExchange, AtTheMessageBound) {
  OneUser users{kUser, pencilVerifier(), {}};
  std::string head = "n,,n=user,r=";
  ko_scramServer atBound(users.lookup());
  EXPECT_EQ(atBound.onClientFirst(head + std::string(KO_SCRAM_MAX_MESSAGE - head.size(), 'a')).compare(0, 2, "r="), 0);
  ko_scramServer over(users.lookup());
  EXPECT_EQ(over.onClientFirst(head + std::string(KO_SCRAM_MAX_MESSAGE - head.size() + 1, 'a')), "e=invalid-encoding");
}

// Serves both tables of messages sent to a server. The message is a std::string and not a literal
// pointer so that it can contain a zero byte, and the description also becomes the test's name, so
// it must be unique within its table.
struct ServerCase {
  const char* what;
  std::string message;
  const char* reply;
};

class KoScramServerFirstCases : public ::testing::TestWithParam<ServerCase> {};

// A refused first message must have no side effect: the user is not looked up, and the exchange is
// over. Even the recorded, correct client-final gets other-error afterwards.
TEST_P(KoScramServerFirstCases, ClientFirstIsRefused) {
  const ServerCase& c = GetParam();
  OneUser users{kUser, pencilVerifier(), {}};
  ko_scramServer server(users.lookup(), kServerNonce);
  EXPECT_EQ(server.onClientFirst(c.message), c.reply);
  EXPECT_TRUE(server.failed());
  EXPECT_FALSE(server.error().empty());
  EXPECT_TRUE(users.asked.empty()) << "looked up before the message was read whole";
  // The exchange is over: whatever comes next is refused.
  EXPECT_EQ(server.onClientFinal(kClientFinal), "e=other-error");
  EXPECT_FALSE(server.succeeded());
}

// The expected reply tells which check refused: message form, user name, mandatory extension,
// channel binding or authorization identity. Among the names, c0 af is a slash written in two
// bytes where one is enough, ed a0 80 is a surrogate code point, and e2 82 is a three-byte
// character cut short; none is valid UTF-8. The length 16 keeps the text after the zero byte in
// the message.
INSTANTIATE_TEST_SUITE_P(
    Table, KoScramServerFirstCases,
    ::testing::Values(ServerCase{"empty", "", "e=invalid-encoding"},
                      ServerCase{"header only", "n,,", "e=invalid-encoding"},
                      ServerCase{"no nonce", "n,,n=user", "e=invalid-encoding"},
                      ServerCase{"nonce first", "n,,r=abc,n=user", "e=invalid-encoding"},
                      ServerCase{"empty nonce", "n,,n=user,r=", "e=invalid-encoding"},
                      ServerCase{"nonce with DEL", "n,,n=user,r=ab\x7f", "e=invalid-encoding"},
                      ServerCase{"nonce with a blank", "n,,n=user,r=a b", "e=invalid-encoding"},
                      ServerCase{"bad extension", "n,,n=user,r=abc,1=x", "e=invalid-encoding"},
                      ServerCase{"trailing comma", "n,,n=user,r=abc,", "e=invalid-encoding"},
                      ServerCase{"unknown gs2 flag", "x,,n=user,r=abc", "e=invalid-encoding"},
                      ServerCase{"no gs2 header", "n=user,r=abc", "e=invalid-encoding"},
                      ServerCase{"a NUL", std::string("n,,n=us\0er,r=abc", 16), "e=invalid-encoding"},
                      ServerCase{"too long", "n,,n=user,r=" + std::string(5000, 'a'), "e=invalid-encoding"},
                      ServerCase{"empty name", "n,,n=,r=abc", "e=invalid-username-encoding"},
                      ServerCase{"bad escape", "n,,n=us=2Xer,r=abc", "e=invalid-username-encoding"},
                      ServerCase{"bare equals", "n,,n=us=er,r=abc", "e=invalid-username-encoding"},
                      ServerCase{"cut escape", "n,,n=user=2,r=abc", "e=invalid-username-encoding"},
                      ServerCase{"lower-case escape", "n,,n=a=2cb,r=abc", "e=invalid-username-encoding"},
                      ServerCase{"not UTF-8", "n,,n=\xff,r=abc", "e=invalid-username-encoding"},
                      ServerCase{"overlong UTF-8", "n,,n=\xc0\xaf,r=abc", "e=invalid-username-encoding"},
                      ServerCase{"surrogate", "n,,n=\xed\xa0\x80,r=abc", "e=invalid-username-encoding"},
                      ServerCase{"cut UTF-8", "n,,n=\xe2\x82,r=abc", "e=invalid-username-encoding"},
                      ServerCase{"mandatory extension", "n,,m=ext,n=user,r=abc", "e=extensions-not-supported"},
                      ServerCase{"channel binding", "p=tls-unique,,n=user,r=abc", "e=channel-binding-not-supported"},
                      ServerCase{"authorization identity", "n,a=admin,n=user,r=abc", "e=other-error"}),
    [](const ::testing::TestParamInfo<ServerCase>& param) {
      std::string name;
      // Test names may hold only letters, digits and underscores, so every other character becomes
      // an underscore. The cast is needed because isalnum is undefined for negative char values.
      for (char ch : std::string(param.param.what)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

// With "y" the client says it could do channel binding but believes the server cannot; a server
// without it treats that like "n". An optional extension after the nonce is ignored. In both cases
// the server-first is the recorded one, unchanged.
TEST(KoScramServerFirst, AcceptsYFlagAndOptionalExtensions) {
  OneUser users{kUser, pencilVerifier(), {}};
  ko_scramServer y(users.lookup(), kServerNonce);
  EXPECT_EQ(y.onClientFirst("y,,n=user,r=rOprNGfwEbeRWgbNEkqO"), kServerFirst);
  ko_scramServer ext(users.lookup(), kServerNonce);
  EXPECT_EQ(ext.onClientFirst("n,,n=user,r=rOprNGfwEbeRWgbNEkqO,x=whatever"), kServerFirst);
}

class KoScramClientFinalCases : public ::testing::TestWithParam<ServerCase> {};

// Fixed nonces bring the server to the recorded state first, so each case differs from an
// acceptable final only in what it spoils. A refusal is lasting: the correct final sent afterwards
// is refused as well.
TEST_P(KoScramClientFinalCases, ClientFinalIsRefused) {
  const ServerCase& c = GetParam();
  OneUser users{kUser, pencilVerifier(), {}};
  ko_scramServer server(users.lookup(), kServerNonce);
  ASSERT_EQ(server.onClientFirst(kClientFirst), kServerFirst);
  EXPECT_EQ(server.onClientFinal(c.message), c.reply);
  EXPECT_TRUE(server.failed());
  EXPECT_FALSE(server.succeeded());
  EXPECT_EQ(server.onClientFinal(kClientFinal), "e=other-error");
}

// The correct proof for the recorded exchange. Cases that spoil another part carry it, so that the
// proof cannot be the reason they are refused.
const std::string kProof = "p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=";
const std::string kNonceAttr = std::string("r=") + kFullNonce;

// The value eSws is base64 for "y,,", which is well formed but not the "n,," header this exchange
// began with. The nonce must match in full, so one character more or less is refused. The zero
// proof has the right 32 bytes and fails on its value; in the last case the extension itself is
// permitted, but it changes the text the proof covers, so the recorded proof no longer fits.
INSTANTIATE_TEST_SUITE_P(
    Table, KoScramClientFinalCases,
    ::testing::Values(
        ServerCase{"empty", "", "e=invalid-encoding"}, ServerCase{"binding only", "c=biws", "e=invalid-encoding"},
        ServerCase{"no proof", "c=biws," + kNonceAttr, "e=invalid-encoding"},
        ServerCase{"order", kNonceAttr + ",c=biws," + kProof, "e=invalid-encoding"},
        ServerCase{"proof not last", "c=biws," + kNonceAttr + "," + kProof + ",x=1", "e=invalid-encoding"},
        ServerCase{"proof not base64", "c=biws," + kNonceAttr + ",p=dHzb!", "e=invalid-encoding"},
        ServerCase{"proof short", "c=biws," + kNonceAttr + ",p=" + ko_base64Encode(std::string(31, 'x')),
                   "e=invalid-encoding"},
        ServerCase{"proof long", "c=biws," + kNonceAttr + ",p=" + ko_base64Encode(std::string(33, 'x')),
                   "e=invalid-encoding"},
        ServerCase{"binding not base64", "c=biw," + kNonceAttr + "," + kProof, "e=invalid-encoding"},
        ServerCase{"bad extension", "c=biws," + kNonceAttr + ",1=x," + kProof, "e=invalid-encoding"},
        ServerCase{"a NUL", std::string("c=biws,\0", 8) + kNonceAttr + "," + kProof, "e=invalid-encoding"},
        ServerCase{"too long", "c=biws," + kNonceAttr + ",x=" + std::string(5000, 'a') + "," + kProof,
                   "e=invalid-encoding"},
        ServerCase{"other header", "c=eSws," + kNonceAttr + "," + kProof, "e=channel-bindings-dont-match"},
        ServerCase{"client nonce only", "c=biws,r=rOprNGfwEbeRWgbNEkqO," + kProof, "e=other-error"},
        ServerCase{"nonce longer", "c=biws," + kNonceAttr + "x," + kProof, "e=other-error"},
        ServerCase{"nonce cut", "c=biws," + kNonceAttr.substr(0, kNonceAttr.size() - 1) + "," + kProof,
                   "e=other-error"},
        ServerCase{"zero proof", "c=biws," + kNonceAttr + ",p=" + ko_base64Encode(std::string(32, '\0')),
                   KO_SCRAM_INVALID_PROOF},
        ServerCase{"proof of an extended message", "c=biws," + kNonceAttr + ",x=1," + kProof, KO_SCRAM_INVALID_PROOF}),
    [](const ::testing::TestParamInfo<ServerCase>& param) {
      std::string name;
      for (char ch : std::string(param.param.what)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

// The error is compared as a whole, not searched for a part, so changing the wording of a client
// error means changing these tables too.
struct ClientCase {
  const char* what;
  std::string message;
  const char* error;
};

class KoScramServerFirstForClient : public ::testing::TestWithParam<ClientCase> {};

TEST_P(KoScramServerFirstForClient, IsRefused) {
  const ClientCase& c = GetParam();
  ko_scramClient client(kPassword, kClientNonce);
  ASSERT_EQ(client.start(kUser), kClientFirst);
  // A marker that must survive the call: on a refusal the client leaves the caller's output string
  // as it was, so no half-made final message can be sent by mistake.
  std::string clientFinal = "untouched";
  EXPECT_FALSE(client.onServerFirst(c.message, &clientFinal));
  EXPECT_EQ(client.error(), c.error);
  EXPECT_EQ(clientFinal, "untouched");
  // The recorded server-final would be right for this user, but a client that has refused the
  // server-first must not be brought back by it.
  EXPECT_FALSE(client.onServerFinal(kServerFinal));
  EXPECT_FALSE(client.succeeded());
}

const std::string kSaltAttr = std::string("s=") + kSalt;

// A server's nonce must begin with the client's whole nonce and go on from there, so the bare
// client nonce, a changed first letter and a shortened one are all refused. The count must be
// plain decimal digits from 4096 to 10000000: 0x1000 equals 4096 but is not accepted, and the
// 20-digit number, too large for 64 bits, gets the ordinary range error rather than wrapping round
// to some smaller value.
INSTANTIATE_TEST_SUITE_P(
    Table, KoScramServerFirstForClient,
    ::testing::Values(
        ClientCase{"refusal", "e=unknown-user", "SCRAM: the server refused: unknown-user"},
        ClientCase{"empty", "", "SCRAM: a malformed server-first message"},
        ClientCase{"no count", kNonceAttr + "," + kSaltAttr, "SCRAM: a malformed server-first message"},
        ClientCase{"order", kSaltAttr + "," + kNonceAttr + ",i=4096", "SCRAM: a malformed server-first message"},
        ClientCase{"bad extension", kNonceAttr + "," + kSaltAttr + ",i=4096,=x",
                   "SCRAM: a malformed server-first message"},
        ClientCase{"a NUL", kNonceAttr + "," + kSaltAttr + std::string(",i=4096\0", 8),
                   "SCRAM: a malformed server-first message"},
        ClientCase{"too long", kNonceAttr + "," + kSaltAttr + ",i=4096,x=" + std::string(5000, 'a'),
                   "SCRAM: a malformed server-first message"},
        ClientCase{"mandatory extension", "m=x," + kNonceAttr + "," + kSaltAttr + ",i=4096",
                   "SCRAM: the server requires an extension (m=) we do not know"},
        ClientCase{"nonce not extended", "r=rOprNGfwEbeRWgbNEkqO," + kSaltAttr + ",i=4096",
                   "SCRAM: the server's nonce does not extend ours"},
        ClientCase{"another nonce", "r=xOprNGfwEbeRWgbNEkqO%hvY," + kSaltAttr + ",i=4096",
                   "SCRAM: the server's nonce does not extend ours"},
        ClientCase{"nonce cut", "r=rOprNG," + kSaltAttr + ",i=4096", "SCRAM: the server's nonce does not extend ours"},
        ClientCase{"nonce with a blank", kNonceAttr + " x," + kSaltAttr + ",i=4096",
                   "SCRAM: the server's nonce does not extend ours"},
        ClientCase{"empty salt", kNonceAttr + ",s=,i=4096", "SCRAM: the server's salt is not base64"},
        ClientCase{"salt not base64", kNonceAttr + ",s=W22Z*J0S,i=4096", "SCRAM: the server's salt is not base64"},
        ClientCase{"count low", kNonceAttr + "," + kSaltAttr + ",i=4095",
                   "SCRAM: the server's iteration count is not a number from 4096 to 10000000"},
        ClientCase{"count high", kNonceAttr + "," + kSaltAttr + ",i=10000001",
                   "SCRAM: the server's iteration count is not a number from 4096 to 10000000"},
        ClientCase{"count huge", kNonceAttr + "," + kSaltAttr + ",i=99999999999999999999",
                   "SCRAM: the server's iteration count is not a number from 4096 to 10000000"},
        ClientCase{"count negative", kNonceAttr + "," + kSaltAttr + ",i=-4096",
                   "SCRAM: the server's iteration count is not a number from 4096 to 10000000"},
        ClientCase{"count hex", kNonceAttr + "," + kSaltAttr + ",i=0x1000",
                   "SCRAM: the server's iteration count is not a number from 4096 to 10000000"},
        ClientCase{"count empty", kNonceAttr + "," + kSaltAttr + ",i=",
                   "SCRAM: the server's iteration count is not a number from 4096 to 10000000"}),
    [](const ::testing::TestParamInfo<ClientCase>& param) {
      std::string name;
      for (char ch : std::string(param.param.what)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

class KoScramServerFinalForClient : public ::testing::TestWithParam<ClientCase> {};

// The client has already produced a correct client-final here, so only the last message is at
// fault. The correct signature sent after a bad one is refused too, which means a server gets one
// attempt.
TEST_P(KoScramServerFinalForClient, IsRefused) {
  const ClientCase& c = GetParam();
  ko_scramClient client(kPassword, kClientNonce);
  ASSERT_EQ(client.start(kUser), kClientFirst);
  std::string clientFinal;
  ASSERT_TRUE(client.onServerFirst(kServerFirst, &clientFinal));
  EXPECT_FALSE(client.onServerFinal(c.message));
  EXPECT_EQ(client.error(), c.error);
  EXPECT_FALSE(client.succeeded());
  EXPECT_FALSE(client.onServerFinal(kServerFinal));
}

// An empty v= is valid base64 for no bytes at all, so it counts as a wrong signature, while a
// value that cannot be decoded is a malformed message. The two cases that begin with the recorded
// signature show that it does not excuse a badly formed extension after it.
INSTANTIATE_TEST_SUITE_P(
    Table, KoScramServerFinalForClient,
    ::testing::Values(ClientCase{"refusal", "e=invalid-proof", "SCRAM: the server refused: invalid-proof"},
                      ClientCase{"empty", "", "SCRAM: a malformed server-final message"},
                      ClientCase{"empty signature", "v=",
                                 "SCRAM: the server's signature is wrong: it does not hold "
                                 "this user's verifier"},
                      ClientCase{"not base64", "v=6rriTRBi!", "SCRAM: a malformed server-final message"},
                      ClientCase{"other attribute", "x=1", "SCRAM: a malformed server-final message"},
                      ClientCase{"bad extension", std::string(kServerFinal) + ",1",
                                 "SCRAM: a malformed server-final message"},
                      ClientCase{"a NUL", std::string(kServerFinal) + std::string(",x=\0", 4),
                                 "SCRAM: a malformed server-final message"}),
    [](const ::testing::TestParamInfo<ClientCase>& param) {
      std::string name;
      for (char ch : std::string(param.param.what)) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
      return name;
    });

TEST(KoScramClient, OutOfOrderAndBadNames) {
  std::string out;
  ko_scramClient early(kPassword);
  // start has not been called, so there is no client nonce to compare the server's with; the
  // message is refused although it is the recorded one.
  EXPECT_FALSE(early.onServerFirst(kServerFirst, &out));
  EXPECT_EQ(early.error(), "SCRAM: a server-first message out of order");

  // The name with a zero byte needs its length given, or it would be read as just "a". All four
  // names share one error text, and start returns an empty string, which callers must not send as
  // a message.
  for (std::string name : {std::string(), std::string("\xff"), std::string("a\0b", 3), std::string(600, 'a')}) {
    ko_scramClient client(kPassword);
    EXPECT_EQ(client.start(name), "");
    EXPECT_EQ(client.error(), "SCRAM: the user name is empty, too long or not UTF-8");
  }

  ko_scramClient twice(kPassword, kClientNonce);
  EXPECT_EQ(twice.start(kUser), kClientFirst);
  // A client object serves one exchange; a second start gives no message instead of beginning
  // again.
  EXPECT_EQ(twice.start(kUser), "");

  // Extensions the server adds after its count are ignored.
  ko_scramClient ext(kPassword, kClientNonce);
  ext.start(kUser);
  EXPECT_TRUE(ext.onServerFirst(std::string(kServerFirst) + ",x=later", &out)) << ext.error();
}

}  // namespace
