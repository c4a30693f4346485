// The stream items of the enumeration protocol: texts and int arrays.
#include <string>

#include "protocol/xn_protocol.h"

namespace {

// A declared string length costs memory only as its bytes arrive.
const int kStringChunk = 64 * 1024;

}  // namespace

bool xn_writeStr(ko_rawFile* stream, ku_str const& text) {
  if (text.length() == 0) return stream->writeInt(-1);
  if (!stream->writeInt(text.length())) return false;
  return stream->writeBytes(text.c_str(), static_cast<size_t>(text.length()));
}

bool xn_readStr(ko_rawFile* stream, ku_str& text) {
  int n = 0;
  if (!stream->readInt(n)) return false;
  if (n <= 0) {
    text = ku_str();
    return true;
  }
  if (n > XN_MAX_STRING_LENGTH) return false;
  std::string bytes;
  int got = 0;
  while (got < n) {
    int chunk = n - got < kStringChunk ? n - got : kStringChunk;
    bytes.resize(static_cast<size_t>(got + chunk));
    // A text cut short is a failed read, never a text of undefined bytes.
    if (!stream->readBytes(&bytes[static_cast<size_t>(got)], static_cast<size_t>(chunk))) return false;
    got += chunk;
  }
  text = ku_str(std::move(bytes));
  return true;
}

bool xn_writeInts(ko_rawFile* stream, const int* values, int n) {
  if (n <= 0) return true;
  return stream->writeInts(values, n);
}

bool xn_writeCountedInts(ko_rawFile* stream, const int* values, int n) {
  if (!stream->writeInt(n)) return false;
  return xn_writeInts(stream, values, n);
}

bool xn_readInts(ko_rawFile* stream, int* values, int n) {
  if (n <= 0) return true;
  return stream->readInts(values, n);
}
