// ko_rawFile: a buffered byte stream with big-endian items.
//
// Items (short: 2 bytes, int: 4 bytes, big-endian two's complement) are read
// and written on user-space buffers; only refilling or draining a buffer goes
// to the raw transfer operations, which a concrete stream implements (a
// socket, standard error, memory, a test stream that breaks on purpose).
//
// Output still buffered is sent before a read waits on the raw side, so a
// request and its reply never wait on each other.
//
// Failure is sticky per direction: once a read fails (end of stream, error,
// idle limit) every later read fails; likewise for writes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

class ko_rawFile {
 public:
  ko_rawFile();
  virtual ~ko_rawFile();
  ko_rawFile(const ko_rawFile&) = delete;
  ko_rawFile& operator=(const ko_rawFile&) = delete;

  bool writeInt(short value) {
    if (wcap_ - wlen_ < 2 && !makeRoom(2)) return false;
    uint16_t v = static_cast<uint16_t>(value);
    wbuf_[wlen_] = static_cast<unsigned char>(v >> 8);
    wbuf_[wlen_ + 1] = static_cast<unsigned char>(v);
    wlen_ += 2;
    return true;
  }
  bool writeInt(int value) {
    if (wcap_ - wlen_ < 4 && !makeRoom(4)) return false;
    uint32_t v = static_cast<uint32_t>(value);
    unsigned char* p = wbuf_ + wlen_;
    p[0] = static_cast<unsigned char>(v >> 24);
    p[1] = static_cast<unsigned char>(v >> 16);
    p[2] = static_cast<unsigned char>(v >> 8);
    p[3] = static_cast<unsigned char>(v);
    wlen_ += 4;
    return true;
  }
  bool readInt(short& value) {
    if (rend_ - rpos_ < 2 && !fillAtLeast(2)) return false;
    value = static_cast<short>(static_cast<uint16_t>((rbuf_[rpos_] << 8) | rbuf_[rpos_ + 1]));
    rpos_ += 2;
    return true;
  }
  bool readInt(int& value) {
    if (rend_ - rpos_ < 4 && !fillAtLeast(4)) return false;
    const unsigned char* p = rbuf_ + rpos_;
    value = static_cast<int>((uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]));
    rpos_ += 4;
    return true;
  }

  // n ints back to back (nothing for n <= 0); whole buffers at a time.
  bool writeInts(const int* values, int n);
  // n ints; false at the first one that cannot be read (those before it are stored).
  bool readInts(int* values, int n);

  // Exactly n bytes, or false.
  virtual bool readBytes(void* dst, size_t n);
  virtual bool writeBytes(const void* src, size_t n);
  // Sends everything written so far.
  virtual bool flush();
  // True at once when buffered input remains (or reads have already failed: the
  // next one fails at once); otherwise waits up to timeout_us microseconds
  // (negative: no limit) for input or a hang-up.
  virtual bool waitForInput(long timeout_us);
  // Flushes and ends the stream; later transfers fail.
  virtual bool close();

  // Puts bytes read off the raw side by other means (the server's handshake
  // reader, which must not block) ahead of the buffered input, as if a read
  // had brought them. False when reads have failed or they do not fit.
  bool holdInput(const void* src, size_t n);

  // What can be had without waiting, up to max bytes: the buffered input
  // first, else one raw read when the raw side shows input at once. The
  // count taken, 0 when nothing is there yet, -1 once reads fail (the end
  // of the stream included; as any failed read, it sticks).
  long readAvailable(void* dst, size_t max);
  // n big-endian ints at src into dst (the same memory, or apart), as readInts turns them.
  static void decodeInts(int* dst, const void* src, size_t n);
  bool hasBufferedInput() const { return rpos_ < rend_; }
  bool readFailed() const { return readFailed_; }
  bool writeFailed() const { return writeFailed_; }

 protected:
  // The raw transfers beneath the buffers.
  // Reads up to max bytes: the count read (> 0), 0 at end of stream, -1 on failure.
  virtual long rawRead(void* dst, size_t max) = 0;
  // Writes up to n bytes: the count written (> 0), or -1 on failure.
  virtual long rawWrite(const void* src, size_t n) = 0;
  // True when input (or a hang-up) is ready within timeout_us; negative waits without limit.
  virtual bool rawWait(long timeout_us) = 0;
  // The wait of waitForInput: kRawReady when input (or a hang-up) is ready
  // within timeout_us, kRawTimedOut when it is not; or, for a stream that
  // can wait and read in one step, what rawRead would give (the count read,
  // 0 at end of stream, -1 on failure). The default waits with rawWait. A
  // wait of 0 is what readAvailable asks of every connection on every pass
  // of a parallel walk: a stream that can read without blocking answers it
  // with one read.
  static constexpr long kRawReady = -2;
  static constexpr long kRawTimedOut = -3;
  virtual long rawWaitAndRead(void* dst, size_t max, long timeout_us);
  // Ends the raw side (closing a descriptor); called once by close().
  virtual void rawClose() {}

  // Buffer sizes; the buffers themselves are allocated on first use.
  static constexpr size_t kReadBufferSize = 8192;
  static constexpr size_t kWriteBufferSize = 8192;
  // writeInts lets the write buffer grow up to this for a long run of ints, so
  // that a large batch leaves in a few large writes; releaseIdleBuffers()
  // gives that memory back with the rest.
  static constexpr size_t kBulkWriteBufferSize = 65536;

  // Drops the buffers while they are empty (an idle stream then holds no buffer memory).
  void releaseIdleBuffers();

 private:
  void sendBeforeWaiting();
  bool makeRoom(size_t n);
  void growForBulk(size_t n);
  bool fillAtLeast(size_t n);
  bool drain();
  bool writeAll(const unsigned char* p, size_t n);

  unsigned char* rbuf_ = nullptr;
  size_t rpos_ = 0, rend_ = 0;
  unsigned char* wbuf_ = nullptr;
  size_t wlen_ = 0, wcap_ = 0;
  bool readFailed_ = false;
  bool writeFailed_ = false;
  bool closed_ = false;
};
