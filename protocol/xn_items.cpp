// The stream items of the enumeration protocol: texts and int arrays.
#include <string>

#include "kernel/ko_text.h"
#include "protocol/xn_protocol.h"

bool xn_writeStr(ko_rawFile* stream, ku_str const& text) {
  return ko_writeText(stream, text.c_str(), static_cast<size_t>(text.length()));
}

// The bytes go to a local string first, so a failed read leaves the caller's text as it was.
bool xn_readStr(ko_rawFile* stream, ku_str& text) {
  std::string bytes;
  switch (ko_readText(stream, &bytes, XN_MAX_STRING_LENGTH)) {
    case ko_textOk: text = ku_str(std::move(bytes)); return true;
    case ko_textNegative:
      // The wire's rule for its strings: any negative length is the empty text.
      text = ku_str();
      return true;
    default: return false;
  }
}

bool xn_writeInts(ko_rawFile* stream, const int* values, int n) {
  if (n <= 0) return true;
  return stream->writeInts(values, n);
}

bool xn_writeCountedInts(ko_rawFile* stream, const int* values, int n) {
  // The count is written even when no ints follow: n = 0 sends the four bytes of the zero alone.
  if (!stream->writeInt(n)) return false;
  return xn_writeInts(stream, values, n);
}

bool xn_readInts(ko_rawFile* stream, int* values, int n) {
  if (n <= 0) return true;
  return stream->readInts(values, n);
}

bool xn_discardInts(ko_rawFile* stream, long long n) {
  unsigned char scratch[16384];
  // Counted in long long, as four bytes per int would overflow an int for large n. For n = 5000
  // the 20000 bytes are read as 16384 and then 3616.
  long long bytes = n * 4;
  while (bytes > 0) {
    size_t chunk = bytes < static_cast<long long>(sizeof scratch) ? static_cast<size_t>(bytes) : sizeof scratch;
    if (!stream->readBytes(scratch, chunk)) return false;
    bytes -= static_cast<long long>(chunk);
  }
  return true;
}
