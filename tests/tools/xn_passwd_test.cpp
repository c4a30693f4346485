// xnpasswd as a process: the password through a pipe on standard input or
// typed on a terminal, and the line it prints serving a SCRAM exchange with
// that password and no other.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kernel/ko_scram.h"
#include "server/xn_users.h"
#include "tests/tools/xn_toolProcess.h"

namespace {

// Runs xnpasswd in two ways, with a pipe as standard input (runWithInput) or on a pseudo-terminal
// (Terminal), and judges the line it prints by using it. authenticates() parses that line as a
// users file and plays a whole SCRAM exchange in memory between a client that knows a password and
// a server that knows just the line. PasswdRun carries the result of a piped run; its exit code
// stays -1 when the program could not be started. The terminal tests must wait for each prompt
// before they type.
struct PasswdRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs xnpasswd with `input` on a pipe as its standard input, to the end.
PasswdRun runWithInput(std::vector<std::string> const& args, std::string const& input) {
  PasswdRun r;
  xnt_Program p;
  p.setInput(input);
  if (!p.start(xnt_toolPath("xnpasswd"), args)) {
    // A fatal gtest assertion returns without a value and so cannot be used in a function that
    // returns one; the failure is recorded and the caller gets exit code -1.
    ADD_FAILURE() << p.error();
    return r;
  }
  int status = p.wait(60000);
  if (status == -1) ADD_FAILURE() << "xnpasswd did not end within 60 s";
  r.exitCode = xnt_exitCode(status);
  r.out = p.out();
  r.err = p.err();
  return r;
}

// The exchange of `user` with `password` against the users file `text`.
bool authenticates(std::string const& text, std::string const& user, std::string const& password) {
  xn_users users;
  std::string why;
  EXPECT_TRUE(users.parse(text, "xnpasswd", &why)) << why;
  ko_scramClient client(password);
  // The lambda holds users by reference, so users must outlive the server; declared earlier, it is
  // destroyed later.
  ko_scramServer server([&users](std::string const& n) { return users.verifier(n); });
  std::string clientFinal;
  // Read from the inside out: the client's first message goes to the server, whose answer lets the
  // client compute its final message. A client that rejects that answer ends the exchange as a
  // failure.
  if (!client.onServerFirst(server.onClientFirst(client.start(user)), &clientFinal)) return false;
  bool clientOk = client.onServerFinal(server.onClientFinal(clientFinal));
  // Both ends must come to the same verdict, for a wrong password as well as for the right one.
  EXPECT_EQ(clientOk, server.succeeded());
  return server.succeeded();
}

TEST(XnPasswd, ItsLineVerifiesThePasswordAndNoOther) {
  PasswdRun r = runWithInput({"alice", "range*", "list"}, "pencil\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // 25 is the length of the compared text: 6 for the name and blank, 13 for the mechanism, then
  // "$", "4096" and ":". No --iterations was given, so 4096 is the default.
  ASSERT_EQ(r.out.compare(0, 25, "alice SCRAM-SHA-256$4096:"), 0) << r.out;
  // The patterns follow at the end in the order given; " range* list" and its newline are 13
  // characters.
  EXPECT_EQ(r.out.substr(r.out.size() - 13), " range* list\n") << r.out;
  EXPECT_EQ(r.out.find("pencil"), std::string::npos);
  // The first newline being the last character means exactly one line, which can be appended to a
  // users file as it is.
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";

  EXPECT_TRUE(authenticates(r.out, "alice", "pencil"));
  EXPECT_FALSE(authenticates(r.out, "alice", "pencil "));
  EXPECT_FALSE(authenticates(r.out, "alice", "Pencil"));
  EXPECT_FALSE(authenticates(r.out, "alice", ""));

  xn_users users;
  std::string why;
  ASSERT_TRUE(users.parse(r.out, "xnpasswd", &why)) << why;
  // "range*" covers rangeAndParent by its beginning, while browse fits neither "range*" nor
  // "list".
  EXPECT_TRUE(users.mayCreate("alice", "rangeAndParent"));
  EXPECT_FALSE(users.mayCreate("alice", "browse"));

  // Each run draws a fresh salt.
  PasswdRun again = runWithInput({"alice", "range*", "list"}, "pencil\n");
  ASSERT_EQ(again.exitCode, 0) << again.err;
  EXPECT_NE(again.out, r.out);
}

TEST(XnPasswd, TheFirstLineOfStandardInputIsThePassword) {
  struct Case {
    const char* what;
    std::string input;
    const char* password;
  };
  // The password ends before the first LF, and a CR just before it is dropped too; blanks and
  // non-ASCII bytes belong to the password and are kept.
  for (Case const& c :
       {Case{"no end of line", "pencil", "pencil"}, Case{"CRLF", "pencil\r\n", "pencil"},
        Case{"further lines", "pencil\nsharpener\n", "pencil"}, Case{"blanks kept", " pen cil \n", " pen cil "},
        Case{"UTF-8 bytes as they are", "p\xc3\xa9ncil\n", "p\xc3\xa9ncil"}}) {
    PasswdRun r = runWithInput({"bob"}, c.input);
    ASSERT_EQ(r.exitCode, 0) << c.what << ": " << r.err;
    EXPECT_EQ(r.out.compare(0, 4, "bob "), 0) << r.out;
    EXPECT_TRUE(authenticates(r.out, "bob", c.password)) << c.what;
    EXPECT_FALSE(authenticates(r.out, "bob", "other")) << c.what;
  }
}

TEST(XnPasswd, RefusesWhatItCannotUse) {
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int exitCode;
    const char* err;
  };
  // Status 1 is for a password that cannot be used, status 2 for a bad command line. The numbers
  // sit on the edges: 1025 bytes is one above the limit and 4095 one below the least count.
  // "4096x" shows that a number must end where its digits end, and the byte 0xff never occurs in
  // UTF-8.
  const std::vector<Case> cases = {
      {{"bob"}, "", 1, "xnpasswd: no password on standard input\n"},
      {{"bob"}, "\n", 1, "xnpasswd: an empty password\n"},
      {{"bob"}, std::string(1025, 'p') + "\n", 1, "xnpasswd: the password is longer than 1024 bytes\n"},
      {{}, "pencil\n", 2, "xnpasswd: no user name (see xnpasswd --help)\n"},
      {{"--password", "pencil", "bob"}, "pencil\n", 2, "xnpasswd: unknown option --password (see xnpasswd --help)\n"},
      {{"bo b"},
       "pencil\n",
       2,
       "xnpasswd: a user name is UTF-8 without blanks or control characters, and does not begin with '#'\n"},
      {{"#bob"},
       "pencil\n",
       2,
       "xnpasswd: a user name is UTF-8 without blanks or control characters, and does not begin with '#'\n"},
      {{"\xff"},
       "pencil\n",
       2,
       "xnpasswd: a user name is UTF-8 without blanks or control characters, and does not begin with '#'\n"},
      {{"bob", "ran ge*"},
       "pencil\n",
       2,
       "xnpasswd: a pattern has no blanks or control characters, and does not begin with '#'\n"},
      {{"--iterations", "4095", "bob"},
       "pencil\n",
       2,
       "xnpasswd: --iterations takes a number from 4096 to 10000000 (see xnpasswd --help)\n"},
      {{"--iterations", "4096x", "bob"},
       "pencil\n",
       2,
       "xnpasswd: --iterations takes a number from 4096 to 10000000 (see xnpasswd --help)\n"},
      {{"--iterations"},
       "pencil\n",
       2,
       "xnpasswd: --iterations takes a number from 4096 to 10000000 (see xnpasswd --help)\n"},
  };
  for (auto const& c : cases) {
    PasswdRun r = runWithInput(c.args, c.input);
    EXPECT_EQ(r.exitCode, c.exitCode) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.err, c.err) << ::testing::PrintToString(c.args);
    EXPECT_EQ(r.out, "") << ::testing::PrintToString(c.args);
  }
}

TEST(XnPasswd, IterationsAndNamesPassThrough) {
  PasswdRun r = runWithInput({"--iterations", "10000", "a,b=c", "*"}, "pencil\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // Comma and equals sign separate the fields of SCRAM messages and are escaped inside a user
  // name, so this name authenticates only if client and server agree on the escaping.
  EXPECT_EQ(r.out.compare(0, 26, "a,b=c SCRAM-SHA-256$10000:"), 0) << r.out;
  EXPECT_TRUE(authenticates(r.out, "a,b=c", "pencil"));
}

// The terminal: a pseudo-terminal is the program's standard input, output and
// error, and its controlling terminal, as an interactive run has it.
class Terminal {
 public:
  bool start(std::vector<std::string> const& args) {
    // The terminal has to be chosen before the start, because a process gets its standard streams
    // and controlling terminal as it is launched.
    program_.useOwnTerminal();
    return program_.start(xnt_toolPath("xnpasswd"), args);
  }
  // Reads until `text` has arrived (true) or the terminal ends or 60 s pass.
  bool waitFor(std::string const& text) { return program_.waitForText(text, 60000); }
  void type(std::string const& text) { EXPECT_TRUE(program_.type(text)); }
  // Everything up to the end, then the exit code.
  int finish() { return xnt_exitCode(program_.wait(60000)); }
  // Standard output and standard error share the terminal, so prompts, messages and the printed
  // line are all found in this one text.
  const std::string& seen() const { return program_.out(); }

 private:
  xnt_Program program_;
};

TEST(XnPasswd, OnATerminalThePasswordIsAskedTwiceWithoutEcho) {
  Terminal t;
  ASSERT_TRUE(t.start({"carol", "range*"}));
  ASSERT_TRUE(t.waitFor("Password: ")) << t.seen();
  // Typed only after the prompt: a terminal echoes what arrives while echo is still on, and the
  // password would then show up in seen().
  t.type("pencil\n");
  ASSERT_TRUE(t.waitFor("Again: ")) << t.seen();
  t.type("pencil\n");
  EXPECT_EQ(t.finish(), 0) << t.seen();
  EXPECT_EQ(t.seen().find("pencil"), std::string::npos) << "echoed: " << t.seen();
  size_t at = t.seen().find("carol SCRAM-SHA-256$");
  ASSERT_NE(at, std::string::npos) << t.seen();
  std::string line = t.seen().substr(at);
  // A terminal normally turns a newline into CR LF, so the line is cut at whichever of the two
  // comes first.
  line.erase(line.find_first_of("\r\n"));
  EXPECT_TRUE(authenticates(line, "carol", "pencil"));
  EXPECT_FALSE(authenticates(line, "carol", "pencils"));
}

TEST(XnPasswd, OnATerminalTwoDifferentPasswordsAreRefused) {
  Terminal t;
  ASSERT_TRUE(t.start({"carol"}));
  ASSERT_TRUE(t.waitFor("Password: ")) << t.seen();
  t.type("pencil\n");
  ASSERT_TRUE(t.waitFor("Again: ")) << t.seen();
  // "pen" is the beginning of "pencil", so a comparison that stopped at the shorter length would
  // wrongly accept it.
  t.type("pen\n");
  EXPECT_EQ(t.finish(), 1) << t.seen();
  EXPECT_NE(t.seen().find("xnpasswd: the two passwords differ"), std::string::npos) << t.seen();
  EXPECT_EQ(t.seen().find("SCRAM-SHA-256$"), std::string::npos) << t.seen();
}

}  // namespace
