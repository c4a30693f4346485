#include "kernel/ko_text.h"

namespace {

// A declared length costs memory only as its bytes arrive: read in chunks.
constexpr size_t kChunk = 64 * 1024;

// The rule on a declared length, shared by both readers.
ko_textStatus judgeLength(int declared, int limit) {
  if (declared == -1 || declared == 0) return ko_textOk;
  if (declared < 0) return ko_textNegative;
  if (declared > limit) return ko_textTooLong;
  return ko_textOk;
}

}  // namespace

bool ko_writeText(ko_rawFile* f, const char* data, size_t n) {
  if (n == 0) return f->writeInt(-1);
  return f->writeInt(static_cast<int>(n)) && f->writeBytes(data, n);
}

ko_textStatus ko_readText(ko_rawFile* f, std::string* out, int limit, int* length) {
  out->clear();
  int declared = 0;
  if (!f->readInt(declared)) return ko_textFailed;
  if (length != nullptr) *length = declared;
  ko_textStatus judged = judgeLength(declared, limit);
  if (judged != ko_textOk || declared <= 0) return judged;
  size_t n = static_cast<size_t>(declared);
  size_t got = 0;
  while (got < n) {
    size_t chunk = n - got < kChunk ? n - got : kChunk;
    out->resize(got + chunk);
    // A text cut short is a failed read, never a text of undefined bytes.
    if (!f->readBytes(&(*out)[got], chunk)) {
      out->clear();
      return ko_textFailed;
    }
    got += chunk;
  }
  return ko_textOk;
}

ko_textStatus ko_parseText(const unsigned char* data, size_t avail, std::string* out, int limit, size_t* used,
                           int* length) {
  if (avail < 4) return ko_textPartial;
  int declared = static_cast<int>((uint32_t(data[0]) << 24) | (uint32_t(data[1]) << 16) | (uint32_t(data[2]) << 8) |
                                  uint32_t(data[3]));
  if (length != nullptr) *length = declared;
  ko_textStatus judged = judgeLength(declared, limit);
  if (judged != ko_textOk) return judged;
  size_t n = declared > 0 ? static_cast<size_t>(declared) : 0;
  if (avail - 4 < n) return ko_textPartial;
  out->assign(reinterpret_cast<const char*>(data + 4), n);
  *used = 4 + n;
  return ko_textOk;
}
