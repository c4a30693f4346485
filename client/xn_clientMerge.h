// An ascending walk over several remote enumerators, typically one set split
// over several servers:
//
//   ku_VecT<xn_ClientEnum*> shards;       // one per server, handshakes done
//   xn_ClientMergeEnum* all = new xn_ClientMergeEnum(&shards, nullptr, false);
//   for (short ok = all->first(); ok; ok = all->next()) use(all->cref());
//   if (all->failed()) report(all->failedServer(), all->failedText());
//   xn_kEnum(all);                        // destroys the client enumerators too
//
// Each server's crefs arrive in batches, with up to its client's pipeline
// depth (xn_SetPipelineDepth) of requests in flight, grown from 2 as the
// plain client grows it: as each batch is taken, that server is asked for
// the next ones, so it works while the batches are walked. A client whose
// parent does not flow, and a host's class that walks otherwise, keep one.
// The merge yields every cref of every
// server in ascending order (a cref two servers hold comes twice, the first
// server's first), or each cref once when made `distinct`. Every server's
// enumerator must yield ascending crefs. The merge works a few hundred crefs
// ahead of its caller, within the batches it holds (no exchange is made for
// that), so that a walk through next() and cref() costs about what a walk of
// one batch does.
//
// skipCref(c) goes to each server whose next cref is below c, once: from the
// batch it holds when that reaches c, otherwise from the batches kept and on
// their way, searched in turn (the server answers in order, so they come
// first, as in the plain client's walk), and beyond them all with one skip
// request. A server is never walked to its target by new batch requests.
//
// Every server's connection is read as its bytes arrive, as in
// xn_ClientArrayEnum: while the walk waits for one server's batch, the
// replies on their way from the others are taken too and kept in order (at
// most the depth of batches per server), each placed when its server's
// batch before it is used up. The replies to requests sent ahead of a
// server's end are read and dropped, before its destroy at the latest.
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

#include <memory>
#include <vector>

#include "client/xn_client.h"
#include "client/xn_replyReader.h"
#include "client/xn_serverWalk.h"

class xn_ClientMergeWalk;

class xn_ClientMergeEnum : public xn_serverWalk {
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
  // every other runs its destroy exchange. Requests sent ahead of a server's
  // end are no such request: their replies are read first (within one
  // time-out), then the destroy runs.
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
  // message sent, failedClient() the index of the client it is about, and
  // failedKind() what kind of failure it was.
  bool failed() const override;
  ku_errKind failedKind() const override;
  ku_str const& failedTag() const override;
  ku_str const& failedText() const override;
  ku_str const& failedServer() const override;
  int failedClient() const override;

  int clientCount() const;
  xn_ClientEnum* client(int i) const override;
  // The index of the client the current cref came from, -1 when none; that
  // client's batchPos is then the current cref's index in its batch.
  int currentClient() override;
  // -1: the merge takes its crefs from every server's batch in turn.
  long long batchRest() const override;
  bool clientDone(int i) const override;
  // Skip requests sent so far, all servers together.
  long long skipRequests() const override;
  // Batches with crefs taken so far, all servers together.
  long long batchesTaken() const override;

 private:
  int xn_walkClientCount() const override;

  // The walk's state and steps (client/xn_ClientMergeEnum.cpp), out of the
  // layout that programs are built against.
  std::unique_ptr<xn_ClientMergeWalk> walk_;
};
