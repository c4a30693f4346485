// Internal to the server loop: what it counts for ko_serverLoopMetrics, and
// the budgets, each counted when it bites and logged one warning a second at
// most.
#pragma once

#include <atomic>
#include <cstdint>

namespace ko_loop {

// Of every run, for ko_serverLoopMetrics; process-wide by design (a run's
// counts outlive it). Atomics: no lock.
extern std::atomic<int> connectionCount;
// Ids of the log: every connection of the process has its own.
extern std::atomic<uint64_t> lastConnectionId;
extern std::atomic<long long> connectionsTotal;
extern std::atomic<long long> bytesReceived;
extern std::atomic<long long> bytesSent;

// The budgets, each counted when it bites, and the last time each was logged
// (one warning a second at most per budget).
enum Budget {
  kMaxConnections,
  kMaxConnectionsPerPeer,
  kHandshakeDeadline,
  kIdleTimeout,
  kRequestDeadline,
  kBudgets
};
extern std::atomic<long long> budgetBites[kBudgets];

// One warning a second at most per budget, after budgetBites counted it.
void budgetLog(Budget budget, long long limit);
// Counts the budget's bite and logs it.
void budgetBit(Budget budget, long long limit);

}  // namespace ko_loop
