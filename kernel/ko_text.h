// The counted text of the wire: an int length n, then n raw bytes; the empty
// text travels as the int -1 and no bytes. One reader and one writer for every
// text that crosses a connection (the handshake, its refusal, the protocol's
// strings), with one rule for lengths a peer should not send:
//   - -1 is the empty text; a length of 0 reads as the empty text too;
//   - any other negative length is reported as ko_textNegative, with nothing
//     read after it (the caller decides: the protocol's strings take it as the
//     empty text, the handshake refuses it);
//   - a length over the caller's limit is ko_textTooLong, before anything is
//     allocated for it;
//   - a text within the limit costs memory only as its bytes arrive.
#pragma once

#include <cstddef>
#include <string>

#include "kernel/ko_rawFile.h"

enum ko_textStatus {
  ko_textOk,        // *out holds the text
  ko_textFailed,    // the stream failed before the whole text arrived
  ko_textNegative,  // a negative length other than -1 (in *length)
  ko_textTooLong,   // a length over the limit (in *length)
  ko_textPartial,   // ko_parseText only: more bytes are needed
};

// Writes `text` as a counted text (the empty text as -1). False when the stream failed.
bool ko_writeText(ko_rawFile* f, const char* data, size_t n);
inline bool ko_writeText(ko_rawFile* f, std::string const& text) { return ko_writeText(f, text.data(), text.size()); }

// Reads one counted text of at most `limit` bytes. `length`, when given, gets
// the declared length (for a refusal that names it).
ko_textStatus ko_readText(ko_rawFile* f, std::string* out, int limit, int* length = nullptr);

// The same rule over bytes already held (a reader that must not block): the
// text at the start of data[0..avail). On ko_textOk, *used is the bytes it took.
ko_textStatus ko_parseText(const unsigned char* data, size_t avail, std::string* out, int limit, size_t* used,
                           int* length = nullptr);
