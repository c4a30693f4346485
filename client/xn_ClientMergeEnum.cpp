// xn_ClientMergeEnum: several servers' ascending crefs as one ascending walk.
#include "client/xn_clientMerge.h"

#include <algorithm>
#include <typeinfo>

#include "client/xn_clientWalk.h"
#include "kernel/ku_err.h"
#include "protocol/xn_protocol.h"
#include "server/xn_globals.h"

xn_ClientMergeEnum::xn_ClientMergeEnum(ku_VecT<xn_ClientEnum*>* clientVec, kt_asyncProcessBox* box, bool distinct)
    : xn_Enum(nullptr, nullptr, nullptr), killBox_(box), distinct_(distinct) {
  count_ = clientVec != nullptr ? clientVec->ku_size() : 0;
  clients_ = new xn_ClientEnum*[count_];
  shards_ = new Shard[count_];
  keys_ = new long long[count_];
  for (int i = 0; i < count_; ++i) {
    keys_[i] = kNoHead;
    clients_[i] = clientVec->ku_at(i);
    Shard& s = shards_[i];
    s.e = clients_[i];
    s.done = s.e == nullptr;
    updateKey(i);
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
    if (clients_[i] != nullptr && shards_[i].pending != Pending::none) clients_[i]->xn_dropQuietly();
    delete clients_[i];
    clients_[i] = nullptr;
  }
  delete[] shards_;
  shards_ = nullptr;
  delete[] keys_;
  keys_ = nullptr;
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
    return settle();
  } catch (...) {
    abandonAll();
    throw;
  }
}

short xn_ClientMergeEnum::next() {
  if (over_ || !positioned_) return 0;
  Shard& s = shards_[current_];
  ++s.cur;
  // Within a run of one server's crefs below every other server's head, the
  // lowest is known without looking at the others.
  if (s.cur < s.end) {
    int h = *s.cur;
    if (h < bound_ && (!distinct_ || h != value_)) {
      keys_[current_] = h;
      value_ = h;
      return 1;
    }
  }
  try {
    updateKey(current_);
    return settle();
  } catch (...) {
    abandonAll();
    throw;
  }
}

short xn_ClientMergeEnum::skipCref(int target) {
  if (over_ || !positioned_) return 0;
  if (value_ >= target) return 1;
  try {
    for (int i = 0; i < count_; ++i) {
      Shard& s = shards_[i];
      if (s.done || (hasHead(s) && head(s) >= target)) continue;
      if (hasHead(s) && s.end[-1] >= target) {
        // The batch held reaches the target: no exchange.
        s.cur = std::lower_bound(s.cur, s.end, target);
        updateKey(i);
        continue;
      }
      s.cur = s.end;
      updateKey(i);
      if (s.pending == Pending::batch) {
        // The batch on its way may reach the target; it is read first, since
        // the server answers in order.
        s.seeking = true;
        s.target = target;
      } else if (s.pending == Pending::none) {
        sendSkip(i, target);
      }
    }
    return settle();
  } catch (...) {
    abandonAll();
    throw;
  }
}

int xn_ClientMergeEnum::cref() { return positioned_ ? value_ : -1; }

int xn_ClientMergeEnum::fillCrefs(db_Cref* out, int max) {
  // A derived class of the host's may walk otherwise: it gets the loop.
  if (typeid(*this) != typeid(xn_ClientMergeEnum)) return xn_Enum::fillCrefs(out, max);
  int n = 0;
  try {
    while (n < max && xn_ClientMergeEnum::next()) out[n++] = value_;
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
  // The client's batchPos follows the merge only when asked: not for every cref.
  Shard& s = shards_[current_];
  s.e->batchPos = s.beginPos + static_cast<int>(s.cur - s.begin);
  return current_;
}

short xn_ClientMergeEnum::settle() {
  for (;;) {
    if (needed_ > 0 && !fillHeads()) return end();
    // The first lowest: on a tie the first server's cref comes first.
    int lowest = 0;
    long long low = kNoHead;
    long long second = kNoHead;  // the lowest head of the other servers
    for (int i = 0; i < count_; ++i) {
      // Without a branch: which server is lowest changes from cref to cref.
      long long k = keys_[i];
      bool lower = k < low;
      second = lower ? low : (k < second ? k : second);
      low = lower ? k : low;
      lowest = lower ? i : lowest;
    }
    if (low == kNoHead) {
      over_ = true;
      return end();
    }
    Shard& s = shards_[lowest];
    if (distinct_ && yielded_ && low == value_) {
      ++s.cur;
      updateKey(lowest);
      continue;
    }
    positioned_ = true;
    yielded_ = true;
    bound_ = second;
    current_ = lowest;
    value_ = static_cast<int>(low);
    return 1;
  }
}

short xn_ClientMergeEnum::end() {
  positioned_ = false;
  current_ = -1;
  return 0;
}

bool xn_ClientMergeEnum::killed() const { return killBox_ != nullptr && killBox_->kt_asyncKillCheck() != 0; }

bool xn_ClientMergeEnum::fillHeads() {
  while (needed_ > 0) {
    bool waiting = false;
    for (int i = 0; i < count_; ++i) {
      Shard& s = shards_[i];
      if (s.done || hasHead(s)) continue;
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
      if (!stream->waitForInput(pollWait_)) {
        if (waitedTooLong(i)) return false;
        continue;
      }
      if (!takeReply(i)) return false;
    }
    if (!waiting) break;
  }
  return true;
}

bool xn_ClientMergeEnum::takeReply(int i) {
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
      updateKey(i);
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
    updateKey(i);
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
      updateKey(i);
      sendSkip(i, s.target);
      return;
    }
    s.cur = std::lower_bound(s.cur, s.end, s.target);
    updateKey(i);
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

short xn_ClientMergeEnum::protocolFailure(int i) {
  // Whatever is left on the failed server's stream is no reply it could place.
  shards_[i].pending = Pending::none;
  clients_[i]->xn_dropQuietly();
  over_ = true;
  // A read that a kill cut short: the walk ends as at any kill.
  if (killed()) return 0;
  sendFailure(i, ku_str(xn_kProtocolFailure));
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
  updateKey(i);
}
