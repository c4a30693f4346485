// xn_ClientMergeEnum: several servers' ascending crefs as one ascending walk.
#include "client/xn_clientMerge.h"

#include <algorithm>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "client/xn_clientWalk.h"
#include "client/xn_replyReader.h"
#include "kernel/ku_err.h"
#include "protocol/xn_errorReply.h"
#include "protocol/xn_module.h"
#include "protocol/xn_protocol.h"

// The merge's state and its steps. One thread drives it, through the
// xn_ClientMergeEnum that owns it.
class xn_ClientMergeWalk {
 public:
  xn_ClientMergeWalk(ku_VecT<xn_ClientEnum*>* clients, kt_asyncProcessBox* killBox, bool distinct);
  xn_ClientMergeWalk(const xn_ClientMergeWalk&) = delete;
  xn_ClientMergeWalk& operator=(const xn_ClientMergeWalk&) = delete;
  ~xn_ClientMergeWalk();

  short first();
  short next();
  int cref();
  // As the next()/cref() loop (xn_ClientMergeEnum::fillCrefs gives a host's
  // derived class that loop itself).
  int fillCrefs(db_Cref* out, int max);
  short skipCref(int target);
  int fragIndex();
  int confIndex();
  int mapIndex();

  // As xn_ClientArrayEnum: the tag is "xnServerError", the text that of the
  // message sent, failedClient() the index of the client it is about.
  bool failed() const { return failedClient_ >= 0; }
  ku_errKind failedKind() const { return failedKind_; }
  ku_str const& failedTag() const { return failedTag_; }
  ku_str const& failedText() const { return failedText_; }
  ku_str const& failedServer() const { return failedServer_; }
  int failedClient() const { return failedClient_; }

  int clientCount() const { return count_; }
  xn_ClientEnum* client(int i) const { return clients_[i]; }
  // The index of the client the current cref came from, -1 when none; that
  // client's batchPos is then the current cref's index in its batch.
  int currentClient();
  // Skip requests sent so far, all servers together.
  long long skipRequests() const { return skipRequests_; }
  // Batches with crefs taken so far, all servers together.
  long long batchesTaken() const { return batchesTaken_; }
  // The server of client i has no more crefs (true for a client out of range).
  bool clientDone(int i) const { return i < 0 || i >= count_ || shards_[i].done; }

 private:
  // A whole reply read ahead of the walk, kept until the walk comes to it:
  // a batch, the end (an empty batch), an error reply, or a reply that
  // could not be read (kBroken, with the codec's reason; kNoText).
  struct Ahead {
    enum What { batch, end, error, broken, noText } what = batch;
    std::unique_ptr<xn_ReplyReader::Parked> crefs;  // of a batch
    ku_str message;                                 // of an error reply
    const char* blockFailure = nullptr;             // of a broken one
  };
  // What the walk knows of one server. Lives with the merge, which one
  // thread drives.
  struct Shard {
    xn_ClientEnum* e = nullptr;
    // Batch requests whose replies are not read whole yet.
    int inFlight = 0;
    // A skip request's reply is due; it is sent only with nothing else on
    // its way, so nothing else is then.
    bool skipping = false;
    bool done = false;     // the server has no more crefs (or never had a client)
    bool endSeen = false;  // its end came: replies still due behind it are read and dropped
    bool seeking = false;  // the next batch is to be searched for `target`
    int target = 0;
    long long waitingSinceNs = 0;
    // The crefs of the batch held not yet passed: [cur, end) of the client's
    // crefBuf, or of `answers` for a client that walks otherwise. Valid
    // until the client reads its next reply, which it does only once they
    // are used up. `begin` stood for the client's batchPos `beginPos`.
    const int* cur = nullptr;
    const int* end = nullptr;
    const int* begin = nullptr;
    int beginPos = 0;
    // The batch as a host's derived class answers it, cref() by cref().
    std::vector<int> answers;
    bool needsBatch = false;  // not done, and nothing held: counted in needed_
    // The replies read ahead, in the order the server sent them: at most
    // the pipeline's depth of batches (what is in flight and kept together
    // never exceeds it). Nothing more is read once one that ends the walk
    // is kept.
    std::deque<Ahead> ahead;
    // Buffers of batches walked, for the next batch read ahead.
    std::vector<std::unique_ptr<xn_ReplyReader::Parked>> spare;
  };
  static constexpr size_t kSpares = 2;
  static bool outstanding(const Shard& s) { return s.inFlight > 0 || s.skipping; }
  static void clearOutstanding(Shard& s) {
    s.inFlight = 0;
    s.skipping = false;
  }
  // A reply kept ahead ends the walk where it stands: nothing behind it is read.
  static bool stopped(const Shard& s) { return !s.ahead.empty() && s.ahead.back().what >= Ahead::error; }
  static constexpr long long kNoHead = 1LL << 40;  // above every int
  bool hasHead(const Shard& s) const { return s.cur < s.end; }
  int head(const Shard& s) const { return *s.cur; }
  // Keeps needed_ in step with shard i's batch.
  void updateNeed(int i) {
    Shard& s = shards_[i];
    bool needs = !s.done && !hasHead(s);
    if (needs != s.needsBatch) {
      needed_ += needs ? 1 : -1;
      s.needsBatch = needs;
      // The walk waits on this server from now: a reply asked for well
      // before, while its batches were walked, is bounded from here.
      if (needs) startWaiting(i);
    }
  }
  // Shard i's crefs from the client's batchPos on: read in place from the
  // library's own classes, and through cref() from a derived class that
  // does not declare that it walks as they do (as the parallel walk reads it).
  void takeBuffer(int i);

  // Until every server that is not done holds a cref: reads the replies due.
  // False when the walk ended on the way (kill, failure).
  bool fillHeads();
  // Places the reply of shard i that its reader says `got` of; false when
  // the walk ended.
  bool takeReply(int i, xn_ReplyReader::Step got);
  // Reads the replies on their way from shard i, which holds a batch (or is
  // done), as far as its bytes go, and keeps them in order; *moved is set
  // when bytes came. False when the walk ended.
  bool readAhead(int i, bool* moved);
  // Places the oldest reply kept ahead for shard i; false when the walk ended.
  bool takeAhead(int i);
  // Reads and drops the replies still due from shard i after its end,
  // within one time-out; false when they did not all come.
  bool drainAfterEnd(int i);
  // Reads and places one reply of shard i through the client's own reads
  // (a host's class that walks otherwise); false when the walk ended.
  bool takeWhole(int i);
  // One step of shard i's reader for the reply it waits for.
  xn_ReplyReader::Step readStep(int i);
  // Merges the crefs that follow into ahead_ and stands on the first of
  // them; 0 at the end.
  short refill();
  // Merges up to aheadLimit_ crefs ahead from the batches held: as far as
  // each server's batch tells which cref comes next. The count merged, which
  // the distinct rule may leave at 0; -1 when no server holds a cref.
  int mergeAhead();
  // Whether `cref` of shard `lowest`, whose head is the lowest, still comes
  // before the head of shard `second`, the lowest of the others (-1: none).
  bool inRun(int lowest, int second, int cref) const;
  // Copies the run of shard `lowest` that comes before every other head.
  int copyRun(int lowest, int second);
  static constexpr int kMinRun = 16;  // shorter runs go through the merge
  // Stands on nothing, and nothing is merged ahead.
  void dropAhead() { aheadPos_ = aheadCount_ = 0; }
  // Puts the cref at `at` into ahead_[n] and counts it, unless distinct
  // drops it as a repeat of the last.
  void keepAhead(int& n, const int* at) {
    ahead_[n] = *at;
    aheadFrom_[n] = at;
    n += !distinct_ || *at != last_;
    last_ = *at;
  }
  // Batch requests kept in flight for shard i: its client's pipeline depth;
  // 1 for a client whose parent is answered as asked (its exchanges nest in
  // the replies) or a class of the host's that walks otherwise (each reply
  // is read into the batch it walks).
  int depthOf(int i) const;
  // Brings shard i's requests in flight, with the batches kept ahead, up to
  // its depth, the depth growing as the client's own walk grows it.
  void topUp(int i);
  void sendSkip(int i, int target);
  // The batch just read: with a target, searched for it; then the next
  // request goes out (a skip when the batch fell short of the target).
  void placeBatch(int i);
  short protocolFailure(int i);
  short protocolFailure(int i, const char* blockFailure);
  void sendFailure(int i, ku_str const& text);  // a failure of kind failed
  void sendFailure(int i, ku_str const& text, ku_errKind kind);
  bool waitedTooLong(int i);
  void startWaiting(int i);
  void parentEnded(xn_Enum* parent);
  void abandonAll();
  bool killed() const;
  short end();

  int count_ = 0;
  xn_ClientEnum** clients_ = nullptr;  // owned, with the enumerators
  Shard* shards_ = nullptr;            // owned
  xn_ReplyReader* readers_ = nullptr;  // owned; one per shard
  int* lanes_ = nullptr;               // owned; one per shard: the shards holding crefs, for mergeAhead()
  int needed_ = 0;                     // shards that need a batch before the lowest is known
  kt_asyncProcessBox* killBox_;        // not owned
  bool distinct_;
  int pollWait_ = 10;  // microseconds per wait on one server's stream
  bool started_ = false;
  bool over_ = false;  // the walk ended (set end, kill, failure): every call gives 0
  bool positioned_ = false;
  // The merge works ahead of the walk: the lowest of several heads is
  // chosen many crefs at a time, in registers, and next() and cref() read
  // the result as a walk reads a batch. [aheadPos_, aheadCount_) are the
  // crefs merged and not yet passed, aheadPos_ the one stood on; each is
  // still in the batch its server's client holds, at aheadFrom_.
  static constexpr int kAhead = 2048;
  static constexpr int kAheadAfterSkip = 16;  // a skip may soon make more work wasted
  int ahead_[kAhead];
  const int* aheadFrom_[kAhead];
  int aheadPos_ = 0;
  int aheadCount_ = 0;
  int aheadLimit_ = kAhead;   // how many the next mergeAhead() may merge
  long long last_ = kNoHead;  // the last cref merged, for distinct; kNoHead before the first
  long long skipRequests_ = 0;
  long long batchesTaken_ = 0;
  int failedClient_ = -1;
  ku_errKind failedKind_ = ku_errKind::failed;
  ku_str failedTag_;
  ku_str failedText_;
  ku_str failedServer_;
};

xn_ClientMergeWalk::xn_ClientMergeWalk(ku_VecT<xn_ClientEnum*>* clientVec, kt_asyncProcessBox* box, bool distinct)
    : killBox_(box), distinct_(distinct) {
  count_ = clientVec != nullptr ? clientVec->ku_size() : 0;
  size_t n = static_cast<size_t>(count_);
  clients_ = new xn_ClientEnum*[n];
  shards_ = new Shard[n];
  readers_ = new xn_ReplyReader[n];
  lanes_ = new int[n];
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

xn_ClientMergeWalk::~xn_ClientMergeWalk() {
  for (int i = 0; i < count_; ++i) {
    // An outstanding request would be answered where the destroy expects its
    // reply: it goes with the connection instead.
    // So do bytes read ahead that no reply used: the destroy's reply would
    // not be where it looks. Requests sent ahead of a server's end are
    // answered right behind it: their replies are read and dropped first.
    Shard& s = shards_[i];
    if (clients_[i] != nullptr && s.endSeen && s.inFlight > 0 && !killed()) {
      try {
        if (!drainAfterEnd(i)) clients_[i]->xn_dropQuietly();
      } catch (...) {
        clients_[i]->xn_dropQuietly();
      }
    }
    if (clients_[i] != nullptr && (outstanding(s) || readers_[i].holdsBytes())) clients_[i]->xn_dropQuietly();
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

short xn_ClientMergeWalk::first() {
  if (started_) {
    xn_err.ku_raiseErr(xn_tagInitError);
    return positioned_ ? 1 : 0;
  }
  started_ = true;
  try {
    // A parent that flows is on its way before the first request it serves.
    bool flowFirst = xn_anyParentFlow(clients_, count_);
    if (flowFirst) {
      for (int i = 0; i < count_; ++i)
        if (clients_[i] != nullptr) xn_readyForWalk(clients_[i]);
      xn_startParents(clients_, count_);
      xn_startParentFlows(clients_, count_);
    }
    for (int i = 0; i < count_; ++i) {
      xn_ClientEnum* c = clients_[i];
      if (c == nullptr) continue;
      if (!flowFirst) xn_readyForWalk(c);
      topUp(i);
    }
    // A shared parent is started once for all the clients that share it.
    if (!flowFirst) xn_startParents(clients_, count_);
    return refill();
  } catch (...) {
    abandonAll();
    throw;
  }
}

short xn_ClientMergeWalk::next() {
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

short xn_ClientMergeWalk::skipCref(int target) {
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
      if (s.inFlight > 0 || !s.ahead.empty()) {
        // The batches kept and on their way may reach the target; they are
        // searched first, one by one, since the server answers in order.
        s.seeking = true;
        s.target = target;
      } else if (!s.skipping) {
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

int xn_ClientMergeWalk::cref() { return aheadPos_ < aheadCount_ ? ahead_[aheadPos_] : -1; }

int xn_ClientMergeWalk::fillCrefs(db_Cref* out, int max) {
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
      if (!next()) break;
      out[n++] = ahead_[aheadPos_];
    }
  } catch (...) {
    xn_Enum::interruptedFillCount = n;
    throw;
  }
  return n;
}
int xn_ClientMergeWalk::fragIndex() { return positioned_ ? clients_[currentClient()]->fragIndex() : -1; }
int xn_ClientMergeWalk::confIndex() { return positioned_ ? clients_[currentClient()]->confIndex() : -1; }
int xn_ClientMergeWalk::mapIndex() { return positioned_ ? clients_[currentClient()]->mapIndex() : -1; }

int xn_ClientMergeWalk::currentClient() {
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

short xn_ClientMergeWalk::refill() {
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
      case 0:
        from[n] = p0;
        k0 = laneKey(*++p0, 0);
        break;
      case 1:
        from[n] = p1;
        k1 = laneKey(*++p1, 1);
        break;
      case 2:
        from[n] = p2;
        k2 = laneKey(*++p2, 2);
        break;
      default:
        from[n] = p3;
        k3 = laneKey(*++p3, 3);
        break;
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

int xn_ClientMergeWalk::mergeAhead() {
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

bool xn_ClientMergeWalk::inRun(int lowest, int second, int cref) const {
  if (second < 0) return true;
  int bound = head(shards_[second]);
  return cref < bound || (cref == bound && lowest < second);
}

int xn_ClientMergeWalk::copyRun(int lowest, int second) {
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

short xn_ClientMergeWalk::end() {
  positioned_ = false;
  dropAhead();
  return 0;
}

bool xn_ClientMergeWalk::killed() const { return killBox_ != nullptr && killBox_->kt_asyncKillCheck() != 0; }

bool xn_ClientMergeWalk::fillHeads() {
  long long idleSinceNs = 0;
  long long passNs = xn_clientNowNs();
  while (needed_ > 0) {
    bool waiting = false;
    bool moved = false;
    for (int i = 0; i < count_; ++i) {
      Shard& s = shards_[i];
      if (s.e == nullptr) continue;
      xn_ReplyReader& r = readers_[i];
      bool byReader = s.e->xn_walksAsLibrary();
      if (s.done || hasHead(s)) {
        // The replies on their way are taken as their bytes come, and kept
        // until this server's batch is used up: whatever they are (an error,
        // a parent request) counts where the walk would have read them.
        if (byReader && !readAhead(i, &moved)) return false;
        continue;
      }
      waiting = true;
      if (killed()) {
        over_ = true;
        return false;
      }
      if (!s.ahead.empty()) {
        moved = true;
        if (!takeAhead(i)) return false;
        continue;
      }
      if (!outstanding(s)) {
        // Not done and nothing held: there is always a request on its way.
        topUp(i);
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
      xn_ReplyReader::Step got = readStep(i);
      if (r.tookBytes()) moved = true;
      if (got == xn_ReplyReader::kWaiting) {
        if (!r.midReply()) {
          if (waitedTooLong(i)) return false;
          continue;
        }
        if (s.e->timeout <= 0 || r.waitedNs() < static_cast<long long>(s.e->timeout) * 1000LL) continue;
        // A reply that stopped part way, as a read that waited its time-out out.
        clearOutstanding(s);
        s.e->xn_dropTimedOut();
        over_ = true;
        sendFailure(i, ku_str(r.inText() ? xn_kNoMessage : xn_kProtocolFailure),
                    r.inText() ? ku_errKind::failed : ku_errKind::protocol);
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
    // Nothing came: wait on every server with a reply on its way not yet
    // whole, that the walk reads now or reads ahead.
    std::vector<ko_rawFile*> streams(static_cast<size_t>(count_), nullptr);
    std::unique_ptr<bool[]> writing(new bool[static_cast<size_t>(count_)]());
    for (int i = 0; i < count_; ++i) {
      const Shard& s = shards_[i];
      if (s.e == nullptr || !outstanding(s) || readers_[i].whole() || stopped(s)) continue;
      if ((s.done || hasHead(s)) && !s.e->xn_walksAsLibrary()) continue;
      streams[static_cast<size_t>(i)] = s.e->stream;
      writing[static_cast<size_t>(i)] = s.e->xn_flowWantsWrite();
    }
    xn_waitForStreams(streams.data(), count_, &idleSinceNs, writing.get());
    // A reply part way in is bounded by the time waited for its rest; one
    // read ahead is not waited for yet.
    long long now = xn_clientNowNs();
    for (int i = 0; i < count_; ++i) {
      const Shard& s = shards_[i];
      if (!s.done && !hasHead(s) && s.ahead.empty()) readers_[i].addWaited(now - passNs);
    }
    passNs = now;
  }
  return true;
}

bool xn_ClientMergeWalk::readAhead(int i, bool* moved) {
  Shard& s = shards_[i];
  xn_ClientEnum* c = s.e;
  xn_ReplyReader& r = readers_[i];
  while (s.inFlight > 0 && !stopped(s) && c->stream != nullptr) {
    xn_ReplyReader::Step got = readStep(i);
    if (r.tookBytes()) *moved = true;
    if (got == xn_ReplyReader::kWaiting) return true;
    Ahead a;
    if (got == xn_ReplyReader::kBroken || got == xn_ReplyReader::kNoText) {
      a.what = got == xn_ReplyReader::kBroken ? Ahead::broken : Ahead::noText;
      a.blockFailure = r.blockFailure();
      s.ahead.push_back(std::move(a));
      return true;
    }
    *moved = true;
    xn_ReplyReader::Kind kind = r.kind();
    if (kind == xn_ReplyReader::kFlow) {
      r.release();
      if (c->xn_takeFlowStatus(r.flowStatus(), r.wanted()) != 1) {
        // The stream is gone; the batches before it are still the walk's.
        a.what = Ahead::broken;
        s.ahead.push_back(std::move(a));
        return true;
      }
      startWaiting(i);
      continue;
    }
    if (kind != xn_ReplyReader::kBatch && kind != xn_ReplyReader::kError) {
      // A parent request stays whole in the reader until the walk needs
      // this server's batch (its depth is 1: nothing is behind it).
      return true;
    }
    --s.inFlight;
    startWaiting(i);
    if (s.endSeen) {
      // A reply to a request sent ahead of the end: the server has said it
      // has nothing more, and this is dropped (an error too: the walk has
      // had every cref of this server already).
      r.release();
      continue;
    }
    if (kind == xn_ReplyReader::kError) {
      r.release();
      a.what = Ahead::error;
      a.message = r.message();
    } else if (r.count() <= 0) {
      r.release();
      a.what = Ahead::end;
      s.endSeen = true;
    } else {
      if (s.spare.empty()) {
        a.crefs.reset(new xn_ReplyReader::Parked());
      } else {
        a.crefs = std::move(s.spare.back());
        s.spare.pop_back();
      }
      r.parkBatch(*a.crefs);
    }
    s.ahead.push_back(std::move(a));
  }
  return true;
}

bool xn_ClientMergeWalk::takeAhead(int i) {
  Shard& s = shards_[i];
  xn_ClientEnum* c = s.e;
  Ahead a = std::move(s.ahead.front());
  s.ahead.pop_front();
  switch (a.what) {
    case Ahead::batch:
      a.crefs->placeInto(c);
      if (s.spare.size() < kSpares) s.spare.push_back(std::move(a.crefs));
      ++batchesTaken_;
      takeBuffer(i);
      placeBatch(i);
      return true;
    case Ahead::end:
      c->batchCount = 0;
      c->batchPos = 0;
      s.done = true;
      updateNeed(i);
      return true;
    case Ahead::error:
      over_ = true;
      sendFailure(i, a.message, xn_errorReplyKind(a.message.str()));
      return false;
    case Ahead::broken: return protocolFailure(i, a.blockFailure) != 0;
    case Ahead::noText:
      // Without its whole text the stream is out of step.
      clearOutstanding(s);
      c->xn_dropQuietly();
      over_ = true;
      sendFailure(i, ku_str(xn_kNoMessage));
      return false;
  }
  return false;
}

bool xn_ClientMergeWalk::drainAfterEnd(int i) {
  Shard& s = shards_[i];
  xn_ClientEnum* c = s.e;
  long long deadline = xn_clientNowNs() + static_cast<long long>(c->timeout) * 1000LL;
  bool moved = false;
  while (s.inFlight > 0 && c->stream != nullptr && !stopped(s)) {
    readAhead(i, &moved);
    if (s.inFlight == 0 || c->stream == nullptr || readers_[i].whole()) break;
    long left = static_cast<long>((deadline - xn_clientNowNs()) / 1000);
    if (c->timeout > 0 && left <= 0) return false;
    if (!c->stream->waitForInput(c->timeout > 0 ? left : c->timeout)) return false;
  }
  return s.inFlight == 0 && !stopped(s);
}

xn_ReplyReader::Step xn_ClientMergeWalk::readStep(int i) {
  Shard& s = shards_[i];
  bool hints = dynamic_cast<xn_ClientHintEnum*>(s.e) != nullptr;
  // Parked parent crefs leave as the socket takes them, between replies' bytes.
  if (s.e->xn_flowWantsWrite() && !s.e->xn_pumpParentFlow()) return xn_ReplyReader::kBroken;
  return readers_[i].step(s.e->stream, s.e->bufCapacity, hints, s.skipping, s.e->xn_packed());
}

bool xn_ClientMergeWalk::takeReply(int i, xn_ReplyReader::Step got) {
  Shard& s = shards_[i];
  xn_ClientEnum* c = s.e;
  xn_ReplyReader& r = readers_[i];
  if (got == xn_ReplyReader::kBroken) return protocolFailure(i, r.blockFailure()) != 0;
  if (got == xn_ReplyReader::kNoText) {
    // Without its whole text the stream is out of step.
    clearOutstanding(s);
    c->xn_dropQuietly();
    over_ = true;
    sendFailure(i, ku_str(xn_kNoMessage));
    return false;
  }
  xn_ReplyReader::Kind kind = r.kind();
  if (kind == xn_ReplyReader::kFlow) {
    r.release();
    if (c->xn_takeFlowStatus(r.flowStatus(), r.wanted()) != 1) return protocolFailure(i) != 0;
    startWaiting(i);
    return true;
  }
  if (kind == xn_ReplyReader::kParent) {
    r.release();
    c->xn_answerParent(r.wanted());
    startWaiting(i);
    if (c->parentHasMore == 0) parentEnded(c->parent());
    return true;
  }
  if (kind == xn_ReplyReader::kError) {
    r.release();
    if (s.skipping) {
      s.skipping = false;
    } else if (s.inFlight > 0) {
      --s.inFlight;
    }
    over_ = true;
    sendFailure(i, r.message(), xn_errorReplyKind(r.message().str()));
    return false;
  }
  if (!outstanding(s)) return protocolFailure(i) != 0;
  if (kind == xn_ReplyReader::kSkip) {
    r.release();
    s.skipping = false;
    if (r.found() == 0) {
      s.done = true;
      updateNeed(i);
    } else {
      // The server's next batch begins with the cref its skip stopped on.
      topUp(i);
    }
    return true;
  }
  --s.inFlight;
  startWaiting(i);
  r.placeBatch(c);
  if (c->batchCount <= 0) {
    s.done = true;
    s.endSeen = true;
    updateNeed(i);
    return true;
  }
  ++batchesTaken_;
  takeBuffer(i);
  placeBatch(i);
  return true;
}

bool xn_ClientMergeWalk::takeWhole(int i) {
  Shard& s = shards_[i];
  xn_ClientEnum* c = s.e;
  ko_rawFile* stream = c->stream;
  short status = 0;
  if (!stream->readInt(status)) return protocolFailure(i) != 0;
  int flowed = c->xn_readFlowStatus(status);
  if (flowed == 0) return protocolFailure(i) != 0;
  if (flowed == 1) {
    startWaiting(i);
    return true;
  }
  if (status == XN_REPLY_PARENT_CREFS) {
    int wanted = 0;
    if (!stream->readInt(wanted)) return protocolFailure(i) != 0;
    c->xn_answerParent(wanted);
    startWaiting(i);
    if (c->parentHasMore == 0) parentEnded(c->parent());
    return true;
  }
  if (status == XN_REPLY_ERROR) {
    clearOutstanding(s);
    ku_str message;
    ku_errKind why = ku_errKind::failed;
    // Without its whole text the stream is out of step.
    if (!xn_readStr(stream, message)) {
      message = ku_str(xn_kNoMessage);
      c->xn_dropQuietly();
    } else {
      why = xn_errorReplyKind(message.str());
    }
    over_ = true;
    sendFailure(i, message, why);
    return false;
  }
  if (status != XN_REPLY_OK || !outstanding(s)) return protocolFailure(i) != 0;
  if (s.skipping) {
    s.skipping = false;
    short found = 0;
    if (!stream->readInt(found)) return protocolFailure(i) != 0;
    if (found == 0) {
      s.done = true;
      updateNeed(i);
    } else {
      // The server's next batch begins with the cref its skip stopped on.
      topUp(i);
    }
    return true;
  }
  s.inFlight = 0;
  if (c->xn_readReqCrefs() == 0) return protocolFailure(i) != 0;
  if (c->batchCount <= 0) {
    s.done = true;
    s.endSeen = true;
    updateNeed(i);
    return true;
  }
  c->batchPos = 0;
  ++batchesTaken_;
  takeBuffer(i);
  placeBatch(i);
  return true;
}

void xn_ClientMergeWalk::placeBatch(int i) {
  Shard& s = shards_[i];
  if (s.seeking) {
    if (s.end[-1] < s.target) {
      // All of it is below the target. The batches kept and on their way
      // come next, as the server answers in order; beyond them all, the
      // rest of the way is one skip.
      s.cur = s.end;
      updateNeed(i);
      if (s.inFlight == 0 && s.ahead.empty()) sendSkip(i, s.target);
      return;
    }
    s.cur = std::lower_bound(s.cur, s.end, s.target);
    updateNeed(i);
    s.seeking = false;
  }
  // The server works on its next batches while this one is walked.
  topUp(i);
}

int xn_ClientMergeWalk::depthOf(int i) const {
  xn_ClientEnum* c = shards_[i].e;
  if ((c->parent() != nullptr && !c->xn_parentFlows()) || !c->xn_walksAsLibrary()) return 1;
  return c->xn_pipelineDepth();
}

void xn_ClientMergeWalk::topUp(int i) {
  Shard& s = shards_[i];
  s.seeking = false;
  int sent = s.e->xn_topUpRequests(s.inFlight + static_cast<int>(s.ahead.size()), depthOf(i));
  s.inFlight = s.e->xn_dead() ? 0 : s.inFlight + sent;
  if (sent > 0) startWaiting(i);
}

void xn_ClientMergeWalk::sendSkip(int i, int target) {
  Shard& s = shards_[i];
  s.seeking = false;
  xn_ClientEnum* c = s.e;
  c->xn_flushParentFlow();
  if (c->stream == nullptr) return;  // the next wait finds the stream gone
  c->stream->writeInt(static_cast<short>(XN_CLIENT_SKIP_TO_CREF));
  c->stream->writeInt(c->slot);
  c->stream->writeInt(target);
  // The reply must arrive whole within the client's time-out, as every other.
  ko_File* f = dynamic_cast<ko_File*>(c->stream);
  if (f != nullptr) f->setRequestLimit(c->timeout);
  c->stream->flush();
  ++skipRequests_;
  s.skipping = true;
  startWaiting(i);
}

short xn_ClientMergeWalk::protocolFailure(int i) { return protocolFailure(i, nullptr); }

short xn_ClientMergeWalk::protocolFailure(int i, const char* blockFailure) {
  // Whatever is left on the failed server's stream is no reply it could place.
  clearOutstanding(shards_[i]);
  clients_[i]->xn_dropQuietly();
  over_ = true;
  // A read that a kill cut short: the walk ends as at any kill.
  if (killed()) return 0;
  sendFailure(i, xn_protocolFailureText(blockFailure), ku_errKind::protocol);
  return 0;
}

void xn_ClientMergeWalk::startWaiting(int i) { shards_[i].waitingSinceNs = xn_clientNowNs(); }

bool xn_ClientMergeWalk::waitedTooLong(int i) {
  xn_ClientEnum* c = clients_[i];
  if (!xn_waitedPastTimeout(c, shards_[i].waitingSinceNs)) return false;
  // The late answer would be read where nothing expects it: the request goes
  // with the connection.
  clearOutstanding(shards_[i]);
  c->xn_dropTimedOut();
  over_ = true;
  sendFailure(i, xn_timeoutText(c), ku_errKind::timeout);
  return true;
}

void xn_ClientMergeWalk::sendFailure(int i, ku_str const& text) { sendFailure(i, text, ku_errKind::failed); }

void xn_ClientMergeWalk::sendFailure(int i, ku_str const& text, ku_errKind kind) {
  xn_sendWalkFailure(clients_[i], i, text, kind, failedClient_, failedKind_, failedTag_, failedText_, failedServer_);
}

void xn_ClientMergeWalk::parentEnded(xn_Enum* parent) { xn_endParent(clients_, count_, parent); }

void xn_ClientMergeWalk::abandonAll() {
  over_ = true;
  end();
  for (int i = 0; i < count_; ++i) {
    if (clients_[i] != nullptr && outstanding(shards_[i])) clients_[i]->xn_dropQuietly();
    clearOutstanding(shards_[i]);
    shards_[i].ahead.clear();
  }
}

void xn_ClientMergeWalk::takeBuffer(int i) {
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

xn_ClientMergeEnum::xn_ClientMergeEnum(ku_VecT<xn_ClientEnum*>* clients, kt_asyncProcessBox* killBox, bool distinct)
    : walk_(new xn_ClientMergeWalk(clients, killBox, distinct)) {}

xn_ClientMergeEnum::~xn_ClientMergeEnum() = default;

short xn_ClientMergeEnum::first() { return walk_->first(); }
short xn_ClientMergeEnum::next() { return walk_->next(); }
int xn_ClientMergeEnum::cref() { return walk_->cref(); }
int xn_ClientMergeEnum::fillCrefs(db_Cref* out, int max) {
  // A derived class of the host's may walk otherwise: it gets the loop.
  if (!xn_isExactly<xn_ClientMergeEnum>()) return xn_Enum::fillCrefs(out, max);
  return walk_->fillCrefs(out, max);
}
short xn_ClientMergeEnum::skipCref(int target) { return walk_->skipCref(target); }
int xn_ClientMergeEnum::fragIndex() { return walk_->fragIndex(); }
int xn_ClientMergeEnum::confIndex() { return walk_->confIndex(); }
int xn_ClientMergeEnum::mapIndex() { return walk_->mapIndex(); }
bool xn_ClientMergeEnum::failed() const { return walk_->failed(); }
ku_errKind xn_ClientMergeEnum::failedKind() const { return walk_->failedKind(); }
ku_str const& xn_ClientMergeEnum::failedTag() const { return walk_->failedTag(); }
ku_str const& xn_ClientMergeEnum::failedText() const { return walk_->failedText(); }
ku_str const& xn_ClientMergeEnum::failedServer() const { return walk_->failedServer(); }
int xn_ClientMergeEnum::failedClient() const { return walk_->failedClient(); }
int xn_ClientMergeEnum::clientCount() const { return walk_->clientCount(); }
int xn_ClientMergeEnum::xn_walkClientCount() const { return walk_->clientCount(); }
xn_ClientEnum* xn_ClientMergeEnum::client(int i) const {
  return i >= 0 && i < walk_->clientCount() ? walk_->client(i) : nullptr;
}
long long xn_ClientMergeEnum::batchRest() const { return -1; }
bool xn_ClientMergeEnum::clientDone(int i) const { return walk_->clientDone(i); }
int xn_ClientMergeEnum::currentClient() { return walk_->currentClient(); }
long long xn_ClientMergeEnum::skipRequests() const { return walk_->skipRequests(); }
long long xn_ClientMergeEnum::batchesTaken() const { return walk_->batchesTaken(); }
