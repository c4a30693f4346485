/*
 * Helpers for tests that kill, stop, watch or outwait processes. xnt_FaultHost runs a server host
 * and reads its memory and descriptor figures from /proc, and xnt_ReportLog diverts the ku_
 * reports of this process into a list while it exists. xnt_ChildProcess forks the test itself and
 * hears from the child through single bytes on a pipe. The free functions guard against hangs and
 * open or walk client enumerations.
 */
#include "tests/support/xn_faultSupport.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <thread>

#include "client/xn_client.h"
#include "protocol/xn_protocol.h"

extern char** environ;

namespace {

long long nowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Bounds the start of a host and also the wait for its end after SIGKILL.
const int kStartTimeoutMs = 30000;

#if defined(__SANITIZE_THREAD__)
// GCC defines the __SANITIZE_ macros, Clang answers through __has_feature. That test sits in an
// #if of its own, as a compiler without __has_feature could not parse it in a combined condition.
const bool kThreadSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
const bool kThreadSanitizer = true;
#else
const bool kThreadSanitizer = false;
#endif
#else
const bool kThreadSanitizer = false;
#endif

#if defined(__SANITIZE_ADDRESS__)
const bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
const bool kAddressSanitizer = true;
#else
const bool kAddressSanitizer = false;
#endif
#else
const bool kAddressSanitizer = false;
#endif

// The environment of a host: ours, with the quarantine off under ASan.
std::vector<std::string> hostEnvironment() {
  std::vector<std::string> env;
  // ASan's quarantine holds on to freed memory, which would show up in the resident size as
  // growth.
  std::string asan = "ASAN_OPTIONS=quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
  for (char** e = environ; *e; ++e) {
    std::string entry(*e);
    if (kAddressSanitizer && entry.rfind("ASAN_OPTIONS=", 0) == 0) {
      // ASan lets a later option override an earlier one, so appending keeps the caller's other
      // options and still wins: "ASAN_OPTIONS=detect_leaks=1" becomes
      // "ASAN_OPTIONS=detect_leaks=1:quarantine_size_mb=0:..." and replaces the default above.
      asan = entry + ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0";
      continue;
    }
    env.push_back(entry);
  }
  if (kAddressSanitizer) env.push_back(asan);
  return env;
}

}  // namespace

xnt_FaultHost::~xnt_FaultHost() { killNow(); }

bool xnt_FaultHost::start(std::vector<std::string> const& args) {
  std::vector<std::string> env = hostEnvironment();
  return host_.start(args, kStartTimeoutMs, &env);
}

// True when a host was there and its end was seen; false when there was none or the wait ran out.
bool xnt_FaultHost::killNow() {
  if (host_.pid() <= 0) return false;
  host_.kill(SIGKILL);
  return host_.waitExit(kStartTimeoutMs) != -1;
}

// Tells of AddressSanitizer alone; a ThreadSanitizer build gives false here and true from
// xnt_anySanitizerBuild().
bool xnt_sanitizedBuild() { return kAddressSanitizer; }

bool xnt_anySanitizerBuild() { return kAddressSanitizer || kThreadSanitizer; }

// Asks with SIGTERM first and turns to SIGKILL when the time runs out. -1 covers no host, a forced
// kill and an end by signal, so 0 or more means that the host exited by itself.
int xnt_FaultHost::stop(int timeoutMs) {
  if (host_.pid() <= 0) return -1;
  host_.kill(SIGTERM);
  int status = host_.waitExit(timeoutMs);
  if (status == -1) {
    killNow();
    return -1;
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

long xnt_FaultHost::rssKb() const { return pid() > 0 ? xnt_processRssKb(pid()) : -1; }

int xnt_FaultHost::fdCount() const { return pid() > 0 ? xnt_processFdCount(pid()) : -1; }

int xnt_FaultHost::waitFdsAtMost(int limit, int timeoutMs) const {
  long long deadline = nowMs() + timeoutMs;
  int n = fdCount();
  // An unreadable host gives -1, which ends the loop for any limit from 0 up, so callers have to
  // tell -1 from a low count.
  while (n > limit && nowMs() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    n = fdCount();
  }
  return n;
}

int xnt_FaultHost::settledFdCount() const {
  const int kStableMs = 300;
  long long deadline = nowMs() + 10000;
  int n = fdCount();
  long long since = nowMs();
  // The count must hold for 300 ms without a break, and each change starts that span again. The
  // deadline of 10 s ends the wait for a host that never settles; the last count is then returned.
  while (nowMs() - since < kStableMs && nowMs() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    int m = fdCount();
    if (m != n) {
      n = m;
      since = nowMs();
    }
  }
  return n;
}

long xnt_processRssKb(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  std::string key;
  // Each line starts with a key such as "VmRSS:", followed by the figure in kB. A process without
  // that line, a zombie for instance, gives -1.
  while (status >> key) {
    if (key == "VmRSS:") {
      long kb = -1;
      status >> kb;
      return kb;
    }
    std::string rest;
    std::getline(status, rest);
  }
  return -1;
}

std::vector<int> xnt_processFds(pid_t pid) {
  std::vector<int> fds;
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!dir) return fds;
  while (struct dirent* e = readdir(dir)) {
    // Skips "." and ".."; the other names are descriptor numbers. When pid is the calling process,
    // the descriptor of this open directory is among them.
    if (e->d_name[0] != '.') fds.push_back(std::atoi(e->d_name));
  }
  closedir(dir);
  return fds;
}

int xnt_processFdCount(pid_t pid) {
  // Opened first to tell a process that cannot be read (-1) from one with no descriptors, as
  // xnt_processFds() gives an empty list for both.
  DIR* dir = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
  if (!dir) return -1;
  closedir(dir);
  return static_cast<int>(xnt_processFds(pid).size());
}

xnt_ReportLog::xnt_ReportLog() {
  // The hooks capture this, so the log must stay in place while installed. The previous ones are
  // kept for the destructor; nested logs therefore have to be destroyed in reverse order.
  oldError_ = ku_setErrorSink([this](ku_msgProj, ku_str const& tag, ku_str const& text) {
    add({"error", tag.str(), text.str()});
  });
  oldMessage_ = ku_setMessageSink([this](ku_msgProj, ku_str const& tag, ku_str const& text) {
    add({"message", tag.str(), text.str()});
  });
  oldAssert_ = ku_setAssertHook([this](ku_str const& text) { add({"assert", "", text.str()}); });
}

xnt_ReportLog::~xnt_ReportLog() {
  ku_setErrorSink(oldError_);
  ku_setMessageSink(oldMessage_);
  ku_setAssertHook(oldAssert_);
}

void xnt_ReportLog::add(Entry e) {
  // The hooks run on whichever thread reports, so every access to entries_ takes this lock.
  std::lock_guard<std::mutex> guard(lock_);
  entries_.push_back(std::move(e));
}

std::vector<xnt_ReportLog::Entry> xnt_ReportLog::entries() const {
  std::lock_guard<std::mutex> guard(lock_);
  // The copy is made under the lock, so the caller can go through it while reports keep arriving.
  return entries_;
}

int xnt_ReportLog::count(std::string const& tag) const {
  std::lock_guard<std::mutex> guard(lock_);
  int n = 0;
  for (auto const& e : entries_) n += e.tag == tag ? 1 : 0;
  return n;
}

void xnt_ReportLog::clear() {
  std::lock_guard<std::mutex> guard(lock_);
  entries_.clear();
}

std::string xnt_ReportLog::dump() const {
  std::lock_guard<std::mutex> guard(lock_);
  std::string out;
  for (auto const& e : entries_) out += e.kind + " " + e.tag + ": " + e.text + "\n";
  return out;
}

void xnt_ChildProcess::start() {
  if (pipe2(toParent_, O_CLOEXEC) != 0) return;
  // Both processes return from start(), with pid_ 0 in the child. Each closes the end it does not
  // use; if the parent kept the writing end, the child's death would not show as the end of the
  // pipe.
  pid_ = fork();
  if (pid_ == 0) {
    close(toParent_[0]);
    toParent_[0] = -1;
  } else {
    close(toParent_[1]);
    toParent_[1] = -1;
  }
}

void xnt_ChildProcess::finishChild(int code) {
  // No destructors, no atexit handlers of the test framework: just leave.
  _exit(code);
}

xnt_ChildProcess::~xnt_ChildProcess() {
  killNow();
  if (toParent_[0] >= 0) close(toParent_[0]);
}

void xnt_ChildProcess::signalParent(char what) {
  ssize_t ignored = write(toParent_[1], &what, 1);
  (void)ignored;
}

// 0 stands for a time-out, an error and a child that ended without a word, so the child should
// signal with a byte other than 0.
char xnt_ChildProcess::waitForSignal(int timeoutMs) {
  long long deadline = nowMs() + timeoutMs;
  for (;;) {
    long long left = deadline - nowMs();
    if (left <= 0) return 0;
    pollfd p{toParent_[0], POLLIN, 0};
    int ready = poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return 0;
    char c = 0;
    ssize_t got = read(toParent_[0], &c, 1);
    if (got < 0 && errno == EINTR) continue;
    return got == 1 ? c : 0;
  }
}

void xnt_ChildProcess::waitForKill() {
  // pause() returns after a handled signal, hence the loop.
  for (;;) pause();
}

void xnt_ChildProcess::killNow() {
  // In the child pid_ is 0, and kill() with 0 would hit the whole process group.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

void xnt_mustFinishWithin(int seconds, std::string const& what, std::function<void()> fn) {
  std::mutex m;
  std::condition_variable cv;
  bool done = false;
  std::thread worker([&] {
    fn();
    std::lock_guard<std::mutex> guard(m);
    done = true;
    cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(m);
  // The predicate also covers an fn that finishes before this wait begins.
  if (!cv.wait_for(lock, std::chrono::seconds(seconds), [&] { return done; })) {
    std::fprintf(stderr, "HANG: %s did not finish within %d s\n", what.c_str(), seconds);
    std::fflush(stderr);
    // A stuck thread cannot be stopped, and it still refers to the locals here, so returning is
    // not possible; the process ends with the message above.
    std::abort();
  }
  lock.unlock();
  worker.join();
}

xn_ClientEnum* xnt_openClient(std::string const& address, const char* name, std::vector<int> const& params, bool hint,
                              xn_Enum* parent) {
  ko_File* f = xn_connectToService(ku_str(address.c_str()));
  if (f == nullptr) return nullptr;
  xn_ClientEnum* e = hint ? new xn_ClientHintEnum(f, parent, name) : new xn_ClientEnum(f, parent, name);
  // The parameters go out as bare ints without a count, after the constructor and before
  // xn_DoneClientInfo(). Null means no connection; a create that failed still gives an object,
  // which walkOnce() recognises by a negative slot. The caller owns the result.
  for (int p : params) f->writeInt(p);
  e->xn_DoneClientInfo();
  return e;
}

std::vector<int> xnt_walkAll(xn_Enum* e, size_t limit) {
  std::vector<int> crefs;
  // next() runs before the limit is checked, so after a stop at limit 3 the enumeration already
  // stands one past the third cref.
  for (short r = e->first(); r && crefs.size() < limit; r = e->next()) crefs.push_back(e->cref());
  return crefs;
}
