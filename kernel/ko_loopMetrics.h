// Internal to the server loop: what it counts for ko_serverLoopMetrics, and
// the budgets, each counted when it bites and logged one warning a second at
// most.
#pragma once

#include <atomic>
#include <cstdint>

namespace ko_loop {

// The budgets, each counted when it bites, and the last time each was logged
// (one warning a second at most per budget).
enum Budget { kMaxConnections, kMaxConnectionsPerPeer, kHandshakeDeadline, kIdleTimeout, kRequestDeadline, kBudgets };

// Of every run, for ko_serverLoopMetrics: a run's counts outlive it, so the
// process keeps them (Process::counts). Atomics, written by any of the
// loop's threads: no lock.
struct Counts {
  std::atomic<int> connectionCount{0};
  // Ids of the log: every connection of the process has its own.
  std::atomic<uint64_t> lastConnectionId{0};
  std::atomic<long long> connectionsTotal{0};
  std::atomic<long long> bytesReceived{0};
  std::atomic<long long> bytesSent{0};
  std::atomic<long long> budgetBites[kBudgets] = {};
  std::atomic<long long> budgetLoggedNs[kBudgets] = {};

  // One warning a second at most per budget, after budgetBites counted it.
  void budgetLog(Budget budget, long long limit);
  // Counts the budget's bite and logs it.
  void budgetBit(Budget budget, long long limit);
};

}  // namespace ko_loop
