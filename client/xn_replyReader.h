// xn_replyReader: the replies of one connection of a walk over several
// servers, decoded as their bytes arrive.
//
// The parallel walk and the merge keep one reader per client. step() takes
// what the stream holds now, without waiting, and decodes as far as those
// bytes go; a reply that is only partly in stays parked in the reader until
// its next bytes come, so that a walk can take another server's bytes
// meanwhile. Once a reply is whole the reader takes nothing more from its
// stream until the reply is taken (release()), so the bytes behind it stay
// in the socket.
//
// On a connection granted packed batches, a batch reply's columns are
// blocks (protocol/xn_crefCodec.h): each block's header is checked as soon as
// its 9 bytes are in, and a payload other than raw is gathered as it arrives
// (never more than its checked length) and decoded once whole. A block the
// codec refuses leaves the stream out of step, with the codec's reason.
//
// A batch is decoded into the reader's own buffers; placing it swaps them
// with the client's, so a batch still being walked is never touched and no
// crefs are copied. The buffers grow as the crefs arrive, never beyond the
// count the reply announces.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "client/xn_client.h"
#include "kernel/ko_rawFile.h"
#include "kernel/ku_str.h"
#include "protocol/xn_crefCodec.h"

class xn_ReplyReader {
 public:
  // kFlow: a status of the parent flow (flowStatus()) and its int (wanted()).
  // kControl: the reply of a destroy, or of a create with its slot in
  // wanted() (stepControl).
  enum Kind { kBatch, kSkip, kParent, kError, kFlow, kControl };
  enum Step {
    kWaiting,  // the reply is not whole yet (midReply() says whether it began)
    kReply,    // a whole reply: kind() and its fields
    kBroken,   // the stream failed or sent what no reply is: it is out of step
    kNoText    // an error reply whose text could not be read
  };

  xn_ReplyReader() = default;
  ~xn_ReplyReader();
  xn_ReplyReader(const xn_ReplyReader&) = delete;
  xn_ReplyReader& operator=(const xn_ReplyReader&) = delete;

  // Decodes what `stream` holds now. A reply XN_REPLY_OK is a batch of at
  // most `capacity` crefs (with the three hint arrays when `hints`), or,
  // when `skip`, the found flag of a skip request; when `packed`, the
  // batch is packed. Returns kReply at once while a whole reply waits to be
  // taken.
  Step step(ko_rawFile* stream, int capacity, bool hints, bool skip, bool packed);
  // The same for a connection without packing.
  Step step(ko_rawFile* stream, int capacity, bool hints, bool skip);
  // The same where the reply due answers a destroy (`ints` 0: XN_REPLY_OK
  // and nothing) or a create (`ints` 1: XN_REPLY_OK and the slot).
  Step stepControl(ko_rawFile* stream, int ints);
  // After kBroken: the codec's reason when a packed block was refused
  // ("block cut short", "unknown codec"...), else null.
  const char* blockFailure() const { return xn_blockReasonText(blockFailure_); }
  // Some bytes of a reply are in, and not all of them.
  bool midReply() const { return state_ != kStatus && state_ != kDone; }
  // A whole reply waits to be taken.
  bool whole() const { return state_ == kDone; }
  // The last step() took bytes from the stream.
  bool tookBytes() const { return took_; }
  // What is in is part of an error reply's text.
  bool inText() const { return state_ == kTextLength || state_ == kText; }
  // Bytes taken from the stream that no reply read so far used.
  bool holdsBytes() const { return pos_ < end_; }
  // The walk waited `ns` with this reply part way in; waitedNs() is their
  // sum for the reply (the time a blocking read of it would have waited).
  void addWaited(long long ns) {
    if (midReply()) waitedNs_ += ns;
  }
  long long waitedNs() const { return waitedNs_; }
  // The reply is taken: the next step() begins the one after it.
  void release() {
    state_ = kStatus;
    waitedNs_ = 0;
  }

  Kind kind() const { return kind_; }
  int count() const { return count_; }    // crefs of a batch
  int wanted() const { return wanted_; }  // of a parent request, or a flow status's int
  short flowStatus() const { return flowStatus_; }
  short found() const { return found_; }            // of a skip reply
  ku_str message() const { return ku_str(text_); }  // of an error reply

  // The batch read becomes client `c`'s current batch (batchPos 0); the
  // client's previous buffers come here for the next reply.
  void placeBatch(xn_ClientEnum* c);

  // A whole batch reply kept aside, to become a client's batch later (the
  // merge reads a server's replies ahead of its walk): the reader's buffers,
  // taken with the crefs in them, so that nothing is copied.
  struct Parked {
    Parked() = default;
    Parked(const Parked&) = delete;
    Parked& operator=(const Parked&) = delete;
    ~Parked();
    int* bufs[4] = {nullptr, nullptr, nullptr, nullptr};  // owned, new[]
    int allocs[4] = {0, 0, 0, 0};
    int count = 0;
    bool hints = false;
    // The batch becomes client `c`'s current batch (batchPos 0); the
    // client's previous buffers come here, to be given back to a reader.
    void placeInto(xn_ClientEnum* c);
  };
  // The batch read goes into `into` (whose buffers come here for the next
  // reply); the next step() begins the reply after it.
  void parkBatch(Parked& into);

 private:
  enum State { kStatus, kCount, kInts, kWanted, kFound, kTextLength, kText, kBlockHead, kPayload, kDone };
  // One column is whole: the next one, or the end of the reply.
  void nextArray();
  // More bytes from the stream: the count taken, 0 when none is there, -1
  // once reads fail.
  long fill(ko_rawFile* stream);
  // The same, straight into the array being read (a long run of ints).
  long fillDirect(ko_rawFile* stream);
  // A run of at least this many ints with nothing buffered is read so.
  static constexpr int kDirectInts = 2048;
  bool grow(int array, int atLeast);
  size_t avail() const { return end_ - pos_; }
  int takeInt();

  State state_ = kStatus;
  bool took_ = false;
  // Beside took_, in what would be padding, so that the class keeps its
  // size and layout: the reply in progress is a packed batch; the codec's
  // reason for a refused block (xn_blockReasonCode); the codec of the block
  // in progress, whose count is count_, whose length is textLength_ and
  // whose payload gathers in text_ (an error text and a block are never in
  // progress at once).
  bool packed_ = false;
  uint8_t blockFailure_ = 0;
  uint8_t blockCodec_ = 0;
  long long waitedNs_ = 0;
  Kind kind_ = kBatch;
  bool hints_ = false;
  // Beside hints_, in what was padding: ints after the XN_REPLY_OK of a
  // control reply (stepControl); -1: a batch or skip reply.
  signed char controlInts_ = -1;
  int count_ = 0, wanted_ = 0, textLength_ = 0;
  short found_ = 0;
  short flowStatus_ = 0;
  int array_ = 0;  // 0: crefs; 1..3: frag, conf, map
  int got_ = 0;    // ints of the array in so far
  std::string text_;
  int* bufs_[4] = {nullptr, nullptr, nullptr, nullptr};  // owned, new[]
  int allocs_[4] = {0, 0, 0, 0};
  // Bytes taken from the stream and not decoded yet: [pos_, end_).
  std::unique_ptr<unsigned char[]> raw_;
  size_t pos_ = 0, end_ = 0;
  static constexpr size_t kRawSize = 65536;
};

// A walk over several streams found nothing to read in a whole pass: waits
// until one of them (null entries skipped) may have input. The first passes
// after `*idleSinceNs` (0: the walk had input until now; it is set) only
// spin (2 ms: the spin of a fast link is cheaper than a sleep and its wake-up); then one poll
// waits on them all, a slice of at most kWaitSliceUs, so that the caller
// asks its kill box and time-outs between slices. A stream that is no
// socket, or holds input of its own, is never waited on: the pass goes again.
void xn_waitForStreams(ko_rawFile* const* streams, int count, long long* idleSinceNs);
// The same, where a stream whose entry in `wantsWrite` is true is also woken
// by room to write (a parent flow's parked bytes).
void xn_waitForStreams(ko_rawFile* const* streams, int count, long long* idleSinceNs, const bool* wantsWrite);
constexpr long kWaitSliceUs = 10000;
