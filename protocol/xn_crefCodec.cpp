// Packed blocks of ints: the codec choice, Stream VByte with and without
// differences and zigzag, the arithmetic run, and the defensive decoders.
//
// Stream VByte (Lemire, Kurz, Rupp, 2017) keeps the lengths apart from the
// bytes: one control byte per four values, two bits each (the value's byte
// count less one, the first value in the lowest bits), then the values'
// bytes, least significant first. Its own code here, not a library's: the
// byte order of the payload must be the same on every machine (a library
// that copies a host's ints writes host order), and the decoder checks the
// control bytes against the payload's length before it reads a value byte,
// so a lying block never makes it read past the payload.
#include "protocol/xn_crefCodec.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

const char XN_BLOCK_CUT_SHORT[] = "block cut short";
const char XN_BLOCK_UNKNOWN_CODEC[] = "unknown codec";
const char XN_BLOCK_BAD_COUNT[] = "count out of range";
const char XN_BLOCK_BAD_LENGTH[] = "length does not match the count";
const char XN_BLOCK_TOO_FEW_VALUES[] = "payload ends before the count";
const char XN_BLOCK_TOO_MANY_VALUES[] = "payload holds values past the count";
const char XN_BLOCK_BYTES_LEFT_OVER[] = "bytes left over after the count";
const char XN_BLOCK_COUNTS_DIFFER[] = "hint column count differs from the crefs'";

namespace {

const char* const kReasons[] = {XN_BLOCK_CUT_SHORT,       XN_BLOCK_UNKNOWN_CODEC,  XN_BLOCK_BAD_COUNT,
                                XN_BLOCK_BAD_LENGTH,      XN_BLOCK_TOO_FEW_VALUES, XN_BLOCK_TOO_MANY_VALUES,
                                XN_BLOCK_BYTES_LEFT_OVER, XN_BLOCK_COUNTS_DIFFER};

}  // namespace

uint8_t xn_blockReasonCode(const char* why) {
  for (size_t i = 0; i < sizeof kReasons / sizeof kReasons[0]; ++i)
    if (why == kReasons[i]) return static_cast<uint8_t>(i + 1);
  return 0;
}

const char* xn_blockReasonText(uint8_t code) {
  return code >= 1 && code <= sizeof kReasons / sizeof kReasons[0] ? kReasons[code - 1] : nullptr;
}

namespace {

inline uint32_t zigzag(uint32_t x) { return (x << 1) ^ (0u - (x >> 31)); }
inline uint32_t unzigzag(uint32_t u) { return (u >> 1) ^ (0u - (u & 1)); }
// Bytes Stream VByte spends on a value (1 to 4).
inline uint32_t svbBytes(uint32_t x) {
  return 1u + static_cast<uint32_t>(x > 0xFFu) + static_cast<uint32_t>(x > 0xFFFFu) +
         static_cast<uint32_t>(x > 0xFFFFFFu);
}
inline size_t controlBytes(size_t n) { return (n + 3) / 4; }

// The word Stream VByte stores for value v after prev, per codec.
template <xn_blockCodec C>
inline uint32_t toWordOf(uint32_t v, uint32_t prev) {
  if (C == XN_BLOCK_SVB_DELTA) return v - prev;
  if (C == XN_BLOCK_SVB_ZIGZAG_DELTA) return zigzag(v - prev);
  return zigzag(v);
}

inline void putBig(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}
inline uint32_t getBig(const uint8_t* p) {
  return (uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]);
}
// n ints as big-endian bytes, one 4-byte store each.
inline void putBigInts(const int* values, size_t n, uint8_t* out) {
  for (size_t i = 0; i < n; ++i) {
    uint32_t v = static_cast<uint32_t>(values[i]);
#if !(defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__)
    v = __builtin_bswap32(v);
#endif
    std::memcpy(out + 4 * i, &v, 4);
  }
}
// Four bytes, least significant first, whatever the host's order.
inline void putLittle4(uint8_t* p, uint32_t v) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  std::memcpy(p, &v, 4);
}
inline uint32_t getLittle4(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
  v = __builtin_bswap32(v);
#endif
  return v;
}

// The value bytes a control byte announces for its four values.
constexpr std::array<uint8_t, 256> makeGroupBytes() {
  std::array<uint8_t, 256> t{};
  for (size_t key = 0; key < t.size(); ++key) {
    t[key] = static_cast<uint8_t>(4 + (key & 3) + ((key >> 2) & 3) + ((key >> 4) & 3) + ((key >> 6) & 3));
  }
  return t;
}
constexpr std::array<uint8_t, 256> kGroupBytes = makeGroupBytes();
constexpr uint32_t kCodeMask[4] = {0xFFu, 0xFFFFu, 0xFFFFFFu, 0xFFFFFFFFu};

// What a block of values would cost under each codec.
struct Choice {
  xn_blockCodec codec = XN_BLOCK_RAW;
  size_t payload = 0;
  uint32_t first = 0, step = 0;  // of a run
};

// The Stream VByte value bytes of values[from..to) under the three
// transforms, added to the sums (32-bit sums of a bounded stretch, which the
// compiler keeps in vector lanes).
void addStretch(const uint32_t* u, size_t from, size_t to, size_t& delta, size_t& zigzagDelta, size_t& plain) {
  uint32_t sd = 0, sz = 0, sp = 0;
  for (size_t i = from; i < to; ++i) {
    const uint32_t d = u[i] - u[i - 1];
    sd += svbBytes(d);
    sz += svbBytes(zigzag(d));
    sp += svbBytes(zigzag(u[i]));
  }
  delta += sd;
  zigzagDelta += sz;
  plain += sp;
}

// Whether every difference of values[0..n) is step: stretches of 256
// without a branch inside (vector lanes), stopping at the first stretch that
// breaks the run.
bool isRun(const uint32_t* u, size_t n, uint32_t step) {
  bool run = true;
  for (size_t from = 2; from < n && run; from += 256) {
    const size_t to = std::min(n, from + 256);
    uint32_t off = 0;
    for (size_t i = from; i < to; ++i) off |= (u[i] - u[i - 1]) ^ step;
    run = off == 0;
  }
  return run;
}

// Whether every word of values[1..n) under codec C fits one byte (the first
// word, of a value after 0, is often wider: the walk's position): a pass of
// one transform, a subtraction or two shifts and an xor, then an or, in
// stretches of 256, that stops at the first stretch with a wider word.
// Returns the OR of the words it saw.
template <xn_blockCodec C>
uint32_t restSingleBytes(const uint32_t* u, size_t n) {
  uint32_t any = 0;
  for (size_t from = 1; from < n && any <= 0xFFu; from += 256) {
    const size_t to = std::min(n, from + 256);
    for (size_t i = from; i < to; ++i) any |= toWordOf<C>(u[i], u[i - 1]);
  }
  return any;
}

// The value bytes of values[0..n) under codec C, a stretch of 256 at a time
// counted as cheaply as its OR allows (a stretch of single bytes by its
// length, one below 2^16 by one comparison a word); SIZE_MAX as soon as
// they are sure to exceed bound.
template <xn_blockCodec C>
size_t valueBytes(const uint32_t* u, size_t n, size_t bound) {
  size_t sum = svbBytes(toWordOf<C>(u[0], 0));
  for (size_t from = 1; from < n; from += 256) {
    const size_t to = std::min(n, from + 256);
    uint32_t any = 0;
    for (size_t i = from; i < to; ++i) any |= toWordOf<C>(u[i], u[i - 1]);
    uint32_t bytes = static_cast<uint32_t>(to - from);
    if (any > 0xFFFFu) {
      bytes = 0;
      for (size_t i = from; i < to; ++i) bytes += svbBytes(toWordOf<C>(u[i], u[i - 1]));
    } else if (any > 0xFFu) {
      for (size_t i = from; i < to; ++i) bytes += static_cast<uint32_t>(toWordOf<C>(u[i], u[i - 1]) > 0xFFu);
    }
    sum += bytes;
    if (sum + (n - to) > bound) return SIZE_MAX;
  }
  return sum;
}

Choice choose(const int* values, size_t n) {
  Choice best;
  best.payload = 4 * n;
  if (n == 0) return best;
  // int and its unsigned counterpart may alias; the differences wrap.
  const uint32_t* u = reinterpret_cast<const uint32_t*>(values);
  best.first = u[0];
  best.step = n > 1 ? u[1] - u[0] : 0;
  const bool run = isRun(u, n, best.step);
  // From 7 values on no Stream VByte block is under a run's 8 bytes: the
  // commonest walk, a dense range, costs one pass that stops at nothing.
  if (run && n >= 7) {
    best.codec = XN_BLOCK_RUN;
    best.payload = 8;
    return best;
  }
  // Ties go to the codec considered first: raw, as it is the simplest.
  auto consider = [&best](xn_blockCodec codec, size_t payload) {
    if (payload < best.payload) {
      best.codec = codec;
      best.payload = payload;
    }
  };
  if (run) consider(XN_BLOCK_RUN, 8);
  // A transform whose words after the first all fit a byte spends the
  // least any transform can: its first word's bytes, then one a value; one
  // with a wider word among them spends at least a byte more. So the
  // transforms are tested from the least they can spend up (in the order
  // considered, on a tie), each by a pass that stops at its first wide
  // word, and the first whose words all fit is the choice the byte counts
  // would make, unless one tested before it (and so failed) could still
  // match it and come earlier in the order. A column of small hints costs
  // one pass, or a few that stop early.
  const xn_blockCodec order[3] = {XN_BLOCK_SVB_DELTA, XN_BLOCK_SVB_ZIGZAG, XN_BLOCK_SVB_ZIGZAG_DELTA};
  size_t least[3];
  least[0] = controlBytes(n) + (n - 1) + svbBytes(u[0]);
  least[1] = least[2] = controlBytes(n) + (n - 1) + svbBytes(zigzag(u[0]));
  int byLeast[3] = {0, 1, 2};
  std::stable_sort(byLeast, byLeast + 3, [&least](int x, int y) { return least[x] < least[y]; });
  // The ORs seen, for the count below; a transform not tested counts as wide.
  uint32_t ors[3] = {~0u, ~0u, ~0u};
  for (int t = 0; t < 3; ++t) {
    const int k = byLeast[t];
    ors[k] = k == 0   ? restSingleBytes<XN_BLOCK_SVB_DELTA>(u, n)
             : k == 1 ? restSingleBytes<XN_BLOCK_SVB_ZIGZAG>(u, n)
                      : restSingleBytes<XN_BLOCK_SVB_ZIGZAG_DELTA>(u, n);
    if (ors[k] > 0xFFu) continue;
    bool settled = true;
    for (int f = 0; f < t; ++f) {
      const int j = byLeast[f];
      settled = settled && (j < k ? least[j] + 1 > least[k] : least[j] + 1 >= least[k]);
    }
    if (!settled) break;
    consider(order[k], least[k]);
    return best;
  }
  // Narrow words somewhere (an offset below 1000, say, that wraps): each
  // transform counted on its own, from the least it can spend up, each
  // count stopping once it cannot match the best so far.
  if (std::min({ors[0], ors[1], ors[2]}) <= 0xFFFFu) {
    size_t sizes[3] = {SIZE_MAX, SIZE_MAX, SIZE_MAX};
    size_t bestSize = best.payload;
    const size_t control = controlBytes(n);
    for (int k : byLeast) {
      if (least[k] > bestSize) continue;
      const size_t bound = bestSize - control;
      const size_t bytes = k == 0   ? valueBytes<XN_BLOCK_SVB_DELTA>(u, n, bound)
                           : k == 1 ? valueBytes<XN_BLOCK_SVB_ZIGZAG>(u, n, bound)
                                    : valueBytes<XN_BLOCK_SVB_ZIGZAG_DELTA>(u, n, bound);
      if (bytes == SIZE_MAX) continue;
      sizes[k] = control + bytes;
      bestSize = std::min(bestSize, sizes[k]);
    }
    for (int k = 0; k < 3; ++k) {
      if (sizes[k] != SIZE_MAX) consider(order[k], sizes[k]);
    }
    return best;
  }
  // Wide words in every transform (ints in any order): one pass counts all three.
  size_t delta = svbBytes(u[0]), zigzagDelta = svbBytes(zigzag(u[0])), plain = zigzagDelta;
  const size_t kStretch = size_t(1) << 28;  // 4 bytes each stays below 2^32
  for (size_t from = 1; from < n; from += kStretch) {
    addStretch(u, from, std::min(n, from + kStretch), delta, zigzagDelta, plain);
  }
  consider(XN_BLOCK_SVB_DELTA, controlBytes(n) + delta);
  consider(XN_BLOCK_SVB_ZIGZAG, controlBytes(n) + plain);
  consider(XN_BLOCK_SVB_ZIGZAG_DELTA, controlBytes(n) + zigzagDelta);
  return best;
}

// The word Stream VByte stores for value v after prev, per codec, and back.
template <xn_blockCodec C>
inline uint32_t toWord(uint32_t v, uint32_t prev) {
  return toWordOf<C>(v, prev);
}
template <xn_blockCodec C>
inline uint32_t fromWord(uint32_t w, uint32_t prev) {
  if (C == XN_BLOCK_SVB_DELTA) return prev + w;
  if (C == XN_BLOCK_SVB_ZIGZAG_DELTA) return prev + unzigzag(w);
  return unzigzag(w);
}

// Values go through the encoder and decoder in chunks of 64: the 16 control
// bytes of a chunk whose words all fit a byte are 0 and its value bytes are
// the words' low bytes, which the compiler narrows and widens in vector
// lanes; only a chunk with a wider word takes the per-value path.
const size_t kChunk = 64;

// The words of values[from..to) (at most kChunk) into w, after prev (the
// value before `from`, or 0); returns their OR.
template <xn_blockCodec C>
inline uint32_t chunkWords(const uint32_t* u, size_t from, size_t to, uint32_t prev, uint32_t* w) {
  const size_t m = to - from;
  w[0] = toWord<C>(u[from], prev);
  for (size_t j = 1; j < m; ++j) w[j] = toWord<C>(u[from + j], u[from + j - 1]);
  uint32_t any = 0;
  for (size_t j = 0; j < m; ++j) any |= w[j];
  return any;
}

// Encodes values[from..to), from a multiple of 4, after prev: with
// kControl its control bytes at `control` (the one of value `from` first),
// with kData its value bytes at `data`, which has 3 bytes of room past them
// (a wide word is stored as 4 bytes, then the cursor moves by its length).
// Returns the cursor past the value bytes.
template <xn_blockCodec C, bool kControl, bool kData>
uint8_t* svbEncodeSpan(const uint32_t* u, size_t from, size_t to, uint32_t prev, uint8_t* control, uint8_t* data) {
  uint32_t w[kChunk];
  for (size_t i = from; i < to; i += kChunk) {
    const size_t m = std::min(kChunk, to - i);
    const uint32_t any = chunkWords<C>(u, i, i + m, i == from ? prev : u[i - 1], w);
    if (any <= 0xFFu) {
      if (kControl) {
        std::memset(control, 0, controlBytes(m));
        control += controlBytes(m);
      }
      if (kData) {
        for (size_t j = 0; j < m; ++j) data[j] = static_cast<uint8_t>(w[j]);
        data += m;
      }
      continue;
    }
    // Past the count, words of 0: one byte each in the key's bits, which
    // the last control byte must have as 0, and no value bytes.
    for (size_t j = m; j < (m + 3) / 4 * 4; ++j) w[j] = 0;
    for (size_t g = 0; g < m; g += 4) {
      uint32_t len[4], key = 0;
      for (unsigned k = 0; k < 4; ++k) {
        len[k] = svbBytes(w[g + k]);
        key |= (len[k] - 1) << (2 * k);
      }
      if (kControl) *control++ = static_cast<uint8_t>(key);
      if (kData) {
        // Past the count the words are 0 and take no bytes.
        const unsigned here = g + 4 <= m ? 4u : static_cast<unsigned>(m - g);
        for (unsigned k = 0; k < here; ++k) {
          putLittle4(data, w[g + k]);
          data += len[k];
        }
      }
    }
  }
  return data;
}

// Writes the payload of n values (a payload of `payload` bytes) at out,
// which has 3 bytes of room past the payload. A payload of one byte a value
// has only single-byte words: its control bytes are 0 and its value bytes
// the words' low bytes, in one pass without a test.
template <xn_blockCodec C>
void svbEncode(const int* values, size_t n, size_t payload, uint8_t* out) {
  const uint32_t* u = reinterpret_cast<const uint32_t*>(values);
  uint8_t* data = out + controlBytes(n);
  if (n > 0 && payload == controlBytes(n) + n) {
    std::memset(out, 0, controlBytes(n));
    data[0] = static_cast<uint8_t>(toWord<C>(u[0], 0));
    for (size_t i = 1; i < n; ++i) data[i] = static_cast<uint8_t>(toWord<C>(u[i], u[i - 1]));
    return;
  }
  svbEncodeSpan<C, true, true>(u, 0, n, 0, out, data);
}

// The value bytes announced by the control bytes p[0..count), each byte's
// four 2-bit fields being its values' byte counts less one: eight control
// bytes at a time, their fields summed in the lanes of one 64-bit word.
size_t announcedBytes(const uint8_t* p, size_t count) {
  size_t sum = 4 * count, g = 0;
  for (; g + 8 <= count; g += 8) {
    uint64_t x;
    std::memcpy(&x, p + g, 8);
    const uint64_t pairs = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
    const uint64_t bytes = (pairs & 0x0F0F0F0F0F0F0F0Fu) + ((pairs >> 4) & 0x0F0F0F0F0F0F0F0Fu);
    // Each byte is at most 12, so the eight sum below 256 in the top byte.
    sum += static_cast<size_t>((bytes * 0x0101010101010101u) >> 56);
  }
  for (; g < count; ++g) sum += kGroupBytes[p[g]] - 4u;
  return sum;
}

// Checks that the control bytes of n values announce exactly `have` value
// bytes, and that the last control byte's bits past the count are zero.
// After it, decoding reads only inside the value bytes.
const char* svbCheck(const uint8_t* control, size_t have, size_t n) {
  const size_t groups = n / 4, rest = n % 4;
  size_t need = announcedBytes(control, groups);
  if (rest) {
    const uint32_t key = control[groups];
    if (key >> (2 * rest)) return XN_BLOCK_TOO_MANY_VALUES;
    for (size_t k = 0; k < rest; ++k) need += ((key >> (2 * k)) & 3) + 1;
  }
  if (need > have) return XN_BLOCK_TOO_FEW_VALUES;
  if (need < have) return XN_BLOCK_BYTES_LEFT_OVER;
  return nullptr;
}

// The 64 values of a chunk of single-byte differences b (zigzagged when
// kZigzag), after prev, into out; returns the last. The sum carried from
// value to value is the cost: SSE2 (every x86-64) carries it four lanes at a
// time, two shifted adds within the lanes and one add of the carry, where
// one at a time each add waits on the one before.
template <bool kZigzag>
inline uint32_t runningSum(const uint8_t* b, uint32_t prev, int* out) {
#if defined(__SSE2__)
  const __m128i zero = _mm_setzero_si128();
  const __m128i one = _mm_set1_epi32(1);
  __m128i carry = _mm_set1_epi32(static_cast<int>(prev));
  for (size_t j = 0; j < kChunk; j += 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(b + j));
    const __m128i lo = _mm_unpacklo_epi8(bytes, zero), hi = _mm_unpackhi_epi8(bytes, zero);
    __m128i w[4] = {_mm_unpacklo_epi16(lo, zero), _mm_unpackhi_epi16(lo, zero), _mm_unpacklo_epi16(hi, zero),
                    _mm_unpackhi_epi16(hi, zero)};
    for (int q = 0; q < 4; ++q) {
      __m128i x = w[q];
      if (kZigzag) x = _mm_xor_si128(_mm_srli_epi32(x, 1), _mm_sub_epi32(zero, _mm_and_si128(x, one)));
      x = _mm_add_epi32(x, _mm_slli_si128(x, 4));
      x = _mm_add_epi32(x, _mm_slli_si128(x, 8));
      x = _mm_add_epi32(x, carry);
      _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j + 4 * static_cast<size_t>(q)), x);
      carry = _mm_shuffle_epi32(x, 0xFF);
    }
  }
  return static_cast<uint32_t>(_mm_cvtsi128_si32(carry));
#else
  for (size_t j = 0; j < kChunk; ++j) {
    prev += kZigzag ? unzigzag(b[j]) : b[j];
    out[j] = static_cast<int>(prev);
  }
  return prev;
#endif
}

// Decodes checked control and value bytes (`length` of them at data).
// A chunk of 64 values whose control bytes are all 0 widens its 64 value
// bytes; other whole groups whose 16 bytes lie inside the value bytes load
// each value as 4 bytes and mask it; the rest go byte by byte.
//
// The value bytes may lie in out itself, as its last `length` bytes (a
// reader that lands them there, xn_readBlockPayload): value i's bytes then
// start at or after out + i, as the values after it take at most 4 bytes
// each, and every value's bytes are read before out[i] is written.
template <xn_blockCodec C>
void svbDecode(const uint8_t* control, const uint8_t* data, size_t length, size_t n, int* out) {
  const uint8_t* end = data + length;
  uint32_t prev = 0;
  size_t i = 0;
  while (i + 4 <= n && end - data >= 16) {
    if (i % kChunk == 0 && i + kChunk <= n && end - data >= static_cast<ptrdiff_t>(kChunk)) {
      uint64_t keys[2];
      std::memcpy(keys, control, sizeof keys);
      if ((keys[0] | keys[1]) == 0) {
        uint8_t b[kChunk];
        std::memcpy(b, data, kChunk);
        if (C == XN_BLOCK_SVB_ZIGZAG) {
          for (size_t j = 0; j < kChunk; ++j) out[i + j] = static_cast<int>(unzigzag(b[j]));
        } else {
          prev = runningSum<C == XN_BLOCK_SVB_ZIGZAG_DELTA>(b, prev, out + i);
        }
        data += kChunk;
        control += kChunk / 4;
        i += kChunk;
        continue;
      }
    }
    const uint32_t key = *control++;
    uint32_t v[4];
    for (unsigned k = 0; k < 4; ++k) {
      const uint32_t code = (key >> (2 * k)) & 3;
      prev = fromWord<C>(getLittle4(data) & kCodeMask[code], prev);
      data += code + 1;
      v[k] = prev;
    }
    for (unsigned k = 0; k < 4; ++k) out[i + k] = static_cast<int>(v[k]);
    i += 4;
  }
  for (; i < n; ++i) {
    const uint32_t code = (*control >> (2 * (i % 4))) & 3;
    uint32_t w = 0;
    for (uint32_t b = 0; b <= code; ++b) w |= uint32_t(data[b]) << (8 * b);
    data += code + 1;
    prev = fromWord<C>(w, prev);
    out[i] = static_cast<int>(prev);
    if (i % 4 == 3) ++control;
  }
}

// Checks and decodes the control bytes and value bytes of a Stream VByte
// block of n values. Kept out of line: inlined three times into the block
// decoder, it cost the run's loop there half its speed (the loop is the
// same; the code around it is not).
__attribute__((noinline)) bool svbCheckAndDecode(uint8_t codec, const uint8_t* control, const uint8_t* data,
                                                 size_t length, size_t n, int* out, const char** why) {
  if (const char* bad = svbCheck(control, length, n)) {
    *why = bad;
    return false;
  }
  if (codec == XN_BLOCK_SVB_DELTA) {
    svbDecode<XN_BLOCK_SVB_DELTA>(control, data, length, n, out);
  } else if (codec == XN_BLOCK_SVB_ZIGZAG_DELTA) {
    svbDecode<XN_BLOCK_SVB_ZIGZAG_DELTA>(control, data, length, n, out);
  } else {
    svbDecode<XN_BLOCK_SVB_ZIGZAG>(control, data, length, n, out);
  }
  return true;
}

}  // namespace

size_t xn_packedSize(const int* values, int n) {
  if (n <= 0) return XN_BLOCK_HEADER_BYTES;
  return XN_BLOCK_HEADER_BYTES + choose(values, static_cast<size_t>(n)).payload;
}

xn_blockCodec xn_packedCodec(const int* values, int n) {
  if (n <= 0) return XN_BLOCK_RAW;
  return choose(values, static_cast<size_t>(n)).codec;
}

size_t xn_packInts(const int* values, int n, std::vector<uint8_t>& out) {
  const size_t count = n > 0 ? static_cast<size_t>(n) : 0;
  const Choice c = choose(values, count);
  const size_t at = out.size();
  const size_t block = XN_BLOCK_HEADER_BYTES + c.payload;
  // 3 bytes of room for Stream VByte's 4-byte stores, cut off again below.
  out.resize(at + block + 3);
  uint8_t* p = out.data() + at;
  p[0] = c.codec;
  putBig(p + 1, static_cast<uint32_t>(count));
  putBig(p + 5, static_cast<uint32_t>(c.payload));
  uint8_t* payload = p + XN_BLOCK_HEADER_BYTES;
  switch (c.codec) {
    case XN_BLOCK_RAW: putBigInts(values, count, payload); break;
    case XN_BLOCK_RUN:
      putBig(payload, c.first);
      putBig(payload + 4, c.step);
      break;
    case XN_BLOCK_SVB_DELTA: svbEncode<XN_BLOCK_SVB_DELTA>(values, count, c.payload, payload); break;
    case XN_BLOCK_SVB_ZIGZAG_DELTA: svbEncode<XN_BLOCK_SVB_ZIGZAG_DELTA>(values, count, c.payload, payload); break;
    case XN_BLOCK_SVB_ZIGZAG: svbEncode<XN_BLOCK_SVB_ZIGZAG>(values, count, c.payload, payload); break;
  }
  out.resize(at + block);
  return block;
}

namespace {

// Stream VByte straight onto a stream, a bounded piece at a time: the
// control bytes of the whole block first (as the format puts them), then
// the value bytes. Neither pass holds more than one piece, whatever n is.
template <xn_blockCodec C>
bool svbWrite(ko_rawFile* stream, const int* values, size_t n, size_t payload) {
  // A span's value bytes fill at most one piece (4 bytes a value), with the
  // 3 bytes of room a wide word's 4-byte store needs.
  const size_t kSpan = 4096, kPiece = 4 * kSpan;
  uint8_t piece[kPiece + 4];
  const uint32_t* u = reinterpret_cast<const uint32_t*>(values);
  if (payload <= kPiece) {
    // A payload that fits one piece (a batch of 10000 small hints does) is
    // encoded in one pass, as xn_packInts lays it out.
    svbEncode<C>(values, n, payload, piece);
    return stream->writeBytes(piece, payload);
  }
  size_t fill = 0;
  for (size_t i = 0; i < n; i += kSpan) {
    const size_t to = std::min(n, i + kSpan);
    if (fill + controlBytes(to - i) > kPiece) {
      if (!stream->writeBytes(piece, fill)) return false;
      fill = 0;
    }
    svbEncodeSpan<C, true, false>(u, i, to, i ? u[i - 1] : 0, piece + fill, nullptr);
    fill += controlBytes(to - i);
  }
  for (size_t i = 0; i < n; i += kSpan) {
    const size_t to = std::min(n, i + kSpan);
    if (fill + 4 * (to - i) > kPiece) {
      if (!stream->writeBytes(piece, fill)) return false;
      fill = 0;
    }
    fill =
        static_cast<size_t>(svbEncodeSpan<C, false, true>(u, i, to, i ? u[i - 1] : 0, nullptr, piece + fill) - piece);
  }
  return fill == 0 || stream->writeBytes(piece, fill);
}

}  // namespace

bool xn_writePackedBlock(ko_rawFile* stream, const int* values, int n) {
  const size_t count = n > 0 ? static_cast<size_t>(n) : 0;
  const Choice c = choose(values, count);
  uint8_t head[XN_BLOCK_HEADER_BYTES + 8];
  head[0] = c.codec;
  putBig(head + 1, static_cast<uint32_t>(count));
  putBig(head + 5, static_cast<uint32_t>(c.payload));
  switch (c.codec) {
    case XN_BLOCK_RAW:
      // The ints go as an unpacked batch sends them, without a copy of ours.
      return stream->writeBytes(head, XN_BLOCK_HEADER_BYTES) && stream->writeInts(values, n);
    case XN_BLOCK_RUN:
      putBig(head + XN_BLOCK_HEADER_BYTES, c.first);
      putBig(head + XN_BLOCK_HEADER_BYTES + 4, c.step);
      return stream->writeBytes(head, XN_BLOCK_HEADER_BYTES + 8);
    case XN_BLOCK_SVB_DELTA:
      return stream->writeBytes(head, XN_BLOCK_HEADER_BYTES) &&
             svbWrite<XN_BLOCK_SVB_DELTA>(stream, values, count, c.payload);
    case XN_BLOCK_SVB_ZIGZAG_DELTA:
      return stream->writeBytes(head, XN_BLOCK_HEADER_BYTES) &&
             svbWrite<XN_BLOCK_SVB_ZIGZAG_DELTA>(stream, values, count, c.payload);
    case XN_BLOCK_SVB_ZIGZAG:
      return stream->writeBytes(head, XN_BLOCK_HEADER_BYTES) &&
             svbWrite<XN_BLOCK_SVB_ZIGZAG>(stream, values, count, c.payload);
  }
  return false;
}

bool xn_writePackedBatch(ko_rawFile* stream, const int* crefs, const int* frag, const int* conf, const int* map, int n,
                         bool hints) {
  bool ok = xn_writePackedBlock(stream, crefs, n);
  if (hints && n > 0) {
    ok = ok && xn_writePackedBlock(stream, frag, n) && xn_writePackedBlock(stream, conf, n) &&
         xn_writePackedBlock(stream, map, n);
  }
  return ok;
}

size_t xn_packBatch(const int* crefs, const int* frag, const int* conf, const int* map, int n, bool hints,
                    std::vector<uint8_t>& out) {
  size_t bytes = xn_packInts(crefs, n, out);
  if (hints && n > 0) {
    bytes += xn_packInts(frag, n, out);
    bytes += xn_packInts(conf, n, out);
    bytes += xn_packInts(map, n, out);
  }
  return bytes;
}

size_t xn_packedBatchSize(const int* crefs, const int* frag, const int* conf, const int* map, int n, bool hints) {
  size_t bytes = xn_packedSize(crefs, n);
  if (hints && n > 0) bytes += xn_packedSize(frag, n) + xn_packedSize(conf, n) + xn_packedSize(map, n);
  return bytes;
}

bool xn_parseBlockHeader(const uint8_t* bytes, int maxCount, xn_blockHeader& header, const char** why) {
  header.codec = bytes[0];
  header.count = static_cast<int>(getBig(bytes + 1));
  header.length = static_cast<int>(getBig(bytes + 5));
  if (header.codec > XN_BLOCK_SVB_ZIGZAG) {
    *why = XN_BLOCK_UNKNOWN_CODEC;
    return false;
  }
  if (header.count < 0 || header.count > maxCount) {
    *why = XN_BLOCK_BAD_COUNT;
    return false;
  }
  // 64 bits: four times a count near the int limit.
  const long long n = header.count, length = header.length;
  bool fits;
  switch (header.codec) {
    case XN_BLOCK_RAW: fits = length == 4 * n; break;
    case XN_BLOCK_RUN: fits = length == 8; break;
    default:
      // Every value takes 1 to 4 bytes after the control bytes.
      fits = length >= (n + 3) / 4 + n && length <= (n + 3) / 4 + 4 * n;
      break;
  }
  if (!fits) {
    *why = XN_BLOCK_BAD_LENGTH;
    return false;
  }
  return true;
}

bool xn_decodeBlockPayload(xn_blockHeader const& header, const uint8_t* payload, int* out, const char** why) {
  const size_t n = static_cast<size_t>(header.count), length = static_cast<size_t>(header.length);
  switch (header.codec) {
    case XN_BLOCK_RAW:
      for (size_t i = 0; i < n; ++i) out[i] = static_cast<int>(getBig(payload + 4 * i));
      return true;
    case XN_BLOCK_RUN: {
      uint32_t v = getBig(payload);
      const uint32_t step = getBig(payload + 4);
      for (size_t i = 0; i < n; ++i, v += step) out[i] = static_cast<int>(v);
      return true;
    }
    case XN_BLOCK_SVB_DELTA:
    case XN_BLOCK_SVB_ZIGZAG_DELTA:
    case XN_BLOCK_SVB_ZIGZAG: break;
    default: *why = XN_BLOCK_UNKNOWN_CODEC; return false;
  }
  const size_t control = controlBytes(n);
  return svbCheckAndDecode(header.codec, payload, payload + control, length - control, n, out, why);
}

namespace {

// The header and payload of the block at the start of bytes[0..size), checked.
bool frame(const uint8_t* bytes, size_t size, int maxCount, xn_blockHeader& header, const char** why) {
  if (size < XN_BLOCK_HEADER_BYTES) {
    *why = XN_BLOCK_CUT_SHORT;
    return false;
  }
  if (!xn_parseBlockHeader(bytes, maxCount, header, why)) return false;
  if (size - XN_BLOCK_HEADER_BYTES < static_cast<size_t>(header.length)) {
    *why = XN_BLOCK_CUT_SHORT;
    return false;
  }
  return true;
}

}  // namespace

bool xn_unpackInts(const uint8_t* bytes, size_t size, int maxCount, int* out, int* count, size_t* used,
                   const char** why) {
  xn_blockHeader header;
  if (!frame(bytes, size, maxCount, header, why)) return false;
  if (!xn_decodeBlockPayload(header, bytes + XN_BLOCK_HEADER_BYTES, out, why)) return false;
  *count = header.count;
  *used = XN_BLOCK_HEADER_BYTES + static_cast<size_t>(header.length);
  return true;
}

bool xn_unpackInts(const uint8_t* bytes, size_t size, int maxCount, std::vector<int>& out, size_t* used,
                   const char** why) {
  xn_blockHeader header;
  if (!frame(bytes, size, maxCount, header, why)) return false;
  out.resize(static_cast<size_t>(header.count));
  if (!xn_decodeBlockPayload(header, bytes + XN_BLOCK_HEADER_BYTES, out.data(), why)) {
    out.clear();
    return false;
  }
  *used = XN_BLOCK_HEADER_BYTES + static_cast<size_t>(header.length);
  return true;
}

bool xn_readBlockHeader(ko_rawFile* stream, int maxCount, xn_blockHeader& header, const char** why) {
  uint8_t head[XN_BLOCK_HEADER_BYTES];
  if (!stream->readBytes(head, sizeof head)) {
    *why = XN_BLOCK_CUT_SHORT;
    return false;
  }
  return xn_parseBlockHeader(head, maxCount, header, why);
}

bool xn_readBlockPayload(ko_rawFile* stream, xn_blockHeader const& header, int* out, std::vector<uint8_t>& scratch,
                         const char** why) {
  if (header.codec == XN_BLOCK_RAW) {
    // Straight into the caller's ints.
    if (header.count > 0 && !stream->readInts(out, header.count)) {
      *why = XN_BLOCK_CUT_SHORT;
      return false;
    }
    return true;
  }
  const size_t n = static_cast<size_t>(header.count), length = static_cast<size_t>(header.length);
  if (header.codec == XN_BLOCK_RUN) {
    uint8_t run[8];
    if (!stream->readBytes(run, sizeof run)) {
      *why = XN_BLOCK_CUT_SHORT;
      return false;
    }
    return xn_decodeBlockPayload(header, run, out, why);
  }
  // Stream VByte: the control bytes into scratch, which grows a piece at a
  // time as they arrive, so a block that claims much and sends little costs
  // little; the value bytes (at most 4 a value, as the checked header says)
  // straight into the last bytes of out, where the values are decoded in
  // place, with no copy of them.
  const size_t control = controlBytes(n), values = length - control;
  const size_t kPiece = 65536;
  scratch.clear();
  for (size_t got = 0; got < control;) {
    const size_t piece = std::min(kPiece, control - got);
    scratch.resize(got + piece);
    if (!stream->readBytes(scratch.data() + got, piece)) {
      *why = XN_BLOCK_CUT_SHORT;
      return false;
    }
    got += piece;
  }
  uint8_t* data = reinterpret_cast<uint8_t*>(out) + (4 * n - values);
  if (!stream->readBytes(data, values)) {
    *why = XN_BLOCK_CUT_SHORT;
    return false;
  }
  return svbCheckAndDecode(header.codec, scratch.data(), data, values, n, out, why);
}

bool xn_readPackedInts(ko_rawFile* stream, int maxCount, int* out, int* count, std::vector<uint8_t>& scratch,
                       const char** why) {
  xn_blockHeader header;
  if (!xn_readBlockHeader(stream, maxCount, header, why)) return false;
  if (!xn_readBlockPayload(stream, header, out, scratch, why)) return false;
  *count = header.count;
  return true;
}

bool xn_readPackedBatch(ko_rawFile* stream, int maxCount, int* crefs, int* frag, int* conf, int* map, bool hints,
                        int* count, std::vector<uint8_t>& scratch, const char** why) {
  int n = 0;
  if (!xn_readPackedInts(stream, maxCount, crefs, &n, scratch, why)) return false;
  if (hints && n > 0) {
    int* columns[3] = {frag, conf, map};
    for (int* column : columns) {
      int m = 0;
      if (!xn_readPackedInts(stream, n, column, &m, scratch, why)) {
        if (*why == XN_BLOCK_BAD_COUNT) *why = XN_BLOCK_COUNTS_DIFFER;
        return false;
      }
      if (m != n) {
        *why = XN_BLOCK_COUNTS_DIFFER;
        return false;
      }
    }
  }
  *count = n;
  return true;
}

bool xn_writePackedInts(ko_rawFile* stream, const int* values, int n, std::vector<uint8_t>& scratch) {
  scratch.clear();
  xn_packInts(values, n, scratch);
  return stream->writeBytes(scratch.data(), scratch.size());
}
