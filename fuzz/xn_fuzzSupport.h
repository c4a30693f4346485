// Shared pieces of the fuzz targets: a connection stream over memory, the
// peak of live heap memory during one input, and quiet report sinks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "kernel/ko_File.h"

// A ko_File whose peer is memory: reads come from the bytes given (then the
// stream ends, as when the peer closes), writes are collected. The buffered
// item code of the stream runs unchanged above it.
class xn_fuzzFile : public ko_File {
 public:
  explicit xn_fuzzFile(std::string input) : ko_File(-1), input_(std::move(input)) {}
  ~xn_fuzzFile() override;

  // Each raw read delivers at most this many bytes (1: byte by byte, so that
  // the stream never holds input ahead of the item being read).
  void setChunk(size_t n) { chunk_ = n ? n : 1; }
  // Writes fail once this many bytes have been written in total.
  void setWriteLimit(size_t n) { writeLimit_ = n; }

  // Bytes the stream has taken from the input so far.
  size_t delivered() const { return pos_; }
  const std::string& input() const { return input_; }
  const std::string& output() const { return output_; }
  // Forgets the output collected so far (the total still counts).
  void clearOutput() { output_.clear(); }
  size_t totalWritten() const { return written_; }

  // What a stream leaves behind when it is deleted: a client deletes the
  // stream it drops, and the harness still wants what was written and read.
  struct Record {
    bool gone = false;
    std::string output;
    size_t written = 0;
    size_t delivered = 0;
  };
  // The destructor fills *record (which must outlive the stream).
  void keepRecordIn(Record* record) { record_ = record; }

 protected:
  long rawRead(void* dst, size_t max) override;
  long rawWrite(const void* src, size_t n) override;
  bool rawWait(long timeout_us) override;
  void rawClose() override {}

 private:
  std::string input_;
  size_t pos_ = 0;
  size_t chunk_ = static_cast<size_t>(-1);
  std::string output_;
  size_t written_ = 0;
  size_t writeLimit_ = static_cast<size_t>(-1);
  Record* record_ = nullptr;
};

// Live heap bytes while tracking is on, through the sanitizer's allocation
// hooks (so ASan keeps checking every allocation as usual).
namespace xn_fuzzMemory {
// Starts counting from zero.
void begin();
// The highest count of live bytes since begin().
long long peak();
void end();
}  // namespace xn_fuzzMemory

// Aborts, naming the target, when the peak exceeds base + perByte * bytes.
void xn_fuzzCheckMemory(const char* target, size_t bytes, long long base, long long perByte);

// Reports without a console handler go nowhere (counted). An assertion of the
// library ("xn: ...") aborts when assertionsFatal; otherwise it is counted too
// (a client may legally ask a served browse marker for crefs, whose first()
// is the asserting one of the base).
void xn_fuzzQuietReports(bool assertionsFatal);
long xn_fuzzErrorsReported();

// Aborts with the message when the condition is false: the oracle of a target.
#define XN_FUZZ_CHECK(cond, ...)                  \
  do {                                            \
    if (!(cond)) xn_fuzzFail(#cond, __VA_ARGS__); \
  } while (0)
[[noreturn]] void xn_fuzzFail(const char* what, const char* format, ...);

// Reads fields off the front of fuzz data; zeros once it runs out.
class xn_fuzzReader {
 public:
  xn_fuzzReader(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  uint8_t byte() { return pos_ < size_ ? data_[pos_++] : 0; }
  uint16_t u16() { return static_cast<uint16_t>((byte() << 8) | byte()); }
  // The rest of the data.
  std::string rest() {
    std::string r(reinterpret_cast<const char*>(data_) + pos_, size_ - pos_);
    pos_ = size_;
    return r;
  }
  // The next n bytes (fewer when the data ends).
  std::string take(size_t n) {
    if (n > size_ - pos_) n = size_ - pos_;
    std::string r(reinterpret_cast<const char*>(data_) + pos_, n);
    pos_ += n;
    return r;
  }
  size_t left() const { return size_ - pos_; }

 private:
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Big-endian items of a byte string, for the oracles that read the wire.
class xn_wireCursor {
 public:
  explicit xn_wireCursor(std::string const& bytes, size_t pos = 0) : b_(bytes), pos_(pos) {}
  bool s16(short& v);
  bool i32(int& v);
  // A string item; false when cut short. A negative length is the empty text.
  bool str(std::string& v);
  bool skip(size_t n);
  size_t pos() const { return pos_; }
  size_t left() const { return b_.size() - pos_; }
  bool atEnd() const { return pos_ == b_.size(); }

 private:
  std::string const& b_;
  size_t pos_;
};
