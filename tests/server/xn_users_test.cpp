// The users file: the lines it takes, each kind of bad line named with its
// number, the refusal of a file others may read, certificate users, and the
// rights as globs of enumerator names.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "kernel/ko_scram.h"
#include "server/xn_users.h"

namespace {

// Feeds user lists to xn_users and checks both what it accepts and what it answers afterwards.
// Text goes in through parse, with a label that starts its error messages, or through load, which
// takes a path and also judges the file's type and mode. The entries are then read back through
// find, verifier, mayCreate, creatable and certificateUser, and the last test hands the verifiers
// to a real SCRAM client and server. Each verifier is made from a known password, so a test can
// compare the stored text or log in with it. The on-disk tests share a fixture that owns a
// temporary directory.
std::string verifierOf(std::string const& password) {
  ko_scramVerifier v;
  EXPECT_TRUE(ko_scramMakeVerifier(password, &v));
  return ko_scramVerifierText(v);
}

// A directory of its own for each test, removed with what it holds.
class UsersFile : public ::testing::Test {
 protected:
  void SetUp() override {
    char templ[] = "/tmp/xnt_users_XXXXXX";
    // mkdtemp writes the chosen name over the X's, so the template has to be a writable array and
    // not a pointer to a literal. A fatal failure here also keeps the test body from running
    // without a directory.
    ASSERT_NE(::mkdtemp(templ), nullptr);
    dir_ = templ;
  }
  void TearDown() override {
    // rmdir removes only an empty directory, so the files go first.
    for (std::string const& f : files_) ::unlink(f.c_str());
    ::rmdir(dir_.c_str());
  }
  // This member hides the system call of the same name inside the fixture, which is why the body
  // has to spell ::write.
  std::string write(std::string const& name, std::string const& text, mode_t mode) {
    std::string path = dir_ + "/" + name;
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // An ASSERT macro returns without a value, so a helper that returns a string has to use
    // EXPECT.
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
    ::close(fd);
    // The mode given to open is cut by the umask: under 022, a requested 0660 would become 0640.
    // chmod sets the exact bits, so the mode under test is the one on disk.
    EXPECT_EQ(::chmod(path.c_str(), mode), 0);
    files_.push_back(path);
    return path;
  }

  std::string dir_;
  std::vector<std::string> files_;
};

TEST(XnUsers, GoodLinesOfEveryForm) {
  const std::string alice = verifierOf("alice's");
  const std::string bob = verifierOf("bob's");
  const std::string text =
      "# users of this server\n"
      "\n"
      "alice " +
      alice +
      " range* list\n"
      "  \t\n"
      "bob\t" +
      bob +
      "\t*   # bob may create anything\r\n"
      "carol " +
      verifierOf("carol's") +
      "\n"
      "node1.example cert range*\n"
      "   # an indented comment\n"
      "a,b=c " +
      verifierOf("odd") + " x";  // no end of line at the end
  xn_users users;
  std::string why;
  ASSERT_TRUE(users.parse(text, "users", &why)) << why;
  EXPECT_EQ(users.size(), 5u);

  const xn_userEntry* a = users.find("alice");
  // Fatal, because the lines below dereference the pointer.
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->line, 3);
  EXPECT_FALSE(a->byCertificate);
  EXPECT_EQ(a->patterns, (std::vector<std::string>{"range*", "list"}));
  ASSERT_TRUE(users.verifier("alice").has_value());
  EXPECT_EQ(ko_scramVerifierText(*users.verifier("alice")), alice);
  // Exactly one pattern: neither the trailing comment nor the carriage return before the newline
  // may turn into another.
  EXPECT_EQ(users.find("bob")->patterns, std::vector<std::string>{"*"});
  EXPECT_EQ(ko_scramVerifierText(*users.verifier("bob")), bob);
  // A line with no patterns is valid; it gives a user who can be looked up but has no rights.
  EXPECT_TRUE(users.find("carol")->patterns.empty());
  EXPECT_EQ(users.find("a,b=c")->line, 9);

  const xn_userEntry* node = users.find("node1.example");
  ASSERT_NE(node, nullptr);
  EXPECT_TRUE(node->byCertificate);
  EXPECT_FALSE(users.verifier("node1.example").has_value()) << "a certificate user has no password";
  EXPECT_FALSE(users.verifier("dave").has_value());
  EXPECT_EQ(users.find("dave"), nullptr);
}

TEST(XnUsers, EachBadLineIsNamedWithItsNumber) {
  const std::string v = verifierOf("pw");
  struct Case {
    std::string text;
    std::string why;
  };
  // Each text is paired with its whole message. Cutting four characters from the verifier drops
  // the last base64 group of the ServerKey, so 44 characters become 40 and decode to 30 bytes
  // instead of 32. Password and certificate users share one set of names, so a repeat across the
  // two forms is refused too. The name of 513 bytes is one over the limit.
  const std::vector<Case> cases = {
      {"alice\n", "users:1: \"alice\" has no verifier (NAME VERIFIER PATTERN... or NAME cert PATTERN...)"},
      {"# one\n\nalice # a comment too soon\n",
       "users:3: \"alice\" has no verifier (NAME VERIFIER PATTERN... or NAME cert PATTERN...)"},
      {"alice " + v + "\nbob SCRAM-SHA-1$4096:c2FsdA==$a:b *\n",
       "users:2: the verifier does not begin with SCRAM-SHA-256$"},
      {"alice password *\n", "users:1: the verifier does not begin with SCRAM-SHA-256$"},
      {"alice SCRAM-SHA-256$1000:c2FsdA==$a:b *\n",
       "users:1: the verifier's iteration count is not a number from 4096 to 10000000"},
      {"alice " + v.substr(0, v.size() - 4) + " *\n", "users:1: the verifier's ServerKey is not 32 bytes of base64"},
      {"alice " + v + " *\nbob " + v + "\nalice " + v + "\n", "users:3: \"alice\" is already on line 1"},
      {"alice cert *\nalice " + v + "\n", "users:2: \"alice\" is already on line 1"},
      {"alice " + v + " ra\x01nge\n", "users:1: a control character"},
      {"alice " + v + "\n\x7f\n", "users:2: a control character"},
      {"\xff\xfe " + v + "\n", "users:1: the name is not UTF-8 or longer than 512 bytes"},
      {std::string(513, 'n') + " " + v + "\n", "users:1: the name is not UTF-8 or longer than 512 bytes"},
      // Only the first bad line is told.
      {"x\ny\n", "users:1: \"x\" has no verifier (NAME VERIFIER PATTERN... or NAME cert PATTERN...)"},
  };
  for (auto const& c : cases) {
    xn_users users;
    std::string why;
    EXPECT_FALSE(users.parse(c.text, "users", &why)) << c.text;
    EXPECT_EQ(why, c.why) << c.text;
    // Several cases have a good line before the bad one, so zero users here shows that parsing is
    // all or nothing.
    EXPECT_EQ(users.size(), 0u);
  }
}

TEST(XnUsers, AFailedLoadKeepsWhatWasThere) {
  xn_users users;
  std::string why;
  ASSERT_TRUE(users.parse("alice " + verifierOf("pw") + " *\n", "users", &why)) << why;
  // The line for bob is good by itself, but the broken line after it rejects the whole text, so
  // bob is not added and alice is not dropped.
  EXPECT_FALSE(users.parse("bob " + verifierOf("pw") + "\nbroken\n", "users", &why));
  EXPECT_NE(users.find("alice"), nullptr);
  EXPECT_EQ(users.find("bob"), nullptr);
}

TEST_F(UsersFile, OnlyTheOwnerMayReadIt) {
  const std::string text = "alice " + verifierOf("pw") + " *\n";
  for (mode_t mode : {mode_t{0600}, mode_t{0400}}) {
    xn_users users;
    std::string why;
    EXPECT_TRUE(users.load(write("ok" + std::to_string(mode), text, mode), &why)) << why;
    EXPECT_NE(users.find("alice"), nullptr);
  }
  struct Case {
    mode_t mode;
    const char* text;
  };
  // One stray bit is enough: 0620 gives the group only write and 0601 gives others only execute,
  // and both are refused. The file name carries the mode in decimal, while the message must show
  // it in octal.
  for (Case c : {Case{0640, "0640"}, Case{0604, "0604"}, Case{0620, "0620"}, Case{0644, "0644"}, Case{0601, "0601"},
                 Case{0660, "0660"}}) {
    xn_users users;
    std::string why;
    std::string path = write("loose" + std::to_string(c.mode), text, c.mode);
    EXPECT_FALSE(users.load(path, &why)) << c.text;
    EXPECT_EQ(why, path + ": mode " + c.text +
                       " lets group or others in; a file of secrets must be 0600 or stricter (chmod 600)");
    EXPECT_EQ(users.size(), 0u);
  }

  xn_users users;
  std::string why;
  EXPECT_FALSE(users.load(dir_ + "/missing", &why));
  EXPECT_EQ(why, dir_ + "/missing: No such file or directory");
  // With a mode that passes the permission rule, only the file type is left as a reason to refuse
  // the directory.
  ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
  EXPECT_FALSE(users.load(dir_, &why));
  EXPECT_EQ(why, dir_ + ": not a regular file");

  // A bad line names the file and the line.
  std::string path = write("bad", text + "bob\n", 0600);
  EXPECT_FALSE(users.load(path, &why));
  EXPECT_EQ(why, path + ":2: \"bob\" has no verifier (NAME VERIFIER PATTERN... or NAME cert PATTERN...)");
}

TEST(XnUsers, RightsAreGlobsOfEnumeratorNames) {
  const std::string v = verifierOf("pw");
  xn_users users;
  std::string why;
  ASSERT_TRUE(users.parse("alice " + v +
                              " range* list h?nt* [ab]x\n"
                              "bob " +
                              v +
                              " *\n"
                              "carol " +
                              v +
                              "\n"
                              "node cert rangeMinus*\n",
                          "users", &why))
      << why;
  struct Case {
    const char* user;
    // A std::string, since one case carries a NUL inside the name, which a plain C string would
    // end at.
    std::string name;
    bool may;
  };
  // A pattern must cover the whole name, with case counting: "list" does not admit "listing", and
  // "range*" does not admit "Range". In "h?nt*" the question mark needs exactly one character, so
  // "hintRange" passes and "hnt" fails. The name with a NUL after "range" is refused although its
  // visible start fits "range*"; a comparison that stopped at the NUL would let it through. A lone
  // star matches even the empty name.
  const std::vector<Case> cases = {
      {"alice", "range", true},
      {"alice", "rangeAndParent", true},
      {"alice", "list", true},
      {"alice", "listing", false},
      {"alice", "hintRange", true},
      {"alice", "hnt", false},
      {"alice", "ax", true},
      {"alice", "cx", false},
      {"alice", "Range", false},
      {"alice", "browse", false},
      {"alice", std::string("range\0x", 7), false},
      {"bob", "anything", true},
      {"bob", "", true},
      {"carol", "range", false},
      {"node", "rangeMinusParent", true},
      {"node", "range", false},
      {"dave", "range", false},
  };
  for (auto const& c : cases) EXPECT_EQ(users.mayCreate(c.user, c.name), c.may) << c.user << " " << c.name;

  const std::vector<std::string> listing = {"browse", "hintRange", "list", "range", "rangeAndParent", "zeta"};
  // The result keeps the listing's order, not the order of alice's patterns, where range* comes
  // before h?nt*.
  EXPECT_EQ(users.creatable("alice", listing),
            (std::vector<std::string>{"hintRange", "list", "range", "rangeAndParent"}));
  EXPECT_EQ(users.creatable("bob", listing), listing);
  EXPECT_TRUE(users.creatable("carol", listing).empty());
  EXPECT_TRUE(users.creatable("dave", listing).empty());
}

TEST(XnUsers, ACertificateStandsForTheCertUserItNames) {
  xn_users users;
  std::string why;
  ASSERT_TRUE(users.parse("alice " + verifierOf("pw") +
                              " *\n"
                              "node1.example cert *\n"
                              "node2 cert range*\n",
                          "users", &why))
      << why;
  struct Case {
    std::vector<std::string> names;  // subject CN, then the alternative names
    std::optional<std::string> user;
  };
  const std::vector<Case> cases = {
      {{"node1.example"}, std::string("node1.example")},
      {{"www.example", "node2"}, std::string("node2")},
      {{"node1.example", "node1.example"}, std::string("node1.example")},
      {{"node1.example", "node2"}, std::nullopt},  // names two users
      {{"alice"}, std::nullopt},                   // a password user
      {{"NODE2"}, std::nullopt},
      {{"node2.example"}, std::nullopt},
      {{}, std::nullopt},
  };
  for (auto const& c : cases) EXPECT_EQ(users.certificateUser(c.names), c.user) << ::testing::PrintToString(c.names);
}

TEST(XnUsers, ItsVerifiersServeAnExchange) {
  xn_users users;
  std::string why;
  ASSERT_TRUE(users.parse("alice " + verifierOf("s3cret") + " *\nnode cert *\n", "users", &why)) << why;
  // Holds users by reference, so users must outlive each server that calls it.
  auto lookup = [&users](std::string const& name) { return users.verifier(name); };
  struct Case {
    const char* user;
    const char* password;
    bool succeeds;
  };
  for (Case c : {Case{"alice", "s3cret", true}, Case{"alice", "secret", false}, Case{"node", "s3cret", false},
                 Case{"bob", "s3cret", false}}) {
    ko_scramClient client(c.password);
    ko_scramServer server(lookup);
    std::string clientFinal;
    // Must hold for all four cases, even where the lookup finds no verifier: the server still
    // sends a first message the client can answer, and the refusal comes only at the final step.
    ASSERT_TRUE(client.onServerFirst(server.onClientFirst(client.start(c.user)), &clientFinal)) << client.error();
    std::string serverFinal = server.onClientFinal(clientFinal);
    EXPECT_EQ(server.succeeded(), c.succeeds) << c.user << " " << c.password;
    // The client reaches its own verdict from the server's last message, so both ends must agree
    // on the outcome.
    EXPECT_EQ(client.onServerFinal(serverFinal), c.succeeds) << c.user << " " << c.password;
    if (!c.succeeds) {
      // A wrong password, a certificate user and an unknown name all get the same final error, so
      // the reply does not tell which names exist.
      EXPECT_EQ(serverFinal, KO_SCRAM_INVALID_PROOF);
    }
  }
}

}  // namespace
