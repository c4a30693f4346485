// Remote enumerators: the proxy of an enumerator that runs in a server
// process, its hint-carrying variant, and the parallel walk over several
// servers.
//
// Life of a client enumerator:
//   ko_File* f = xn_connectToService("host:7300");
//   xn_ClientEnum* e = new xn_ClientEnum(f, parent, "range");  // owns f from now on
//   f->writeInt(1); f->writeInt(100);     // the parameters the factory reads
//   e->xn_DoneClientInfo();               // ends the create request, reads the slot
//   for (short ok = e->first(); ok; ok = e->next()) use(e->cref());
//   xn_kEnum(e);                          // destroy request, stream closed
//
// Failed exchanges are raised through xn_err under "xnServerError",
// "xnProtocolError", "xnTimeoutError" and "xnInitError"; the operation then
// goes on and reports 0 where it has no answer. A failed exchange leaves the
// enumerator on an empty batch: cref() gives 0 and the hints -1 whenever the
// enumerator does not stand on a cref it received.
//
// A reply that cannot be read whole, or that the client cannot place (an
// unexpected status, more crefs than asked for), leaves the stream out of
// step: its next bytes would be read as replies they are not. The stream is
// then closed at once and the enumerator is dead: every later exchange
// raises one "xnProtocolError" and reports 0 without touching the network,
// and the destroy sends nothing (the server drops the enumerator with the
// connection).
//
// Which server: every report the client raises or sends is made within a
// ku_reportAbout scope that names the server (its address as given to
// xn_connectToService) and the enumerator, so a sink or handler can tell
// which one it is about (ku_reportSubject()); the texts are unchanged.
//
// A finished walk and a failed one both end in 0: failed() tells them
// apart, with the first failure's tag, text and server.
//
// Copies are deleted: a copy would share the stream, the buffers (and, for
// the parallel enumerator, the client enumerators) with the original.
#pragma once

#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include "client/xn_serverWalk.h"
#include "enum/xn_enum.h"
#include "kernel/ko_File.h"
#include "kernel/ko_rawFile.h"
#include "kernel/kt_asyncProcessBox.h"
#include "kernel/ku_VecT.h"
#include "kernel/ku_errKind.h"
#include "kernel/ku_str.h"

class xn_ReplyReader;
class xn_parentFlowSender;

// Whether client enumerators made from now on with a parent offer the
// extension "parent-flow" (docs/protocol.md) on their connection and, where
// the server grants it, stream the parent's crefs ahead of the server's asks
// instead of answering each ask: a walk that consumes much of its parent
// then costs no round trip per parent batch. On by default. Off, or against
// a server that does not grant it, the parent exchange is that of the base
// protocol, byte for byte. Not over TLS (its records cannot be cut where
// the socket stops).
void xn_setParentFlow(bool on);
bool xn_parentFlowOn();

class xn_ClientEnum : public xn_Enum {
 public:
  // Writes the head of the create request (code, name, hasParent) on `file`
  // without flushing; the caller then writes the enumerator's parameters and
  // calls xn_DoneClientInfo(). Takes ownership of `file`; `parent` is not owned.
  // A null `file` (a failed connect) gives an enumerator whose every exchange fails.
  xn_ClientEnum(ko_File* file, xn_Enum* parent, ku_str const& name);
  xn_ClientEnum(const xn_ClientEnum&) = delete;
  xn_ClientEnum& operator=(const xn_ClientEnum&) = delete;
  // Sends the destroy request and waits for its reply, at most one time-out
  // long, then closes and deletes the stream whatever the reply was. A dead
  // enumerator sends nothing.
  ~xn_ClientEnum() override;

  // Ends the create request and reads the slot; once, before anything else
  // that talks to the server. A failed handshake leaves slot at -1.
  void xn_DoneClientInfo();
  // The wait for a reply, from the next wait on (seconds; at most 2147). It
  // bounds every wait of an exchange step (from a flush of the client to its
  // next one), the bytes of a reply after its first included; at each
  // time-out xn_TimeoutAction() is called, and the wait goes on only when it
  // returns.
  void xn_SetTimeout(int seconds);
  // Every wait ends within 100 ms once `box` reports a kill; the exchange
  // then fails and the enumerator is dead. Not owned; null: none.
  void xn_SetKillBox(kt_asyncProcessBox* box);
  // Crefs per batch request (at least 1), from the next batch request on.
  void xn_SetBufferSize(int count);
  // Batch requests kept in flight at once (1..xn_kMaxPipelineDepth; values
  // outside are brought inside), from the next batch request on. 1, the
  // default, is one request per reply, exactly as without the setting.
  //
  // At depth K a walk without a parent sends requests ahead: each time it
  // needs a batch it brings the requests in flight up to K, then reads the
  // oldest reply, so the server works on the following batches while the
  // caller walks this one and a batch costs a fraction of a round trip.
  // From depth 8 on it tops up only once a quarter of K are answered, that
  // many requests in one flush, so that the way up does not carry a packet
  // per batch. A
  // walk with a parent stays at one request (its parent exchanges nest in
  // the replies). The crefs are exactly those of depth 1:
  // - next() and first() take the replies in the order they were asked for;
  //   an error reply raises what it raises at depth 1, where it comes, and
  //   the requests behind it stay in flight for the next() calls after it.
  // - skipCref() beyond the batch held first looks in the batches already
  //   in flight, reading them one by one (they count as walked past); only
  //   when the target is beyond them all does it send the skip request.
  //   For enumerators in ascending order, as a skip presumes, this stands
  //   where depth 1 stands. A server that fails on a batch asked for ahead
  //   reports it there even if depth 1 would have skipped past it.
  // - The end (an empty batch) reads the replies still in flight before
  //   next() returns 0; after it one request goes out per next(), as at
  //   depth 1. A reply that is not empty there is kept for the next() calls
  //   that follow.
  // - isBrowse() reads the replies in flight (keeping their batches for the
  //   walk) before it asks; the destroy reads and drops them after sending
  //   its request, within its one time-out.
  // - A new xn_SetBufferSize applies once the requests in flight are read.
  // Waits, time-outs, kills and a broken stream behave for each reply as for
  // the one reply of depth 1. These counts belong to the enumerator's own
  // walk: a driver of the protocol steps (xn_ClientArrayEnum) keeps its own.
  void xn_SetPipelineDepth(int depth);
  // The requests in flight a walk starts with, before its batches come back full.
  static constexpr int xn_kFirstDepth = 2;
  // Where the pipeline starts (1 to the depth; default xn_kFirstDepth): a
  // caller that knows its walk is long may start it at full depth.
  void xn_SetPipelineStart(int depth);
  int xn_pipelineDepth() const { return pipelineDepth_; }
  // Deep enough for a link of several milliseconds at small batches. The
  // requests in flight (10 bytes each, 5 KB at most, a destroy's 6 bytes
  // behind them) fit in the client's socket send buffer alone (16 KB as a
  // TCP socket starts on Linux) and again in the server's receive buffer:
  // a server stopped on replies not yet read never holds up our requests,
  // so the client cannot block on a write while the server waits for it to
  // read. A much deeper maximum would lose that.
  static constexpr int xn_kMaxPipelineDepth = 512;

  // Turns the parent flow off (or back on) for this enumerator, before
  // first(): it then answers the server's asks as without the extension.
  void xn_SetParentFlow(bool on) { flowWanted_ = on; }
  // The window the server granted for the parent flow (0: none).
  int xn_parentFlowWindow() const { return flowWindow_; }
  // The parent flows now (granted, wanted, and started by first()).
  bool xn_parentFlows() const { return flow_ != nullptr; }

  // Starts the parent (when there is one) and fetches the first batch.
  // A second call raises "xnInitError" and fetches the next batch: the
  // remote enumeration does not start over.
  short first() override;
  // Moves within the batch; a used-up batch fetches the next one. After the
  // end every call asks again and returns 0 while the server has nothing.
  short next() override;
  // The current cref; 0 when not standing on a received cref.
  int cref() override;
  // Within the batch held: no exchange. Beyond it: one skip request and,
  // when the server found a cref, one batch request that begins with it.
  // Call after first().
  short skipCref(int target) override;
  // One exchange per call; 0 when the exchange failed.
  short isBrowse() override;
  // The crefs of as many next() calls, copied from the batch buffer a batch
  // at a time; batches are fetched exactly as next() fetches them.
  int fillCrefs(db_Cref* out, int max) override;

  // True once an exchange has failed: an error reply, a reply that could not
  // be read or placed, a wait that was given up or killed, a failed connect.
  // A walk whose first() or next() gave 0 while failed() stays false has
  // yielded its whole set. "xnInitError" and time-outs waited through are no
  // failure.
  bool failed() const { return failed_; }
  // The first failure: its tag ("xnServerError", "xnProtocolError" or
  // "xnTimeoutError"), the text it was reported with, and the server.
  ku_str const& failedTag() const { return failedTag_; }
  ku_str const& failedText() const { return failedText_; }
  ku_str const& failedServer() const { return server_; }
  // What kind of failure it was: protocol or timeout for those tags; for
  // an error reply, what the server's text says it is (badRequest for a
  // request the server could not read, unauthenticated, ...; else failed).
  ku_errKind failedKind() const { return failedKind_; }
  // The server's address as given to xn_connectToService (empty when unknown).
  ku_str const& xn_server() const { return server_; }

  // Protocol steps, also driven by xn_ClientArrayEnum.
  // Called each time a wait for a reply times out: raises "xnTimeoutError"
  // with the time-out in seconds and returns, so that the wait goes on. A
  // raise that a handler takes (the exception it ends in) gives the wait up:
  // the stream is dropped and the exception goes on to the caller.
  virtual void xn_TimeoutAction();
  // Asks for `capacity` crefs per batch from now on; the current batch is
  // lost. Memory follows the crefs that arrive, not the count asked for: the
  // buffers start small and grow as a batch's crefs are read. A negative
  // capacity fails (std::bad_alloc).
  virtual void xn_resizeBufs(int capacity);
  // Writes and flushes one batch request for bufCapacity crefs; no wait.
  virtual void xn_sendReqCrefs();
  // Brings `inFlight` batch requests up to `depth` and says how many it sent:
  // all in one flush, and for a deep pipeline (depth 8 and more) at full
  // depth only once a quarter of them are answered, so that the way up does
  // not carry a packet per batch. A class that walks otherwise sends each by
  // xn_sendReqCrefs(). Sends nothing once the stream is gone. The depth grows
  // with the walk: it starts at xn_kFirstDepth and grows by one for each
  // batch that comes back full (so it doubles with each round trip of full
  // replies), up to `depth`, each full batch sending at once on the way up.
  // After a batch short of full nothing more goes out, unless nothing is in
  // flight: then one. A walk of a few crefs thus costs the server a few
  // requests and no round trip more than a full-depth pipeline, and a long
  // one reaches full depth within a few round trips.
  int xn_topUpRequests(int inFlight, int depth);
  // Reads the payload of an XN_REPLY_OK batch reply; 1, or 0 when the reply
  // is broken (a read failed, or more crefs than bufCapacity were announced:
  // the batch is then empty and the stream closed).
  virtual short xn_readReqCrefs();
  // Answers one parent request with up to `wanted` crefs of the parent; no wait.
  void xn_sendParentCrefs(int wanted);
  // Waits until the stream has input, calling xn_TimeoutAction() at every
  // time-out; a given-up wait drops the stream.
  void xn_waitForData();
  // Requests and reads one batch, answering parent requests on the way.
  void xn_getNextBunch();
  // The stream is out of step: closes and deletes it; the enumerator is dead
  // from now on. Nothing is sent.
  void xn_dropStream();
  // The same, for a wait that ends the exchange without an exception.
  void xn_dropQuietly();
  // xn_dropQuietly for a server that kept its answer past the time-out:
  // xn_lostError() then says ETIMEDOUT.
  void xn_dropTimedOut();
  // xn_sendParentCrefs, dropping the stream when it throws (the server
  // would wait for the rest of the answer).
  void xn_answerParent(int wanted);
  // When false, a stall in the middle of a reply fails at the first time-out
  // without calling xn_TimeoutAction (the parallel enumerator's clients,
  // whose errors are messages).
  void xn_setStallRaises(bool raises) { stallRaises_ = raises; }
  // True once the stream is gone (dropped, or never given).
  bool xn_dead() const { return stream == nullptr; }
  // Parent flow steps, also driven by xn_ClientArrayEnum. Starts the flow
  // when it is granted and wanted (the parent started already) and sends
  // the first crefs.
  void xn_startParentFlow();
  // Sends what the flow's credit and the socket allow; the stream is dropped
  // when it fails (false). True without a flow.
  bool xn_pumpParentFlow();
  // Bytes of the flow wait for room in the socket.
  bool xn_flowWantsWrite() const;
  // Sends what the flow holds, waiting as a flush does (before a request
  // written straight on the stream); the stream is dropped when it fails.
  void xn_flushParentFlow();
  // A status of the flow, read; its fields are read and handled here: 1,
  // or 0 when they cannot be read or the credit is wrong (the stream is
  // then dropped). -1: no status of the flow.
  int xn_readFlowStatus(short status);
  // xn_readFlowStatus for fields decoded already (the parallel walk's reader).
  int xn_takeFlowStatus(short status, int value);
  // The server granted packed batches on this connection (xn_setCompression):
  // batch replies carry blocks, which the client decodes.
  bool xn_packed() const { return packed_; }

  ko_rawFile* stream;     // owned; null once closed
  int slot;               // -1 until the create reply gives one
  int timeout;            // microseconds per wait
  int bufferSize;         // wanted crefs per batch
  int bufCapacity;        // crefs asked for per batch request; a batch holds at most this
  int batchCount;         // crefs in the current batch
  int batchPos;           // index of the current cref in crefBuf
  int* crefBuf;           // owned; non-null once iteration has begun; crefAlloc elements
  int crefAlloc;          // elements in crefBuf: grows with the crefs that arrive
  short parentHasMore;    // nonzero while the parent may still yield crefs
  int parentBufCapacity;  // elements in parentBuf
  int* parentBuf;         // owned scratch for one parent answer; only grows

 protected:
  // True when the enumerator stands on a cref it received. Inline: cref()
  // and the hints ask it for every cref.
  bool xn_positioned() const {
    return crefBuf != nullptr && batchPos >= 0 && batchPos < batchCount && batchCount <= bufCapacity &&
           batchCount <= crefAlloc;
  }
  // Frees *buf and leaves it null, then allocates `capacity` ints; fails
  // (std::bad_alloc) for a size in bytes beyond 32 bits.
  static void xn_reallocInts(int*& buf, int capacity);
  // Reads n ints into *buf, growing it (keeping what it holds) as they
  // arrive, never beyond n; false when a read failed. *alloc is its size.
  bool xn_readGrowing(int*& buf, int& alloc, int n);
  // The first allocation of a batch buffer for `capacity` crefs asked for.
  static int xn_startAlloc(int capacity);
  // The stream's time-out follows `timeout` (a derived class may set it
  // directly); called before every flush.
  void xn_armStream();
  // For an xn_TimeoutAction that ends the wait without raising: the wait in
  // progress fails, and the stream is dropped.
  void xn_abandonWait() { abandonWait_ = true; }
  bool stallRaises_ = true;
  // Beside stallRaises_, in what would be padding, so that the class keeps
  // its size and layout: "packed" was granted on the connection, and the
  // codec's reason for the last refused block (xn_blockReasonCode; 0: none),
  // kept until a raise names it.
  bool packed_ = false;
  uint8_t blockFailure_ = 0;
  // Why the stream broke (an errno value; 0: the peer closed it; -1: it did
  // not break), kept when the stream is dropped.
  int lostError_ = -1;
  // Reads one block of a packed batch into *buf (alloc ints), growing it
  // only to the block's count, which is at most maxCount: the count into
  // *count. False when the block is refused or cut short; the reason is
  // kept for the protocol error raised next, and the stream is dropped.
  bool xn_readBlock(int*& buf, int& alloc, int maxCount, int* count);

 public:
  // Why the connection broke, as xn_dropStream found it: an errno value, 0
  // when the server closed it, -1 when it did not break (or was never given).
  int xn_lostError() const { return lostError_; }

  // True when the enumerator walks its batches as the library's own classes
  // do: it is one of them, or a derived class that said so. Its batches are
  // then taken in bulk (fillCrefs, the parallel walk, the merge) straight from
  // crefBuf, and its requests ahead leave several in one packet; any other
  // derived class gets the next()/cref() loop and its own xn_sendReqCrefs().
  bool xn_walksAsLibrary() const;
  // True when the current batch may be read straight from crefBuf: the
  // client walks as the library's own, and the batch fits its buffers.
  bool xn_batchInPlace() const {
    return xn_walksAsLibrary() && crefBuf != nullptr && batchCount <= crefAlloc && batchCount <= bufCapacity;
  }

 protected:
  // For a derived class that overrides none of next(), cref(), skipCref(),
  // fillCrefs(), the hints and xn_sendReqCrefs() (a time-out action of its
  // own is fine): its batches may be walked as the library's own.
  void xn_declareLibraryWalk() { walksAsLibrary_ = 1; }

 private:
  // Reading and writing items; a null stream writes nothing and reads nothing.
  bool xn_readStatus(short& status);
  bool xn_readInt(int& value);
  bool xn_readShort(short& value);
  bool xn_readMessage(ku_str& message);
  bool xn_readDone(bool read);
  // Raise under the enumerator's report scope, keeping the first failure.
  void xn_raiseProtocol();
  void xn_raiseServer(ku_str const& message);
  void xn_noteFailure(ku_str const& tag, ku_str const& text);  // of the tag's kind
  void xn_noteFailure(ku_str const& tag, ku_str const& text, ku_errKind kind);
  // The wait was given up: the failure is the time-out.
  void xn_noteGivenUp();
  // Called in a catch block: the exception being handled, unless it is a
  // handler's PROTECTEXCEPTION, leaves the enumerator dead.
  void xn_dieOf();
  int pipelineDepth_ = 1;
  // How deep the pipeline has grown so far (see xn_topUpRequests).
  int grownDepth_ = xn_kFirstDepth;
  // xn_walksAsLibrary(), found on its first call (-1: not yet); the class of
  // an object does not change once it is made.
  mutable signed char walksAsLibrary_ = -1;
  // The walk's own batch requests whose replies are not read yet.
  int inFlight_ = 0;
  // The last batch was empty: the server is at its end, and one request at
  // a time goes out until a batch comes again.
  bool atEnd_ = false;
  // The requests in flight ask for hints (their replies carry four arrays).
  bool aheadHints_ = false;
  // Replies read ahead of the walk (by isBrowse, or after the end), in order.
  struct xn_Fetched {
    bool error = false;
    ku_str message;
    std::vector<int> crefs, frag, conf, map;
  };
  std::deque<xn_Fetched> fetched_;
  enum xn_ReplyKind { xn_kBatchRead, xn_kErrorRead, xn_kBroken };
  // Reads the final reply to one batch request in flight, answering parent
  // requests on the way. A batch is left in the buffers (batchPos 0); an
  // error reply read whole gives its text; xn_kBroken: the stream is gone.
  xn_ReplyKind xn_readBatchReply(ku_str& message);
  // The walk's next batch from what was fetched ahead: fetched_ first, else
  // the oldest request in flight. False after a failure, raised as
  // xn_getNextBunch raises it.
  bool xn_takeFetched();
  // Reads every reply still in flight into fetched_, the current batch kept;
  // after the end, empty batches are dropped. False when the stream broke.
  bool xn_drainInFlight(bool afterEnd);
  // Batch requests to keep in flight for the walk now.
  int xn_walkDepth() const;
  // Copies the current batch (crefs and, for hints, the hint arrays).
  xn_Fetched xn_saveBatch();
  void xn_restoreBatch(xn_Fetched const& batch, int pos);
  // The destroy's part for requests in flight: reads and drops their
  // replies by `deadlineNs`. False when that failed (the reason raised).
  bool xn_discardInFlight(long long deadlineNs);
  bool failed_ = false;
  ku_errKind failedKind_ = ku_errKind::failed;  // in what was padding: the size stays
  ku_str failedTag_;
  ku_str failedText_;
  ku_str server_;
  void xn_writeRequest(short code, int value);
  void xn_writeRequest(short code, int value, int second);
  void xn_flush();
  // What the stream does when its time-out passes in the middle of a reply.
  bool xn_onStall();
  std::exception_ptr stallError_;
  bool abandonWait_ = false;
  bool destroying_ = false;
  bool destroyTimedOut_ = false;
  // The batch is empty: nothing to stand on.
  void xn_dropBatch();
  // --- parent flow ---
  // Offers "parent-flow" on a new stream and keeps the window granted; may
  // connect again (a server without extensions ends the connection).
  ko_File* xn_negotiateParentFlow(ko_File* file);
  // xn_waitForData, sending the flow's parked bytes as the socket takes them.
  void xn_waitFlowing();
  // A request while the flow's bytes wait for the socket: queued behind them.
  bool xn_queueBehindFlow(short code, int value, const int* second);
  std::unique_ptr<xn_parentFlowSender> flow_;
  int flowWindow_ = 0;
  bool flowWanted_ = true;
};

class xn_ClientHintEnum : public xn_ClientEnum {
 public:
  xn_ClientHintEnum(ko_File* file, xn_Enum* parent, ku_str const& name);
  xn_ClientHintEnum(const xn_ClientHintEnum&) = delete;
  xn_ClientHintEnum& operator=(const xn_ClientHintEnum&) = delete;
  // Frees the hint buffers, then runs the destroy exchange of xn_ClientEnum.
  ~xn_ClientHintEnum() override;

  // The hints the server sent for the current cref; -1 when not positioned.
  int fragIndex() override;
  int confIndex() override;
  int mapIndex() override;

  int* fragBuf;   // owned; bufCapacity elements, parallel to crefBuf
  int* confBuf;   // owned
  int* mapBuf;    // owned
  int hintAlloc;  // elements in each of the hint buffers

 protected:
  // Resizes the four buffers together.
  void xn_resizeBufs(int capacity) override;
  // Asks with XN_CLIENT_REQUEST_HINT_CREFS.
  void xn_sendReqCrefs() override;
  // Reads the crefs, then the frag, conf and map arrays.
  short xn_readReqCrefs() override;

 private:
  int xn_hint(const int* buf) const {
    return xn_positioned() && buf != nullptr && batchCount <= hintAlloc ? buf[batchPos] : -1;
  }
};

// Walks several client enumerators (plain or hint-carrying, typically one per
// server) as one enumeration, taking each batch from whichever server has
// answered and asking that server for its next batch at once. Crefs come in
// arrival order; there is no skipCref (the base's asserting one).
//
// Every connection is read as its bytes arrive: one poll waits on all of
// them, and a reply that is only partly in is kept until the rest comes
// while the other servers' bytes are taken, so each server's link carries
// its replies at once (the library's own clients; a host's derived class
// that walks otherwise is read a whole reply at a time, as it reads).
//
// Errors met while walking are sent through xn_msg under "xnServerError" and
// end the walk; a walk that ended so stays ended. Silent servers are polled
// without limit; the kill box, when given, ends the walk at the next step.
//
// A client without a parent whose pipeline depth (xn_SetPipelineDepth) is K
// has up to K batch requests in flight here too: first() sends K, and each
// batch that arrives is followed by the requests that bring it back to K, so
// even one server sends its next batches while the caller walks this one.
// Its empty batch finishes it once the replies still due are read (they are
// dropped: the server has said it has nothing more). A client with a parent,
// and one at the default depth 1, keep one request in flight. Arrival order,
// errors, time-outs and kills are as at depth 1, for each reply.
struct xn_arrayWalkState;

class xn_ClientArrayEnum : public xn_serverWalk {
 public:
  // Takes ownership of the client enumerators in `clients` (the vector stays
  // the caller's). Every client has completed its handshake and has not been
  // walked; clients with a parent share the same one (whose crefs then go to
  // whichever server asks), or each has its own. `killBox` may be null and is
  // not owned.
  xn_ClientArrayEnum(ku_VecT<xn_ClientEnum*>* clients, kt_asyncProcessBox* killBox);
  xn_ClientArrayEnum(const xn_ClientArrayEnum&) = delete;
  xn_ClientArrayEnum& operator=(const xn_ClientArrayEnum&) = delete;
  // Destroys the client enumerators (each runs its destroy exchange).
  ~xn_ClientArrayEnum() override;

  // The walk failed (an error reply or a protocol failure of one client);
  // a walk that ended in 0 otherwise has yielded every server's set, unless
  // the kill box ended it (the box tells). The failure's tag is
  // "xnServerError" and its text that of the message sent; failedClient()
  // is the index of the client it is about (-1 when none). Its kind says
  // what the tag does not: protocol, timeout, or that of the server's reply.
  bool failed() const override { return failedClient_ >= 0; }
  ku_errKind failedKind() const override { return failedKind_; }
  ku_str const& failedTag() const override { return failedTag_; }
  ku_str const& failedText() const override { return failedText_; }
  ku_str const& failedServer() const override { return failedServer_; }
  int failedClient() const override { return failedClient_; }

  // The walk as xn_serverWalk tells it. clientCount() is the data member
  // below here; through an xn_serverWalk* it is the call.
  xn_ClientEnum* client(int i) const override;
  int currentClient() override { return current; }
  long long batchRest() const override;
  bool clientDone(int i) const override;
  long long batchesTaken() const override { return batchesTaken_; }
  // The parallel walk cannot skip: 0.
  long long skipRequests() const override { return 0; }

  // Parts handed out as connections come free. When the server of client i
  // has sent its last crefs and `next(i, &params)` gives parameters, the
  // array destroys client i's enumerator and creates `name` with those
  // parameters on the same connection, with its batch requests behind it in
  // the same write: the connection walks on without a round trip of its
  // own. Client i is done only once `next` gives none. Only for the
  // library's own clients without a parent; before first().
  // Where the source knows how many crefs a part gives (an enumerator that
  // walks exactly the range of its first two parameters), it says so in
  // *crefs (-1: not known): once a connection has asked for that many, it
  // moves on at once, without the empty batch that would end the part a
  // round trip later. A part that then gives fewer ends the walk as a
  // protocol failure, never with crefs lost.
  using xn_NextPart = std::function<bool(int client, std::vector<int>* params, long long* crefs)>;
  void xn_SetNextPart(ku_str const& name, xn_NextPart next);
  // The crefs of client i's first part, as *crefs above; before first().
  void xn_SetPartCrefs(int client, long long crefs);

  // Sends every client's first batch request, starts the shared parent, and
  // returns the first next(). Call once.
  short first() override;
  short next() override;
  // The crefs of as many next() calls, the rest of a batch at a time.
  int fillCrefs(db_Cref* out, int max) override;
  // The current client's cref and hints; -1 when there is no current batch.
  int cref() override;
  int fragIndex() override;
  int confIndex() override;
  int mapIndex() override;

  int pollWait;                 // microseconds per wait on the stream of a client that walks otherwise
  int clientCount;              // elements in clients and doneFlags
  int current;                  // index of the client being walked; -1 when none
  xn_ClientEnum** clients;      // owned, with the enumerators they point to
  short* doneFlags;             // nonzero once that client's server sent an empty batch
  kt_asyncProcessBox* killBox;  // not owned; may be null

 private:
  // Drops the stream of client `failed`, sends the protocol failure message;
  // the walk is abandoned. A packed block the codec refused names its reason.
  short xn_protocolFailure(int failed);
  short xn_protocolFailure(int failed, const char* blockFailure);
  // next() past the check for an abandoned walk.
  short xn_poll();
  // The walk is over: every outstanding request is dropped with its connection.
  void xn_abandonAll();
  // Sends `text` under "xnServerError" about client i, and keeps it as the
  // failure, of that kind (failed when not given).
  void xn_sendFailure(int i, ku_str const& text);
  void xn_sendFailure(int i, ku_str const& text, ku_errKind kind);
  // `parent` has ended: every later parent request of the clients that
  // share it gets no crefs.
  void xn_parentEnded(xn_Enum* parent);

  // Notes that client i now waits for an answer (a request or a parent answer sent).
  void xn_startWaiting(int i);
  // True, after ending the walk with a message, when client i has kept the
  // walk waiting longer than its time-out.
  bool xn_waitedTooLong(int i);

  // Batch requests kept in flight for client i: its pipeline depth; 1 for a
  // client with a parent.
  int xn_depthOf(int i) const;
  // Sends client i's requests up to its depth.
  void xn_topUp(int i);

  // One visit of client i: -1 when the walk goes on (*moved set when
  // something was read), else what xn_poll returns. xn_visitReader reads
  // the library's own clients as their bytes come, xn_visitWhole a whole
  // reply at a time through the client's own steps.
  int xn_visitReader(int i, bool* moved);
  int xn_visitWhole(int i, bool* moved);
  // Nothing came in a whole pass: waits for any client's input (a short
  // spin first, then one poll over them all, a slice at a time).
  void xn_waitForAny(long long* idleSinceNs);
  // Client i's part has ended: true when it moves on to the next one.
  // `ended`: its empty batch has come; otherwise its crefs are all asked for.
  bool xn_takeNextPart(int i, bool ended);
  // Client i reads what it owes before its next part's batches: the
  // replies of the part before, the destroy's and the create's.
  int xn_visitSwitch(int i, bool* moved);

  // The current client is one of the library's, standing on crefBuf[batchPos].
  bool currentInBuffer_ = false;
  xn_ReplyReader* readers_ = nullptr;  // owned; one per client
  int scanFrom_ = 0;                   // the client a pass begins with: the one after the last batch's
  short abandoned;                     // nonzero after an error reply or a protocol failure
  int* pending_;                       // batch requests of that client whose replies are not read
  short* finishing_;                   // nonzero once that client's server sent an empty batch
  xn_arrayWalkState* walk_;            // owned: each client's waits and part, the next-part source
  int failedClient_ = -1;
  ku_errKind failedKind_ = ku_errKind::failed;  // in what was padding: the size stays
  ku_str failedTag_;
  ku_str failedText_;
  ku_str failedServer_;
  long long batchesTaken_ = 0;  // batches with crefs next() has stood at the start of

  int xn_walkClientCount() const override { return clientCount; }
};
