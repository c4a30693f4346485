/*
 * Spawns a program with its standard streams on pipes or a pseudo-terminal and gathers what it
 * writes. start() leaves the parent's ends in outFd_ and errFd_, and collect() moves arriving
 * bytes into out_ and err_ and sets a descriptor to -1 once its stream ends. The waiting methods
 * are loops around collect() with a deadline, each testing its own condition first. A positive
 * pid_ means a child not yet reaped, which wait() or the destructor takes care of. Settings for
 * the child have to be made before start().
 */
#include "tests/support/xn_childProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>

extern char** environ;

namespace {

// The environment with `changes` made ("NAME=VALUE" sets, "NAME" removes).
std::vector<std::string> changedEnvironment(std::vector<std::string> const& base,
                                            std::vector<std::string> const& changes) {
  // An entry without '=' is its own name, since substr() then takes the whole text. With the base
  // A=1, B=2 and the changes "A=5", "B", both old entries are dropped and just A=5 is added back.
  auto nameOf = [](std::string const& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> out;
  for (std::string const& entry : base) {
    bool changed = false;
    for (auto const& c : changes) changed = changed || nameOf(c) == nameOf(entry);
    if (!changed) out.push_back(entry);
  }
  for (auto const& c : changes) {
    if (c.find('=') != std::string::npos) out.push_back(c);
  }
  return out;
}

std::vector<std::string> processEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) out.push_back(*e);
  return out;
}

// A pseudo-terminal: its master (read by the parent) and the slave's name.
bool openMaster(int* master, std::string* slaveName, std::string* error) {
  int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  // The slave cannot be opened until grantpt() and unlockpt() have both succeeded, so they run
  // here, before the name is handed out.
  if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) {
    *error = std::string("pseudo-terminal: ") + std::strerror(errno);
    if (m >= 0) ::close(m);
    return false;
  }
  // ptsname() may return a static buffer that the next call overwrites, so the name is copied into
  // the caller's string.
  const char* name = ptsname(m);
  if (name == nullptr) {
    *error = std::string("pseudo-terminal name: ") + std::strerror(errno);
    ::close(m);
    return false;
  }
  *master = m;
  *slaveName = name;
  return true;
}

// A raw pseudo-terminal: the master and the slave, open here.
bool openRawTerminal(int* master, int* slave, std::string* error) {
  std::string name;
  if (!openMaster(master, &name, error)) return false;
  int s = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (s < 0) {
    *error = std::string("pseudo-terminal slave: ") + std::strerror(errno);
    ::close(*master);
    return false;
  }
  termios raw;
  // Raw mode turns off echo and output processing; otherwise each "\n" of the program would reach
  // the master as "\r\n".
  if (tcgetattr(s, &raw) == 0) {
    cfmakeraw(&raw);
    tcsetattr(s, TCSANOW, &raw);
  }
  *slave = s;
  return true;
}

long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Leaves -1 behind, so closing the same variable twice is harmless and the other methods can see
// that the stream is gone.
void closeIfOpen(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

// SIGKILL cannot be caught, so the blocking waitpid() is sure to be answered, and reaping leaves
// no zombie behind.
xnt_Program::~xnt_Program() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
  }
  closePipes();
}

void xnt_Program::closePipes() {
  closeIfOpen(outFd_);
  closeIfOpen(errFd_);
}

// From here on collect() and wait() no longer look at standard error, and the destructor does not
// close it. Text collected earlier stays in err_.
int xnt_Program::releaseStderr() {
  int fd = errFd_;
  errFd_ = -1;
  return fd;
}

bool xnt_Program::start(std::string const& path, std::vector<std::string> const& args) {
  // Pipes as pipe2 makes them ([0] read, [1] write); -1 where there is none.
  int outPipe[2] = {-1, -1};
  int errPipe[2] = {-1, -1};
  int inPipe[2] = {-1, -1};
  std::string ownTerminal;
  auto closeAll = [&]() {
    for (int* p : {outPipe, errPipe, inPipe}) {
      closeIfOpen(p[0]);
      closeIfOpen(p[1]);
    }
  };
  auto failed = [&](std::string const& what) {
    // The message is built before closeAll(), because close() may change errno.
    error_ = what + ": " + std::strerror(errno);
    closeAll();
    return false;
  };
  if (terminal_ == kRawTerminal) {
    // The terminal stands in for both pipes: the parent reads the master only.
    if (!openRawTerminal(&outPipe[0], &outPipe[1], &error_)) return false;
    // A second descriptor for the same slave lets both ends be closed separately after the spawn.
    // errPipe[0] stays -1, so errFd_ does too and all output arrives through outFd_.
    errPipe[1] = fcntl(outPipe[1], F_DUPFD_CLOEXEC, 0);
  } else if (terminal_ == kOwnTerminal) {
    // The child opens the slave itself, in its new session: so it becomes
    // the session's controlling terminal.
    if (!openMaster(&outPipe[0], &ownTerminal, &error_)) return false;
  } else if (pipe2(outPipe, O_CLOEXEC) != 0) {
    return failed("pipe");
  }
  // With inherited standard error errPipe stays at -1, no dup2 is added for it below, and the
  // child keeps the descriptor it inherits.
  if (terminal_ == kNoTerminal && !inheritStderr_ && pipe2(errPipe, O_CLOEXEC) != 0) return failed("pipe");
  if (hasInput_ && terminal_ != kOwnTerminal && pipe2(inPipe, O_CLOEXEC) != 0) return failed("pipe");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // A blocked mask and ignored signals would both survive the exec, and the child might then not
  // react to a SIGTERM from the test.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (terminal_ == kOwnTerminal) {
    // The session is created before the file actions run. The open that follows lacks O_NOCTTY, so
    // the new session leader gets the slave as its controlling terminal.
    flags |= POSIX_SPAWN_SETSID;
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, ownTerminal.c_str(), O_RDWR, 0);
    posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, STDIN_FILENO, STDERR_FILENO);
  } else {
    // dup2 clears close-on-exec on the copy, so the child keeps descriptors 0 to 2 while the pipe
    // ends made with O_CLOEXEC vanish at the exec.
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    if (errPipe[1] >= 0) posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    if (inPipe[0] >= 0) posix_spawn_file_actions_adddup2(&actions, inPipe[0], STDIN_FILENO);
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGQUIT, SIGHUP}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, flags);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (auto const& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  // The changes also apply on top of a replaced environment. envp points into these strings, so
  // the vector has to live until posix_spawn() has returned.
  std::vector<std::string> envStrings =
      changedEnvironment(envReplaced_ ? envEntries_ : processEnvironment(), envChanges_);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  pid_t child = -1;
  // The path is used as given, without a search of PATH. The error comes back as the return value
  // and not in errno, which is why failed() is not used for it.
  int rc = posix_spawn(&child, path.c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // The child's ends: [1] of the output pipes, [0] of the input's.
  closeIfOpen(outPipe[1]);
  // If the parent kept a write end open, read() would never report the end of the output and
  // wait() could not finish draining.
  closeIfOpen(errPipe[1]);
  closeIfOpen(inPipe[0]);
  if (rc != 0) {
    closeAll();
    error_ = path + ": " + std::strerror(rc);
    return false;
  }
  pid_ = child;
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  // The terminal is a single channel for both directions, so the input is typed into the master,
  // which stays open for reading the output.
  if (hasInput_ && terminal_ == kOwnTerminal) {
    type(input_);
  } else if (hasInput_) {
    writeInput(inPipe[1]);
    // Closing the last write end is what gives the program its end of input.
    closeIfOpen(inPipe[1]);
  }
  return true;
}

void xnt_Program::writeInput(int fd) {
  // The input is small: the pipe takes it whole before the program reads. A
  // program that refuses its arguments may be gone before the write: SIGPIPE
  // is held back meanwhile (no child inherits that), and one that came is
  // taken before it is let through.
  sigset_t pipeSignal, before;
  sigemptyset(&pipeSignal);
  sigaddset(&pipeSignal, SIGPIPE);
  // The SIGPIPE of a failed write goes to the writing thread, so blocking it in this thread is
  // enough.
  pthread_sigmask(SIG_BLOCK, &pipeSignal, &before);
  ssize_t wrote = ::write(fd, input_.data(), input_.size());
  if (wrote < 0 && errno == EPIPE) {
    // A zero time-out makes sigtimedwait() take a pending signal without waiting for one.
    struct timespec now = {0, 0};
    sigtimedwait(&pipeSignal, nullptr, &now);
  }
  pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// In the terminal modes outFd_ is the master, which can be written as well as read. With pipes it
// is a reading end, so the write fails and the result is false. A partial write counts as failure
// too.
bool xnt_Program::type(std::string const& text) {
  if (outFd_ < 0) return false;
  return ::write(outFd_, text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

// One round of reading: waits until something happens, reads at most once from each ready
// descriptor, then returns, possibly long before timeoutMs. Callers therefore loop and check their
// own condition after each call.
void xnt_Program::collect(int timeoutMs) {
  long long deadline = nowMs() + timeoutMs;
  for (;;) {
    pollfd fds[2];
    int n = 0;
    if (outFd_ >= 0) fds[n++] = pollfd{outFd_, POLLIN, 0};
    if (errFd_ >= 0) fds[n++] = pollfd{errFd_, POLLIN, 0};
    if (n == 0) return;
    long long left = deadline - nowMs();
    // A negative time-out would make poll() wait without limit, so a passed deadline becomes 0,
    // which is also how pump() just looks.
    int ready = poll(fds, static_cast<nfds_t>(n), left > 0 ? static_cast<int>(left) : 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    for (int i = 0; i < n; ++i) {
      // A hang-up without data sets revents as well; the read then finds the end and the
      // descriptor is closed.
      if (fds[i].revents == 0) continue;
      char buf[65536];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      bool isOut = fds[i].fd == outFd_;
      // The end of a pipe, or EIO from a terminal nobody holds open any more.
      if (got <= 0) {
        closeIfOpen(isOut ? outFd_ : errFd_);
        continue;
      }
      if (isOut) {
        out_.append(buf, static_cast<size_t>(got));
        // Grows with each read and never shrinks, whereas readLine() removes text from out_.
        outTotal_ += static_cast<size_t>(got);
      } else {
        err_.append(buf, static_cast<size_t>(got));
      }
    }
    // Something arrived: the caller looks at it before waiting further.
    return;
  }
}

bool xnt_Program::readLine(std::string* line, int timeoutMs) {
  long long deadline = nowMs() + timeoutMs;
  for (;;) {
    // The buffer is searched before the clock or the descriptor is checked, so lines that have
    // already arrived are returned even after the output has ended. From "a\nb\nc" two calls give
    // "a" and "b"; a third fails at the end and leaves "c" in out_.
    size_t nl = out_.find('\n');
    if (nl != std::string::npos) {
      *line = out_.substr(0, nl);
      out_.erase(0, nl + 1);
      return true;
    }
    long long left = deadline - nowMs();
    if (left <= 0 || outFd_ < 0) return false;
    collect(static_cast<int>(left));
  }
}

bool xnt_Program::waitForOutput(size_t n, int timeoutMs) {
  long long deadline = nowMs() + timeoutMs;
  // Bytes already taken by readLine() count: once it has taken "hello" and its newline, waiting
  // for 6 bytes succeeds at once although out_ may be empty.
  while (outTotal_ < n) {
    long long left = deadline - nowMs();
    if (left <= 0 || outFd_ < 0) return false;
    collect(static_cast<int>(left));
  }
  return true;
}

bool xnt_Program::waitForText(std::string const& text, int timeoutMs) {
  long long deadline = nowMs() + timeoutMs;
  // The whole of out_ is searched each time, so a text split over two reads is found. Text that
  // readLine() has removed is not.
  while (out_.find(text) == std::string::npos) {
    long long left = deadline - nowMs();
    if (left <= 0 || outFd_ < 0) return false;
    collect(static_cast<int>(left));
  }
  return true;
}

// The check on pid_ matters because kill() with 0 or -1 would address a whole process group or
// every process it may signal.
bool xnt_Program::signal(int sig) { return pid_ > 0 && ::kill(pid_, sig) == 0; }

// After a time-out pid_ is kept, so the caller may signal the program and wait again.
int xnt_Program::wait(int timeoutMs) {
  if (pid_ <= 0) return -1;
  long long deadline = nowMs() + timeoutMs;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // The number may be reused once reaped; forgetting it keeps signal() and the destructor from
      // hitting another process.
      pid_ = -1;
      // The rest of the output: the pipes end now that the program has.
      while (outFd_ >= 0 || errFd_ >= 0) collect(1000);
      return status;
    }
    if (r < 0 && errno != EINTR) {
      pid_ = -1;
      return -1;
    }
    long long left = deadline - nowMs();
    if (left <= 0) return -1;
    if (outFd_ >= 0 || errFd_ >= 0) {
      // Slices of at most 20 ms bring the loop back to waitpid() even when the pipes stay quiet.
      collect(static_cast<int>(left < 20 ? left : 20));
    } else {
      // Without an open stream collect() returns at once, so this sleep keeps the loop from
      // spinning.
      usleep(2000);
    }
  }
}

// On Linux an exit with code 3 is the status 768 and gives 3, while death by SIGKILL is the status
// 9 and gives -1.
int xnt_exitCode(int status) { return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

int xnt_termSignal(int status) { return status >= 0 && WIFSIGNALED(status) ? WTERMSIG(status) : 0; }

// A start that fails and a time-out both leave status at -1; after a failed start err holds the
// reason. On a time-out the output so far is copied, and p's destructor kills the program on
// return.
xnt_RunResult xnt_run(std::string const& path, std::vector<std::string> const& args, int timeoutMs,
                      std::vector<std::string> const& env) {
  xnt_RunResult result;
  xnt_Program p;
  p.setEnvironment(env);
  if (!p.start(path, args)) {
    result.err = p.error();
    return result;
  }
  result.status = p.wait(timeoutMs);
  result.out = p.out();
  result.err = p.err();
  return result;
}
