// xn_ClientArrayEnum: one walk over several remote enumerators, batch by
// batch in the order the servers answer.
#include "client/xn_client.h"

#include <algorithm>
#include <memory>
#include <vector>

#include "client/xn_clientWalk.h"
#include "client/xn_replyReader.h"
#include "kernel/ku_err.h"
#include "protocol/xn_errorReply.h"
#include "protocol/xn_module.h"
#include "protocol/xn_protocol.h"

namespace {

const int kPollWait = 10;  // microseconds

}  // namespace

xn_ClientArrayEnum::xn_ClientArrayEnum(ku_VecT<xn_ClientEnum*>* clientVec, kt_asyncProcessBox* box)
    : pollWait(kPollWait),
      clientCount(0),
      current(-1),
      clients(nullptr),
      doneFlags(nullptr),
      killBox(box),
      abandoned(0),
      pending_(nullptr),
      finishing_(nullptr),
      walk_(new xn_arrayWalkState) {
  clientCount = clientVec != nullptr ? clientVec->ku_size() : 0;
  size_t n = static_cast<size_t>(clientCount);
  clients = new xn_ClientEnum*[n];
  doneFlags = new short[n];
  pending_ = new int[n];
  finishing_ = new short[n];
  readers_ = new xn_ReplyReader[n];
  walk_->clients.resize(n);
  walk_->waiting.assign(n, nullptr);
  walk_->writing.reset(new bool[n]);
  for (int i = 0; i < clientCount; ++i) {
    clients[i] = clientVec->ku_at(i);
    // A missing client has nothing to send: it counts as finished.
    doneFlags[i] = clients[i] == nullptr ? 1 : 0;
    pending_[i] = 0;
    finishing_[i] = 0;
    if (clients[i] != nullptr) {
      // What a visit asks of every client, looked up once.
      xn_arrayWalkState::Client& w = walk_->clients[static_cast<size_t>(i)];
      w.hints = dynamic_cast<xn_ClientHintEnum*>(clients[i]) != nullptr;
      w.library = clients[i]->xn_walksAsLibrary();
      w.parent = clients[i]->parent() != nullptr;
      // A reply cut short fails at the client's time-out, and a kill ends
      // any wait, the middle of a reply included.
      clients[i]->xn_setStallRaises(false);
      if (killBox != nullptr) clients[i]->xn_SetKillBox(killBox);
    }
  }
}

xn_ClientArrayEnum::~xn_ClientArrayEnum() {
  for (int i = 0; i < clientCount; ++i) {
    // A batch request still outstanding would be answered where the destroy
    // expects its reply: the request is dropped with the connection instead
    // (the server drops the enumerator with it).
    // So are bytes read ahead that no reply used: the destroy's reply would
    // not be where it looks.
    // So are the replies a move to the next part still owes.
    bool owes = !walk_->clients[static_cast<size_t>(i)].moves.empty();
    if (clients[i] != nullptr && (pending_[i] != 0 || owes || readers_[i].holdsBytes())) clients[i]->xn_dropStream();
    delete clients[i];
    clients[i] = nullptr;
  }
  delete[] readers_;
  readers_ = nullptr;
  delete[] pending_;
  pending_ = nullptr;
  delete[] finishing_;
  finishing_ = nullptr;
  delete walk_;
  walk_ = nullptr;
  delete[] doneFlags;
  doneFlags = nullptr;
  delete[] clients;
  clients = nullptr;
}

short xn_ClientArrayEnum::first() {
  // A parent that flows is on its way before the first request it serves.
  bool flowFirst = xn_anyParentFlow(clients, clientCount);
  if (flowFirst) {
    for (int i = 0; i < clientCount; ++i)
      if (clients[i] != nullptr) xn_readyForWalk(clients[i]);
    try {
      xn_startParents(clients, clientCount);
      xn_startParentFlows(clients, clientCount);
    } catch (...) {
      xn_abandonAll();
      throw;
    }
  }
  for (int i = 0; i < clientCount; ++i) {
    xn_ClientEnum* c = clients[i];
    if (c == nullptr) continue;
    if (!flowFirst) xn_readyForWalk(c);
    // Every first request is on its way before any reply is read.
    xn_topUp(i);
    xn_startWaiting(i);
  }
  // A shared parent is started and tracked once, for all the clients that
  // share it.
  try {
    if (!flowFirst) xn_startParents(clients, clientCount);
  } catch (...) {
    // The requests are out and their answers may ask for parent crefs the
    // walk cannot give: it is over, and the requests are dropped.
    xn_abandonAll();
    throw;
  }
  return next();
}

short xn_ClientArrayEnum::next() {
  // Within a batch: memory only, before anything else.
  if (current != -1) {
    xn_ClientEnum* c = clients[current];
    if (c->batchPos + 1 < c->batchCount) {
      ++c->batchPos;
      return 1;
    }
  }
  // A failed client has no request outstanding: its stream would never answer.
  if (abandoned != 0) return 0;
  // An exception on the way (a shared parent's, std::bad_alloc) ends the walk.
  try {
    // xn_poll gives 1 only from a new batch.
    short got = xn_poll();
    if (got != 0) ++batchesTaken_;
    return got;
  } catch (...) {
    xn_abandonAll();
    throw;
  }
}

void xn_ClientArrayEnum::xn_abandonAll() {
  abandoned = 1;
  current = -1;
  for (int i = 0; i < clientCount; ++i) {
    xn_arrayWalkState::Client& w = walk_->clients[static_cast<size_t>(i)];
    if (clients[i] != nullptr && (pending_[i] != 0 || !w.moves.empty())) clients[i]->xn_dropQuietly();
    pending_[i] = 0;
    w.clearMoves();
  }
}

short xn_ClientArrayEnum::xn_poll() {
  if (current != -1) {
    xn_ClientEnum* c = clients[current];
    ++c->batchPos;
    if (c->batchPos < c->batchCount) return 1;
    current = -1;
  }
  long long idleSinceNs = 0;
  long long passNs = xn_clientNowNs();
  for (;;) {
    if (killBox != nullptr && killBox->kt_asyncKillCheck() != 0) return 0;
    bool allDone = true;
    bool moved = false;
    // Each pass visits every client once, from the one after the last
    // batch's: a server that always has a batch ready cannot keep the
    // others' bytes waiting in their sockets.
    for (int k = 0; k < clientCount; ++k) {
      int i = (scanFrom_ + k) % clientCount;
      if (doneFlags[i] != 0) continue;
      allDone = false;
      xn_ClientEnum* c = clients[i];
      if (c->stream == nullptr) return xn_protocolFailure(i);
      int r = walk_->clients[static_cast<size_t>(i)].library ? xn_visitReader(i, &moved) : xn_visitWhole(i, &moved);
      if (r >= 0) {
        if (r == 1) scanFrom_ = (i + 1) % clientCount;
        return static_cast<short>(r);
      }
    }
    if (allDone) return 0;
    if (moved) {
      idleSinceNs = 0;
    } else {
      xn_waitForAny(&idleSinceNs);
      // A reply part way in is bounded by the time waited for its rest.
      long long now = xn_clientNowNs();
      for (int i = 0; i < clientCount; ++i) readers_[i].addWaited(now - passNs);
    }
    passNs = xn_clientNowNs();
  }
}

int xn_ClientArrayEnum::xn_visitReader(int i, bool* moved) {
  xn_ClientEnum* c = clients[i];
  xn_ReplyReader& r = readers_[i];
  xn_arrayWalkState::Client& w = walk_->clients[static_cast<size_t>(i)];
  // Parked parent crefs leave as the socket takes them, between replies' bytes.
  if (w.parent && c->xn_flowWantsWrite()) {
    if (!c->xn_pumpParentFlow()) return xn_protocolFailure(i);
    if (!c->xn_flowWantsWrite()) *moved = true;
  }
  // Moving to the next part, a destroy's and a create's replies come
  // between the batches.
  const bool switching = !w.moves.empty();
  xn_ReplyReader::Step got = switching && w.moves.front().drain == 0
                                 ? r.stepControl(c->stream, w.moves.front().control == 1 ? 1 : 0)
                                 : r.step(c->stream, c->bufCapacity, w.hints, false, c->xn_packed());
  if (got == xn_ReplyReader::kWaiting) {
    if (r.tookBytes()) *moved = true;
    if (!r.midReply()) return xn_waitedTooLong(i) ? 0 : -1;
    if (c->timeout <= 0 || r.waitedNs() < static_cast<long long>(c->timeout) * 1000LL) return -1;
    // A reply that stopped part way, as a read that waited its time-out out.
    pending_[i] = 0;
    w.clearMoves();
    c->xn_dropTimedOut();
    abandoned = 1;
    xn_sendFailure(i, ku_str(r.inText() ? xn_kNoMessage : xn_kProtocolFailure),
                   r.inText() ? ku_errKind::failed : ku_errKind::protocol);
    return 0;
  }
  if (got == xn_ReplyReader::kBroken) return xn_protocolFailure(i, r.blockFailure());
  if (got == xn_ReplyReader::kNoText) {
    // Without its whole text the stream is out of step.
    pending_[i] = 0;
    w.clearMoves();
    c->xn_dropStream();
    abandoned = 1;
    xn_sendFailure(i, ku_str(xn_kNoMessage));
    return 0;
  }
  *moved = true;
  if (switching) return xn_visitSwitch(i, moved);
  switch (r.kind()) {
    case xn_ReplyReader::kBatch:
      --pending_[i];
      if (finishing_[i] != 0) {
        // A reply to a request sent ahead of the end: the server has said
        // it has nothing more, and this is dropped.
        r.release();
      } else if (r.count() > 0) {
        walk_->clients[static_cast<size_t>(i)].got += r.count();
        r.placeBatch(c);
        current = i;
        currentInBuffer_ = c->xn_batchInPlace();
        // The server works on its next batches while this one is walked.
        xn_topUp(i);
        xn_startWaiting(i);
        return 1;
      } else {
        r.release();
        c->batchCount = 0;
        c->batchPos = 0;
        // The part is walked: the connection may go on with the next one.
        if (finishing_[i] == 0 && xn_takeNextPart(i, true)) {
          xn_topUp(i);
          xn_startWaiting(i);
          return -1;
        }
      }
      // Finished once the replies still due are read too.
      finishing_[i] = 1;
      if (pending_[i] <= 0) doneFlags[i] = 1;
      return -1;
    case xn_ReplyReader::kParent:
      r.release();
      c->xn_answerParent(r.wanted());
      xn_startWaiting(i);
      if (c->parentHasMore == 0) xn_parentEnded(c->parent());
      return -1;
    case xn_ReplyReader::kFlow:
      r.release();
      if (c->xn_takeFlowStatus(r.flowStatus(), r.wanted()) != 1) return xn_protocolFailure(i);
      xn_startWaiting(i);
      return -1;
    case xn_ReplyReader::kError: {
      r.release();
      --pending_[i];
      if (finishing_[i] != 0) {
        // An error for a request sent ahead of the end: the walk has had
        // every cref of this server already.
        if (pending_[i] == 0) doneFlags[i] = 1;
        return -1;
      }
      abandoned = 1;
      xn_sendFailure(i, r.message(), xn_errorReplyKind(r.message().str()));
      return 0;
    }
    case xn_ReplyReader::kSkip:
    case xn_ReplyReader::kControl: break;
  }
  return xn_protocolFailure(i);
}

void xn_ClientArrayEnum::xn_SetNextPart(ku_str const& name, xn_NextPart next) {
  walk_->partName = name;
  walk_->nextPart = std::move(next);
}

void xn_ClientArrayEnum::xn_SetPartCrefs(int i, long long crefs) {
  if (i >= 0 && i < clientCount) walk_->clients[static_cast<size_t>(i)].partCrefs = crefs;
}

bool xn_ClientArrayEnum::xn_takeNextPart(int i, bool ended) {
  xn_arrayWalkState& walk = *walk_;
  xn_arrayWalkState::Client& w = walk.clients[static_cast<size_t>(i)];
  xn_ClientEnum* c = clients[i];
  if (!walk.nextPart || !w.library || w.parent || c->xn_dead()) {
    w.noMoreParts = true;
    return false;
  }
  walk.params.clear();
  long long crefs = -1;
  if (!walk.nextPart(i, &walk.params, &crefs)) {
    // None left: the part ends as any walk does, with its empty batch.
    w.noMoreParts = true;
    return false;
  }
  // Destroy and create; the new part's batch requests follow in the same
  // write. With the one enumerator of the connection destroyed, the create
  // takes its slot again (the lowest free one), so the requests behind it
  // name that slot.
  ko_rawFile* s = c->stream;
  s->writeInt(XN_CLIENT_DESTROY_ENUM);
  s->writeInt(c->slot);
  s->writeInt(XN_CLIENT_CREATE_ENUM);
  xn_writeStr(s, walk.partName);
  s->writeInt(static_cast<short>(0));
  for (int v : walk.params) s->writeInt(v);
  s->writeInt(XN_CLIENT_INFO_MAGIC);
  // The replies still due for the part left come first: after its end they
  // are empty and dropped; before it, they hold its last crefs.
  xn_arrayWalkState::Client::Move move;
  move.drain = pending_[i];
  move.ended = ended;
  move.crefs = w.partCrefs;
  move.got = w.got;
  w.moves.push_back(move);
  w.unsent = true;
  w.drained += move.drain;
  w.partCrefs = crefs;
  w.asked = 0;
  w.got = 0;
  pending_[i] = 0;
  finishing_[i] = 0;
  if (ended) {
    c->batchCount = 0;
    c->batchPos = 0;
  }
  return true;
}

int xn_ClientArrayEnum::xn_visitSwitch(int i, bool* moved) {
  xn_ClientEnum* c = clients[i];
  xn_ReplyReader& r = readers_[i];
  xn_arrayWalkState::Client& w = walk_->clients[static_cast<size_t>(i)];
  xn_arrayWalkState::Client::Move& m = w.moves.front();
  *moved = true;
  if (m.drain > 0) {
    if (r.kind() == xn_ReplyReader::kError) {
      r.release();
      --m.drain;
      --w.drained;
      // After the part's end: an error of a request sent ahead, dropped.
      if (m.ended) return -1;
      abandoned = 1;
      xn_sendFailure(i, r.message(), xn_errorReplyKind(r.message().str()));
      return 0;
    }
    if (r.kind() != xn_ReplyReader::kBatch) return xn_protocolFailure(i);
    --m.drain;
    --w.drained;
    if (r.count() == 0 || m.ended) {
      m.ended = true;
      r.release();
      return -1;
    }
    // The last crefs of the part left, asked for ahead of the move.
    m.got += r.count();
    r.placeBatch(c);
    current = i;
    currentInBuffer_ = c->xn_batchInPlace();
    xn_topUp(i);
    xn_startWaiting(i);
    return 1;
  }
  if (r.kind() == xn_ReplyReader::kError) {
    // The destroy or the create was refused: the walk ends with its text.
    r.release();
    abandoned = 1;
    xn_sendFailure(i, r.message(), xn_errorReplyKind(r.message().str()));
    return 0;
  }
  if (r.kind() != xn_ReplyReader::kControl) return xn_protocolFailure(i);
  const int slot = r.wanted();
  r.release();
  if (m.control == 2) {
    // The part left is destroyed: it gave all the crefs it was to give, or
    // the walk would lose some of them.
    m.control = 1;
    if (!m.ended && m.crefs >= 0 && m.got < m.crefs) return xn_protocolFailure(i);
    return -1;
  }
  w.moves.erase(w.moves.begin());
  // The batch requests sent behind the create named the slot before.
  if (slot != c->slot) return xn_protocolFailure(i);
  xn_topUp(i);
  xn_startWaiting(i);
  return -1;
}

int xn_ClientArrayEnum::xn_visitWhole(int i, bool* moved) {
  xn_ClientEnum* c = clients[i];
  ko_rawFile* s = c->stream;
  if (!s->waitForInput(pollWait)) return xn_waitedTooLong(i) ? 0 : -1;
  *moved = true;
  short status = 0;
  if (!s->readInt(status)) return xn_protocolFailure(i);
  if (status == XN_REPLY_OK) {
    --pending_[i];
    if (c->xn_readReqCrefs() == 0) return xn_protocolFailure(i);
    if (finishing_[i] != 0) {
      // A reply to a request sent ahead of the end: the server has said
      // it has nothing more, and this is dropped.
      c->batchCount = 0;
      c->batchPos = 0;
    } else if (c->batchCount > 0) {
      c->batchPos = 0;
      current = i;
      currentInBuffer_ = c->xn_batchInPlace();
      xn_topUp(i);
      xn_startWaiting(i);
      return 1;
    }
    finishing_[i] = 1;
    if (pending_[i] <= 0) doneFlags[i] = 1;
    return -1;
  }
  int flowed = c->xn_readFlowStatus(status);
  if (flowed == 0) return xn_protocolFailure(i);
  if (flowed == 1) {
    xn_startWaiting(i);
    return -1;
  }
  if (status == XN_REPLY_PARENT_CREFS) {
    int wanted = 0;
    if (!s->readInt(wanted)) return xn_protocolFailure(i);
    c->xn_answerParent(wanted);
    xn_startWaiting(i);
    if (c->parentHasMore == 0) xn_parentEnded(c->parent());
    return -1;
  }
  if (status == XN_REPLY_ERROR) {
    --pending_[i];
    ku_str message;
    ku_errKind kind = ku_errKind::failed;
    // Without its whole text the stream is out of step.
    if (!xn_readStr(s, message)) {
      message = ku_str(xn_kNoMessage);
      pending_[i] = 0;
      c->xn_dropStream();
    } else if (finishing_[i] != 0) {
      if (pending_[i] == 0) doneFlags[i] = 1;
      return -1;
    } else {
      kind = xn_errorReplyKind(message.str());
    }
    abandoned = 1;
    xn_sendFailure(i, message, kind);
    return 0;
  }
  return xn_protocolFailure(i);
}

void xn_ClientArrayEnum::xn_waitForAny(long long* idleSinceNs) {
  ko_rawFile** waiting = walk_->waiting.data();
  bool* writing = walk_->writing.get();
  for (int i = 0; i < clientCount; ++i) {
    const size_t k = static_cast<size_t>(i);
    waiting[k] = doneFlags[i] == 0 ? clients[i]->stream : nullptr;
    writing[k] = doneFlags[i] == 0 && walk_->clients[k].parent && clients[i]->xn_flowWantsWrite();
  }
  xn_waitForStreams(waiting, clientCount, idleSinceNs, writing);
}

int xn_ClientArrayEnum::fillCrefs(db_Cref* out, int max) {
  // A derived class of the host's may walk otherwise: it gets the loop.
  if (!xn_isExactly<xn_ClientArrayEnum>()) return xn_Enum::fillCrefs(out, max);
  int n = 0;
  try {
    while (n < max) {
      if (current != -1) {
        xn_ClientEnum* c = clients[current];
        // The rest of the batch at once, where the client's cref() is the
        // library's own (a host's client class may answer otherwise).
        int left = c->batchCount - 1 - c->batchPos;
        if (left > 0 && c->xn_batchInPlace()) {
          int take = max - n < left ? max - n : left;
          std::copy(c->crefBuf + c->batchPos + 1, c->crefBuf + c->batchPos + 1 + take, out + n);
          c->batchPos += take;
          n += take;
          continue;
        }
      }
      if (!next()) break;
      out[n++] = cref();
    }
  } catch (...) {
    interruptedFillCount = n;
    throw;
  }
  return n;
}

xn_ClientEnum* xn_ClientArrayEnum::client(int i) const { return i >= 0 && i < clientCount ? clients[i] : nullptr; }

long long xn_ClientArrayEnum::batchRest() const {
  if (current == -1) return 0;
  xn_ClientEnum* c = clients[current];
  return static_cast<long long>(c->batchCount) - c->batchPos - 1;
}

bool xn_ClientArrayEnum::clientDone(int i) const { return i < 0 || i >= clientCount || doneFlags[i] != 0; }

int xn_ClientArrayEnum::cref() {
  if (current == -1) return -1;
  xn_ClientEnum* c = clients[current];
  return currentInBuffer_ ? c->crefBuf[c->batchPos] : c->cref();
}
int xn_ClientArrayEnum::fragIndex() { return current == -1 ? -1 : clients[current]->fragIndex(); }
int xn_ClientArrayEnum::confIndex() { return current == -1 ? -1 : clients[current]->confIndex(); }
int xn_ClientArrayEnum::mapIndex() { return current == -1 ? -1 : clients[current]->mapIndex(); }

short xn_ClientArrayEnum::xn_protocolFailure(int failed) { return xn_protocolFailure(failed, nullptr); }

short xn_ClientArrayEnum::xn_protocolFailure(int failed, const char* blockFailure) {
  // Whatever is left on the failed client's stream is no reply it could place.
  pending_[failed] = 0;
  walk_->clients[static_cast<size_t>(failed)].clearMoves();
  clients[failed]->xn_dropQuietly();
  abandoned = 1;
  // A read that a kill cut short: the walk ends as at any kill.
  if (killBox != nullptr && killBox->kt_asyncKillCheck() != 0) return 0;
  xn_sendFailure(failed, xn_protocolFailureText(blockFailure), ku_errKind::protocol);
  return 0;
}

int xn_ClientArrayEnum::xn_depthOf(int i) const {
  xn_ClientEnum* c = clients[i];
  // A client with a parent keeps one: its parent exchanges nest in the
  // reply. One whose parent flows has none.
  return c->parent() != nullptr && !c->xn_parentFlows() ? 1 : c->xn_pipelineDepth();
}

void xn_ClientArrayEnum::xn_topUp(int i) {
  xn_ClientEnum* c = clients[i];
  xn_arrayWalkState::Client& w = walk_->clients[static_cast<size_t>(i)];
  const int perRequest = std::max(1, std::min(c->bufCapacity, XN_MAX_BATCH_CREFS));
  const int depth = xn_depthOf(i);
  for (;;) {
    // The replies of the parts left count against the depth.
    const int inFlight = pending_[i] + w.drained;
    int upTo = depth;
    if (w.partCrefs >= 0 && finishing_[i] == 0) {
      // A part whose crefs are known and all asked for needs no more
      // requests: the connection moves on to its next part at once, without
      // waiting for the empty batch that would say so a round trip later.
      long long needed = (w.partCrefs - w.asked + perRequest - 1) / perRequest;
      if (needed <= 0 && !w.noMoreParts && inFlight < depth && xn_takeNextPart(i, false)) {
        continue;
      }
      // The last part of the connection asks once more, right behind its
      // crefs, for the empty batch that ends it.
      if (w.noMoreParts) needed = (w.partCrefs + perRequest - 1) / perRequest + 1 - w.asked / perRequest;
      if (needed < 0) needed = 0;
      if (inFlight + needed < upTo) upTo = static_cast<int>(inFlight + needed);
    }
    int sent = upTo > inFlight ? c->xn_topUpRequests(inFlight, upTo) : 0;
    pending_[i] += sent;
    w.asked += static_cast<long long>(sent) * perRequest;
    // A move with no request behind it still leaves now (a request sent
    // took it along).
    if (w.unsent && sent == 0 && c->stream != nullptr) c->stream->flush();
    w.unsent = false;
    break;
  }
  if (c->xn_dead()) pending_[i] = 0;
}

void xn_ClientArrayEnum::xn_startWaiting(int i) {
  walk_->clients[static_cast<size_t>(i)].waitingSinceNs = xn_clientNowNs();
}

bool xn_ClientArrayEnum::xn_waitedTooLong(int i) {
  xn_ClientEnum* c = clients[i];
  if (!xn_waitedPastTimeout(c, walk_->clients[static_cast<size_t>(i)].waitingSinceNs)) return false;
  // The late answer would be read where nothing expects it: the request goes
  // with the connection.
  pending_[i] = 0;
  c->xn_dropTimedOut();
  abandoned = 1;
  xn_sendFailure(i, xn_timeoutText(c), ku_errKind::timeout);
  return true;
}

void xn_ClientArrayEnum::xn_sendFailure(int i, ku_str const& text) { xn_sendFailure(i, text, ku_errKind::failed); }

void xn_ClientArrayEnum::xn_sendFailure(int i, ku_str const& text, ku_errKind kind) {
  xn_sendWalkFailure(clients[i], i, text, kind, failedClient_, failedKind_, failedTag_, failedText_, failedServer_);
}

void xn_ClientArrayEnum::xn_parentEnded(xn_Enum* parent) { xn_endParent(clients, clientCount, parent); }
