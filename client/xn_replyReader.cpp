// xn_replyReader: a connection's replies, decoded as their bytes arrive.
#include "client/xn_replyReader.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

#include "client/xn_clientWalk.h"
#include "kernel/ko_File.h"
#include "protocol/xn_extensions.h"
#include "protocol/xn_protocol.h"

namespace {

// A batch buffer grows (doubling, at least to this) only as crefs arrive,
// as the client's own reads grow theirs.
const long long kGrowStart = 1024;

const int kFillsPerStep = 4;

// How long a walk spins on its streams before it sleeps in a poll.
const long long kSpinNs = 2000000;

// Each byte is widened to unsigned before its shift, so a high first byte cannot overflow a signed
// int. The bytes 0, 0, 1, 2 give 258.
inline int decodeInt(const unsigned char* p) {
  return static_cast<int>((uint32_t(p[0]) << 24) | (uint32_t(p[1]) << 16) | (uint32_t(p[2]) << 8) | uint32_t(p[3]));
}

}  // namespace

// Some of these buffers may have come from a client through placeBatch(), so both sides have to
// allocate them with new[].
xn_ReplyReader::~xn_ReplyReader() {
  for (int*& b : bufs_) {
    delete[] b;
    b = nullptr;
  }
}

// Called only when the decoder cannot go on with what is buffered, which leaves less than a block
// header unread. Resetting or compacting therefore always makes room, and the read is never asked
// for zero bytes.
long xn_ReplyReader::fill(ko_rawFile* stream) {
  if (!raw_) raw_.reset(new unsigned char[kRawSize]);
  if (pos_ == end_) {
    pos_ = end_ = 0;
  } else if (pos_ > 0 && kRawSize - end_ < 4096) {
    std::memmove(raw_.get(), raw_.get() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  long k = stream->readAvailable(raw_.get() + end_, kRawSize - end_);
  if (k > 0) end_ += static_cast<size_t>(k);
  return k;
}

// Needs an empty raw buffer: anything still there would belong before the bytes read here, and
// would be overwritten by the tail saved below.
long xn_ReplyReader::fillDirect(ko_rawFile* stream) {
  int left = count_ - got_;
  // Room roughly doubles as data comes in. For a count of 10000 the cref array is first 2048 ints,
  // then 4096 once those are filled, so a large announced count alone does not cause a large
  // allocation.
  if (allocs_[array_] - got_ < kDirectInts) grow(array_, got_ + std::min(left, std::max(got_, kDirectInts)));
  int room = std::min(left, allocs_[array_] - got_);
  unsigned char* at = reinterpret_cast<unsigned char*>(bufs_[array_] + got_);
  long k = stream->readAvailable(at, static_cast<size_t>(room) * 4);
  if (k <= 0) return k;
  // The whole ints are turned where they lie; the bytes of one cut short
  // wait in the raw buffer for the rest of it.
  size_t whole = static_cast<size_t>(k) / 4, part = static_cast<size_t>(k) % 4;
  // 10 bytes read give 2 ints decoded in place and 2 bytes moved to the raw buffer, where the next
  // fill() appends the rest of that int. When the array is complete no tail is left, since the
  // read was limited to the ints still due.
  ko_rawFile::decodeInts(bufs_[array_] + got_, at, whole);
  if (!raw_) raw_.reset(new unsigned char[kRawSize]);
  std::memcpy(raw_.get(), at + 4 * whole, part);
  pos_ = 0;
  end_ = part;
  got_ += static_cast<int>(whole);
  if (got_ == count_) nextArray();
  return k;
}

// Without hints the reply ends after the crefs; with them, three more columns of the same count_
// follow.
void xn_ReplyReader::nextArray() {
  got_ = 0;
  ++array_;
  if (!hints_ || array_ == 4) {
    state_ = kDone;
    return;
  }
  // All three hint arrays get their full size before the first hint arrives, because grow()
  // discards their contents instead of copying them. Later calls for arrays 2 and 3 then find
  // enough room and return early.
  if (array_ == 1) grow(1, count_);
  state_ = packed_ ? kBlockHead : kInts;
}

int xn_ReplyReader::takeInt() {
  int v = decodeInt(raw_.get() + pos_);
  pos_ += 4;
  return v;
}

bool xn_ReplyReader::grow(int array, int atLeast) {
  if (allocs_[array] >= atLeast) return true;
  if (array == 0) {
    // With 1024 ints held and 1500 needed this gives 2048. The doubling is capped at count_, so
    // 4096 held for a count of 5000 grows to 5000.
    long long grown = std::max(2LL * allocs_[0], kGrowStart);
    if (grown > count_) grown = count_;
    if (grown < atLeast) grown = atLeast;
    int* bigger = new int[static_cast<size_t>(grown)];
    std::copy(bufs_[0], bufs_[0] + got_, bigger);
    delete[] bufs_[0];
    bufs_[0] = bigger;
    allocs_[0] = static_cast<int>(grown);
    return true;
  }
  // The three hint arrays share one size (the client keeps one for them);
  // their count is known whole by now, the crefs having come.
  for (int k = 1; k < 4; ++k) {
    delete[] bufs_[k];
    bufs_[k] = nullptr;
  }
  // Pointers and sizes are cleared before the new allocations, so if one throws, the destructor
  // does not free a buffer twice and no stale size remains.
  allocs_[1] = allocs_[2] = allocs_[3] = 0;
  for (int k = 1; k < 4; ++k) bufs_[k] = new int[static_cast<size_t>(atLeast)];
  allocs_[1] = allocs_[2] = allocs_[3] = atLeast;
  return true;
}

xn_ReplyReader::Step xn_ReplyReader::step(ko_rawFile* stream, int capacity, bool hints, bool skip) {
  return step(stream, capacity, hints, skip, false);
}

xn_ReplyReader::Step xn_ReplyReader::stepControl(ko_rawFile* stream, int ints) {
  // Read by step() only while it decodes the status, and put back to -1 afterwards so that the
  // next ordinary step() takes XN_REPLY_OK as a batch or skip reply.
  controlInts_ = static_cast<signed char>(ints > 0 ? 1 : 0);
  Step got = step(stream, 0, false, false, false);
  controlInts_ = -1;
  return got;
}

// Alternates between decoding all it can and reading more, with state_ carrying a partial reply
// over to the next call. The caller must pass the same capacity and flags until the reply is
// whole, because some are fixed at the status and others are used later.
xn_ReplyReader::Step xn_ReplyReader::step(ko_rawFile* stream, int capacity, bool hints, bool skip, bool packed) {
  took_ = false;
  blockFailure_ = 0;
  if (state_ == kDone) return kReply;
  if (stream == nullptr) return kBroken;
  int fills = 0;
  for (;;) {
    bool moved = true;
    while (moved && state_ != kDone) {
      moved = false;
      switch (state_) {
        case kStatus: {
          // Breaking with moved still false ends the decoding loop and leaves the partial bytes
          // buffered; the other states wait for input the same way.
          if (avail() < 2) break;
          short status = static_cast<short>(static_cast<uint16_t>((raw_[pos_] << 8) | raw_[pos_ + 1]));
          pos_ += 2;
          moved = true;
          // XN_REPLY_OK does not say what it answers, so the layout that follows is chosen from
          // what the caller says it asked for.
          if (status == XN_REPLY_OK && controlInts_ >= 0) {
            kind_ = kControl;
            // A destroy's reply carries no int, so this keeps an earlier reply's value from
            // passing for a slot.
            wanted_ = -1;
            state_ = controlInts_ > 0 ? kWanted : kDone;
          } else if (status == XN_REPLY_OK) {
            kind_ = skip ? kSkip : kBatch;
            packed_ = packed && !skip;
            hints_ = hints;
            array_ = 0;
            got_ = 0;
            state_ = skip ? kFound : packed_ ? kBlockHead : kCount;
          } else if (status == XN_REPLY_PARENT_CREFS) {
            kind_ = kParent;
            state_ = kWanted;
          } else if (status == XN_REPLY_PARENT_CREDIT || status == XN_REPLY_PARENT_SKIP) {
            kind_ = kFlow;
            flowStatus_ = status;
            state_ = kWanted;
          } else if (status == XN_REPLY_ERROR) {
            kind_ = kError;
            text_.clear();
            state_ = kTextLength;
          } else {
            // The length of an unknown reply cannot be known, so there is no finding the start of
            // the next one.
            return kBroken;
          }
          break;
        }
        case kCount:
          if (avail() < 4) break;
          count_ = takeInt();
          moved = true;
          // More than was asked for: what follows is no reply the client could place.
          if (count_ > capacity) return kBroken;
          hints_ = hints;
          array_ = 0;
          got_ = 0;
          // A count of zero or less ends the reply with no hint columns to read; placing the batch
          // tests for a positive count, so a negative one gives an empty batch.
          state_ = count_ > 0 ? kInts : kDone;
          break;
        case kInts: {
          // Only whole ints are taken: of 6 buffered bytes, 4 are decoded and 2 wait.
          size_t n = std::min(avail() / 4, static_cast<size_t>(count_ - got_));
          if (n == 0) break;
          grow(array_, got_ + static_cast<int>(n));
          ko_rawFile::decodeInts(bufs_[array_] + got_, raw_.get() + pos_, n);
          pos_ += 4 * n;
          got_ += static_cast<int>(n);
          moved = true;
          if (got_ == count_) nextArray();
          break;
        }
        case kBlockHead: {
          if (avail() < XN_BLOCK_HEADER_BYTES) break;
          // The crefs' count is bounded by the ask and the batch limit; a
          // hint column's must be the crefs'.
          int bound = array_ == 0 ? std::min(capacity, XN_MAX_BATCH_CREFS) : count_;
          const char* why = nullptr;
          xn_blockHeader block;
          if (!xn_parseBlockHeader(raw_.get() + pos_, bound, block, &why)) {
            // For a hint column the bound is the crefs' count, so a count past it is reported as a
            // mismatch between columns.
            blockFailure_ = xn_blockReasonCode(array_ > 0 && why == XN_BLOCK_BAD_COUNT ? XN_BLOCK_COUNTS_DIFFER : why);
            return kBroken;
          }
          // The parser took count_ only as a bound; a smaller count is refused here, as it would
          // leave crefs without hints.
          if (array_ > 0 && block.count != count_) {
            blockFailure_ = xn_blockReasonCode(XN_BLOCK_COUNTS_DIFFER);
            return kBroken;
          }
          pos_ += XN_BLOCK_HEADER_BYTES;
          moved = true;
          if (array_ == 0) {
            count_ = block.count;
            // An empty batch is the cref block's header alone: no hint blocks are expected after
            // it.
            if (count_ == 0) {
              state_ = kDone;
              break;
            }
          }
          got_ = 0;
          blockCodec_ = block.codec;
          textLength_ = block.length;
          text_.clear();
          // Raw payloads are plain ints, so they share the kInts path, direct reads included, and
          // skip text_.
          state_ = block.codec == XN_BLOCK_RAW ? kInts : kPayload;
          break;
        }
        case kPayload: {
          const size_t length = static_cast<size_t>(textLength_);
          size_t n = std::min(avail(), length - text_.size());
          // A payload of length zero does not wait here but goes on to the decoder, which settles
          // whether it is valid.
          if (n == 0 && text_.size() < length) break;
          text_.append(reinterpret_cast<const char*>(raw_.get() + pos_), n);
          pos_ += n;
          moved = true;
          if (text_.size() < length) break;
          // The decoder writes the whole column at once, so the array must hold count_ ints
          // beforehand.
          grow(array_, count_);
          xn_blockHeader block;
          block.codec = blockCodec_;
          block.count = count_;
          block.length = textLength_;
          const char* why = nullptr;
          if (!xn_decodeBlockPayload(block, reinterpret_cast<const uint8_t*>(text_.data()), bufs_[array_], &why)) {
            blockFailure_ = xn_blockReasonCode(why);
            return kBroken;
          }
          nextArray();
          break;
        }
        case kWanted:
          if (avail() < 4) break;
          wanted_ = takeInt();
          moved = true;
          state_ = kDone;
          break;
        case kFound:
          if (avail() < 2) break;
          found_ = static_cast<short>(static_cast<uint16_t>((raw_[pos_] << 8) | raw_[pos_ + 1]));
          pos_ += 2;
          moved = true;
          state_ = kDone;
          break;
        case kTextLength:
          if (avail() < 4) break;
          textLength_ = takeInt();
          moved = true;
          // The wire's rule for its strings: any negative length is the empty text.
          if (textLength_ > XN_MAX_STRING_LENGTH) return kNoText;
          // text_ was emptied at the status, so a length of zero or less yields an empty message.
          state_ = textLength_ > 0 ? kText : kDone;
          break;
        case kText: {
          size_t n = std::min(avail(), static_cast<size_t>(textLength_) - text_.size());
          if (n == 0) break;
          text_.append(reinterpret_cast<const char*>(raw_.get() + pos_), n);
          pos_ += n;
          moved = true;
          if (text_.size() == static_cast<size_t>(textLength_)) state_ = kDone;
          break;
        }
        case kDone: break;
      }
    }
    if (state_ == kDone) return kReply;
    // A few reads of what is there per step: a connection that never stops
    // sending cannot hold the walk in one step.
    if (fills == kFillsPerStep) return kWaiting;
    // A direct read needs the raw buffer empty, to keep the bytes in order, and a long run still
    // due: 3000 ints go straight to the array, 2000 through the buffer.
    long k = state_ == kInts && avail() == 0 && count_ - got_ >= kDirectInts ? fillDirect(stream) : fill(stream);
    if (k < 0) {
      // A stream that ends inside a packed column also gets a codec reason; one that ends before
      // the status does not.
      if (state_ == kBlockHead || state_ == kPayload || (packed_ && state_ == kInts)) {
        blockFailure_ = xn_blockReasonCode(XN_BLOCK_CUT_SHORT);
      }
      return state_ == kTextLength || state_ == kText ? kNoText : kBroken;
    }
    if (k == 0) return kWaiting;
    took_ = true;
    ++fills;
  }
}

// Valid once step() has returned kReply for a batch. The swap hands over the client's old buffers
// for reuse, and release() then lets the next reply be decoded into them.
void xn_ReplyReader::placeBatch(xn_ClientEnum* c) {
  c->batchPos = 0;
  c->batchCount = 0;
  if (count_ > 0) {
    std::swap(c->crefBuf, bufs_[0]);
    std::swap(c->crefAlloc, allocs_[0]);
    // If the client is not a hint enumerator, the hint arrays stay here and serve a later reply.
    xn_ClientHintEnum* h = hints_ ? dynamic_cast<xn_ClientHintEnum*>(c) : nullptr;
    if (h != nullptr) {
      std::swap(h->fragBuf, bufs_[1]);
      std::swap(h->confBuf, bufs_[2]);
      std::swap(h->mapBuf, bufs_[3]);
      std::swap(h->hintAlloc, allocs_[1]);
      // The client's single size described all three buffers just received.
      allocs_[2] = allocs_[3] = allocs_[1];
    }
    c->batchCount = count_;
  }
  release();
}

xn_ReplyReader::Parked::~Parked() {
  for (int*& b : bufs) {
    delete[] b;
    b = nullptr;
  }
}

// All four buffers are swapped whatever the count, so a batch still in `into` must have been
// placed first or its crefs will be overwritten.
void xn_ReplyReader::parkBatch(Parked& into) {
  for (int k = 0; k < 4; ++k) {
    std::swap(into.bufs[k], bufs_[k]);
    std::swap(into.allocs[k], allocs_[k]);
  }
  into.count = count_;
  into.hints = hints_;
  release();
}

void xn_ReplyReader::Parked::placeInto(xn_ClientEnum* c) {
  c->batchPos = 0;
  c->batchCount = 0;
  if (count > 0) {
    std::swap(c->crefBuf, bufs[0]);
    std::swap(c->crefAlloc, allocs[0]);
    xn_ClientHintEnum* h = hints ? dynamic_cast<xn_ClientHintEnum*>(c) : nullptr;
    if (h != nullptr) {
      // The client keeps one size for its three hint buffers.
      int shared = std::min(allocs[1], std::min(allocs[2], allocs[3]));
      std::swap(h->fragBuf, bufs[1]);
      std::swap(h->confBuf, bufs[2]);
      std::swap(h->mapBuf, bufs[3]);
      // The client's old size is saved with the buffers it belongs to before the next line
      // replaces it.
      allocs[1] = allocs[2] = allocs[3] = h->hintAlloc;
      h->hintAlloc = shared;
    }
    c->batchCount = count;
  }
  // The batch can be placed once; a second call would give the client an empty one.
  count = 0;
}

void xn_waitForStreams(ko_rawFile* const* streams, int count, long long* idleSinceNs) {
  xn_waitForStreams(streams, count, idleSinceNs, nullptr);
}

void xn_waitForStreams(ko_rawFile* const* streams, int count, long long* idleSinceNs, const bool* wantsWrite) {
  long long now = xn_clientNowNs();
  // The first idle pass just notes the time. Nothing here sets it back to 0, so the caller must do
  // that when input arrives, or the next idle spell goes without its spin.
  if (*idleSinceNs == 0) {
    *idleSinceNs = now;
    return;
  }
  if (now - *idleSinceNs < kSpinNs) return;
  std::vector<pollfd> fds;
  fds.reserve(static_cast<size_t>(count));
  for (int i = 0; i < count; ++i) {
    if (streams[i] == nullptr) continue;
    ko_File* f = dynamic_cast<ko_File*>(streams[i]);
    // One such stream cancels the sleep for all of them: poll() cannot see input already buffered
    // in the process, and would sleep while a reply lay ready.
    if (f == nullptr || f->fd() < 0 || f->hasPendingInput()) return;
    pollfd p{};
    p.fd = f->fd();
    // POLLRDHUP also wakes the walk when the peer closes its sending side.
    p.events = POLLIN | POLLRDHUP;
    if (wantsWrite != nullptr && wantsWrite[i]) p.events |= POLLOUT;
    fds.push_back(p);
  }
  if (fds.empty()) return;
  int ms = static_cast<int>(kWaitSliceUs / 1000);
  // Only an interrupted poll is repeated, with a full slice of 10 ms. Readiness, time-out and
  // other errors all return alike, and the caller's next pass over the streams finds out which it
  // was.
  while (poll(fds.data(), fds.size(), ms) < 0 && errno == EINTR) {
  }
}
