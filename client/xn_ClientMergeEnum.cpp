// xn_ClientMergeEnum: several servers' ascending crefs as one ascending walk.
#include "client/xn_clientMerge.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <vector>

#include "client/xn_clientWalk.h"
#include "client/xn_replyReader.h"
#include "kernel/ku_err.h"
#include "protocol/xn_module.h"
#include "protocol/xn_protocol.h"

xn_ClientMergeEnum::xn_ClientMergeEnum(ku_VecT<xn_ClientEnum*>* clientVec, kt_asyncProcessBox* box, bool distinct)
    : xn_Enum(nullptr, nullptr, nullptr), killBox_(box), distinct_(distinct) {
  count_ = clientVec != nullptr ? clientVec->ku_size() : 0;
  clients_ = new xn_ClientEnum*[count_];
  shards_ = new Shard[count_];
  readers_ = new xn_ReplyReader[count_];
  lanes_ = new int[count_];
  for (int i = 0; i < count_; ++i) {
    clients_[i] = clientVec->ku_at(i);
    Shard& s = shards_[i];
    s.e = clients_[i];
    s.done = s.e == nullptr;
    updateNeed(i);
    if (s.e != nullptr) {
      // As in the parallel walk: a reply cut short fails at the client's
      // time-out without raising, and a kill ends any wait.
      s.e->xn_setStallRaises(false);
      if (killBox_ != nullptr) s.e->xn_SetKillBox(killBox_);
    }
  }
}

xn_ClientMergeEnum::~xn_ClientMergeEnum() {
  for (int i = 0; i < count_; ++i) {
    // An outstanding request would be answered where the destroy expects its
    // reply: it goes with the connection instead.
    // So do bytes read ahead that no reply used: the destroy's reply would
    // not be where it looks.
    if (clients_[i] != nullptr && (shards_[i].pending != Pending::none || readers_[i].holdsBytes())) {
      clients_[i]->xn_dropQuietly();
    }
    delete clients_[i];
    clients_[i] = nullptr;
  }
  delete[] readers_;
  readers_ = nullptr;
  delete[] shards_;
  shards_ = nullptr;
  delete[] lanes_;
  lanes_ = nullptr;
  delete[] clients_;
  clients_ = nullptr;
}

short xn_ClientMergeEnum::first() {
  if (started_) {
    xn_err.ku_raiseErr(xn_tagInitError);
    return positioned_ ? 1 : 0;
  }
  started_ = true;
  try {
    for (int i = 0; i < count_; ++i) {
      xn_ClientEnum* c = clients_[i];
      if (c == nullptr) continue;
      xn_readyForWalk(c);
      sendBatchRequest(i);
    }
    // A shared parent is started once for all the clients that share it.
    xn_startParents(clients_, count_);
    return refill();
  } catch (...) {
    abandonAll();
    throw;
  }
}

short xn_ClientMergeEnum::next() {
  // Within the crefs merged ahead: memory only, before anything else.
  if (aheadPos_ + 1 < aheadCount_) {
    ++aheadPos_;
    return 1;
  }
  if (over_ || !positioned_) return 0;
  try {
    return refill();
  } catch (...) {
    abandonAll();
    throw;
  }
}

short xn_ClientMergeEnum::skipCref(int target) {
  if (over_ || !positioned_) return 0;
  if (ahead_[aheadPos_] >= target) return 1;
  if (ahead_[aheadCount_ - 1] >= target) {
    aheadPos_ = static_cast<int>(std::lower_bound(ahead_ + aheadPos_, ahead_ + aheadCount_, target) - ahead_);
    return 1;
  }
  // Every cref merged ahead is below the target; the servers go on from
  // where the merge left them.
  dropAhead();
  try {
    for (int i = 0; i < count_; ++i) {
      Shard& s = shards_[i];
      if (s.done || (hasHead(s) && head(s) >= target)) continue;
      if (hasHead(s) && s.end[-1] >= target) {
        // The batch held reaches the target: no exchange.
        s.cur = std::lower_bound(s.cur, s.end, target);
        continue;
      }
      s.cur = s.end;
      updateNeed(i);
      if (s.pending == Pending::batch) {
        // The batch on its way may reach the target; it is read first, since
        // the server answers in order.
        s.seeking = true;
        s.target = target;
      } else if (s.pending == Pending::none) {
        sendSkip(i, target);
      }
    }
    aheadLimit_ = kAheadAfterSkip;
    return refill();
  } catch (...) {
    abandonAll();
    throw;
  }
}

int xn_ClientMergeEnum::cref() { return aheadPos_ < aheadCount_ ? ahead_[aheadPos_] : -1; }

int xn_ClientMergeEnum::fillCrefs(db_Cref* out, int max) {
  // A derived class of the host's may walk otherwise: it gets the loop.
  if (!xn_isExactly<xn_ClientMergeEnum>()) return xn_Enum::fillCrefs(out, max);
  int n = 0;
  try {
    while (n < max) {
      int left = aheadCount_ - aheadPos_ - 1;
      if (left > 0) {
        int k = std::min(left, max - n);
        std::copy(ahead_ + aheadPos_ + 1, ahead_ + aheadPos_ + 1 + k, out + n);
        aheadPos_ += k;
        n += k;
        continue;
      }
      if (!xn_ClientMergeEnum::next()) break;
      out[n++] = ahead_[aheadPos_];
    }
  } catch (...) {
    interruptedFillCount = n;
    throw;
  }
  return n;
}
int xn_ClientMergeEnum::fragIndex() { return positioned_ ? clients_[currentClient()]->fragIndex() : -1; }
int xn_ClientMergeEnum::confIndex() { return positioned_ ? clients_[currentClient()]->confIndex() : -1; }
int xn_ClientMergeEnum::mapIndex() { return positioned_ ? clients_[currentClient()]->mapIndex() : -1; }

int xn_ClientMergeEnum::currentClient() {
  if (!positioned_) return -1;
  // The client's batchPos follows the merge only when asked: not for every
  // cref. The cref stood on is still in its client's batch.
  const int* at = aheadFrom_[aheadPos_];
  std::less<const int*> below;
  for (int i = 0; i < count_; ++i) {
    Shard& s = shards_[i];
    if (s.done || s.begin == nullptr || below(at, s.begin) || !below(at, s.end)) continue;
    s.e->batchPos = s.beginPos + static_cast<int>(at - s.begin);
    return i;
  }
  return -1;
}

short xn_ClientMergeEnum::refill() {
  dropAhead();
  for (;;) {
    if (needed_ > 0 && !fillHeads()) return end();
    int n = mergeAhead();
    if (n < 0) {
      over_ = true;
      return end();
    }
    if (n == 0) continue;  // all of them repeats, under distinct
    aheadCount_ = n;
    positioned_ = true;
    // After a skip the merge goes ahead a little, then further while no
    // skip comes.
    aheadLimit_ = std::min(kAhead, 2 * aheadLimit_);
    return 1;
  }
}

namespace {

// A head with its lane in the low bits, as an unsigned key: the lowest key
// is the lowest cref, the first lane's on a tie, and tells which lane holds
// it.
inline std::uint64_t laneKey(int cref, unsigned lane) {
  return (static_cast<std::uint64_t>(static_cast<std::uint32_t>(cref) ^ 0x80000000u) << 3) | lane;
}
inline int keyCref(std::uint64_t key) { return static_cast<int>(static_cast<std::uint32_t>(key >> 3) ^ 0x80000000u); }
constexpr std::uint64_t kNoLane = ~std::uint64_t{0};  // above every key

// Merges `len` crefs from 2 to 4 lanes that each hold more than `len`, so
// that no lane runs out on the way. Every lane's head and place live in
// registers; a lane that is not there keeps the key above all. Kept out of
// line so that its caller's registers leave it alone.
template <bool Distinct>
__attribute__((noinline)) int mergeFew(const int** cur, int lanes, int len, long long& last, int* out,
                                       const int** from) {
  const int* p0 = cur[0];
  const int* p1 = cur[1];
  const int* p2 = lanes > 2 ? cur[2] : nullptr;
  const int* p3 = lanes > 3 ? cur[3] : nullptr;
  std::uint64_t k0 = laneKey(*p0, 0), k1 = laneKey(*p1, 1);
  std::uint64_t k2 = p2 != nullptr ? laneKey(*p2, 2) : kNoLane;
  std::uint64_t k3 = p3 != nullptr ? laneKey(*p3, 3) : kNoLane;
  long long prev = last;
  int n = 0;
  for (int step = 0; step < len; ++step) {
    std::uint64_t low = k0 < k1 ? k0 : k1;
    low = k2 < low ? k2 : low;
    low = k3 < low ? k3 : low;
    int cref = keyCref(low);
    out[n] = cref;
    switch (low & 7) {
      case 0: from[n] = p0; k0 = laneKey(*++p0, 0); break;
      case 1: from[n] = p1; k1 = laneKey(*++p1, 1); break;
      case 2: from[n] = p2; k2 = laneKey(*++p2, 2); break;
      default: from[n] = p3; k3 = laneKey(*++p3, 3); break;
    }
    n += !Distinct || cref != prev;
    prev = cref;
  }
  cur[0] = p0;
  cur[1] = p1;
  if (lanes > 2) cur[2] = p2;
  if (lanes > 3) cur[3] = p3;
  last = prev;
  return n;
}

}  // namespace

int xn_ClientMergeEnum::mergeAhead() {
  int lanes = 0;
  for (int i = 0; i < count_; ++i) {
    if (hasHead(shards_[i])) lanes_[lanes++] = i;
  }
  if (lanes == 0) return -1;
  // The lowest head, and the lowest of the others (the first server's on a
  // tie in both).
  int lowest = lanes_[0], second = -1;
  for (int j = 1; j < lanes; ++j) {
    int i = lanes_[j];
    if (head(shards_[i]) < head(shards_[lowest])) {
      second = lowest;
      lowest = i;
    } else if (second < 0 || head(shards_[i]) < head(shards_[second])) {
      second = i;
    }
  }
  int limit = aheadLimit_;
  Shard& low = shards_[lowest];
  long long held = low.end - low.cur;
  // A run of one server's crefs below every other head is copied at once.
  if (second < 0 || (held >= kMinRun && limit >= kMinRun && inRun(lowest, second, low.cur[kMinRun - 1]))) {
    return copyRun(lowest, second);
  }
  int n = 0;
  long long fewest = held;
  for (int j = 0; j < lanes; ++j) fewest = std::min<long long>(fewest, shards_[lanes_[j]].end - shards_[lanes_[j]].cur);
  int len = static_cast<int>(std::min<long long>(fewest - 1, limit));
  if (lanes <= 4 && len > 0) {
    const int* cur[4];
    for (int j = 0; j < lanes; ++j) cur[j] = shards_[lanes_[j]].cur;
    n = distinct_ ? mergeFew<true>(cur, lanes, len, last_, ahead_, aheadFrom_)
                  : mergeFew<false>(cur, lanes, len, last_, ahead_, aheadFrom_);
    for (int j = 0; j < lanes; ++j) shards_[lanes_[j]].cur = cur[j];
    return n;
  }
  // Many servers, or one about to run out: the lowest is looked for at each
  // cref, until a server's batch is used up.
  for (int step = 0; step < limit; ++step) {
    int at = lanes_[0];
    for (int j = 1; j < lanes; ++j) {
      if (head(shards_[lanes_[j]]) < head(shards_[at])) at = lanes_[j];
    }
    Shard& s = shards_[at];
    keepAhead(n, s.cur);
    if (++s.cur == s.end) {
      updateNeed(at);
      break;
    }
  }
  return n;
}

bool xn_ClientMergeEnum::inRun(int lowest, int second, int cref) const {
  if (second < 0) return true;
  int bound = head(shards_[second]);
  return cref < bound || (cref == bound && lowest < second);
}

int xn_ClientMergeEnum::copyRun(int lowest, int second) {
  Shard& low = shards_[lowest];
  const int* stop = low.cur + std::min<long long>(low.end - low.cur, aheadLimit_);
  if (!inRun(lowest, second, stop[-1])) {
    int bound = head(shards_[second]);
    stop = lowest < second ? std::upper_bound(low.cur, stop, bound) : std::lower_bound(low.cur, stop, bound);
  }
  int n = 0;
  for (const int* q = low.cur; q < stop; ++q) keepAhead(n, q);
  low.cur = stop;
  updateNeed(lowest);
  return n;
}

short xn_ClientMergeEnum::end() {
  positioned_ = false;
  dropAhead();
  return 0;
}

bool xn_ClientMergeEnum::killed() const { return killBox_ != nullptr && killBox_->kt_asyncKillCheck() != 0; }

bool xn_ClientMergeEnum::fillHeads() {
  long long idleSinceNs = 0;
  long long passNs = xn_clientNowNs();
  while (needed_ > 0) {
    bool waiting = false;
    bool moved = false;
    for (int i = 0; i < count_; ++i) {
      Shard& s = shards_[i];
      if (s.done) continue;
      xn_ReplyReader& r = readers_[i];
      bool byReader = s.e->xn_walksAsLibrary();
      if (hasHead(s)) {
        // The reply on its way is taken as its bytes come, and placed once
        // this server's batch is used up: whatever it is (an error, a parent
        // request) counts where the walk would have read it.
        if (byReader && s.pending != Pending::none && s.early == xn_ReplyReader::kWaiting && !r.whole()) {
          xn_ReplyReader::Step got = readStep(i);
          if (got == xn_ReplyReader::kBroken || got == xn_ReplyReader::kNoText) s.early = got;
          if (r.tookBytes()) moved = true;
        }
        continue;
      }
      waiting = true;
      if (killed()) {
        over_ = true;
        return false;
      }
      if (s.pending == Pending::none) {
        // Not done and nothing held: there is always a request on its way.
        sendBatchRequest(i);
      }
      ko_rawFile* stream = s.e->stream;
      if (stream == nullptr) {
        protocolFailure(i);
        return false;
      }
      if (!byReader) {
        if (!stream->waitForInput(pollWait_)) {
          if (waitedTooLong(i)) return false;
          continue;
        }
        moved = true;
        if (!takeWhole(i)) return false;
        continue;
      }
      xn_ReplyReader::Step got = s.early != xn_ReplyReader::kWaiting ? s.early : readStep(i);
      s.early = xn_ReplyReader::kWaiting;
      if (r.tookBytes()) moved = true;
      if (got == xn_ReplyReader::kWaiting) {
        if (!r.midReply()) {
          if (waitedTooLong(i)) return false;
          continue;
        }
        if (s.e->timeout <= 0 || r.waitedNs() < static_cast<long long>(s.e->timeout) * 1000LL) continue;
        // A reply that stopped part way, as a read that waited its time-out out.
        s.pending = Pending::none;
        s.e->xn_dropTimedOut();
        over_ = true;
        sendFailure(i, ku_str(r.inText() ? xn_kNoMessage : xn_kProtocolFailure));
        return false;
      }
      moved = true;
      if (!takeReply(i, got)) return false;
    }
    if (!waiting) break;
    if (moved) {
      idleSinceNs = 0;
      passNs = xn_clientNowNs();
      continue;
    }
    // Nothing came: wait on every server with a reply on its way not yet whole.
    std::vector<ko_rawFile*> streams(static_cast<size_t>(count_), nullptr);
    for (int i = 0; i < count_; ++i) {
      const Shard& s = shards_[i];
      if (s.done || s.pending == Pending::none || readers_[i].whole()) continue;
      if (hasHead(s) && s.early != xn_ReplyReader::kWaiting) continue;
      streams[static_cast<size_t>(i)] = s.e->stream;
    }
    xn_waitForStreams(streams.data(), count_, &idleSinceNs);
    // A reply part way in is bounded by the time waited for its rest; one
    // read ahead is not waited for yet.
    long long now = xn_clientNowNs();
    for (int i = 0; i < count_; ++i) {
      if (!shards_[i].done && !hasHead(shards_[i])) readers_[i].addWaited(now - passNs);
    }
    passNs = now;
  }
  return true;
}

xn_ReplyReader::Step xn_ClientMergeEnum::readStep(int i) {
  Shard& s = shards_[i];
  bool hints = dynamic_cast<xn_ClientHintEnum*>(s.e) != nullptr;
  return readers_[i].step(s.e->stream, s.e->bufCapacity, hints, s.pending == Pending::skip, s.e->xn_packed());
}

bool xn_ClientMergeEnum::takeReply(int i, xn_ReplyReader::Step got) {
  Shard& s = shards_[i];
  xn_ClientEnum* c = s.e;
  xn_ReplyReader& r = readers_[i];
  if (got == xn_ReplyReader::kBroken) return protocolFailure(i, r.blockFailure()) != 0;
  if (got == xn_ReplyReader::kNoText) {
    // Without its whole text the stream is out of step.
    s.pending = Pending::none;
    c->xn_dropQuietly();
    over_ = true;
    sendFailure(i, ku_str(xn_kNoMessage));
    return false;
  }
  xn_ReplyReader::Kind kind = r.kind();
  if (kind == xn_ReplyReader::kParent) {
    r.release();
    c->xn_answerParent(r.wanted());
    startWaiting(i);
    if (c->parentHasMore == 0) parentEnded(c->parent());
    return true;
  }
  if (kind == xn_ReplyReader::kError) {
    r.release();
    s.pending = Pending::none;
    over_ = true;
    sendFailure(i, r.message());
    return false;
  }
  if (s.pending == Pending::none) return protocolFailure(i) != 0;
  if (kind == xn_ReplyReader::kSkip) {
    r.release();
    s.pending = Pending::none;
    if (r.found() == 0) {
      s.done = true;
      updateNeed(i);
    } else {
      // The server's next batch begins with the cref its skip stopped on.
      sendBatchRequest(i);
    }
    return true;
  }
  s.pending = Pending::none;
  r.placeBatch(c);
  if (c->batchCount <= 0) {
    s.done = true;
    updateNeed(i);
    return true;
  }
  ++batchesTaken_;
  takeBuffer(i);
  placeBatch(i);
  return true;
}

bool xn_ClientMergeEnum::takeWhole(int i) {
  Shard& s = shards_[i];
  xn_ClientEnum* c = s.e;
  ko_rawFile* stream = c->stream;
  short status = 0;
  if (!stream->readInt(status)) return protocolFailure(i) != 0;
  if (status == XN_REPLY_PARENT_CREFS) {
    int wanted = 0;
    if (!stream->readInt(wanted)) return protocolFailure(i) != 0;
    c->xn_answerParent(wanted);
    startWaiting(i);
    if (c->parentHasMore == 0) parentEnded(c->parent());
    return true;
  }
  if (status == XN_REPLY_ERROR) {
    s.pending = Pending::none;
    ku_str message;
    // Without its whole text the stream is out of step.
    if (!xn_readStr(stream, message)) {
      message = ku_str(xn_kNoMessage);
      c->xn_dropQuietly();
    }
    over_ = true;
    sendFailure(i, message);
    return false;
  }
  if (status != XN_REPLY_OK || s.pending == Pending::none) return protocolFailure(i) != 0;
  if (s.pending == Pending::skip) {
    s.pending = Pending::none;
    short found = 0;
    if (!stream->readInt(found)) return protocolFailure(i) != 0;
    if (found == 0) {
      s.done = true;
      updateNeed(i);
    } else {
      // The server's next batch begins with the cref its skip stopped on.
      sendBatchRequest(i);
    }
    return true;
  }
  s.pending = Pending::none;
  if (c->xn_readReqCrefs() == 0) return protocolFailure(i) != 0;
  if (c->batchCount <= 0) {
    s.done = true;
    updateNeed(i);
    return true;
  }
  c->batchPos = 0;
  ++batchesTaken_;
  takeBuffer(i);
  placeBatch(i);
  return true;
}

void xn_ClientMergeEnum::placeBatch(int i) {
  Shard& s = shards_[i];
  if (s.seeking) {
    if (s.end[-1] < s.target) {
      // All of it is below the target: the rest of the way is one skip.
      s.cur = s.end;
      updateNeed(i);
      sendSkip(i, s.target);
      return;
    }
    s.cur = std::lower_bound(s.cur, s.end, s.target);
    updateNeed(i);
    s.seeking = false;
  }
  // The server works on its next batch while this one is walked.
  sendBatchRequest(i);
}

void xn_ClientMergeEnum::sendBatchRequest(int i) {
  Shard& s = shards_[i];
  s.seeking = false;
  s.e->xn_sendReqCrefs();
  s.pending = s.e->xn_dead() ? Pending::none : Pending::batch;
  startWaiting(i);
}

void xn_ClientMergeEnum::sendSkip(int i, int target) {
  Shard& s = shards_[i];
  s.seeking = false;
  xn_ClientEnum* c = s.e;
  if (c->stream == nullptr) return;  // the next wait finds the stream gone
  c->stream->writeInt(static_cast<short>(XN_CLIENT_SKIP_TO_CREF));
  c->stream->writeInt(c->slot);
  c->stream->writeInt(target);
  // The reply must arrive whole within the client's time-out, as every other.
  ko_File* f = dynamic_cast<ko_File*>(c->stream);
  if (f != nullptr) f->setRequestLimit(c->timeout);
  c->stream->flush();
  ++skipRequests_;
  s.pending = Pending::skip;
  startWaiting(i);
}

short xn_ClientMergeEnum::protocolFailure(int i) { return protocolFailure(i, nullptr); }

short xn_ClientMergeEnum::protocolFailure(int i, const char* blockFailure) {
  // Whatever is left on the failed server's stream is no reply it could place.
  shards_[i].pending = Pending::none;
  clients_[i]->xn_dropQuietly();
  over_ = true;
  // A read that a kill cut short: the walk ends as at any kill.
  if (killed()) return 0;
  sendFailure(i, xn_protocolFailureText(blockFailure));
  return 0;
}

void xn_ClientMergeEnum::startWaiting(int i) { shards_[i].waitingSinceNs = xn_clientNowNs(); }

bool xn_ClientMergeEnum::waitedTooLong(int i) {
  xn_ClientEnum* c = clients_[i];
  if (!xn_waitedPastTimeout(c, shards_[i].waitingSinceNs)) return false;
  // The late answer would be read where nothing expects it: the request goes
  // with the connection.
  shards_[i].pending = Pending::none;
  c->xn_dropTimedOut();
  over_ = true;
  sendFailure(i, xn_timeoutText(c));
  return true;
}

void xn_ClientMergeEnum::sendFailure(int i, ku_str const& text) {
  xn_sendWalkFailure(clients_[i], i, text, failedClient_, failedTag_, failedText_, failedServer_);
}

void xn_ClientMergeEnum::parentEnded(xn_Enum* parent) { xn_endParent(clients_, count_, parent); }

void xn_ClientMergeEnum::abandonAll() {
  over_ = true;
  end();
  for (int i = 0; i < count_; ++i) {
    if (clients_[i] != nullptr && shards_[i].pending != Pending::none) clients_[i]->xn_dropQuietly();
    shards_[i].pending = Pending::none;
  }
}

void xn_ClientMergeEnum::takeBuffer(int i) {
  Shard& s = shards_[i];
  xn_ClientEnum* c = s.e;
  bool held = c->crefBuf != nullptr && c->batchPos >= 0 && c->batchPos < c->batchCount;
  s.beginPos = held ? c->batchPos : 0;
  if (held && c->xn_batchInPlace()) {
    s.cur = c->crefBuf + c->batchPos;
    s.end = c->crefBuf + c->batchCount;
  } else if (held) {
    // The client stands on each cref of its batch in turn and says what it is.
    int from = c->batchPos;
    s.answers.clear();
    for (int k = from; k < c->batchCount; ++k) {
      c->batchPos = k;
      s.answers.push_back(c->cref());
    }
    c->batchPos = from;
    s.cur = s.answers.data();
    s.end = s.cur + s.answers.size();
  } else {
    s.cur = s.end = nullptr;
  }
  s.begin = s.cur;
  updateNeed(i);
}
