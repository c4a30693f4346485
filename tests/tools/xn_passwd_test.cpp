// xnpasswd as a process: the password through a pipe on standard input or
// typed on a terminal, and the line it prints serving a SCRAM exchange with
// that password and no other.
#include <gtest/gtest.h>

#include <poll.h>
#include <pthread.h>
#include <pty.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "kernel/ko_scram.h"
#include "server/xn_users.h"
#include "tests/tools/xn_toolProcess.h"

extern char** environ;

namespace {

struct PasswdRun {
  int exitCode = -1;
  std::string out;
  std::string err;
};

// Runs xnpasswd with `input` on a pipe as its standard input, to the end.
PasswdRun runWithInput(std::vector<std::string> const& args, std::string const& input) {
  PasswdRun r;
  int in[2], out[2], err[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0 || ::pipe(err) != 0) {
    ADD_FAILURE() << "pipe";
    return r;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) posix_spawn_file_actions_addclose(&actions, fd);
  std::string path = xnt_toolPath("xnpasswd");
  std::vector<char*> argv{const_cast<char*>(path.c_str())};
  for (std::string const& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, path.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start " << path;
    ::close(in[1]), ::close(out[0]), ::close(err[0]);
    return r;
  }
  // The input is small: the pipe takes it whole before the program reads. A
  // program that refuses its arguments may be gone before the write: SIGPIPE
  // is held back meanwhile (and no child inherits that), and one that came is
  // taken before it is let through.
  sigset_t pipeSignal, before;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &before);
  ssize_t wrote = ::write(in[1], input.data(), input.size());
  if (wrote < 0 && errno == EPIPE) {
    struct timespec now = {0, 0};
    sigtimedwait(&pipeSignal, nullptr, &now);
  } else {
    EXPECT_EQ(wrote, static_cast<ssize_t>(input.size()));
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
  ::close(in[1]);
  std::string* sinks[2] = {&r.out, &r.err};
  int fds[2] = {out[0], err[0]};
  int open = 2;
  while (open > 0) {
    struct pollfd p[2];
    int n = 0;
    for (int k = 0; k < 2; ++k)
      if (fds[k] >= 0) p[n++] = {fds[k], POLLIN, 0};
    if (::poll(p, n, 60000) <= 0) {
      ADD_FAILURE() << "xnpasswd did not end within 60 s";
      ::kill(pid, SIGKILL);
      break;
    }
    for (int k = 0; k < 2; ++k) {
      for (int j = 0; j < n; ++j) {
        if (fds[k] != p[j].fd || p[j].revents == 0) continue;
        char buf[4096];
        ssize_t got = ::read(fds[k], buf, sizeof buf);
        if (got > 0) {
          sinks[k]->append(buf, static_cast<size_t>(got));
        } else if (got == 0 || errno != EINTR) {
          ::close(fds[k]);
          fds[k] = -1;
          --open;
        }
      }
    }
  }
  for (int fd : fds)
    if (fd >= 0) ::close(fd);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// The exchange of `user` with `password` against the users file `text`.
bool authenticates(std::string const& text, std::string const& user, std::string const& password) {
  xn_users users;
  std::string why;
  EXPECT_TRUE(users.parse(text, "xnpasswd", &why)) << why;
  ko_scramClient client(password);
  ko_scramServer server([&users](std::string const& n) { return users.verifier(n); });
  std::string clientFinal;
  if (!client.onServerFirst(server.onClientFirst(client.start(user)), &clientFinal)) return false;
  bool clientOk = client.onServerFinal(server.onClientFinal(clientFinal));
  EXPECT_EQ(clientOk, server.succeeded());
  return server.succeeded();
}

TEST(XnPasswd, ItsLineVerifiesThePasswordAndNoOther) {
  PasswdRun r = runWithInput({"alice", "range*", "list"}, "pencil\n");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_EQ(r.out.compare(0, 25, "alice SCRAM-SHA-256$4096:"), 0) << r.out;
  EXPECT_EQ(r.out.substr(r.out.size() - 13), " range* list\n") << r.out;
  EXPECT_EQ(r.out.find("pencil"), std::string::npos);
  EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";

  EXPECT_TRUE(authenticates(r.out, "alice", "pencil"));
  EXPECT_FALSE(authenticates(r.out, "alice", "pencil "));
  EXPECT_FALSE(authenticates(r.out, "alice", "Pencil"));
  EXPECT_FALSE(authenticates(r.out, "alice", ""));

  xn_users users;
  std::string why;
  ASSERT_TRUE(users.parse(r.out, "xnpasswd", &why)) << why;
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
  for (Case const& c : {Case{"no end of line", "pencil", "pencil"}, Case{"CRLF", "pencil\r\n", "pencil"},
                        Case{"further lines", "pencil\nsharpener\n", "pencil"},
                        Case{"blanks kept", " pen cil \n", " pen cil "},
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
  const std::vector<Case> cases = {
      {{"bob"}, "", 1, "xnpasswd: no password on standard input\n"},
      {{"bob"}, "\n", 1, "xnpasswd: an empty password\n"},
      {{"bob"}, std::string(1025, 'p') + "\n", 1, "xnpasswd: the password is longer than 1024 bytes\n"},
      {{}, "pencil\n", 2, "xnpasswd: no user name (see xnpasswd --help)\n"},
      {{"--password", "pencil", "bob"}, "pencil\n", 2, "xnpasswd: unknown option --password (see xnpasswd --help)\n"},
      {{"bo b"}, "pencil\n", 2,
       "xnpasswd: a user name is UTF-8 without blanks or control characters, and does not begin with '#'\n"},
      {{"#bob"}, "pencil\n", 2,
       "xnpasswd: a user name is UTF-8 without blanks or control characters, and does not begin with '#'\n"},
      {{"\xff"}, "pencil\n", 2,
       "xnpasswd: a user name is UTF-8 without blanks or control characters, and does not begin with '#'\n"},
      {{"bob", "ran ge*"}, "pencil\n", 2,
       "xnpasswd: a pattern has no blanks or control characters, and does not begin with '#'\n"},
      {{"--iterations", "4095", "bob"}, "pencil\n", 2,
       "xnpasswd: --iterations takes a number from 4096 to 10000000 (see xnpasswd --help)\n"},
      {{"--iterations", "4096x", "bob"}, "pencil\n", 2,
       "xnpasswd: --iterations takes a number from 4096 to 10000000 (see xnpasswd --help)\n"},
      {{"--iterations"}, "pencil\n", 2,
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
  EXPECT_EQ(r.out.compare(0, 26, "a,b=c SCRAM-SHA-256$10000:"), 0) << r.out;
  EXPECT_TRUE(authenticates(r.out, "a,b=c", "pencil"));
}

// The terminal: a pseudo-terminal is the program's standard input, output and
// error, as an interactive run has it.
class Terminal {
 public:
  bool start(std::vector<std::string> const& args) {
    std::string path = xnt_toolPath("xnpasswd");
    pid_ = ::forkpty(&master_, nullptr, nullptr, nullptr);
    if (pid_ < 0) return false;
    if (pid_ == 0) {
      std::vector<char*> argv{const_cast<char*>(path.c_str())};
      for (std::string const& a : args) argv.push_back(const_cast<char*>(a.c_str()));
      argv.push_back(nullptr);
      ::execv(path.c_str(), argv.data());
      ::_exit(127);
    }
    return true;
  }
  ~Terminal() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (master_ >= 0) ::close(master_);
  }
  // Reads until `text` has arrived (true) or the terminal ends or 60 s pass.
  bool waitFor(std::string const& text) {
    while (seen_.find(text) == std::string::npos)
      if (!readSome()) return false;
    return true;
  }
  void type(std::string const& text) { EXPECT_EQ(::write(master_, text.data(), text.size()), (ssize_t)text.size()); }
  // Everything up to the end, then the exit code.
  int finish() {
    while (readSome()) {
    }
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  const std::string& seen() const { return seen_; }

 private:
  bool readSome() {
    struct pollfd p = {master_, POLLIN, 0};
    if (::poll(&p, 1, 60000) <= 0) return false;
    char buf[1024];
    ssize_t n = ::read(master_, buf, sizeof buf);
    if (n <= 0) return false;  // EIO once the program has closed its side
    seen_.append(buf, static_cast<size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  std::string seen_;
};

TEST(XnPasswd, OnATerminalThePasswordIsAskedTwiceWithoutEcho) {
  Terminal t;
  ASSERT_TRUE(t.start({"carol", "range*"}));
  ASSERT_TRUE(t.waitFor("Password: ")) << t.seen();
  t.type("pencil\n");
  ASSERT_TRUE(t.waitFor("Again: ")) << t.seen();
  t.type("pencil\n");
  EXPECT_EQ(t.finish(), 0) << t.seen();
  EXPECT_EQ(t.seen().find("pencil"), std::string::npos) << "echoed: " << t.seen();
  size_t at = t.seen().find("carol SCRAM-SHA-256$");
  ASSERT_NE(at, std::string::npos) << t.seen();
  std::string line = t.seen().substr(at);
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
  t.type("pen\n");
  EXPECT_EQ(t.finish(), 1) << t.seen();
  EXPECT_NE(t.seen().find("xnpasswd: the two passwords differ"), std::string::npos) << t.seen();
  EXPECT_EQ(t.seen().find("SCRAM-SHA-256$"), std::string::npos) << t.seen();
}

}  // namespace
