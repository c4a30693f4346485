// Authentication and rights on the wire: the extension offer, the SCRAM
// exchange as exact bytes against the real server loop (the exchange of
// docs/protocol.md among them), the refusals a server with users gives, and
// the client's side against a scripted server.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "client/xn_auth.h"
#include "client/xn_client.h"
#include "kernel/ko_log.h"
#include "kernel/ko_scram.h"
#include "kernel/ku_assert.h"
#include "protocol/xn_extensions.h"
#include "protocol/xn_protocol.h"
#include "server/xn_auth.h"
#include "server/xn_connect.h"
#include "server/xn_metrics.h"
#include "server/xn_service.h"
#include "tests/support/xn_bytes.h"
#include "tests/support/xn_scriptedServer.h"
#include "tests/support/xn_serverThread.h"
#include "tests/support/xn_wireClient.h"

using namespace xnt;

namespace {

// RFC 7677's example: the user "user", the password "pencil", its salt and nonces.
const char kSalt64[] = "W22ZaJ0SNY7soEsUEjb6gQ==";
const char kClientNonce[] = "rOprNGfwEbeRWgbNEkqO";
// The combined nonce of an exchange is the client's part followed by the server's, which is how
// the tests below join these two constants.
const char kServerNonce[] = "%hvYDpWUa2RaTCAfuxFIlj)hNlF$k0";

// With the salt and the 4096 rounds fixed, one password gives the same text on each call. The log
// test relies on this when it searches the events for the verifier.
std::string verifierText(std::string const& password) {
  std::string salt;
  ko_base64Decode(kSalt64, &salt);
  return ko_scramVerifierText(ko_scramVerifierFromSalt(password, salt, 4096));
}

// "user" and "bob" may create range and hintRange only; "carol" comes by certificate.
std::shared_ptr<const xn_users> testUsers() {
  auto users = std::make_shared<xn_users>();
  std::string why;
  // A line holds the user, then a verifier or the word cert, then the enumerators allowed. A
  // trailing star matches by prefix, so hint* covers hintRange, while a plain range does not cover
  // rangeOrParent.
  std::string text = "user " + verifierText("pencil") + " range\n" + "bob " + verifierText("secret") +
                     " range hint*\n" + "carol cert range*\n";
  EXPECT_TRUE(users->parse(text, "users", &why)) << why;
  return users;
}

// The count comes from the items given, so an offer with a wrong count has to be built by hand, as
// the malformed cases do.
Bytes offer(std::vector<std::pair<std::string, int>> const& items) {
  Bytes b;
  b.s16(XN_CLIENT_EXTENSIONS).i32(static_cast<int>(items.size()));
  for (auto const& i : items) b.str(i.first).i32(i.second);
  return b;
}
Bytes authMessage(std::string const& m) { return Bytes().s16(XN_CLIENT_AUTHENTICATE).str(m); }
Bytes okText(std::string const& m) { return Bytes().s16(XN_REPLY_OK).str(m); }
Bytes errorReply(std::string const& m) { return Bytes().s16(XN_REPLY_ERROR).str(m); }

// Reads one OK-and-text reply; the text, or a note of what came instead.
std::string readOkText(xnt_WireClient& c) {
  // Six bytes are the two-byte code and the four-byte length of the text. Any other start gives
  // "!" and the hex of all that came, which cannot pass for a server message beginning with "r=".
  std::string head = c.expect(6);
  if (head.size() < 6 || head[0] != 0 || head[1] != XN_REPLY_OK) return "!" + hex(head + c.readAll());
  // The length has its high byte first: 00 00 01 02 gives 258. The casts keep bytes from 0x80 up
  // from being sign-extended where char is signed.
  int n = (static_cast<unsigned char>(head[2]) << 24) | (static_cast<unsigned char>(head[3]) << 16) |
          (static_cast<unsigned char>(head[4]) << 8) | static_cast<unsigned char>(head[5]);
  return c.expect(static_cast<size_t>(n));
}

// The server loop of the suite, with the users set for each test.
class Auth : public ::testing::Test {
 protected:
  // One server runs for the whole suite, so its counters keep growing from test to test. Tests
  // that check them compare a snapshot taken before with one taken after.
  static void SetUpTestSuite() { server = new xnt_ServerThread(); }
  static void TearDownTestSuite() {
    delete server;
    server = nullptr;
  }
  void SetUp() override { xn_setServerUsers(testUsers()); }
  // Takes the users away again, so that code running later in this process meets a server without
  // users.
  void TearDown() override { xn_setServerUsers(nullptr); }

  // Connects a scripted client and runs a whole exchange: true when admitted.
  // The server's first message and the client-final sent are kept.
  bool login(xnt_WireClient& c, std::string const& user, std::string const& password,
             std::string* clientFinal = nullptr, std::string* lastReply = nullptr) {
    // False stands for a failed connect, a server message that the client rejects, or a refusal.
    // `clientFinal` and `lastReply` are left untouched when the exchange ends before their step.
    if (!c.connect(server->address())) return false;
    ko_scramClient scram(password);
    c.send(authMessage(scram.start(user)));
    std::string first = readOkText(c);
    std::string final;
    // A "!" note from readOkText is no valid server message either, so an early refusal also ends
    // here.
    if (!scram.onServerFirst(first, &final)) return false;
    if (clientFinal != nullptr) *clientFinal = final;
    c.send(authMessage(final));
    // OK or error, then a string: the whole reply, without waiting for more.
    std::string reply = c.expect(6);
    if (reply.size() == 6) {
      int n = (static_cast<unsigned char>(reply[2]) << 24) | (static_cast<unsigned char>(reply[3]) << 16) |
              (static_cast<unsigned char>(reply[4]) << 8) | static_cast<unsigned char>(reply[5]);
      // The bound keeps a senseless length from making the test wait for bytes that will not come.
      // With a length out of range the reply stays at its six bytes.
      if (n > 0 && n <= 4096) reply += c.expect(static_cast<size_t>(n));
    }
    if (lastReply != nullptr) *lastReply = reply;
    // The two-byte code alone decides; a caller interested in the text takes it from `lastReply`.
    return reply.compare(0, 2, Bytes().s16(XN_REPLY_OK).bytes()) == 0;
  }

  // An inline static member is defined right here and needs no separate definition outside the
  // class.
  inline static xnt_ServerThread* server = nullptr;
};

// --- The negotiation ---

TEST_F(Auth, AServerWithoutUsersGrantsTheListingAndNoAuthentication) {
  // Undoes what SetUp installed, before the connection is made.
  xn_setServerUsers(nullptr);
  xnt_WireClient c;
  ASSERT_TRUE(c.connect(server->address())) << c.error();
  // Four items are offered and one is granted: without users there is no scram-sha-256, zstd is
  // not granted, and the two list entries become a single grant at version 2.
  c.send(offer({{"scram-sha-256", 1}, {"list", 2}, {"list", 1}, {"zstd", 1}}));
  // "list" at the highest version offered that the server speaks.
  Bytes want = Bytes().s16(XN_REPLY_OK).i32(1).str("list").i32(2).str("");
  EXPECT_EQ(hex(c.expect(want.bytes().size())), hex(want));
  // The Parts' requests work as before, with no authentication.
  c.send(createRequest("range", 0, Bytes().i32(1).i32(3)));
  EXPECT_EQ(hex(c.expect(6)), hex(Bytes().s16(XN_REPLY_OK).i32(0)));
}

TEST_F(Auth, AServerWithUsersGrantsScramUntilAuthenticated) {
  xnt_WireClient c;
  ASSERT_TRUE(c.connect(server->address())) << c.error();
  c.send(offer({{"list", 1}, {"scram-sha-256", 1}}));
  // Each grant is a name, a version and a further text, which is empty for both of these. The
  // grants are expected in the order of the offer.
  Bytes want = Bytes().s16(XN_REPLY_OK).i32(2).str("list").i32(1).str("").str("scram-sha-256").i32(1).str("");
  EXPECT_EQ(hex(c.expect(want.bytes().size())), hex(want));
  // An empty offer is valid: it gets an OK with zero grants, and it may follow an earlier offer on
  // the same connection.
  c.send(offer({}));
  EXPECT_EQ(hex(c.expect(6)), hex(Bytes().s16(XN_REPLY_OK).i32(0)));
}

TEST_F(Auth, AMalformedOfferIsAnErrorAndTheConnectionEnds) {
  struct Case {
    Bytes request;
    std::string text;
  };
  // The count of 33 and the name of 65 bytes are each one past their limit. A name of length -1 is
  // the encoding of the empty text. In the last case the first item is good, which shows that one
  // bad item fails the whole offer.
  std::vector<Case> cases = {
      {Bytes().s16(XN_CLIENT_EXTENSIONS).i32(33), "an offer of 33 extensions (at most 32)"},
      {Bytes().s16(XN_CLIENT_EXTENSIONS).i32(-1), "an offer of -1 extensions (at most 32)"},
      {Bytes().s16(XN_CLIENT_EXTENSIONS).i32(1).str(std::string(65, 'a')).i32(1),
       "an extension name of 65 bytes (at most 64)"},
      {Bytes().s16(XN_CLIENT_EXTENSIONS).i32(1).i32(-1).i32(1), "an extension without a name"},
      {Bytes().s16(XN_CLIENT_EXTENSIONS).i32(2).str("list").i32(1).str("x").i32(0), "the version 0 of extension x"},
  };
  // Each case needs its own connection because the server ends it after the error.
  for (auto const& k : cases) {
    xnt_WireClient c;
    ASSERT_TRUE(c.connect(server->address())) << c.error();
    c.send(k.request);
    Bytes want = errorReply("Protocol error: XN_CLIENT_EXTENSIONS: " + k.text);
    EXPECT_EQ(hex(c.expect(want.bytes().size())), hex(want)) << k.text;
    EXPECT_TRUE(c.expectClosed()) << k.text;
  }
}

// --- The recorded exchange of docs/protocol.md ---

// The bytes of a block of the document between `<!-- NAME -->` and
// `<!-- /NAME -->`: lines "C hex..  note" and "S hex..  note", one side's in turn.
std::vector<std::pair<char, std::string>> documentedTurns(std::string const& name, std::string* why) {
  std::string path = std::string(QORXN_SOURCE_DIR) + "/docs/protocol.md";
  std::ifstream in(path);
  if (!in) {
    *why = "cannot read " + path;
    // An empty result means failure, with the reason in `why`; a block that is not found is
    // reported the same way at the end.
    return {};
  }
  std::vector<std::pair<char, std::string>> turns;
  std::string line;
  bool inBlock = false;
  while (std::getline(in, line)) {
    if (line.find("<!-- " + name + " -->") != std::string::npos) {
      inBlock = true;
      continue;
    }
    if (inBlock && line.find("<!-- /" + name + " -->") != std::string::npos) break;
    // Lines in the block that do not begin with C or S and a blank are skipped, so prose or fences
    // between the markers do no harm.
    if (!inBlock || line.size() < 3 || (line[0] != 'C' && line[0] != 'S') || line[1] != ' ') continue;
    // Two blanks end the hex and begin the note. In "C 00 05  code" they are found at 7, so the
    // five characters from position 2, "00 05", are parsed. Without a note the whole rest of the
    // line is hex.
    size_t note = line.find("  ", 2);
    std::istringstream words(line.substr(2, note == std::string::npos ? std::string::npos : note - 2));
    std::string word, bytes;
    while (words >> word) bytes += static_cast<char>(std::stoi(word, nullptr, 16));
    // Neighbouring lines of one side are joined into one turn, so a message may be spread over
    // several lines, each with its own note.
    if (!turns.empty() && turns.back().first == line[0]) {
      turns.back().second += bytes;
    } else {
      turns.emplace_back(line[0], bytes);
    }
  }
  if (turns.empty()) *why = "no block " + name + " in " + path;
  return turns;
}

TEST_F(Auth, TheDocumentedExchangeIsWhatTheServerAnswers) {
  // The second argument supplies the server's nonce. It has to be fixed before the connection is
  // made, or the server's answers could not equal the recorded bytes.
  xn_setServerUsers(testUsers(), [] { return std::string(kServerNonce); });
  std::string why;
  auto turns = documentedTurns("auth exchange", &why);
  ASSERT_FALSE(turns.empty()) << why;
  xnt_WireClient c;
  ASSERT_TRUE(c.connect(server->address())) << c.error();
  // The turns are replayed in the document's order: the client's are sent as they stand, and for
  // the server's exactly as many bytes are read as the document shows.
  for (auto const& t : turns) {
    if (t.first == 'C') {
      ASSERT_TRUE(c.send(t.second));
    } else {
      EXPECT_EQ(hex(c.expect(t.second.size())), hex(t.second));
    }
  }
  // What the document says of the exchange is what the library computes.
  ko_scramClient scram("pencil", kClientNonce);
  std::string first = scram.start("user");
  std::string final;
  // The server's first message is put together from the constants, not taken from the wire, so
  // this half checks the document against the library independently of the server.
  ASSERT_TRUE(
      scram.onServerFirst(std::string("r=") + kClientNonce + kServerNonce + ",s=" + kSalt64 + ",i=4096", &final));
  // Looks for the message inside a turn instead of comparing for equality, because a turn also
  // holds the request code and the length in front of the text.
  auto sent = [&turns](std::string const& m) {
    for (auto const& t : turns)
      if (t.first == 'C' && t.second.find(m) != std::string::npos) return true;
    return false;
  };
  EXPECT_TRUE(sent(first)) << first;
  EXPECT_TRUE(sent(final)) << final;
}

// --- Refusals ---

TEST_F(Auth, RequestsBeforeAuthenticationAreRefusedAndTheConnectionEnds) {
  // The unknown code 77 must get the same answer as the real requests: an unauthenticated client
  // does not learn which codes exist.
  std::vector<std::pair<std::string, Bytes>> requests = {
      {"create", createRequest("range", 0, Bytes().i32(1).i32(3))},
      {"batch", batchRequest(0, 10)},
      {"listing", Bytes().s16(XN_CLIENT_LIST_ENUMS)},
      {"destroy", destroyRequest(0)},
      {"unknown code", Bytes().s16(77)},
  };
  for (auto const& r : requests) {
    xnt_WireClient c;
    ASSERT_TRUE(c.connect(server->address())) << c.error();
    c.send(r.second);
    Bytes want = errorReply(XN_AUTH_REQUIRED_TEXT);
    EXPECT_EQ(hex(c.expect(want.bytes().size())), hex(want)) << r.first;
    EXPECT_TRUE(c.expectClosed()) << r.first;
  }
  // In the middle of an exchange too.
  xnt_WireClient c;
  ASSERT_TRUE(c.connect(server->address())) << c.error();
  ko_scramClient scram("pencil");
  c.send(authMessage(scram.start("user")));
  // The server has accepted the first message and now waits for the client's proof. The listing
  // sent next takes the place of that proof.
  ASSERT_EQ(readOkText(c).substr(0, 2), "r=");
  c.send(Bytes().s16(XN_CLIENT_LIST_ENUMS));
  Bytes want = errorReply(XN_AUTH_REQUIRED_TEXT);
  EXPECT_EQ(hex(c.expect(want.bytes().size())), hex(want));
  EXPECT_TRUE(c.expectClosed());
}

TEST_F(Auth, AWrongPasswordAndAnUnknownUserGetTheSameReply) {
  // The counters cover all the tests run so far, so only differences from this snapshot mean
  // something.
  xn_metrics before = xn_serverMetrics();
  std::string wrong, unknown;
  {
    xnt_WireClient c;
    EXPECT_FALSE(login(c, "bob", "not the secret", nullptr, &wrong));
  }
  {
    xnt_WireClient c;
    EXPECT_FALSE(login(c, "mallory", "secret", nullptr, &unknown));
  }
  // The unknown user is also told that the proof is invalid, not that the name is unknown. Both
  // whole replies are compared, code and length included.
  std::string want = errorReply("authentication failed: e=invalid-proof");
  EXPECT_EQ(hex(wrong), hex(want));
  EXPECT_EQ(hex(unknown), hex(want));
  xn_metrics after = xn_serverMetrics();
  // Index 1 counts refused authentications and index 0 admitted ones.
  EXPECT_EQ(after.authentications[1] - before.authentications[1], 2);
  EXPECT_EQ(after.authentications[0] - before.authentications[0], 0);
}

// A refused authentication is counted as such, an exchange that broke the
// protocol's rules as a protocol error: by the kind of each failure.
TEST_F(Auth, ARefusalAndABrokenExchangeAreCountedApart) {
  struct Case {
    const char* what;
    std::function<std::string(xnt_WireClient&)> run;  // the reply the server ended with
    int tag;
    std::string text;
  } cases[] = {
      {"a wrong password",
       [this](xnt_WireClient& c) {
         // The result of login is of no use here; the reply to compare comes back through `last`.
         std::string last;
         login(c, "bob", "not the secret", nullptr, &last);
         return last;
       },
       xn_errAuth, "authentication failed: e=invalid-proof"},
      {"a message past the limit",
       [](xnt_WireClient& c) {
         if (!c.connect(server->address())) return std::string();
         // Only the length is sent, one past the limit of 4096, and no text follows. The server
         // has to refuse on the length alone; if it waited for the text, readAll would not get
         // this reply.
         c.send(Bytes().s16(XN_CLIENT_AUTHENTICATE).i32(static_cast<int>(KO_SCRAM_MAX_MESSAGE) + 1));
         return c.readAll();
       },
       xn_errProtocol, "Protocol error: an authentication message of 4097 bytes"},
  };
  for (Case const& k : cases) {
    SCOPED_TRACE(k.what);
    xn_metrics before = xn_serverMetrics();
    xnt_WireClient c;
    EXPECT_EQ(hex(k.run(c)), hex(errorReply(k.text)));
    // The reply can reach this thread before the server's thread has counted it, so the counter is
    // polled. After 20 seconds the loop gives up and the checks below report the missing count.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (xn_serverMetrics().errorReplies[k.tag] == before.errorReplies[k.tag] &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::yield();
    }
    xn_metrics after = xn_serverMetrics();
    // All tags are checked, not just the expected one, so a failure that is counted under two
    // kinds shows up too.
    for (int t = 0; t < xn_kErrorTags; ++t) {
      EXPECT_EQ(after.errorReplies[t] - before.errorReplies[t], t == k.tag ? 1 : 0) << xn_errorTagName(t);
    }
  }
}

TEST_F(Auth, AReplayedClientProofIsRefused) {
  std::string recorded;
  {
    // The inner block closes the first connection, so the replay runs on a connection of its own.
    xnt_WireClient c;
    ASSERT_TRUE(login(c, "bob", "secret", &recorded));
  }
  // The same client nonce, a new server nonce: the old proof is for another exchange.
  xnt_WireClient c;
  ASSERT_TRUE(c.connect(server->address())) << c.error();
  // The recorded message holds the combined nonce after ",r=". Its first 24 characters are sent
  // again as the client's nonce, and the check on `first` makes sure that the server took them
  // over.
  std::string nonce = recorded.substr(recorded.find(",r=") + 3, 24);
  c.send(authMessage("n,,n=bob,r=" + nonce));
  std::string first = readOkText(c);
  ASSERT_EQ(first.compare(0, 2 + nonce.size(), "r=" + nonce), 0) << first;
  // Cuts the combined nonce out of the new message: in "r=abcXYZ,s=" the comma is at 8, so six
  // characters from position 2 give "abcXYZ". It must not occur in the recorded message, or the
  // server would have repeated its nonce and the old proof would fit.
  EXPECT_EQ(recorded.find(first.substr(2, first.find(',') - 2)), std::string::npos);
  // The recorded message names the old combined nonce, which does not belong to this exchange. The
  // expected error is therefore other-error and not the invalid-proof of a wrong password.
  c.send(authMessage(recorded));
  Bytes want = errorReply("authentication failed: e=other-error");
  EXPECT_EQ(hex(c.expect(want.bytes().size())), hex(want));
  EXPECT_TRUE(c.expectClosed());
}

TEST_F(Auth, AForbiddenEnumeratorIsRefusedAndLeftOutOfTheListing) {
  xnt_WireClient c;
  ASSERT_TRUE(login(c, "bob", "secret"));
  c.send(Bytes().s16(XN_CLIENT_LIST_ENUMS));
  // Bob's rights are range and hint*, so of the enumerators registered only these two names
  // appear.
  Bytes listing = Bytes().s16(XN_REPLY_OK).i32(2).str("hintRange").i32(2).str("range").i32(2);
  EXPECT_EQ(hex(c.expect(listing.bytes().size())), hex(listing));
  c.send(createRequest("range", 0, Bytes().i32(1).i32(3)));
  EXPECT_EQ(hex(c.expect(6)), hex(Bytes().s16(XN_REPLY_OK).i32(0)));
  // This name begins with range, but bob's entry has no star after it, so it must not match. The
  // create just before shows that the connection itself was in order.
  c.send(createRequest("rangeOrParent", 0, Bytes().i32(1).i32(3)));
  Bytes want = errorReply("the user 'bob' may not create 'rangeOrParent'");
  EXPECT_EQ(hex(c.expect(want.bytes().size())), hex(want));
  EXPECT_TRUE(c.expectClosed());
}

TEST_F(Auth, AnExchangeIsRunOncePerConnection) {
  xnt_WireClient c;
  ASSERT_TRUE(login(c, "bob", "secret"));
  // A well-formed first message, so the refusal is due to the state of the connection and not to
  // the content.
  c.send(authMessage("n,,n=bob,r=abc"));
  Bytes want = errorReply("Protocol error: the connection has authenticated already");
  EXPECT_EQ(hex(c.expect(want.bytes().size())), hex(want));
  EXPECT_TRUE(c.expectClosed());
}

// The log has one event per authentication, naming the user and the result
// and no secret.
TEST_F(Auth, EachAuthenticationIsLoggedWithoutSecrets) {
  // Filled by the server's threads, read here, under its lock; shared with
  // the sink, which a connection that closes late may still call.
  struct Seen {
    // Guards `events`. The sink runs on the server's threads while the test waits on `arrived`.
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<ko_logEvent> events;
  };
  auto log = std::make_shared<Seen>();
  ko_logLevel level = ko_logThreshold();
  // Authentication events have level info, as checked below, so a higher threshold could keep them
  // from the sink. The old level and the old sink are both put back before the checks.
  ko_setLogLevel(ko_logInfo);
  // The sink captures the shared pointer by value, which keeps `Seen` alive for a call that comes
  // after the test has returned.
  ko_logSink previous = ko_setLogSink([log](ko_logEvent const& e) {
    std::lock_guard<std::mutex> guard(log->lock);
    log->events.push_back(e);
    log->arrived.notify_all();
  });
  std::string clientFinal;
  {
    xnt_WireClient ok;
    EXPECT_TRUE(login(ok, "bob", "secret", &clientFinal));
    xnt_WireClient refused;
    EXPECT_FALSE(login(refused, "bob", "wrong-guess"));
  }
  std::vector<ko_logEvent> seen;
  {
    std::unique_lock<std::mutex> guard(log->lock);
    // Counts authentication events only, since the sink receives whatever else the server logs as
    // well. The wait calls it with the lock held.
    auto two = [&] {
      int n = 0;
      for (auto const& e : log->events) n += e.event == "authentication";
      return n >= 2;
    };
    // A client can have its reply before the event has been logged, hence the wait. It releases
    // the lock meanwhile so that the sink can add events.
    EXPECT_TRUE(log->arrived.wait_for(guard, std::chrono::seconds(10), two));
    // Copied under the lock, so events arriving later do not disturb the loop below.
    seen = log->events;
  }
  ko_setLogSink(previous);
  ko_setLogLevel(level);
  std::vector<std::string> results;
  // The proof is everything after ",p=" in bob's final message, which login kept.
  std::string proof = clientFinal.substr(clientFinal.find(",p=") + 3);
  for (auto const& e : seen) {
    std::string all = e.event;
    for (auto const& f : e.fields) all += " " + f.name + "=" + f.value;
    // The search covers both passwords, the proof that was sent and the verifier from the users'
    // text. It runs on every event, before the other kinds are skipped.
    for (std::string secret : {std::string("secret"), std::string("wrong-guess"), proof, verifierText("secret")})
      EXPECT_EQ(all.find(secret), std::string::npos) << all;
    if (e.event != "authentication") continue;
    EXPECT_EQ(e.level, ko_logInfo);
    std::string user, result;
    for (auto const& f : e.fields) {
      if (f.name == "user") user = f.value;
      if (f.name == "result") result = f.value;
    }
    EXPECT_EQ(user, "bob");
    results.push_back(result);
  }
  EXPECT_EQ(results, (std::vector<std::string>{"ok", "refused"}));
}

// --- TLS client certificates ---

TEST_F(Auth, ACertificateEntryAdmitsItsUserWithoutScram) {
  struct Case {
    std::string certName;
    bool admitted;
  };
  // Bob has an entry, but one with a password, so a certificate in his name does not admit him.
  // Mallory has no entry, and the empty string is a connection without a certificate name.
  for (Case const& k : std::vector<Case>{{"carol", true}, {"bob", false}, {"mallory", false}, {"", false}}) {
    // The connection object is used directly, with no socket behind it: its state can be asked
    // before and after the certificate name is handed over.
    xn_connect connection(xn_theService);
    EXPECT_TRUE(connection.awaitsAuthentication());
    EXPECT_EQ(connection.xn_admitCertificate(k.certName), k.admitted) << k.certName;
    EXPECT_EQ(connection.awaitsAuthentication(), !k.admitted) << k.certName;
    EXPECT_EQ(connection.user(), k.admitted ? k.certName : std::string());
  }
  // Without users there is nothing to wait for, and a certificate then admits nobody, not even
  // carol, whose entry is gone.
  xn_setServerUsers(nullptr);
  xn_connect open(xn_theService);
  EXPECT_FALSE(open.awaitsAuthentication());
  EXPECT_FALSE(open.xn_admitCertificate("carol"));
}

// --- The client's side ---

// The first error raised on this thread while `body` runs.
template <class F>
std::string raisedBy(F body) {
  std::string text;
  // Later errors are ignored once `text` is filled. The sink refers to this function's local
  // variable, so the previous sink must be back before the function returns.
  ku_reportSink previous = ku_setErrorSink([&](ku_msgProj, ku_str const&, ku_str const& message) {
    if (text.empty()) text = message.str();
  });
  body();
  ku_setErrorSink(previous);
  return text;
}

std::vector<int> walkRange(ko_File* f, int first, int last) {
  std::vector<int> walked;
  // The order matters: the constructor names the enumerator, the two bounds are then written
  // straight to the stream, and xn_DoneClientInfo closes the creation before the walk may begin.
  xn_ClientEnum* c = new xn_ClientEnum(f, nullptr, "range");
  f->writeInt(first);
  f->writeInt(last);
  c->xn_DoneClientInfo();
  xn_Enum* e = c;
  // first() and next() return zero at the end, so an empty range gives an empty vector.
  for (short ok = e->first(); ok; ok = e->next()) walked.push_back(e->cref());
  xn_kEnum(e);
  return walked;
}

TEST_F(Auth, TheRightPasswordWalks) {
  xn_metrics before = xn_serverMetrics();
  xn_credentials who;
  who.user = "bob";
  who.password = "secret";
  ko_File* f = xn_connectToService(ku_str(server->address().c_str()), who);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(walkRange(f, 1, 5), (std::vector<int>{1, 2, 3, 4, 5}));
  EXPECT_EQ(xn_serverMetrics().authentications[0] - before.authentications[0], 1);
}

TEST_F(Auth, TheProcessCredentialsServeEveryConnection) {
  xn_setCredentials("bob", "secret");
  ko_File* f = xn_connectToService(ku_str(server->address().c_str()));
  // Cleared right after connecting and before the ASSERT, so that a failure here cannot leave
  // bob's credentials to later tests.
  xn_setCredentials("", "");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(walkRange(f, 3, 4), (std::vector<int>{3, 4}));
}

TEST_F(Auth, TheClientSaysTheSameForAWrongPasswordAndAnUnknownUser) {
  for (auto const& [user, password] :
       std::vector<std::pair<std::string, std::string>>{{"bob", "wrong"}, {"mallory", "secret"}}) {
    xn_credentials who;
    who.user = user;
    who.password = password;
    ko_File* f = nullptr;
    // The stream goes out through the captured `f`, because raisedBy returns only the text of the
    // error.
    std::string text = raisedBy([&] { f = xn_connectToService(ku_str(server->address().c_str()), who); });
    EXPECT_EQ(f, nullptr);
    // The message names the user and the address but not which of the two was wrong, the name or
    // the password.
    EXPECT_EQ(text, "authentication failed for user '" + user + "' at " + server->address());
  }
}

TEST_F(Auth, CredentialsAgainstAServerWithoutUsersAreNotNeeded) {
  xn_setServerUsers(nullptr);
  xn_credentials who;
  who.user = "bob";
  who.password = "secret";
  // The server grants no scram-sha-256 here, and the client goes on without authenticating instead
  // of failing.
  ko_File* f = xn_connectToService(ku_str(server->address().c_str()), who);
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(walkRange(f, 1, 2), (std::vector<int>{1, 2}));
}

// The client's bytes against a scripted server, with RFC 7677's nonces.
TEST(AuthClient, TheClientSendsTheDocumentedExchangeAndChecksTheSignature) {
  const std::string clientFirst = std::string("n,,n=user,r=") + kClientNonce;
  const std::string serverFirst = std::string("r=") + kClientNonce + kServerNonce + ",s=" + kSalt64 + ",i=4096";
  // The script compares this message byte for byte, so the proof must come out of the password
  // pencil, the salt, the 4096 rounds and both nonces exactly as written.
  const std::string clientFinal =
      std::string("c=biws,r=") + kClientNonce + kServerNonce + ",p=dHzbZapWIk4jUhN+Ute9ytag9zjfMHgsqmmiz7AndVQ=";
  struct Case {
    std::string serverFinal;
    bool admitted;
  };
  // The two signatures differ only in their first characters, and the server answers OK with both.
  // In the second case the refusal can only come from the client's own check.
  for (Case const& k : std::vector<Case>{{"v=6rriTRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=", true},
                                         {"v=AAAATRBi23WpRR/wtup+mMhUZUn/dB5nLTJRsjl95G4=", false}}) {
    ScriptedServer srv;
    // Packed batches are offered beside authentication, in the one offer.
    srv.bareHandshake()
        .expect(offer({{"packed", 1}, {"scram-sha-256", 1}}), "offer")
        .sendAndFlush(Bytes().s16(XN_REPLY_OK).i32(1).str("scram-sha-256").i32(1).str(""))
        .expect(authMessage(clientFirst), "client-first")
        .sendAndFlush(okText(serverFirst))
        .expect(authMessage(clientFinal), "client-final")
        .sendAndFlush(okText(k.serverFinal))
        .readToEnd();
    srv.start();
    // The third value fixes the client's nonce; without it the messages could not be written down
    // in advance.
    xn_credentials who{"user", "pencil", kClientNonce};
    ko_File* f = nullptr;
    std::string text = raisedBy([&] { f = xn_connectToService(ku_str(srv.address().c_str()), who); });
    EXPECT_EQ(f != nullptr, k.admitted) << text;
    if (!k.admitted) {
      EXPECT_NE(text.find("signature is wrong"), std::string::npos) << text;
    }
    // Has to come before the join: the script reads to the end of the stream, which it reaches
    // only when the client closes. In the refused case `f` is null and the delete does nothing.
    delete f;
    EXPECT_TRUE(srv.join());
    EXPECT_TRUE(srv.matched()) << srv.report();
  }
}

TEST(AuthClient, AnswersTheMechanismDoesNotAllowAreFailures) {
  struct Case {
    Bytes answer;
    std::string failure;
  };
  // In the first answer each grant is good by itself and only the repeat is wrong. The answer with
  // three grants stops after the count, so it must be refused without reading on. An empty error
  // text gets a wording of its own.
  std::vector<Case> cases = {
      {Bytes().s16(XN_REPLY_OK).i32(2).str("list").i32(1).str("").str("list").i32(1).str(""),
       "a protocol error: the server granted list twice"},
      {Bytes().s16(XN_REPLY_OK).i32(1).str("list").i32(2).str(""),
       "a protocol error: the server granted list v2, which was not offered"},
      {Bytes().s16(XN_REPLY_OK).i32(3), "a protocol error: a grant of 3 extensions where 2 were offered"},
      {Bytes().s16(XN_REPLY_ERROR).str(""), "the server refused without saying why"},
  };
  for (Case const& k : cases) {
    ScriptedServer srv;
    srv.handshake().expect(offer({{"list", 1}, {"scram-sha-256", 1}}), "offer").sendAndFlush(k.answer).readToEnd();
    srv.start();
    std::unique_ptr<ko_File> f(xn_connectToService(ku_str(srv.address().c_str())));
    ASSERT_TRUE(f);
    xn_extensionAnswer answer = xn_negotiateExtensions(f.get(), {{"list", 1}, {"scram-sha-256", 1}}, 10000000);
    EXPECT_EQ(answer.status, xn_negotiateFailed) << k.failure;
    // No grant may be left in a failed answer, not even the valid one read before the repeat in
    // the first case.
    EXPECT_TRUE(answer.grants.empty());
    EXPECT_EQ(answer.failure, k.failure);
    // Closes the client's end, which the script's readToEnd waits for; the join would otherwise
    // not return.
    f.reset();
    EXPECT_TRUE(srv.join());
    EXPECT_TRUE(srv.matched()) << srv.report();
  }
}

TEST(AuthClient, AServerWithoutExtensionsIsUsedOnANewConnection) {
  // The script spans two connections. The offer on the first gets the unknown-request error, and
  // acceptNext then takes a second one on which the create must follow the handshake directly.
  ScriptedServer srv;
  // The second connection offers nothing: the server has shown it knows no
  // extension.
  srv.bareHandshake()
      .expect(offer({{"packed", 1}, {"scram-sha-256", 1}}), "offer")
      .sendAndFlush(errorReply(XN_UNKNOWN_REQUEST_TEXT))
      .acceptNext()
      .bareHandshake()
      .expect(createRequest("range", 0), "create")
      .sendAndFlush(Bytes().s16(XN_REPLY_OK).i32(0))
      .expect(destroyRequest(0), "destroy")
      .sendAndFlush(Bytes().s16(XN_REPLY_OK))
      .readToEnd();
  srv.start();
  xn_credentials who{"user", "pencil", ""};
  ko_File* f = xn_connectToService(ku_str(srv.address().c_str()), who);
  ASSERT_NE(f, nullptr);
  xn_ClientEnum* c = new xn_ClientEnum(f, nullptr, "range");
  c->xn_DoneClientInfo();
  // The slot is the number in the scripted reply to the create.
  EXPECT_EQ(c->slot, 0);
  xn_Enum* e = c;
  // Sends the destroy request that the script expects next and ends the stream for its readToEnd.
  xn_kEnum(e);
  EXPECT_TRUE(srv.join());
  EXPECT_TRUE(srv.matched()) << srv.report();
}

}  // namespace

namespace {

// The client takes a refusal by the kind of the server's reply: the opening
// the server gives it, not any text that begins with the same words.
TEST(AuthClient, ARefusalIsToldByItsKind) {
  const std::string clientFirst = std::string("n,,n=user,r=") + kClientNonce;
  // `refused` tells which of two messages the user sees. "authentication failedness" starts with
  // the same words as a refusal but lacks the colon after them, so it must count as an ordinary
  // failure and be quoted in full.
  struct Case {
    std::string reply;
    bool refused;
    ku_errKind kind;
  } cases[] = {
      {"authentication failed: e=unknown-user", true, ku_errKind::unauthenticated},
      {"authentication failed: e=other-error", true, ku_errKind::unauthenticated},
      {"authentication failedness", false, ku_errKind::failed},
      {"Protocol error: XN_CLIENT_AUTHENTICATE", false, ku_errKind::badRequest},
  };
  for (Case const& k : cases) {
    SCOPED_TRACE(k.reply);
    ScriptedServer srv;
    srv.bareHandshake()
        .expect(offer({{"packed", 1}, {"scram-sha-256", 1}}), "offer")
        .sendAndFlush(Bytes().s16(XN_REPLY_OK).i32(1).str("scram-sha-256").i32(1).str(""))
        .expect(authMessage(clientFirst), "client-first")
        .sendAndFlush(errorReply(k.reply))
        .readToEnd();
    srv.start();
    xn_credentials who{"user", "pencil", kClientNonce};
    ko_File* f = nullptr;
    // Starts with a kind that no case expects, so a sink that was never called shows up as a
    // mismatch.
    ku_errKind kind = ku_errKind::threw;
    std::string text;
    ku_reportSink previous = ku_setErrorSink([&](ku_msgProj, ku_str const&, ku_str const& message) {
      text = message.str();
      // The kind is asked for inside the sink, while the report is being delivered. Unlike
      // raisedBy, this sink keeps the last report and not the first.
      kind = ku_reportKind();
    });
    f = xn_connectToService(ku_str(srv.address().c_str()), who);
    ku_setErrorSink(previous);
    EXPECT_EQ(f, nullptr);
    EXPECT_EQ(text, k.refused ? "authentication failed for user 'user' at " + srv.address()
                              : "authentication with " + srv.address() + " failed: " + k.reply);
    // Compared by name, so that a failure prints readable words instead of a bare enum value.
    EXPECT_EQ(std::string(ku_errKindName(kind)), ku_errKindName(k.kind));
    EXPECT_TRUE(srv.join());
    EXPECT_TRUE(srv.matched()) << srv.report();
  }
}

// A stream that breaks or goes silent in the exchange is told by its kind too.
TEST(AuthClient, ASilentServerIsATimeOut) {
  const std::string clientFirst = std::string("n,,n=user,r=") + kClientNonce;
  ScriptedServer srv;
  srv.bareHandshake()
      .expect(offer({{"packed", 1}, {"scram-sha-256", 1}}), "offer")
      .sendAndFlush(Bytes().s16(XN_REPLY_OK).i32(1).str("scram-sha-256").i32(1).str(""))
      .expect(authMessage(clientFirst), "client-first")
      .readToEnd();
  srv.start();
  xn_credentials who{"user", "pencil", kClientNonce};
  // 200,000 microseconds, which the message gives as 0.2 s. The script reads the client's first
  // message and never answers it, so only this limit ends the exchange.
  who.timeoutUs = 200 * 1000;
  // Starts with a kind other than the expected one, so the check cannot pass unless a report
  // arrives.
  ku_errKind kind = ku_errKind::failed;
  std::string text;
  ku_reportSink previous = ku_setErrorSink([&](ku_msgProj, ku_str const&, ku_str const& message) {
    text = message.str();
    kind = ku_reportKind();
  });
  ko_File* f = xn_connectToService(ku_str(srv.address().c_str()), who);
  ku_setErrorSink(previous);
  EXPECT_EQ(f, nullptr);
  EXPECT_EQ(text, "authentication with " + srv.address() + " failed: no answer within 0.2 s");
  EXPECT_EQ(kind, ku_errKind::timeout);
  // The join also shows that the client closed its stream after the time-out, since the script
  // reads until the end.
  EXPECT_TRUE(srv.join());
}

}  // namespace
