// Authentication through the real programs: xnserve --users admitting the
// users of a 0600 file, xnwalk --user with the password from XN_PASSWORD or
// from ~/.xnpass, and the plain refusals of both programs.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kernel/ko_scram.h"
#include "tests/support/xn_tempDir.h"
#include "tests/tools/xn_toolProcess.h"

namespace {

const int kRunMs = 120000;

// A fresh folder of its own: the HOME of one xnwalk, or where a users file lives.
std::string freshDir(std::string const& name) { return xnt::freshDir("auth_" + name); }

std::string writeFile(std::string const& path, std::string const& text, mode_t mode) {
  // The temporary stream closes the file at the end of this statement, so the text is written
  // before chmod, which sets the mode exactly, whatever the umask.
  std::ofstream(path) << text;
  ::chmod(path.c_str(), mode);
  return path;
}

// bob may create range and hintRange; his password is "Tr0ub4dor".
std::string usersFile(mode_t mode) {
  ko_scramVerifier v;
  EXPECT_TRUE(ko_scramMakeVerifier("Tr0ub4dor", &v));
  // The line holds the user, the verifier made from the password, and the names he may create:
  // range stands for itself alone, as rangeOrParent is refused below, while hint* lets hintRange
  // through.
  return writeFile(freshDir("users") + "/users", "bob " + ko_scramVerifierText(v) + " range hint*\n", mode);
}

class AuthTools : public ::testing::Test {
 protected:
  // gtest makes a new fixture per test, so each test has an xnserve of its own; the ASSERT keeps
  // the body from running when it did not start.
  void SetUp() override { ASSERT_TRUE(server.start({"--users", usersFile(0600)})) << server.error(); }
  xnt_RunResult walk(std::vector<std::string> args, std::vector<std::string> env) {
    args.insert(args.begin(), {"--server", server.address()});
    return xnt_run(xnt_toolPath("xnwalk"), args, kRunMs, env);
  }
  xnt_Server server;
};

TEST_F(AuthTools, XnwalkWithThePasswordInTheEnvironmentWalks) {
  xnt_RunResult r = walk({"--user", "bob", "range", "1", "3"}, {"XN_PASSWORD=Tr0ub4dor"});
  EXPECT_EQ(xnt_exitCode(r.status), 0) << r.err;
  EXPECT_EQ(r.out, "1\n2\n3\n");
  EXPECT_EQ(r.err.find("Tr0ub4dor"), std::string::npos);
}

TEST_F(AuthTools, AWrongPasswordAndAnUnknownUserFailAlike) {
  for (std::string user : {"bob", "mallory"}) {
    xnt_RunResult r = walk({"--user", user, "range", "1", "3"}, {"XN_PASSWORD=not-it"});
    EXPECT_EQ(xnt_exitCode(r.status), 1) << user;
    // Whole messages are compared: a known and an unknown user differ by the name they gave and
    // nothing else, so the answer does not tell which users exist.
    EXPECT_EQ(r.err, "xnwalk: authentication failed for user '" + user + "' at " + server.address() + "\n");
    EXPECT_EQ(r.out, "");
  }
}

TEST_F(AuthTools, NoUserAgainstAServerWithUsersSaysWhatToGive) {
  xnt_RunResult r = walk({"range", "1", "3"}, {});
  EXPECT_EQ(xnt_exitCode(r.status), 1);
  EXPECT_EQ(r.err, "xnwalk: " + server.address() + " requires a user (give --user)\n");
  xnt_RunResult listed = walk({"--list"}, {});
  EXPECT_EQ(xnt_exitCode(listed.status), 1);
  EXPECT_EQ(listed.err, "xnwalk: " + server.address() + " requires a user (give --user)\n");
}

TEST_F(AuthTools, AForbiddenEnumeratorIsRefusedAndNotListed) {
  xnt_RunResult r = walk({"--user", "bob", "rangeOrParent", "1", "3"}, {"XN_PASSWORD=Tr0ub4dor"});
  EXPECT_EQ(xnt_exitCode(r.status), 1);
  EXPECT_NE(r.err.find("the user 'bob' may not create 'rangeOrParent'"), std::string::npos) << r.err;
  xnt_RunResult listed = walk({"--user", "bob", "--list"}, {"XN_PASSWORD=Tr0ub4dor"});
  EXPECT_EQ(xnt_exitCode(listed.status), 0) << listed.err;
  EXPECT_EQ(listed.out,
            "hintRange  first last  first..last with the hints frag c/1000, conf c%1000, map c%7\n"
            "range      first last  the crefs first..last, both included\n");
}

TEST_F(AuthTools, ThePassFileServesOnlyWhenNoOneElseMayReadIt) {
  std::string port = std::to_string(server.port());
  struct Case {
    std::string lines;
    mode_t mode;
    bool walks;
  };
  // In the first case alice's line fits the address but not the user; in the third the port 1 does
  // not fit, so the search goes on to the next line. Taking either would give the password nope
  // and fail. The last case has the lines of the second, so the mode alone makes the difference.
  std::vector<Case> cases = {
      {"# comment\n127.0.0.1:" + port + ":alice:nope\n127.0.0.1:" + port + ":bob:Tr0ub4dor\n", 0600, true},
      {"*:*:*:Tr0ub4dor\n", 0400, true},
      {"127.0.0.1:1:bob:nope\n*:" + port + ":bob:Tr0ub4dor\n", 0600, true},
      {"*:*:*:Tr0ub4dor\n", 0644, false},
  };
  for (Case const& k : cases) {
    std::string home = freshDir("home");
    writeFile(home + "/.xnpass", k.lines, k.mode);
    // An entry without an equals sign removes the variable, so an XN_PASSWORD set where the tests
    // run cannot stand in for the file.
    xnt_RunResult r = walk({"--user", "bob", "range", "4", "5"}, {"HOME=" + home, "XN_PASSWORD"});
    if (k.walks) {
      EXPECT_EQ(xnt_exitCode(r.status), 0) << k.lines << r.err;
      EXPECT_EQ(r.out, "4\n5\n");
      EXPECT_EQ(r.err, "");
    } else {
      // Ignoring the file leaves no password to try, hence status 2 and not the 1 of a failed
      // authentication.
      EXPECT_EQ(xnt_exitCode(r.status), 2);
      EXPECT_NE(r.err.find("xnwalk: warning: " + home + "/.xnpass ignored: "), std::string::npos) << r.err;
      EXPECT_NE(r.err.find("0600"), std::string::npos) << r.err;
      EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(r.err.find("Tr0ub4dor"), std::string::npos) << r.err;
  }
}

// A program on a pseudo-terminal of its own, with HOME and without XN_PASSWORD.
class Terminal {
 public:
  bool start(std::string const& path, std::vector<std::string> const& args, std::string const& home) {
    // The environment and the terminal are part of how the child is launched, so both are set
    // before start.
    program_.setEnvironment({"XN_PASSWORD", "HOME=" + home});
    program_.useOwnTerminal();
    return program_.start(path, args);
  }
  bool waitFor(std::string const& text) { return program_.waitForText(text, 60000); }
  void type(std::string const& text) { EXPECT_TRUE(program_.type(text)); }
  int finish() { return xnt_exitCode(program_.wait(60000)); }
  const std::string& seen() const { return program_.out(); }

 private:
  xnt_Program program_;
};

TEST_F(AuthTools, OnATerminalThePasswordIsAskedWithoutEcho) {
  Terminal t;
  ASSERT_TRUE(t.start(xnt_toolPath("xnwalk"), {"--server", server.address(), "--user", "bob", "range", "1", "2"},
                      freshDir("home")));
  // Typing before the prompt could reach the terminal while it still echoes, and the last check
  // would then fail.
  ASSERT_TRUE(t.waitFor("Password for bob: ")) << t.seen();
  t.type("Tr0ub4dor\n");
  EXPECT_EQ(t.finish(), 0) << t.seen();
  // The terminal writes each newline as carriage return and newline, so the output differs from
  // the plain 1 and 2 lines of a pipe.
  EXPECT_NE(t.seen().find("1\r\n2\r\n"), std::string::npos) << t.seen();
  EXPECT_EQ(t.seen().find("Tr0ub4dor"), std::string::npos) << t.seen();
}

TEST(AuthToolsServe, AUsersFileOthersCanReadIsRefusedInOneLine) {
  std::string path = usersFile(0644);
  xnt_RunResult r = xnt_run(xnt_toolPath("xnserve"), {"--listen", "127.0.0.1:0", "--users", path}, kRunMs);
  EXPECT_EQ(xnt_exitCode(r.status), 1);
  EXPECT_EQ(r.err, "xnserve: --users: " + path +
                       ": mode 0644 lets group or others in; a file of secrets must be 0600 or stricter (chmod 600)\n");
  std::string bad = writeFile(freshDir("bad") + "/users", "bob notAVerifier range\n", 0600);
  r = xnt_run(xnt_toolPath("xnserve"), {"--listen", "127.0.0.1:0", "--users", bad}, kRunMs);
  EXPECT_EQ(xnt_exitCode(r.status), 1);
  // rfind from position 0 can match only at the very start; :1: is the number of the bad line, and
  // the reason after it is left open.
  EXPECT_EQ(r.err.rfind("xnserve: --users: " + bad + ":1: ", 0), 0u) << r.err;
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

}  // namespace
