// Shared pieces of the enumerator tests: assertion capture, a scripted
// enumerator that records every call made on it, and walks into vectors.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "enum/xn_enum.h"
#include "kernel/ku_assert.h"

namespace xnt {

// Collects the assertion texts raised while it lives; restores the previous hook.
class AssertCapture {
 public:
  AssertCapture() {
    previous_ = ku_setAssertHook([this](ku_str const& text) { texts.push_back(text.str()); });
  }
  ~AssertCapture() { ku_setAssertHook(previous_); }
  AssertCapture(const AssertCapture&) = delete;
  AssertCapture& operator=(const AssertCapture&) = delete;

  // The texts so far; the capture starts empty again.
  std::vector<std::string> take() { return std::exchange(texts, {}); }

  std::vector<std::string> texts;

 private:
  ku_assertHook previous_;
};

// Every test runs under a capture and must leave no assertion unexamined.
class EnumTest : public ::testing::Test {
 protected:
  void TearDown() override { EXPECT_TRUE(asserts.texts.empty()) << asserts.texts.front(); }
  AssertCapture asserts;
};

// A fixed sequence of crefs, walked like a list. Past its end cref() gives
// `afterEnd`, as a stream-backed enumerator may give what its buffer last held.
// Each call is appended to `log` as "<name>.<operation>".
class ScriptEnum : public xn_Enum {
 public:
  ScriptEnum(std::string name, std::vector<std::string>* log, std::vector<int> crefs, int afterEnd = 0)
      : xn_Enum(nullptr, nullptr, nullptr),
        name_(std::move(name)),
        log_(log),
        crefs_(std::move(crefs)),
        afterEnd_(afterEnd) {}

  short first() override {
    note("first");
    pos_ = 0;
    return pos_ < crefs_.size() ? 1 : 0;
  }
  short next() override {
    note("next");
    if (pos_ < crefs_.size()) ++pos_;
    return pos_ < crefs_.size() ? 1 : 0;
  }
  int cref() override {
    note("cref");
    return pos_ < crefs_.size() ? crefs_[pos_] : afterEnd_;
  }
  short skipCref(int) override {
    note("skipCref");
    return 0;
  }
  short isBrowse() override {
    note("isBrowse");
    return 0;
  }

 private:
  void note(const char* op) {
    if (log_) log_->push_back(name_ + "." + op);
  }
  std::string name_;
  std::vector<std::string>* log_;
  std::vector<int> crefs_;
  int afterEnd_;
  size_t pos_ = 0;
};

// Walks with first/next/cref, at most `limit` crefs.
inline std::vector<int> walk(xn_Enum& e, size_t limit = 100000) {
  std::vector<int> out;
  for (short more = e.first(); more && out.size() < limit; more = e.next()) out.push_back(e.cref());
  return out;
}

// A list made by the factory from `crefs`.
inline xn_EnumArray* makeList(std::vector<int> crefs, short sorted = 0) {
  return xn_cEnumArray(nullptr, crefs.data(), static_cast<int>(crefs.size()), sorted, 0);
}

}  // namespace xnt
