// The process's standard error as a stream: each piece leaves at once, and a
// reader that went away is a failed write, not a SIGPIPE.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kernel/ko_stderr.h"

namespace {

// Points descriptor 2 at a pipe while it lives.
class StderrToPipe {
 public:
  StderrToPipe() {
    std::fflush(stderr);
    saved_ = dup(2);
    if (pipe(fds_) != 0) fds_[0] = fds_[1] = -1;
    dup2(fds_[1], 2);
    fcntl(fds_[0], F_SETFL, O_NONBLOCK);
  }
  ~StderrToPipe() {
    dup2(saved_, 2);
    ::close(saved_);
    if (fds_[0] >= 0) ::close(fds_[0]);
    if (fds_[1] >= 0) ::close(fds_[1]);
  }
  // What is in the pipe now, without waiting.
  std::string taken() {
    std::string out;
    char buf[256];
    ssize_t k;
    while ((k = read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(k));
    return out;
  }
  void closeReader() {
    ::close(fds_[0]);
    fds_[0] = -1;
  }

 private:
  int saved_ = -1;
  int fds_[2];
};

[[noreturn]] void writeToAPipeWithNoReader() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigaction(SIGPIPE, &dfl, nullptr);
  bool failed;
  {
    StderrToPipe redirect;
    redirect.closeReader();
    failed = !ko_stderr->writeBytes("lost\n", 5);
  }
  std::fprintf(stderr, "write %s\n", failed ? "failed" : "succeeded");
  std::exit(failed ? 0 : 1);
}

}  // namespace

TEST(KoStderr, EachWriteLeavesAtOnce) {
  StderrToPipe redirect;
  ASSERT_TRUE(ko_stderr->writeBytes("first line\n", 11));
  EXPECT_EQ(redirect.taken(), "first line\n") << "no flush was asked for";
  ASSERT_TRUE(ko_stderr->writeBytes("second\n", 7));
  EXPECT_EQ(redirect.taken(), "second\n");
  EXPECT_TRUE(ko_stderr->close());
  ASSERT_TRUE(ko_stderr->writeBytes("still open\n", 11)) << "closing standard error only flushes";
  EXPECT_EQ(redirect.taken(), "still open\n");
}

TEST(KoStderr, LinesFromSeveralThreadsLeaveWhole) {
  const int kThreads = 8;
  const int kLines = 40;
  std::vector<std::string> expected;
  std::string got;
  {
    StderrToPipe redirect;
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
      writers.emplace_back([t] {
        for (int i = 0; i < kLines; ++i) {
          std::string line = "thread " + std::to_string(t) + " line " + std::to_string(i) + " of the diagnostics\n";
          ko_stderr->writeBytes(line.data(), line.size());
        }
      });
    }
    for (auto& w : writers) w.join();
    // Well under a pipe's capacity, so nothing waited for a reader.
    got = redirect.taken();
  }
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLines; ++i) {
      expected.push_back("thread " + std::to_string(t) + " line " + std::to_string(i) + " of the diagnostics");
    }
  }
  std::vector<std::string> lines;
  std::istringstream in(got);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  std::sort(lines.begin(), lines.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(lines, expected);
}

TEST(KoStderrDeathTest, ReaderGoneFailsTheWriteWithoutSigpipe) {
  // A fresh process, so that this one's standard error stays usable.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(writeToAPipeWithNoReader(), ::testing::ExitedWithCode(0), "write failed");
}
