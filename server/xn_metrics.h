// The enumeration service's figures, for a host's monitoring: a copy of the
// counters as a struct (xn_serverMetrics), and the same figures in the
// Prometheus text exposition format (xn_metricsText) for an HTTP page such as
// xnserve --metrics.
//
// The counters belong to the process and only grow (enumeratorsLive,
// connectionsOpen and memoryHeld aside). Each is a relaxed atomic: a copy taken while
// requests run has every figure exact, not all of the same instant.
#pragma once

#include <string>

enum xn_requestKind {
  xn_reqCreate,
  xn_reqBatch,
  xn_reqHintBatch,
  xn_reqSkip,
  xn_reqIsBrowse,
  xn_reqDestroy,
  xn_reqList,
  xn_reqExtensions,
  xn_reqAuthenticate,
  xn_reqUnknown,
  xn_kRequestKinds
};
// What failed, for an error reply: the request's bytes (protocol), the slot
// it named (slot), the factory (factory), the served enumerator (enumerator),
// the server's resources (resource), a C++ exception (exception), who the
// client is (auth: no authentication yet, a failed one, a create the user's
// rights do not allow).
enum xn_errorTag {
  xn_errProtocol,
  xn_errSlot,
  xn_errFactory,
  xn_errEnumerator,
  xn_errResource,
  xn_errException,
  xn_errAuth,
  xn_kErrorTags
};

// The budgets a request can find spent: the connection's slots, its memory,
// the server's memory.
enum xn_budget { xn_budgetSlots, xn_budgetConnectionMemory, xn_budgetServerMemory, xn_kBudgets };

// "create", "batch", "hintBatch", "skip", "isBrowse", "destroy", "list",
// "extensions", "authenticate", "unknown".
const char* xn_requestKindName(int kind);
// "protocol", "slot", "factory", "enumerator", "resource", "exception", "auth".
const char* xn_errorTagName(int tag);
// "slots", "connection_memory", "server_memory".
const char* xn_budgetName(int budget);

// The upper bounds of the request-duration buckets, in microseconds (the
// last bucket, +Inf, is not listed).
constexpr int xn_kDurationBuckets = 14;
extern const long long xn_durationBoundsUs[xn_kDurationBuckets];

struct xn_metrics {
  long long connectionsOpen;
  long long connectionsTotal;
  long long requests[xn_kRequestKinds];
  long long errorReplies[xn_kErrorTags];
  long long crefsSent;  // in batch replies
  long long bytesReceived;
  long long bytesSent;
  // Requests by the time taken to answer them: durationBuckets[i] counts
  // those of at most xn_durationBoundsUs[i] (cumulative, as Prometheus has
  // it); the last one counts all of them.
  long long durationBuckets[xn_kDurationBuckets + 1];
  long long durationCount;
  double durationSumSeconds;
  long long enumeratorsLive;  // created and not yet destroyed
  // Times each budget refused (a create, a charge of memory).
  long long budgetExceeded[xn_kBudgets];
  long long memoryHeld;  // bytes the server's memory budget holds now
  // Connections refused at accept, over the cap in all or per peer address.
  long long refusedMaxConnections;
  long long refusedMaxConnectionsPerPeer;
  // Connections closed by a budget of time.
  long long closedHandshakeDeadline;
  long long closedIdleTimeout;
  long long closedRequestDeadline;
  // Authentication exchanges that ended: [0] admitted, [1] refused.
  long long authentications[2];
};

xn_metrics xn_serverMetrics();
std::string xn_metricsText(xn_metrics const& m);

// Internal to the server side: one answered request (errorTag < 0: no error reply).
void xn_metricsRequest(int kind, int errorTag, long long us, long long crefs);
void xn_metricsEnumerators(long long delta);
void xn_metricsSlotBudgetExceeded();
// One authentication ended, admitted or refused.
void xn_metricsAuthentication(bool admitted);
