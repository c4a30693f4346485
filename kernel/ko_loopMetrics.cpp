// What the server loop counts, and its budgets' warnings.
#include "kernel/ko_loopMetrics.h"

#include "kernel/ko_log.h"
#include "kernel/ko_posix.h"
#include "kernel/ko_service.h"

namespace ko_loop {

std::atomic<int> connectionCount{0};
std::atomic<uint64_t> lastConnectionId{0};
std::atomic<long long> connectionsTotal{0};
std::atomic<long long> bytesReceived{0};
std::atomic<long long> bytesSent{0};
std::atomic<long long> budgetBites[kBudgets];
std::atomic<long long> budgetLoggedNs[kBudgets];
const char* const kBudgetNames[kBudgets] = {"max_connections", "max_connections_per_peer", "handshake_deadline",
                                            "idle_timeout", "request_deadline"};

// One warning a second at most per budget, after budgetBites counted it.
void budgetLog(Budget budget, long long limit) {
  long long now = ko_monotonicNs();
  long long last = budgetLoggedNs[budget].load(std::memory_order_relaxed);
  if (last != 0 && now - last < 1000000000LL) return;
  if (!budgetLoggedNs[budget].compare_exchange_strong(last, now, std::memory_order_relaxed)) return;
  ko_log(ko_logWarn, "budget", {ko_field("budget", kBudgetNames[budget]), ko_field("limit", limit)});
}

void budgetBit(Budget budget, long long limit) {
  budgetBites[budget].fetch_add(1, std::memory_order_relaxed);
  budgetLog(budget, limit);
}

}  // namespace ko_loop

using namespace ko_loop;

int ko_connectionCount() { return connectionCount.load(); }

ko_loopMetrics ko_serverLoopMetrics() {
  ko_loopMetrics m;
  m.connectionsOpen = connectionCount.load(std::memory_order_relaxed);
  m.connectionsTotal = connectionsTotal.load(std::memory_order_relaxed);
  m.bytesReceived = bytesReceived.load(std::memory_order_relaxed);
  m.bytesSent = bytesSent.load(std::memory_order_relaxed);
  m.refusedMaxConnections = budgetBites[kMaxConnections].load(std::memory_order_relaxed);
  m.refusedMaxConnectionsPerPeer = budgetBites[kMaxConnectionsPerPeer].load(std::memory_order_relaxed);
  m.closedHandshakeDeadline = budgetBites[kHandshakeDeadline].load(std::memory_order_relaxed);
  m.closedIdleTimeout = budgetBites[kIdleTimeout].load(std::memory_order_relaxed);
  m.closedRequestDeadline = budgetBites[kRequestDeadline].load(std::memory_order_relaxed);
  return m;
}
