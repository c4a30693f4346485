// ko_memFile: a stream over memory, for parsers under test and fuzzing.
// Reads come from the bytes given (then end of stream); writes are collected.
// waitForInput never waits: there is always input or its end.
#pragma once

#include <string>

#include "kernel/ko_rawFile.h"

class ko_memFile : public ko_rawFile {
 public:
  explicit ko_memFile(std::string input = std::string()) : input_(std::move(input)) {}
  ~ko_memFile() override;

  // Everything flushed so far.
  const std::string& output() const { return output_; }
  void clearOutput() { output_.clear(); }
  // Appends bytes to the unread input.
  void feed(const std::string& bytes) { input_.append(bytes); }
  // Limits each raw read to this many bytes (1 delivers byte by byte).
  void setChunk(size_t n) { chunk_ = n ? n : 1; }
  // After this many more bytes written in total, writes fail.
  void failWritesAfter(size_t n) { writeBudget_ = n; }

 protected:
  long rawRead(void* dst, size_t max) override;
  long rawWrite(const void* src, size_t n) override;
  bool rawWait(long timeout_us) override;

 private:
  std::string input_;
  size_t readPos_ = 0;
  size_t chunk_ = static_cast<size_t>(-1);
  std::string output_;
  size_t writeBudget_ = static_cast<size_t>(-1);
};
