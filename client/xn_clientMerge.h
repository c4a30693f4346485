// An ascending walk over several remote enumerators, typically one set split
// over several servers:
//
//   ku_VecT<xn_ClientEnum*> shards;       // one per server, handshakes done
//   xn_ClientMergeEnum* all = new xn_ClientMergeEnum(&shards, nullptr, false);
//   for (short ok = all->first(); ok; ok = all->next()) use(all->cref());
//   if (all->failed()) report(all->failedServer(), all->failedText());
//   xn_kEnum(all);                        // destroys the client enumerators too
//
// Each server's crefs arrive in batches, with one request in flight per
// server: the moment a batch arrives, that server is asked for the next, so
// it works while the batch is walked. The merge yields every cref of every
// server in ascending order (a cref two servers hold comes twice, the first
// server's first), or each cref once when made `distinct`. Every server's
// enumerator must yield ascending crefs. The merge works a few hundred crefs
// ahead of its caller, within the batches it holds (no exchange is made for
// that), so that a walk through next() and cref() costs about what a walk of
// one batch does.
//
// skipCref(c) goes to each server whose next cref is below c, once: from the
// batch it holds when that reaches c, otherwise with one skip request (after
// the reply already on its way, which may reach c itself). A server is never
// walked to its target batch by batch.
//
// Every server's connection is read as its bytes arrive, as in
// xn_ClientArrayEnum: while the walk waits for one server's batch, the
// replies on their way from the others are taken too, and each is placed
// when its server's batch is used up.
//
// Errors are those of xn_ClientArrayEnum: a server's error reply, a reply
// that cannot be read or placed, or a server that keeps the walk waiting
// longer than its client's time-out is sent through xn_msg under
// "xnServerError" within a report scope that names that server, ends the
// walk (first(), next() and skipCref() give 0 from then on) and is kept:
// failed() tells such an end from the end of the set. A kill reported by the
// kill box ends the walk at the next step, without a message. The clients'
// own xn_TimeoutAction is not used.
#pragma once

#include <vector>

#include "client/xn_client.h"
#include "client/xn_replyReader.h"

class xn_ClientMergeEnum : public xn_Enum {
 public:
  // Takes ownership of the client enumerators in `clients` (the vector stays
  // the caller's); null entries count as empty servers. Every client has
  // completed its handshake and has not been walked; clients with a parent
  // share it (its crefs go to whichever server asks), or each has its own.
  // `killBox` may be null and is not owned.
  xn_ClientMergeEnum(ku_VecT<xn_ClientEnum*>* clients, kt_asyncProcessBox* killBox, bool distinct);
  xn_ClientMergeEnum(const xn_ClientMergeEnum&) = delete;
  xn_ClientMergeEnum& operator=(const xn_ClientMergeEnum&) = delete;
  // Destroys the client enumerators: one with a request outstanding is
  // dropped with its connection (the server drops its enumerator with it),
  // every other runs its destroy exchange.
  ~xn_ClientMergeEnum() override;

  // Sends every server's first batch request, starts the parents, and stands
  // on the lowest cref. Call once: a second call raises "xnInitError" and
  // leaves the walk where it stands.
  short first() override;
  short next() override;
  // The cref stood on; -1 when not standing on one.
  int cref() override;
  // As the next()/cref() loop, without a virtual call per cref.
  int fillCrefs(db_Cref* out, int max) override;
  // Stays when the cref stood on is not below target; otherwise moves each
  // server still below target to its first cref not below it, as above.
  // Call after first().
  short skipCref(int target) override;
  // The hints of the server the current cref came from; -1 when none.
  int fragIndex() override;
  int confIndex() override;
  int mapIndex() override;

  // As xn_ClientArrayEnum: the tag is "xnServerError", the text that of the
  // message sent, failedClient() the index of the client it is about.
  bool failed() const { return failedClient_ >= 0; }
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

 private:
  enum class Pending { none, batch, skip };
  // What the walk knows of one server. Lives with the merge, which one
  // thread drives.
  struct Shard {
    xn_ClientEnum* e = nullptr;
    Pending pending = Pending::none;
    bool done = false;      // the server has no more crefs (or never had a client)
    bool seeking = false;   // the next batch is to be searched for `target`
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
    // What reading the reply ahead met (kBroken, kNoText), kept until the
    // walk needs this server's batch; kWaiting: nothing.
    xn_ReplyReader::Step early = xn_ReplyReader::kWaiting;
  };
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
  void sendBatchRequest(int i);
  void sendSkip(int i, int target);
  // The batch just read: with a target, searched for it; then the next
  // request goes out (a skip when the batch fell short of the target).
  void placeBatch(int i);
  short protocolFailure(int i);
  short protocolFailure(int i, const char* blockFailure);
  void sendFailure(int i, ku_str const& text);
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
  static constexpr int kAhead = 256;
  static constexpr int kAheadAfterSkip = 16;  // a skip may soon make more work wasted
  int ahead_[kAhead];
  const int* aheadFrom_[kAhead];
  int aheadPos_ = 0;
  int aheadCount_ = 0;
  int aheadLimit_ = kAhead;      // how many the next mergeAhead() may merge
  long long last_ = kNoHead;     // the last cref merged, for distinct; kNoHead before the first
  long long skipRequests_ = 0;
  long long batchesTaken_ = 0;
  int failedClient_ = -1;
  ku_str failedTag_;
  ku_str failedText_;
  ku_str failedServer_;
};
