// Folders a test makes for its files (a users file, a HOME, a config file),
// each fresh, and all removed with what they hold when the test program ends.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

namespace xnt {

class TempDirs {
 public:
  static TempDirs& made() {
    static TempDirs dirs;
    return dirs;
  }

  // A new folder under the test's temporary directory, named from `prefix`.
  std::string fresh(std::string const& prefix) {
    std::string path = ::testing::TempDir() + prefix + "_XXXXXX";
    if (::mkdtemp(path.data()) == nullptr) {
      ADD_FAILURE() << "mkdtemp " << path;
      return path;
    }
    std::lock_guard<std::mutex> guard(lock_);
    dirs_.push_back(path);
    return path;
  }

  // Only the program that made them removes them: a child that forked from
  // it and exits must not take them from under the tests still running.
  ~TempDirs() {
    if (::getpid() != owner_) return;
    std::lock_guard<std::mutex> guard(lock_);
    for (std::string const& d : dirs_) {
      std::error_code ignored;
      std::filesystem::remove_all(d, ignored);
    }
  }

 private:
  TempDirs() = default;
  const pid_t owner_ = ::getpid();
  std::mutex lock_;                // guards dirs_
  std::vector<std::string> dirs_;  // made by fresh(), in order
};

inline std::string freshDir(std::string const& prefix) { return TempDirs::made().fresh(prefix); }

}  // namespace xnt
