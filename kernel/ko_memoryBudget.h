// Memory budgets: the bytes one connection, and the whole server, may hold
// on a peer's behalf (batch buffers, parent answers, lists a factory builds).
//
//   ko_memoryHold buffers(&connectionBudget);  // charged to it, and to the server
//   if (!buffers.ko_tryCharge(bytes, &why)) ...  // refused: why names the budget
//
// A budget counts what its holds have charged; the server's budget (one per
// process) counts what every connection's budget holds. A charge that would
// take a budget beyond its limit is refused whole, and the refusal names the
// budget: "the connection's memory budget of 256 MiB is spent", "the server's
// memory budget of 12 GiB is spent". The limits are settings read at every
// charge: a limit lowered below what is held refuses new charges until
// enough is released. What a hold has charged returns to its budgets when
// the hold releases it or dies.
//
// Host code charges through the hold made current on its thread (the server
// makes one current around every call into a factory or a served enumerator:
// what is charged there belongs to that enumerator's slot, and returns to the
// budgets when the slot ends):
//
//   if (!ko_chargeMemory(n * sizeof(int))) return nullptr;  // raised why
//   ... ko_releaseMemory(n * sizeof(int));                 // freed before the slot ends
//
// With no hold current (a client process, a test thread) every charge is granted.
#pragma once

#include <atomic>
#include <string>

#include "kernel/ku_str.h"

enum ko_budgetKind { ko_connectionMemory = 0, ko_serverMemory = 1 };

// The most bytes one connection may hold (default 256 MiB; at least 1).
void ko_setMaxConnectionMemory(long long bytes);
long long ko_maxConnectionMemory();
// The most bytes all connections together may hold (default half the
// machine's physical memory; at least 1).
void ko_setMaxMemory(long long bytes);
long long ko_maxMemory();

class ko_memoryBudget {
 public:
  // A connection's budget, counted also in the server's.
  ko_memoryBudget();
  ~ko_memoryBudget();
  ko_memoryBudget(const ko_memoryBudget&) = delete;
  ko_memoryBudget& operator=(const ko_memoryBudget&) = delete;

  // Charges `bytes` (> 0) here and to the server; false, charging nothing,
  // when either limit would be passed (why then names that budget).
  bool ko_charge(long long bytes, ku_str* why);
  void ko_release(long long bytes);
  long long ko_held() const { return held_.load(std::memory_order_relaxed); }

  // The server's budget: what every connection's budget holds.
  static long long ko_serverHeld();

 private:
  // Atomic although a connection's requests come one at a time: a slot's
  // memory may return from the thread that closes the connection.
  std::atomic<long long> held_{0};
};

// Bytes charged to one budget by one holder; released when it dies.
class ko_memoryHold {
 public:
  // budget may be null: every charge is then granted and counted nowhere.
  explicit ko_memoryHold(ko_memoryBudget* budget);
  ~ko_memoryHold();
  ko_memoryHold(const ko_memoryHold&) = delete;
  ko_memoryHold& operator=(const ko_memoryHold&) = delete;

  // False, charging nothing, when a budget refuses; why names it.
  bool ko_tryCharge(long long bytes, ku_str* why);
  // The same, raising "koMemoryBudget" with the refusal's text when refused.
  bool ko_charge(long long bytes);
  // Returns up to `bytes` of what this hold has charged (never more).
  void ko_release(long long bytes);
  void ko_releaseAll() { ko_release(held_); }
  long long ko_held() const { return held_; }
  ko_memoryBudget* ko_budget() const { return budget_; }

 private:
  ko_memoryBudget* budget_;
  long long held_ = 0;  // used by one thread at a time, as its owner is
};

// Makes a hold current on this thread while it lives (the outer one again after).
class ko_memoryHoldScope {
 public:
  explicit ko_memoryHoldScope(ko_memoryHold* hold);
  ~ko_memoryHoldScope();
  ko_memoryHoldScope(const ko_memoryHoldScope&) = delete;
  ko_memoryHoldScope& operator=(const ko_memoryHoldScope&) = delete;

 private:
  ko_memoryHold* outer_;
};

// This thread's current hold, or null.
ko_memoryHold* ko_currentMemoryHold();
// Charges the current hold: true when granted (or no hold is current);
// otherwise raises "koMemoryBudget" with the text that names the budget
// (under a console handler that marks it handled, the raise ends in
// PROTECTEXCEPTION) and returns false.
bool ko_chargeMemory(long long bytes);
// The same without raising: false, with the refusal's text in why (may be null).
bool ko_tryChargeMemory(long long bytes, ku_str* why);
// Returns bytes charged to the current hold (no more than it holds).
void ko_releaseMemory(long long bytes);

// Whether a memory budget refused a charge on this thread since the last
// call (which clears it): a server tells an error reply for want of memory
// from others by it.
bool ko_takeMemoryRefusal();

// What the budgets have done in this process, for a host's metrics.
struct ko_memoryMetrics {
  long long held;                // bytes the server's budget holds now
  long long connectionRefusals;  // charges a connection's budget refused
  long long serverRefusals;      // charges the server's budget refused
};
ko_memoryMetrics ko_memoryBudgetMetrics();

// "256 MiB", "1.5 GiB", "4096 bytes": a byte count as a budget text gives it.
std::string ko_bytesText(long long bytes);
// Parses a byte count: digits, optionally followed by K, M, G (powers of
// 1000) or KiB, MiB, GiB (powers of 1024); at least `min`. False with why.
bool ko_parseBytes(std::string const& text, long long min, long long* bytes, std::string* why);
