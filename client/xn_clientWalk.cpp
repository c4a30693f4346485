// What the walks over several clients do alike with their clients.
#include "client/xn_clientWalk.h"

#include "kernel/ku_err.h"
#include "protocol/xn_module.h"

// Steps that a walk over several clients takes at its start, while it waits and when a client
// fails. Readying comes first because it clears parentHasMore, which starting the parents then
// sets; parent flows start after that. The loops pass over null clients. State lives in the
// clients and in the failure fields the caller passes in.
const char xn_kNoMessage[] = "No message from server.";
const char xn_kProtocolFailure[] =
    "Protocol error between client and server.  Please see qorDisk server's log file for details";

void xn_readyForWalk(xn_ClientEnum* c) {
  // A batch buffer already present is taken as the mark of an earlier walk.
  if (c->crefBuf != nullptr) {
    ku_reportAbout about(c->xn_server(), c);
    xn_err.ku_raiseErr(xn_tagInitError);
  }
  c->parentHasMore = 0;
  if (c->bufCapacity != c->bufferSize) c->xn_resizeBufs(c->bufferSize);
}

void xn_startParents(xn_ClientEnum* const* clients, int count) {
  for (int i = 0; i < count; ++i) {
    xn_Enum* parent = clients[i] != nullptr ? clients[i]->parent() : nullptr;
    if (parent == nullptr) continue;
    bool startedBefore = false;
    // Only earlier entries are searched, so the first client of a group runs first() and hands the
    // answer to the rest: with parents {P, none, P}, index 0 starts P and sets both flags, and
    // index 2 is skipped.
    for (int k = 0; k < i && !startedBefore; ++k) {
      startedBefore = clients[k] != nullptr && clients[k]->parent() == parent;
    }
    if (startedBefore) continue;
    short more = parent->first() ? 1 : 0;
    for (int k = i; k < count; ++k) {
      if (clients[k] != nullptr && clients[k]->parent() == parent) clients[k]->parentHasMore = more;
    }
  }
}

void xn_startParentFlows(xn_ClientEnum* const* clients, int count) {
  for (int i = 0; i < count; ++i) {
    xn_Enum* parent = clients[i] != nullptr ? clients[i]->parent() : nullptr;
    if (parent == nullptr || clients[i]->xn_parentFlowWindow() <= 0) continue;
    bool shared = false;
    // Looks on both sides of i, unlike xn_startParents, because the first of several sharers must
    // be left out too.
    for (int k = 0; k < count && !shared; ++k)
      shared = k != i && clients[k] != nullptr && clients[k]->parent() == parent;
    if (!shared) clients[i]->xn_startParentFlow();
  }
}

bool xn_anyParentFlow(xn_ClientEnum* const* clients, int count) {
  for (int i = 0; i < count; ++i)
    if (clients[i] != nullptr && clients[i]->parent() != nullptr && clients[i]->xn_parentFlowWindow() > 0) return true;
  return false;
}

void xn_endParent(xn_ClientEnum* const* clients, int count, xn_Enum* parent) {
  for (int i = 0; i < count; ++i) {
    if (clients[i] != nullptr && clients[i]->parent() == parent) clients[i]->parentHasMore = 0;
  }
}

bool xn_waitedPastTimeout(xn_ClientEnum* c, long long sinceNs) {
  if (c->timeout <= 0) return false;
  // The time-out is in microseconds: 2500000 gives a bound of 2500000000 ns, while xn_timeoutText
  // divides down to whole seconds, 2.
  return xn_clientNowNs() - sinceNs >= static_cast<long long>(c->timeout) * 1000LL;
}

ku_str xn_timeoutText(xn_ClientEnum* c) { return ku_formatReport(xn_tagTimeoutError, {ku_str(c->timeout / 1000000)}); }

void xn_sendWalkFailure(xn_ClientEnum* c, int i, ku_str const& text, ku_errKind kind, int& failedClient,
                        ku_errKind& failedKind, ku_str& failedTag, ku_str& failedText, ku_str& failedServer) {
  // A negative failedClient means no failure yet; later failures leave the five fields alone but
  // are still sent.
  if (failedClient < 0) {
    failedClient = i;
    failedKind = kind;
    failedTag = xn_tagServerError;
    failedText = ku_formatReport(xn_tagServerError, {text});
    failedServer = c->xn_server();
  }
  ku_reportAbout about(c->xn_server(), c);
  xn_msg.ku_sendMsg(xn_tagServerError, true, kind) << text;
}

ku_str xn_protocolFailureText(const char* blockFailure) {
  if (blockFailure == nullptr) return ku_str(xn_kProtocolFailure);
  return ku_str(std::string("Protocol error between client and server: ") + blockFailure);
}
