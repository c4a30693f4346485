#include "kernel/ko_rawFile.h"

#include <algorithm>

// Invariants: rpos_ <= rend_ <= kReadBufferSize while rbuf_ is set (both 0
// otherwise); wlen_ <= wcap_, and wcap_ is 0 while there is no buffer or writes
// have failed, so that the inline item writers always come here after a failure.
// Likewise a failed read empties the read window.

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace {

// Whole 32-bit words to or from big-endian order, n of them from src into dst
// (the same memory, or apart). The compiler vectorises no byte swap on the
// base x86-64 instruction set (it wants SSSE3's byte shuffle), so there the
// words go four at a time through SSE2: bytes swapped within 16-bit halves,
// then the halves. Elsewhere a word at a time, which compilers vectorise.
void swapWords(unsigned char* dst, const unsigned char* src, size_t n) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  if (dst != src) std::memmove(dst, src, 4 * n);
#else
  size_t i = 0;
#if defined(__SSE2__)
  for (; i + 8 <= n; i += 8) {
    __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * i));
    __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + 4 * i + 16));
    a = _mm_or_si128(_mm_slli_epi16(a, 8), _mm_srli_epi16(a, 8));
    b = _mm_or_si128(_mm_slli_epi16(b, 8), _mm_srli_epi16(b, 8));
    a = _mm_shufflehi_epi16(_mm_shufflelo_epi16(a, 0xB1), 0xB1);
    b = _mm_shufflehi_epi16(_mm_shufflelo_epi16(b, 0xB1), 0xB1);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * i), a);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst + 4 * i + 16), b);
  }
#endif
  for (; i < n; ++i) {
    uint32_t v;
    std::memcpy(&v, src + 4 * i, 4);
    v = __builtin_bswap32(v);
    std::memcpy(dst + 4 * i, &v, 4);
  }
#endif
}

// n big-endian words, read as bytes into `values`, turned into ints in place.
void fromBigEndianInPlace(int* values, size_t n) {
  unsigned char* p = reinterpret_cast<unsigned char*>(values);
  swapWords(p, p, n);
}

}  // namespace

ko_rawFile::ko_rawFile() = default;

ko_rawFile::~ko_rawFile() {
  delete[] rbuf_;
  delete[] wbuf_;
}

bool ko_rawFile::writeAll(const unsigned char* p, size_t n) {
  while (n > 0) {
    long k = rawWrite(p, n);
    // A raw write that makes no progress would spin forever: count it as failure.
    if (k <= 0) {
      writeFailed_ = true;
      wlen_ = 0;
      wcap_ = 0;
      return false;
    }
    p += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool ko_rawFile::drain() {
  if (writeFailed_) return false;
  if (wlen_ == 0) return true;
  size_t n = wlen_;
  wlen_ = 0;
  return writeAll(wbuf_, n);
}

bool ko_rawFile::makeRoom(size_t n) {
  if (writeFailed_) return false;
  if (!wbuf_) {
    wbuf_ = new unsigned char[kWriteBufferSize];
    wcap_ = kWriteBufferSize;
    wlen_ = 0;
  }
  if (wcap_ - wlen_ >= n) return true;
  if (!drain()) return false;
  return wcap_ - wlen_ >= n;
}

void ko_rawFile::growForBulk(size_t n) {
  if (!wbuf_ || wcap_ >= kBulkWriteBufferSize || wcap_ - wlen_ >= n) return;
  size_t capacity = std::min(kBulkWriteBufferSize, std::max(2 * wcap_, wlen_ + n));
  unsigned char* grown = new unsigned char[capacity];
  std::memcpy(grown, wbuf_, wlen_);
  delete[] wbuf_;
  wbuf_ = grown;
  wcap_ = capacity;
}

void ko_rawFile::sendBeforeWaiting() {
  // What was written may be what the peer waits for before it sends more:
  // it leaves before this side waits, so that neither waits on the other.
  if (wlen_ > 0 && !writeFailed_) flush();
}

bool ko_rawFile::fillAtLeast(size_t n) {
  if (readFailed_) return false;
  if (!rbuf_) {
    rbuf_ = new unsigned char[kReadBufferSize];
    rpos_ = rend_ = 0;
  }
  if (rpos_ > 0) {
    std::memmove(rbuf_, rbuf_ + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
  }
  while (rend_ < n) {
    sendBeforeWaiting();
    long k = rawRead(rbuf_ + rend_, kReadBufferSize - rend_);
    if (k <= 0) {
      readFailed_ = true;
      rpos_ = rend_ = 0;
      return false;
    }
    rend_ += static_cast<size_t>(k);
  }
  return true;
}

bool ko_rawFile::readBytes(void* dst, size_t n) {
  if (readFailed_) return false;
  unsigned char* out = static_cast<unsigned char*>(dst);
  size_t have = std::min(n, rend_ - rpos_);
  if (have) {
    std::memcpy(out, rbuf_ + rpos_, have);
    rpos_ += have;
    out += have;
    n -= have;
  }
  if (n == 0) return true;
  if (n < kReadBufferSize) {
    // Small remainder: one large refill serves it and what follows.
    if (!fillAtLeast(n)) return false;
    std::memcpy(out, rbuf_ + rpos_, n);
    rpos_ += n;
    return true;
  }
  // Large remainder: straight into the caller's memory (the buffer is empty now).
  while (n > 0) {
    sendBeforeWaiting();
    long k = rawRead(out, n);
    if (k <= 0) {
      readFailed_ = true;
      rpos_ = rend_ = 0;
      return false;
    }
    out += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

bool ko_rawFile::writeBytes(const void* src, size_t n) {
  if (writeFailed_) return false;
  const unsigned char* in = static_cast<const unsigned char*>(src);
  if (n == 0) return true;
  if (wbuf_ && wcap_ - wlen_ >= n) {
    std::memcpy(wbuf_ + wlen_, in, n);
    wlen_ += n;
    return true;
  }
  if (wbuf_ && wlen_ > 0) {
    // Top the buffer up before it leaves, so that small pieces travel together.
    size_t room = wcap_ - wlen_;
    std::memcpy(wbuf_ + wlen_, in, room);
    wlen_ += room;
    in += room;
    n -= room;
    if (!drain()) return false;
  }
  if (n >= kWriteBufferSize) return writeAll(in, n);
  if (!makeRoom(n)) return false;
  std::memcpy(wbuf_ + wlen_, in, n);
  wlen_ += n;
  return true;
}

bool ko_rawFile::writeInts(const int* values, int n) {
  if (n > 0 && makeRoom(4)) growForBulk(4 * static_cast<size_t>(n));
  while (n > 0) {
    if (wcap_ - wlen_ < 4 && !makeRoom(4)) return false;
    size_t room = (wcap_ - wlen_) / 4;
    size_t count = std::min(room, static_cast<size_t>(n));
    swapWords(wbuf_ + wlen_, reinterpret_cast<const unsigned char*>(values), count);
    wlen_ += count * 4;
    values += count;
    n -= static_cast<int>(count);
  }
  return true;
}

bool ko_rawFile::readInts(int* values, int n) {
  while (n > 0) {
    if (rpos_ == rend_ && static_cast<size_t>(n) * 4 >= kReadBufferSize && !readFailed_) {
      // A long run with nothing buffered comes straight into the caller's
      // memory in large reads, and is turned into ints where it lies.
      unsigned char* out = reinterpret_cast<unsigned char*>(values);
      size_t want = static_cast<size_t>(n) * 4, got = 0;
      while (got < want) {
        sendBeforeWaiting();
        long k = rawRead(out + got, want - got);
        if (k <= 0) {
          readFailed_ = true;
          rpos_ = rend_ = 0;
          // The ints that arrived whole are stored, as on the buffered path.
          fromBigEndianInPlace(values, got / 4);
          return false;
        }
        got += static_cast<size_t>(k);
      }
      fromBigEndianInPlace(values, static_cast<size_t>(n));
      return true;
    }
    if (rend_ - rpos_ < 4 && !fillAtLeast(4)) return false;
    size_t avail = (rend_ - rpos_) / 4;
    size_t count = std::min(avail, static_cast<size_t>(n));
    swapWords(reinterpret_cast<unsigned char*>(values), rbuf_ + rpos_, count);
    rpos_ += count * 4;
    values += count;
    n -= static_cast<int>(count);
  }
  return true;
}

bool ko_rawFile::flush() { return drain(); }

bool ko_rawFile::holdInput(const void* src, size_t n) {
  if (readFailed_) return false;
  if (n == 0) return true;
  if (!rbuf_) {
    rbuf_ = new unsigned char[kReadBufferSize];
    rpos_ = rend_ = 0;
  }
  size_t held = rend_ - rpos_;
  if (held + n > kReadBufferSize) return false;
  std::memmove(rbuf_ + n, rbuf_ + rpos_, held);
  std::memcpy(rbuf_, src, n);
  rpos_ = 0;
  rend_ = held + n;
  return true;
}

long ko_rawFile::rawWaitAndRead(void*, size_t, long timeout_us) {
  return rawWait(timeout_us) ? kRawReady : kRawTimedOut;
}

bool ko_rawFile::waitForInput(long timeout_us) {
  if (hasBufferedInput()) return true;
  // A read would fail at once: that is input too, the caller learns it by reading.
  if (readFailed_) return true;
  if (!rbuf_) rbuf_ = new unsigned char[kReadBufferSize];
  // Nothing is buffered: the whole buffer is free.
  rpos_ = rend_ = 0;
  sendBeforeWaiting();
  long k = rawWaitAndRead(rbuf_, kReadBufferSize, timeout_us);
  if (k == kRawTimedOut) return false;
  if (k == kRawReady) return true;
  if (k <= 0) {
    // The end or a failure is input as well: the read that follows fails.
    readFailed_ = true;
    return true;
  }
  rend_ = static_cast<size_t>(k);
  return true;
}

void ko_rawFile::decodeInts(int* dst, const void* src, size_t n) {
  swapWords(reinterpret_cast<unsigned char*>(dst), static_cast<const unsigned char*>(src), n);
}

long ko_rawFile::readAvailable(void* dst, size_t max) {
  if (readFailed_) return -1;
  if (hasBufferedInput()) {
    size_t n = rend_ - rpos_ < max ? rend_ - rpos_ : max;
    std::memcpy(dst, rbuf_ + rpos_, n);
    rpos_ += n;
    return static_cast<long>(n);
  }
  if (max == 0) return 0;
  long k = rawWaitAndRead(dst, max, 0);
  if (k == kRawTimedOut) return 0;
  if (k == kRawReady) k = rawRead(dst, max);
  if (k > 0) return k;
  readFailed_ = true;
  return -1;
}

bool ko_rawFile::close() {
  if (closed_) return false;
  bool flushed = drain();
  closed_ = true;
  rawClose();
  readFailed_ = true;
  writeFailed_ = true;
  rpos_ = rend_ = 0;
  wlen_ = wcap_ = 0;
  delete[] rbuf_;
  rbuf_ = nullptr;
  delete[] wbuf_;
  wbuf_ = nullptr;
  return flushed;
}

void ko_rawFile::releaseIdleBuffers() {
  if (rbuf_ && rpos_ == rend_) {
    delete[] rbuf_;
    rbuf_ = nullptr;
    rpos_ = rend_ = 0;
  }
  if (wbuf_ && wlen_ == 0) {
    delete[] wbuf_;
    wbuf_ = nullptr;
    wcap_ = 0;
  }
}
