// The resource failure flag: reported once, then clear; one per thread.
#include <gtest/gtest.h>

#include <thread>

#include "kernel/kj_errorFlag.h"

namespace {

TEST(ErrorFlag, ReportedOnceAndOnlyOnTheThreadThatSetIt) {
  kj_errorFlagHack(0);
  EXPECT_EQ(kj_errorFlagHack(0), 0);
  kj_setErrorFlag();
  int seenThere = -1;
  std::thread other([&] {
    seenThere = kj_errorFlagHack(0);
    kj_setErrorFlag();  // the other thread's own, gone with it
  });
  other.join();
  EXPECT_EQ(seenThere, 0);
  EXPECT_EQ(kj_errorFlagHack(0), 1);
  EXPECT_EQ(kj_errorFlagHack(0), 0);
}

}  // namespace
