// xn_crefCodec: packed blocks of ints, for batches of crefs and their hint
// columns.
//
// A block holds n ints (any int32s, in any order) and decodes to exactly
// those ints. It is a header of 9 bytes and a payload (docs/protocol.md,
// "Packed batches"):
//
//   byte 0      the codec (xn_blockCodec)
//   bytes 1-4   the count n: int, big-endian
//   bytes 5-8   the payload's length in bytes: int, big-endian
//   bytes 9...  the payload
//
// The encoder picks, per block, the codec that gives the fewest bytes; a
// block that would not shrink goes raw (the big-endian ints of an unpacked
// batch), so a block never costs more than 9 bytes over its raw ints.
//
// The decoders are defensive: a block is taken from bytes a peer sent, and
// anything that is not a well-formed block within the caller's bound on the
// count fails with a short reason (one of the XN_BLOCK_* texts below), never
// reading or writing past what it was given, and allocating no more than
// the bound allows.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "kernel/ko_rawFile.h"

// The codecs, by the id in a block's first byte.
enum xn_blockCodec : uint8_t {
  // n ints, 4 bytes each, big-endian: length 4n.
  XN_BLOCK_RAW = 0,
  // An arithmetic run: first, step (ints, big-endian: length 8); value i is
  // first + i * step, modulo 2^32. A dense range has step 1, a column of -1
  // step 0.
  XN_BLOCK_RUN = 1,
  // Stream VByte of the differences v[i] - v[i-1] (modulo 2^32, v[-1] = 0):
  // the walk of an ascending enumerator.
  XN_BLOCK_SVB_DELTA = 2,
  // Stream VByte of the zigzag of those differences: a walk that also steps
  // back (a host's enumerator need not ascend).
  XN_BLOCK_SVB_ZIGZAG_DELTA = 3,
  // Stream VByte of the zigzag of the values themselves: hint columns, small
  // ints around zero and -1.
  XN_BLOCK_SVB_ZIGZAG = 4,
};

// The bytes before the payload.
const size_t XN_BLOCK_HEADER_BYTES = 9;

// The reasons a block is refused.
extern const char XN_BLOCK_CUT_SHORT[];        // "block cut short"
extern const char XN_BLOCK_UNKNOWN_CODEC[];    // "unknown codec"
extern const char XN_BLOCK_BAD_COUNT[];        // "count out of range"
extern const char XN_BLOCK_BAD_LENGTH[];       // "length does not match the count"
extern const char XN_BLOCK_TOO_FEW_VALUES[];   // "payload ends before the count"
extern const char XN_BLOCK_TOO_MANY_VALUES[];  // "payload holds values past the count"
extern const char XN_BLOCK_BYTES_LEFT_OVER[];  // "bytes left over after the count"
extern const char XN_BLOCK_COUNTS_DIFFER[];    // "hint column count differs from the crefs'"
// A reason as one byte, for a reader that keeps it in a byte of its own:
// 0 for none (null), 1 to 8 for the texts above in their order, and back.
uint8_t xn_blockReasonCode(const char* why);
const char* xn_blockReasonText(uint8_t code);

// ---- Encoding (the server's side) ----

// The most values a block holds: the length of a raw block fits an int.
const int XN_BLOCK_MAX_COUNT = (1 << 29) - 1;

// Appends the block of values[0..n) to out; returns the block's size.
// REQUIRES: 0 <= n <= XN_BLOCK_MAX_COUNT.
size_t xn_packInts(const int* values, int n, std::vector<uint8_t>& out);
// The size of the block xn_packInts would append, header included, without
// encoding it.
size_t xn_packedSize(const int* values, int n);
// The codec xn_packInts would choose.
xn_blockCodec xn_packedCodec(const int* values, int n);

// A batch: the block of the crefs, then, when hints is true and n > 0, the
// blocks of the three hint columns frag, conf and map, each of n ints (an
// empty batch has no hint columns, as an unpacked one). Returns the bytes
// appended; xn_packedBatchSize says as much without encoding.
size_t xn_packBatch(const int* crefs, const int* frag, const int* conf, const int* map, int n, bool hints,
                    std::vector<uint8_t>& out);
size_t xn_packedBatchSize(const int* crefs, const int* frag, const int* conf, const int* map, int n, bool hints);

// ---- Decoding (the client's side) ----

// A block's header, as read.
struct xn_blockHeader {
  uint8_t codec = 0;
  int count = 0;
  int length = 0;
};

// Parses and checks the 9 header bytes at `bytes`: the codec is known, the
// count is within 0..maxCount, and the length is one the codec can have for
// that count. False with *why otherwise.
bool xn_parseBlockHeader(const uint8_t* bytes, int maxCount, xn_blockHeader& header, const char** why);

// Decodes a checked header's payload (header.length bytes at `payload`) into
// out[0..header.count). False with *why when the payload is not exactly the
// count's values; out may then hold anything in that range.
bool xn_decodeBlockPayload(xn_blockHeader const& header, const uint8_t* payload, int* out, const char** why);

// One block at the start of bytes[0..size): its values into out (room for
// maxCount ints), its count into *count and the bytes it took into *used.
// Bytes after the block are left for the caller (the next block of a batch).
bool xn_unpackInts(const uint8_t* bytes, size_t size, int maxCount, int* out, int* count, size_t* used,
                   const char** why);
// The same into a vector, which grows to the block's count only.
bool xn_unpackInts(const uint8_t* bytes, size_t size, int maxCount, std::vector<int>& out, size_t* used,
                   const char** why);

// A block from a stream in two steps, for a reader that sizes its ints by
// the count: the 9 header bytes, checked as xn_parseBlockHeader does (false
// with *why, XN_BLOCK_CUT_SHORT when the stream ends inside them); then
// exactly the payload's bytes, decoded into out (room for header.count ints)
// as xn_readPackedInts does.
bool xn_readBlockHeader(ko_rawFile* stream, int maxCount, xn_blockHeader& header, const char** why);
bool xn_readBlockPayload(ko_rawFile* stream, xn_blockHeader const& header, int* out, std::vector<uint8_t>& scratch,
                         const char** why);

// Reads one block from a stream: the header first, then exactly its payload,
// into out (room for maxCount ints), the count into *count. A raw payload
// goes straight into out; a Stream VByte payload's control bytes pass
// through scratch, which grows in pieces of 64 KiB as they arrive, and its
// value bytes (at most 4 a value) land in the last bytes of out's count,
// where they are decoded in place. False with *why when the block is
// refused or the stream ends inside it (XN_BLOCK_CUT_SHORT); the stream is
// then out of step, and out's count may hold anything.
bool xn_readPackedInts(ko_rawFile* stream, int maxCount, int* out, int* count, std::vector<uint8_t>& scratch,
                       const char** why);

// Reads a batch as xn_packBatch wrote it: the crefs' block, then, when hints
// is true and the count is not 0, the three hint columns' blocks into frag,
// conf and map, whose counts must equal the crefs' (XN_BLOCK_COUNTS_DIFFER).
bool xn_readPackedBatch(ko_rawFile* stream, int maxCount, int* crefs, int* frag, int* conf, int* map, bool hints,
                        int* count, std::vector<uint8_t>& scratch, const char** why);

// Writes the block of values[0..n) to a stream, through scratch.
bool xn_writePackedInts(ko_rawFile* stream, const int* values, int n, std::vector<uint8_t>& scratch);

// The block of values[0..n) straight onto a stream, as xn_packInts would
// append it: the codec chosen by one pass over the values, then the payload
// a bounded piece at a time (a raw block's ints as writeInts writes them).
// A server writes its packed batches so, holding no copy of the batch.
bool xn_writePackedBlock(ko_rawFile* stream, const int* values, int n);
// A batch as xn_packBatch lays it out, written so.
bool xn_writePackedBatch(ko_rawFile* stream, const int* crefs, const int* frag, const int* conf, const int* map, int n,
                         bool hints);
