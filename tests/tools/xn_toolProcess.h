// The host programs (xnserve, xnwalk) run as child processes, for tests.
//
//   xnt_Program walk;
//   ASSERT_TRUE(walk.start(xnt_toolPath("xnwalk"), {"--server", addr, "range", "1", "3"}));
//   int status = walk.wait(60000);           // collects standard output and error
//   EXPECT_EQ(xnt_exitCode(status), 0);
//
// Standard output and error are pipes the parent reads; the child starts with
// the default reaction to every signal the tests send, and an empty mask. The
// destructor kills (SIGKILL) and reaps a child that is still running.
#pragma once

#include <string>
#include <sys/types.h>
#include <vector>

// The path of a host program of this build.
std::string xnt_toolPath(const char* name);

// The ints of a program's output, in order (crefs one per line, or any
// whitespace between them).
std::vector<int> xnt_intsOf(std::string const& out);

class xnt_Program {
 public:
  xnt_Program() = default;
  ~xnt_Program();
  xnt_Program(const xnt_Program&) = delete;
  xnt_Program& operator=(const xnt_Program&) = delete;

  // Changes to the child's environment, for the next start(): "NAME=VALUE"
  // sets NAME, "NAME" alone removes it.
  void setEnvironment(std::vector<std::string> const& changes) { envChanges_ = changes; }
  // For the next start(): standard output and error on one pseudo-terminal
  // (raw, so bytes pass as written) instead of two pipes; out() then holds
  // everything the program wrote, and err() stays empty.
  void useTerminal() { terminal_ = true; }
  // False, with the reason in error(), when the program cannot be started.
  bool start(std::string const& path, std::vector<std::string> const& args);
  // Waits for one whole line on standard output (without its '\n'); false when
  // the time runs out or the output ends first.
  bool readLine(std::string* line, int timeoutMs);
  // Waits until standard output has brought at least n bytes in all.
  bool waitForOutput(size_t n, int timeoutMs);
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

 private:
  // Reads from both pipes for up to timeoutMs (0: what is there now).
  void collect(int timeoutMs);
  void closePipes();

  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string out_;
  std::string err_;
  size_t outTotal_ = 0;
  std::string error_;
  std::vector<std::string> envChanges_;
  bool terminal_ = false;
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

// An xnserve on a loopback port the kernel picks.
class xnt_Server {
 public:
  // Starts it and reads its "listening on" line; extra arguments go after --listen.
  bool start(std::vector<std::string> const& extra = {});
  std::string const& address() const { return address_; }
  int port() const { return port_; }
  xnt_Program& program() { return program_; }
  const std::string& error() const { return error_; }

 private:
  xnt_Program program_;
  std::string address_;
  int port_ = -1;
  std::string error_;
};
