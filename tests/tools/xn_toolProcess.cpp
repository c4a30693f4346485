/*
 * Runs a program as a child process, gathers what it writes and reaps it. start() opens the
 * descriptors and spawns; readLine(), waitForOutput() and wait() then all take in output through
 * collect(), which appends to shared buffers and sets a descriptor to -1 once its stream ends. A
 * positive pid_ marks a child not yet reaped, which wait() or the destructor settles. xnt_run()
 * wraps one whole run in these steps, and xnt_Server learns its address from the first line its
 * program prints.
 */
#include "tests/tools/xn_toolProcess.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sstream>
#include <spawn.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

extern char** environ;

namespace {

// The environment with `changes` made ("NAME=VALUE" sets, "NAME" removes).
std::vector<std::string> changedEnvironment(std::vector<std::string> const& changes) {
  // Without '=' find gives npos and substr the whole entry, so "XN_SERVERS" and "XN_SERVERS=a"
  // both yield "XN_SERVERS".
  auto nameOf = [](std::string const& entry) { return entry.substr(0, entry.find('=')); };
  std::vector<std::string> out;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    bool changed = false;
    for (auto const& c : changes) changed = changed || nameOf(c) == nameOf(entry);
    if (!changed) out.push_back(entry);
  }
  for (auto const& c : changes) {
    if (c.find('=') != std::string::npos) out.push_back(c);
  }
  return out;
}

// A raw pseudo-terminal: the master (read by the parent) and the slave.
bool openTerminal(int* master, int* slave, std::string* error) {
  // O_NOCTTY keeps the terminal from becoming the parent's controlling one; O_CLOEXEC keeps the
  // master out of the child.
  int m = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (m < 0 || grantpt(m) != 0 || unlockpt(m) != 0) {
    *error = std::string("pseudo-terminal: ") + std::strerror(errno);
    if (m >= 0) ::close(m);
    return false;
  }
  const char* name = ptsname(m);
  int s = name != nullptr ? ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
  if (s < 0) {
    *error = std::string("pseudo-terminal slave: ") + std::strerror(errno);
    ::close(m);
    return false;
  }
  termios raw;
  // Output processing would otherwise turn each '\n' into "\r\n" on its way to the master.
  if (tcgetattr(s, &raw) == 0) {
    cfmakeraw(&raw);
    tcsetattr(s, TCSANOW, &raw);
  }
  *master = m;
  *slave = s;
  return true;
}

// The steady clock keeps deadlines unaffected when the system time is set.
long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

std::string xnt_toolPath(const char* name) { return std::string(XNT_TOOLS_BIN_DIR) + "/" + name; }

// Reading stops at the first word that is not an int: "1 2 x 3" gives {1, 2}.
std::vector<int> xnt_intsOf(std::string const& out) {
  std::vector<int> v;
  std::istringstream in(out);
  int c;
  while (in >> c) v.push_back(c);
  return v;
}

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
  if (outFd_ >= 0) ::close(outFd_);
  if (errFd_ >= 0) ::close(errFd_);
  outFd_ = errFd_ = -1;
}

bool xnt_Program::start(std::string const& path, std::vector<std::string> const& args) {
  int outPipe[2];
  int errPipe[2];
  if (terminal_) {
    int master = -1;
    int slave = -1;
    if (!openTerminal(&master, &slave, &error_)) return false;
    // The terminal stands in for both pipes: the parent reads the master only.
    outPipe[0] = master;
    outPipe[1] = slave;
    errPipe[0] = -1;
    // A second descriptor for the same slave, so that the two closes after the spawn each have
    // their own, as with pipes.
    errPipe[1] = fcntl(slave, F_DUPFD_CLOEXEC, 0);
  } else if (pipe2(outPipe, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    return false;
  }
  if (!terminal_ && pipe2(errPipe, O_CLOEXEC) != 0) {
    error_ = std::string("pipe: ") + std::strerror(errno);
    ::close(outPipe[0]);
    ::close(outPipe[1]);
    return false;
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // dup2 clears close-on-exec on the copies, so the child keeps these as 1 and 2 while the
  // originals close at exec.
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t defaults;
  sigemptyset(&defaults);
  // A signal the parent ignores would stay ignored across exec.
  for (int sig : {SIGINT, SIGTERM, SIGPIPE, SIGQUIT}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(path.c_str()));
  for (auto const& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t child = -1;
  // envp points into these strings, so they must live until the spawn returns.
  std::vector<std::string> envStrings = changedEnvironment(envChanges_);
  std::vector<char*> envp;
  for (auto& e : envStrings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  int rc = posix_spawn(&child, path.c_str(), &actions, &attr, argv.data(), envp.data());
  // The parent's write ends go too, spawned or not: while it held one, reading would never reach
  // the end of the output.
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(outPipe[1]);
  ::close(errPipe[1]);
  // posix_spawn returns its error number, hence strerror(rc) and not errno.
  if (rc != 0) {
    ::close(outPipe[0]);
    if (errPipe[0] >= 0) ::close(errPipe[0]);
    error_ = path + ": " + std::strerror(rc);
    return false;
  }
  pid_ = child;
  outFd_ = outPipe[0];
  errFd_ = errPipe[0];
  return true;
}

// One round of poll: it returns after the first arrival or end of stream, so callers loop against
// their own deadlines.
void xnt_Program::collect(int timeoutMs) {
  long long deadline = nowMs() + timeoutMs;
  for (;;) {
    pollfd fds[2];
    int n = 0;
    if (outFd_ >= 0) fds[n++] = pollfd{outFd_, POLLIN, 0};
    if (errFd_ >= 0) fds[n++] = pollfd{errFd_, POLLIN, 0};
    if (n == 0) return;
    long long left = deadline - nowMs();
    int ready = poll(fds, static_cast<nfds_t>(n), left > 0 ? static_cast<int>(left) : 0);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    for (int i = 0; i < n; ++i) {
      // A hang-up also sets revents; reading then drains what is left before it reports the end.
      if (fds[i].revents == 0) continue;
      char buf[65536];
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      // Once standard output has ended, standard error sits in fds[0], so the index does not tell
      // the streams apart.
      bool isOut = fds[i].fd == outFd_;
      // A pipe ends with 0, while a terminal whose slave is closed can report an error instead;
      // both count as the end.
      if (got <= 0) {
        ::close(fds[i].fd);
        (isOut ? outFd_ : errFd_) = -1;
        continue;
      }
      if (isOut) {
        out_.append(buf, static_cast<size_t>(got));
        // This total also keeps the bytes readLine() later erases from out_.
        outTotal_ += static_cast<size_t>(got);
      } else {
        err_.append(buf, static_cast<size_t>(got));
      }
    }
    // Something arrived: the caller looks at it before waiting further.
    return;
  }
}

// The buffer is searched before the clock, so a line already held is returned even with a time-out
// of 0. "ab\ncd" gives "ab" and leaves "cd"; an unfinished last line stays in out_.
bool xnt_Program::readLine(std::string* line, int timeoutMs) {
  long long deadline = nowMs() + timeoutMs;
  for (;;) {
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

// Arrivals on standard error wake the loop but do not count towards n.
bool xnt_Program::waitForOutput(size_t n, int timeoutMs) {
  long long deadline = nowMs() + timeoutMs;
  while (outTotal_ < n) {
    long long left = deadline - nowMs();
    if (left <= 0 || outFd_ < 0) return false;
    collect(static_cast<int>(left));
  }
  return true;
}

bool xnt_Program::signal(int sig) { return pid_ > 0 && ::kill(pid_, sig) == 0; }

// Checking for the end alternates with reading, since a child blocked on a full pipe would never
// exit. After a time-out pid_ stays set, so the caller can wait again or send a signal.
int xnt_Program::wait(int timeoutMs) {
  if (pid_ <= 0) return -1;
  long long deadline = nowMs() + timeoutMs;
  for (;;) {
    int status = 0;
    pid_t r = waitpid(pid_, &status, WNOHANG);
    if (r == pid_) {
      // Once reaped, the number may go to another process, so signal() and the destructor must no
      // longer use it.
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
      // The 20 ms cap lets the next waitpid notice an exit even when no output arrives.
      collect(static_cast<int>(left < 20 ? left : 20));
    } else {
      // With both streams ended collect() would return at once and the loop would spin.
      usleep(2000);
    }
  }
}

// The sign check keeps the -1 of a failed wait() from being decoded as a status.
int xnt_exitCode(int status) { return status >= 0 && WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

int xnt_termSignal(int status) { return status >= 0 && WIFSIGNALED(status) ? WTERMSIG(status) : 0; }

// On a time-out status is -1 and p's destructor kills the child on return; if the start fails, err
// holds the reason.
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

bool xnt_Server::start(std::vector<std::string> const& extra) {
  // Port 0 lets the kernel choose, so the real port is known only from the line read below.
  std::vector<std::string> args = {"--listen", "127.0.0.1:0"};
  args.insert(args.end(), extra.begin(), extra.end());
  if (!program_.start(xnt_toolPath("xnserve"), args)) {
    error_ = program_.error();
    return false;
  }
  std::string line;
  if (!program_.readLine(&line, 30000)) {
    // Takes in the log that has already arrived, so that the message can include it.
    program_.pump();
    error_ = "no 'listening on' line from xnserve; its log: " + program_.err();
    return false;
  }
  const std::string prefix = "listening on ";
  if (line.compare(0, prefix.size(), prefix) != 0) {
    error_ = "unexpected first line from xnserve: '" + line + "'";
    return false;
  }
  address_ = line.substr(prefix.size());
  port_ = std::atoi(address_.substr(address_.rfind(':') + 1).c_str());
  return port_ > 0;
}
