#include "kernel/ko_stderr.h"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace {

// Standard error may be a pipe whose reader is gone; such a write must fail,
// not kill the process. SIGPIPE is held back on this thread for the write, and
// the one it raised, if any, is taken before the mask is restored.
long writeWithoutSigpipe(const void* src, size_t n) {
  sigset_t pipeOnly, old;
  sigemptyset(&pipeOnly);
  sigaddset(&pipeOnly, SIGPIPE);
  sigset_t pending;
  sigemptyset(&pending);
  sigpending(&pending);
  bool alreadyPending = sigismember(&pending, SIGPIPE) == 1;
  pthread_sigmask(SIG_BLOCK, &pipeOnly, &old);
  ssize_t k;
  do {
    k = ::write(2, src, n);
  } while (k < 0 && errno == EINTR);
  int err = errno;
  if (k < 0 && err == EPIPE && !alreadyPending) {
    struct timespec zero = {0, 0};
    while (sigtimedwait(&pipeOnly, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = err;
  return k < 0 ? -1 : static_cast<long>(k);
}

class ko_stderrFile : public ko_rawFile {
 public:
  // Each piece leaves at once, whole, even with several threads writing.
  bool writeBytes(const void* src, size_t n) override {
    std::lock_guard<std::mutex> guard(lock_);
    return ko_rawFile::writeBytes(src, n) && ko_rawFile::flush();
  }
  bool flush() override {
    std::lock_guard<std::mutex> guard(lock_);
    return ko_rawFile::flush();
  }
  // Standard error belongs to the process: closing it here only flushes.
  bool close() override { return flush(); }

 protected:
  long rawRead(void*, size_t) override { return -1; }
  long rawWrite(const void* src, size_t n) override { return writeWithoutSigpipe(src, n); }
  bool rawWait(long) override { return true; }
  void rawClose() override {}

 private:
  std::mutex lock_;
};

// Never destroyed: code that runs at exit may still report on standard error.
union StderrHolder {
  StderrHolder() : file() {}
  ~StderrHolder() {}
  ko_stderrFile file;
};

// Built before the ordinary initialisers of this library, so that they may write to it.
StderrHolder holder __attribute__((init_priority(101)));

}  // namespace

ko_rawFile* const ko_stderr = &holder.file;
