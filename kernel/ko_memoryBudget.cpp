/*
 * Counts bytes against two limits, first the connection's own counter and then one process-wide
 * counter, and takes the first charge back when the second is refused. Charges normally come
 * through a hold, which remembers its share so that it can return exactly that; the free functions
 * find the hold through a thread-local pointer that scopes set and restore. A refusal is counted,
 * flagged on its thread and perhaps logged. Limits and counters are atomics, shared between
 * threads without a lock.
 */
#include "kernel/ko_memoryBudget.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "kernel/ko_log.h"
#include "kernel/ku_err.h"

namespace {

const long long kKiB = 1024;
const long long kMiB = 1024 * kKiB;
const long long kGiB = 1024 * kMiB;

long long halfThePhysicalMemory() {
  long pages = sysconf(_SC_PHYS_PAGES);
  long pageSize = sysconf(_SC_PAGE_SIZE);
  // sysconf gives -1 for what it cannot tell; a fixed 4 GiB then serves as the default.
  if (pages <= 0 || pageSize <= 0) return 4 * kGiB;
  // Widened before multiplying, for platforms with a 32-bit long: 4194304 pages of 4096 bytes give
  // 8 GiB.
  return static_cast<long long>(pages) * pageSize / 2;
}

std::atomic<long long> maxConnectionMemory{256 * kMiB};
std::atomic<long long> maxMemory{halfThePhysicalMemory()};

// The server's budget and the refusals: one owner, this file; relaxed atomics.
std::atomic<long long> serverHeld{0};
std::atomic<long long> refusals[2] = {};
// When each budget last logged a refusal (milliseconds of the steady clock),
// so that one that bites all the time logs once a second.
std::atomic<long long> lastLoggedMs[2] = {{-1000000}, {-1000000}};

thread_local ko_memoryHold* currentHold = nullptr;
thread_local bool refusedOnThread = false;

const bool templatesRegistered = [] {
  ku_setTagTemplate("koMemoryBudget", "%s");
  return true;
}();

// Adds bytes to `held` unless that passes `limit`.
bool chargeWithin(std::atomic<long long>& held, long long bytes, long long limit) {
  long long now = held.load(std::memory_order_relaxed);
  // A failed exchange puts the current count into `now`, so the limit is tested afresh before the
  // next attempt.
  do {
    // Subtracting cannot overflow as now + bytes could. With a limit lowered to 100 while 150 are
    // held, the room is -50 and any positive charge is refused.
    if (bytes > limit - now) return false;
  } while (!held.compare_exchange_weak(now, now + bytes, std::memory_order_relaxed));
  return true;
}

ku_str refusalText(ko_budgetKind kind, long long limit) {
  std::string text =
      kind == ko_connectionMemory ? "the connection's memory budget of " : "the server's memory budget of ";
  text += ko_bytesText(limit) + " is spent";
  return ku_str(text.c_str());
}

void noteRefusal(ko_budgetKind kind, long long limit, long long bytes, long long held) {
  // Flag and count come before the time test, so refusals that are not logged still show in both.
  refusedOnThread = true;
  refusals[kind].fetch_add(1, std::memory_order_relaxed);
  long long nowMs =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
          .count();
  long long last = lastLoggedMs[kind].load(std::memory_order_relaxed);
  // The start value of -1000000 lets the first refusal through even if the clock has barely begun.
  if (nowMs - last < 1000) return;
  // Of several threads that saw the same `last`, one wins the exchange and logs. The strong form
  // is needed: a spurious failure would drop the line.
  if (!lastLoggedMs[kind].compare_exchange_strong(last, nowMs, std::memory_order_relaxed)) return;
  ko_log(ko_logWarn, "budgetSpent",
         {ko_field("budget", kind == ko_connectionMemory ? "connection_memory" : "server_memory"),
          ko_field("limit", limit), ko_field("held", held), ko_field("asked", bytes)});
}

}  // namespace

// Zero or less becomes 1, so it means almost nothing is granted, not that there is no limit.
void ko_setMaxConnectionMemory(long long bytes) { maxConnectionMemory.store(bytes < 1 ? 1 : bytes); }
long long ko_maxConnectionMemory() { return maxConnectionMemory.load(); }
void ko_setMaxMemory(long long bytes) { maxMemory.store(bytes < 1 ? 1 : bytes); }
long long ko_maxMemory() { return maxMemory.load(); }

ko_memoryBudget::ko_memoryBudget() { (void)templatesRegistered; }

ko_memoryBudget::~ko_memoryBudget() {
  // Holds outliving their budget are a bug of the owner; what is left still
  // returns to the server.
  long long left = held_.load(std::memory_order_relaxed);
  if (left > 0) serverHeld.fetch_sub(left, std::memory_order_relaxed);
}

bool ko_memoryBudget::ko_charge(long long bytes, ku_str* why) {
  if (bytes <= 0) return true;
  // Read once, so that the limit tested is also the one named in the log and the text.
  long long connectionLimit = ko_maxConnectionMemory();
  if (!chargeWithin(held_, bytes, connectionLimit)) {
    noteRefusal(ko_connectionMemory, connectionLimit, bytes, ko_held());
    if (why != nullptr) *why = refusalText(ko_connectionMemory, connectionLimit);
    return false;
  }
  long long serverLimit = ko_maxMemory();
  if (!chargeWithin(serverHeld, bytes, serverLimit)) {
    // Undoes the first charge, so that a refusal changes nothing: a connection holding 10 MiB that
    // asks for 5 goes to 15 and back to 10. Other threads may see the 15 in between.
    held_.fetch_sub(bytes, std::memory_order_relaxed);
    noteRefusal(ko_serverMemory, serverLimit, bytes, ko_serverHeld());
    if (why != nullptr) *why = refusalText(ko_serverMemory, serverLimit);
    return false;
  }
  return true;
}

// Takes the figure unchecked; ko_memoryHold limits it to its own share first, and a direct caller
// must not return more than it charged.
void ko_memoryBudget::ko_release(long long bytes) {
  if (bytes <= 0) return;
  held_.fetch_sub(bytes, std::memory_order_relaxed);
  serverHeld.fetch_sub(bytes, std::memory_order_relaxed);
}

long long ko_memoryBudget::ko_serverHeld() { return serverHeld.load(std::memory_order_relaxed); }

ko_memoryHold::ko_memoryHold(ko_memoryBudget* budget) : budget_(budget) {}

// Calls into the budget when bytes are still held, so the budget must outlive its holds.
ko_memoryHold::~ko_memoryHold() { ko_releaseAll(); }

bool ko_memoryHold::ko_tryCharge(long long bytes, ku_str* why) {
  if (bytes <= 0 || budget_ == nullptr) return true;
  if (!budget_->ko_charge(bytes, why)) return false;
  // Counted after the grant alone, so held_ stays what the budget owes back; with a null budget it
  // stays 0.
  held_ += bytes;
  return true;
}

bool ko_memoryHold::ko_charge(long long bytes) {
  ku_str why;
  if (ko_tryCharge(bytes, &why)) return true;
  // The raise may leave by an exception; nothing has been charged by then, so there is nothing to
  // undo.
  ku_err(0, 0).ku_raiseErr("koMemoryBudget") << why;
  return false;
}

void ko_memoryHold::ko_release(long long bytes) {
  // A hold of 100 asked to return 250 returns 100, so it cannot give back bytes that other holds
  // charged.
  if (bytes > held_) bytes = held_;
  if (bytes <= 0) return;
  held_ -= bytes;
  if (budget_ != nullptr) budget_->ko_release(bytes);
}

// Scopes nest like a stack and must end on the thread that began them, in reverse order. A null
// hold suspends charging while its scope lives.
ko_memoryHoldScope::ko_memoryHoldScope(ko_memoryHold* hold) : outer_(currentHold) { currentHold = hold; }

ko_memoryHoldScope::~ko_memoryHoldScope() { currentHold = outer_; }

ko_memoryHold* ko_currentMemoryHold() { return currentHold; }

bool ko_chargeMemory(long long bytes) { return currentHold == nullptr || currentHold->ko_charge(bytes); }

bool ko_tryChargeMemory(long long bytes, ku_str* why) {
  return currentHold == nullptr || currentHold->ko_tryCharge(bytes, why);
}

// Goes to the hold current now, not the one charged: release under the same hold, or the bytes
// come off another's share.
void ko_releaseMemory(long long bytes) {
  if (currentHold != nullptr) currentHold->ko_release(bytes);
}

// Reading clears the flag. A refusal left by earlier work on this thread is reported too, unless
// it was taken before the new work began.
bool ko_takeMemoryRefusal() {
  bool refused = refusedOnThread;
  refusedOnThread = false;
  return refused;
}

// Three separate loads, not one snapshot: a charge running meanwhile may show in one figure and
// not in another.
ko_memoryMetrics ko_memoryBudgetMetrics() {
  ko_memoryMetrics m{};
  m.held = serverHeld.load(std::memory_order_relaxed);
  m.connectionRefusals = refusals[ko_connectionMemory].load(std::memory_order_relaxed);
  m.serverRefusals = refusals[ko_serverMemory].load(std::memory_order_relaxed);
  return m;
}

std::string ko_bytesText(long long bytes) {
  static const struct {
    long long size;
    const char* name;
  } units[] = {{kGiB, "GiB"}, {kMiB, "MiB"}, {kKiB, "KiB"}};
  // Largest unit first, so the first that fits is used: 1536 MiB gives "1.5 GiB", 1023 stays "1023
  // bytes".
  for (auto const& u : units) {
    if (bytes < u.size) continue;
    if (bytes % u.size == 0) return std::to_string(bytes / u.size) + " " + u.name;
    char text[64];
    std::snprintf(text, sizeof text, "%.1f %s", static_cast<double>(bytes) / static_cast<double>(u.size), u.name);
    return text;
  }
  return std::to_string(bytes) + (bytes == 1 ? " byte" : " bytes");
}

// Writes *bytes on success alone, so a caller's default survives a failure; `why` must not be
// null.
bool ko_parseBytes(std::string const& text, long long min, long long* bytes, std::string* why) {
  size_t digits = 0;
  while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
  if (digits == 0) {
    *why = "'" + text + "' is not a byte count";
    return false;
  }
  static const struct {
    const char* suffix;
    long long scale;
  } suffixes[] = {{"", 1},       {"K", 1000},   {"M", 1000 * 1000}, {"G", 1000LL * 1000 * 1000},
                  {"KiB", kKiB}, {"MiB", kMiB}, {"GiB", kGiB}};
  std::string suffix = text.substr(digits);
  long long scale = 0;
  for (auto const& s : suffixes) {
    // An exact match: no suffix finds the "" entry with scale 1, while "k" or " K" leaves scale at
    // 0 and is refused.
    if (suffix == s.suffix) scale = s.scale;
  }
  if (scale == 0) {
    *why = "'" + text + "': the suffix is none of K, M, G, KiB, MiB, GiB";
    return false;
  }
  const long long kMost = 1LL << 62;
  long long value = 0;
  bool tooLarge = false;
  for (size_t i = 0; i < digits && !tooLarge; ++i) {
    int digit = text[i] - '0';
    // Tested before multiplying, so that value never passes 2^62 and the signed arithmetic cannot
    // overflow.
    tooLarge = value > (kMost - digit) / 10;
    if (!tooLarge) value = value * 10 + digit;
  }
  // Dividing the cap avoids overflow again: "4294967296GiB" is exactly 2^62 and passes, one more
  // is too large.
  if (tooLarge || value > kMost / scale) {
    *why = "'" + text + "' is too large";
    return false;
  }
  value *= scale;
  if (value < min) {
    *why = "'" + text + "' is below " + std::to_string(min);
    return false;
  }
  *bytes = value;
  return true;
}
