// What the server loop counts, and its budgets' warnings.
#include "kernel/ko_loopMetrics.h"

#include "kernel/ko_log.h"
#include "kernel/ko_loopState.h"
#include "kernel/ko_posix.h"
#include "kernel/ko_service.h"

namespace ko_loop {

// Indexed by Budget, so the order must follow the enum. A budget added there without a name here
// would leave a null pointer.
const char* const kBudgetNames[kBudgets] = {"max_connections", "max_connections_per_peer", "handshake_deadline",
                                            "idle_timeout", "request_deadline"};

// One warning a second at most per budget, after budgetBites counted it.
void Counts::budgetLog(Budget budget, long long limit) {
  long long now = ko_monotonicNs();
  long long last = budgetLoggedNs[budget].load(std::memory_order_relaxed);
  // Zero means not logged yet, so the first warning goes out whatever the clock reads.
  if (last != 0 && now - last < 1000000000LL) return;
  // Of several threads that read the same last time, one swaps in its own and logs; the others
  // find it changed and return. The strong form does not fail spuriously, which would drop a
  // warning.
  if (!budgetLoggedNs[budget].compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  ko_log(ko_logWarn, "budget", {ko_field("budget", kBudgetNames[budget]), ko_field("limit", limit)});
}

void Counts::budgetBit(Budget budget, long long limit) {
  // Counted before the warning is limited, so the metrics include bites that were not logged.
  budgetBites[budget].fetch_add(1, std::memory_order_relaxed);
  budgetLog(budget, limit);
}

}  // namespace ko_loop

using namespace ko_loop;

int ko_connectionCount() { return process().counts.connectionCount.load(); }

ko_loopMetrics ko_serverLoopMetrics() {
  // Each counter is read on its own while the loop's threads may be writing, so the figures need
  // not belong to one instant. They cover every run of the process so far.
  Counts const& counts = process().counts;
  ko_loopMetrics m;
  m.connectionsOpen = counts.connectionCount.load(std::memory_order_relaxed);
  m.connectionsTotal = counts.connectionsTotal.load(std::memory_order_relaxed);
  m.bytesReceived = counts.bytesReceived.load(std::memory_order_relaxed);
  m.bytesSent = counts.bytesSent.load(std::memory_order_relaxed);
  m.refusedMaxConnections = counts.budgetBites[kMaxConnections].load(std::memory_order_relaxed);
  m.refusedMaxConnectionsPerPeer = counts.budgetBites[kMaxConnectionsPerPeer].load(std::memory_order_relaxed);
  m.closedHandshakeDeadline = counts.budgetBites[kHandshakeDeadline].load(std::memory_order_relaxed);
  m.closedIdleTimeout = counts.budgetBites[kIdleTimeout].load(std::memory_order_relaxed);
  m.closedRequestDeadline = counts.budgetBites[kRequestDeadline].load(std::memory_order_relaxed);
  return m;
}
