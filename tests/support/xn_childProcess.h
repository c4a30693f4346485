// The one way tests start a program as a child process (xnserve, xnwalk,
// xnpasswd, the test host):
//
//   xnt_Program walk;
//   walk.setEnvironment({"XN_SERVERS"});     // changes for the next start()
//   ASSERT_TRUE(walk.start(path, {"--server", addr, "range", "1", "3"})) << walk.error();
//   int status = walk.wait(60000);           // collects standard output and error
//   EXPECT_EQ(xnt_exitCode(status), 0);
//
// Standard output and error are pipes the parent reads (or one terminal, or
// standard error left to the test's own); standard input is the test's own
// unless setInput() gives it bytes. The child starts with the default
// reaction to every signal the tests send, and an empty mask. The destructor
// kills (SIGKILL) and reaps a child that is still running.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

class xnt_Program {
 public:
  xnt_Program() = default;
  ~xnt_Program();
  xnt_Program(const xnt_Program&) = delete;
  xnt_Program& operator=(const xnt_Program&) = delete;

  // For the next start(), each in place of what the test process has:
  // Changes to the environment: "NAME=VALUE" sets NAME, "NAME" alone removes it.
  void setEnvironment(std::vector<std::string> const& changes) { envChanges_ = changes; }
  // The whole environment ("NAME=VALUE" each).
  void replaceEnvironment(std::vector<std::string> const& entries) {
    envReplaced_ = true;
    envEntries_ = entries;
  }
  // Standard input: these bytes, then its end.
  void setInput(std::string const& bytes) {
    hasInput_ = true;
    input_ = bytes;
  }
  // Standard output and error on one pseudo-terminal (raw, so bytes pass as
  // written) instead of two pipes; out() then holds everything the program
  // wrote, and err() stays empty.
  void useTerminal() { terminal_ = kRawTerminal; }
  // A session of its own whose controlling terminal is a pseudo-terminal (in
  // its usual mode: echo and lines, as a user's) as standard input, output
  // and error: what the program prompts for is typed with type(), and out()
  // holds what it wrote.
  void useOwnTerminal() { terminal_ = kOwnTerminal; }
  // Standard error is the test process's own (not read by this object).
  void inheritStderr() { inheritStderr_ = true; }

  // False, with the reason in error(), when the program cannot be started.
  bool start(std::string const& path, std::vector<std::string> const& args);
  // Waits for one whole line on standard output (without its '\n'); false when
  // the time runs out or the output ends first.
  bool readLine(std::string* line, int timeoutMs);
  // Waits until standard output has brought at least n bytes in all.
  bool waitForOutput(size_t n, int timeoutMs);
  // Waits until `text` is in out(); false when the time runs out or the output ends first.
  bool waitForText(std::string const& text, int timeoutMs);
  // Writes to the program's terminal (useOwnTerminal).
  bool type(std::string const& text);
  // Reads what has arrived, without waiting.
  void pump() { collect(0); }
  bool signal(int sig);
  // Waits for the end, reading the output meanwhile: the status as waitpid
  // gives it, or -1 when the program did not end in time.
  int wait(int timeoutMs);
  bool running() const { return pid_ > 0; }
  pid_t pid() const { return pid_; }

  // Standard output not yet taken by readLine, and all of standard error.
  const std::string& out() const { return out_; }
  const std::string& err() const { return err_; }
  const std::string& error() const { return error_; }
  // The reading end of standard error, to the caller from now on (who must
  // read it, or the program may block on it); -1 when there is none.
  int releaseStderr();

 private:
  enum Terminal { kNoTerminal, kRawTerminal, kOwnTerminal };
  // Reads from both pipes for up to timeoutMs (0: what is there now).
  void collect(int timeoutMs);
  void closePipes();
  // Gives the input to the child and closes its standard input.
  void writeInput(int fd);

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
  size_t outTotal_ = 0;
  std::string error_;
  std::vector<std::string> envChanges_;
  bool envReplaced_ = false;
  std::vector<std::string> envEntries_;
  bool hasInput_ = false;
  std::string input_;
  Terminal terminal_ = kNoTerminal;
  bool inheritStderr_ = false;
};

// The exit code of a status from wait(), or -1 when the program did not exit
// normally (a signal, or no end in time).
int xnt_exitCode(int status);
// The signal that ended the program, or 0.
int xnt_termSignal(int status);

// One run to the end (or until the time-out, then killed).
struct xnt_RunResult {
  int status = -1;
  std::string out;
  std::string err;
};
// env: changes to the environment, as for setEnvironment().
xnt_RunResult xnt_run(std::string const& path, std::vector<std::string> const& args, int timeoutMs = 60000,
                      std::vector<std::string> const& env = {});
