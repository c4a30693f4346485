/*
 * Counts the work of the enumeration service and renders the figures as Prometheus text. The
 * xn_metricsRequest family of functions adds to one process-wide Counters object with relaxed
 * atomics, which keep each count exact but put no order between different counters.
 * xn_serverMetrics copies those counters into a plain struct, next to figures kept by the kernel's
 * loop and memory budgets, and xn_metricsText formats such a struct. The process figures are the
 * exception: they are read while the text is built, so they are not part of the copy.
 */
#include "server/xn_metrics.h"

#include <atomic>
#include <cstdio>

#include "kernel/ko_memoryBudget.h"
#include "kernel/ko_processMetrics.h"
#include "kernel/ko_service.h"
#include "protocol/xn_protocol.h"
#include "qorxn_version.h"

// The bounds must ascend, because xn_metricsRequest stops at the first one that is not below the
// duration. A new bound also needs xn_kDurationBuckets raised, which sizes the arrays here and in
// xn_metrics.
const long long xn_durationBoundsUs[xn_kDurationBuckets] = {50,    100,   250,   500,    1000,   2500,    5000,
                                                            10000, 25000, 50000, 100000, 250000, 1000000, 5000000};

namespace {

// One owner for the process; a request costs a few relaxed adds.
struct Counters {
  std::atomic<long long> requests[xn_kRequestKinds] = {};
  std::atomic<long long> errorReplies[xn_kErrorTags] = {};
  std::atomic<long long> crefsSent{0};
  // One slot more than there are bounds: the last takes requests slower than the largest bound,
  // 5000000 us.
  std::atomic<long long> buckets[xn_kDurationBuckets + 1] = {};  // not cumulative
  std::atomic<long long> durationSumUs{0};
  // Unlike its neighbours this one also goes down, so it is exported as a gauge.
  std::atomic<long long> enumeratorsLive{0};
  std::atomic<long long> slotBudgetExceeded{0};  // the memory budgets count their own
  std::atomic<long long> authentications[2] = {};
};

// The function-local static is built on the first call, under the language's thread-safe
// initialization, so a caller need not care about the order in which globals are constructed.
Counters& counters() {
  static Counters c;
  return c;
}

// Microseconds as seconds, exactly: 50 gives "0.00005", 1000000 gives "1".
std::string seconds(long long us) {
  std::string out = std::to_string(us / 1000000);
  long long frac = us % 1000000;
  // Whole seconds leave here without a decimal point, so below this line the fraction is nonzero
  // and trimming its zeros cannot empty it.
  if (frac == 0) return out;
  char digits[16];
  // Padding to six digits keeps the place value: 2500 us gives "002500", trimmed to "0025", hence
  // "0.0025". Without the padding it would read "0.25".
  std::snprintf(digits, sizeof digits, "%06lld", frac);
  std::string f = digits;
  while (!f.empty() && f.back() == '0') f.pop_back();
  return out + "." + f;
}

// Writes the two header lines of a metric. It is called once per metric name, ahead of its
// samples, even when several samples differ only in their labels.
void family(std::string* out, const char* name, const char* type, const char* help) {
  *out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
}

}  // namespace

const char* xn_requestKindName(int kind) {
  // The order must follow xn_requestKind, since the value is the index. A name left out at the end
  // would be a null pointer, which the range check below does not catch.
  static const char* const names[xn_kRequestKinds] = {"create",  "batch", "hintBatch",  "skip",         "isBrowse",
                                                      "destroy", "list",  "extensions", "authenticate", "unknown"};
  return kind >= 0 && kind < xn_kRequestKinds ? names[kind] : "?";
}

const char* xn_errorTagName(int tag) {
  static const char* const names[xn_kErrorTags] = {"protocol", "slot",      "factory", "enumerator",
                                                   "resource", "exception", "auth"};
  return tag >= 0 && tag < xn_kErrorTags ? names[tag] : "?";
}

const char* xn_budgetName(int budget) {
  static const char* const names[xn_kBudgets] = {"slots", "connection_memory", "server_memory"};
  return budget >= 0 && budget < xn_kBudgets ? names[budget] : "?";
}

void xn_metricsRequest(int kind, int errorTag, long long us, long long crefs) {
  Counters& c = counters();
  const auto relaxed = std::memory_order_relaxed;
  // A kind or tag outside its range is skipped without failing, which is how a negative errorTag
  // stands for no error reply. The duration is still counted below, so the duration count can
  // exceed the sum over the kinds.
  if (kind >= 0 && kind < xn_kRequestKinds) c.requests[kind].fetch_add(1, relaxed);
  if (errorTag >= 0 && errorTag < xn_kErrorTags) c.errorReplies[errorTag].fetch_add(1, relaxed);
  if (crefs > 0) c.crefsSent.fetch_add(crefs, relaxed);
  // Finds the first bound that is not exceeded; a bound belongs to its own bucket. 250 us stops at
  // index 2 (250), 300 us at index 3 (500), and 6000000 us passes all the bounds and lands in the
  // extra slot at index 14.
  int b = 0;
  while (b < xn_kDurationBuckets && us > xn_durationBoundsUs[b]) ++b;
  c.buckets[b].fetch_add(1, relaxed);
  c.durationSumUs.fetch_add(us, relaxed);
}

// A negative delta brings the gauge down, so creations and destructions must be reported in equal
// numbers for it to return to zero.
void xn_metricsEnumerators(long long delta) { counters().enumeratorsLive.fetch_add(delta, std::memory_order_relaxed); }

void xn_metricsSlotBudgetExceeded() { counters().slotBudgetExceeded.fetch_add(1, std::memory_order_relaxed); }

void xn_metricsAuthentication(bool admitted) {
  counters().authentications[admitted ? 0 : 1].fetch_add(1, std::memory_order_relaxed);
}

xn_metrics xn_serverMetrics() {
  Counters& c = counters();
  const auto relaxed = std::memory_order_relaxed;
  xn_metrics m{};
  // The loop's figures are taken in one call before the counters here are read, so requests
  // answered in between can show in the counters but not in the bytes or connections.
  ko_loopMetrics loop = ko_serverLoopMetrics();
  m.connectionsOpen = loop.connectionsOpen;
  m.connectionsTotal = loop.connectionsTotal;
  m.bytesReceived = loop.bytesReceived;
  m.bytesSent = loop.bytesSent;
  m.refusedMaxConnections = loop.refusedMaxConnections;
  m.refusedMaxConnectionsPerPeer = loop.refusedMaxConnectionsPerPeer;
  m.closedHandshakeDeadline = loop.closedHandshakeDeadline;
  m.closedIdleTimeout = loop.closedIdleTimeout;
  m.closedRequestDeadline = loop.closedRequestDeadline;
  for (int i = 0; i < xn_kRequestKinds; ++i) m.requests[i] = c.requests[i].load(relaxed);
  for (int i = 0; i < xn_kErrorTags; ++i) m.errorReplies[i] = c.errorReplies[i].load(relaxed);
  m.crefsSent = c.crefsSent.load(relaxed);
  long long running = 0;
  // Turns the separate bucket counts into cumulative ones: 3, 0, 2 become 3, 3, 5. Summing the
  // loaded values keeps the row from ever falling, even if requests are counted during the loop.
  // The bound is inclusive to reach the +Inf slot.
  for (int i = 0; i <= xn_kDurationBuckets; ++i) {
    running += c.buckets[i].load(relaxed);
    m.durationBuckets[i] = running;
  }
  // Requests counted meanwhile: the total is the +Inf bucket, as the format has it.
  m.durationCount = m.durationBuckets[xn_kDurationBuckets];
  // Loaded after the buckets, so the sum may already include a request that the count does not.
  // Microseconds become seconds here: 1500000 gives 1.5.
  m.durationSumSeconds = static_cast<double>(c.durationSumUs.load(relaxed)) / 1e6;
  m.enumeratorsLive = c.enumeratorsLive.load(relaxed);
  ko_memoryMetrics memory = ko_memoryBudgetMetrics();
  m.budgetExceeded[xn_budgetSlots] = c.slotBudgetExceeded.load(relaxed);
  m.budgetExceeded[xn_budgetConnectionMemory] = memory.connectionRefusals;
  m.budgetExceeded[xn_budgetServerMemory] = memory.serverRefusals;
  m.memoryHeld = memory.held;
  for (int i = 0; i < 2; ++i) m.authentications[i] = c.authentications[i].load(relaxed);
  return m;
}

std::string xn_metricsText(xn_metrics const& m) {
  std::string out;
  // The name comes with its label set already attached, braces and quotes included; this only adds
  // the value and the line end.
  auto sample = [&out](std::string const& name, long long v) { out += name + " " + std::to_string(v) + "\n"; };
  family(&out, "qorxn_connections_open", "gauge", "Connections the server holds now.");
  sample("qorxn_connections_open", m.connectionsOpen);
  family(&out, "qorxn_connections_total", "counter", "Connections accepted.");
  sample("qorxn_connections_total", m.connectionsTotal);
  family(&out, "qorxn_connections_refused_total", "counter",
         "Connections refused at accept, by the cap they were over.");
  sample("qorxn_connections_refused_total{reason=\"max_connections\"}", m.refusedMaxConnections);
  sample("qorxn_connections_refused_total{reason=\"max_connections_per_peer\"}", m.refusedMaxConnectionsPerPeer);
  family(&out, "qorxn_connections_closed_total", "counter", "Connections closed by a time budget, by the budget.");
  sample("qorxn_connections_closed_total{reason=\"handshake_deadline\"}", m.closedHandshakeDeadline);
  sample("qorxn_connections_closed_total{reason=\"idle_timeout\"}", m.closedIdleTimeout);
  sample("qorxn_connections_closed_total{reason=\"request_deadline\"}", m.closedRequestDeadline);
  family(&out, "qorxn_requests_total", "counter", "Requests answered, by kind.");
  for (int i = 0; i < xn_kRequestKinds; ++i) {
    sample(std::string("qorxn_requests_total{kind=\"") + xn_requestKindName(i) + "\"}", m.requests[i]);
  }
  family(&out, "qorxn_error_replies_total", "counter", "Error replies, by what failed.");
  for (int i = 0; i < xn_kErrorTags; ++i) {
    sample(std::string("qorxn_error_replies_total{reason=\"") + xn_errorTagName(i) + "\"}", m.errorReplies[i]);
  }
  family(&out, "qorxn_crefs_sent_total", "counter", "Crefs sent in batch replies.");
  sample("qorxn_crefs_sent_total", m.crefsSent);
  family(&out, "qorxn_received_bytes_total", "counter", "Bytes read from clients.");
  sample("qorxn_received_bytes_total", m.bytesReceived);
  family(&out, "qorxn_sent_bytes_total", "counter", "Bytes written to clients.");
  sample("qorxn_sent_bytes_total", m.bytesSent);
  family(&out, "qorxn_request_duration_seconds", "histogram", "Time to answer a request.");
  for (int i = 0; i <= xn_kDurationBuckets; ++i) {
    // The labels come from the same table that sorted the requests, so the two cannot drift apart:
    // index 0 gives "0.00005". The counts are cumulative already and are written as they stand.
    std::string le = i < xn_kDurationBuckets ? seconds(xn_durationBoundsUs[i]) : "+Inf";
    sample("qorxn_request_duration_seconds_bucket{le=\"" + le + "\"}", m.durationBuckets[i]);
  }
  char sum[64];
  // Six decimals keep the microsecond resolution of the sum. The line is built by hand because the
  // sample helper takes integers.
  std::snprintf(sum, sizeof sum, "%.6f", m.durationSumSeconds);
  out += std::string("qorxn_request_duration_seconds_sum ") + sum + "\n";
  sample("qorxn_request_duration_seconds_count", m.durationCount);
  family(&out, "qorxn_enumerators_live", "gauge", "Enumerators created and not yet destroyed.");
  sample("qorxn_enumerators_live", m.enumeratorsLive);
  family(&out, "qorxn_budget_exceeded_total", "counter", "Times a budget refused a request, by budget.");
  for (int i = 0; i < xn_kBudgets; ++i) {
    sample(std::string("qorxn_budget_exceeded_total{budget=\"") + xn_budgetName(i) + "\"}", m.budgetExceeded[i]);
  }
  family(&out, "qorxn_memory_held_bytes", "gauge", "Bytes held for connections under the memory budgets.");
  sample("qorxn_memory_held_bytes", m.memoryHeld);
  family(&out, "qorxn_authentications_total", "counter", "Authentication exchanges that ended, by result.");
  sample("qorxn_authentications_total{result=\"ok\"}", m.authentications[0]);
  sample("qorxn_authentications_total{result=\"refused\"}", m.authentications[1]);
  family(&out, "qorxn_build_info", "gauge", "The library's version and the service it speaks, as labels.");
  // The value is a constant 1; the information is in the labels, which a query can join to other
  // series.
  out += "qorxn_build_info{version=\"" + std::string(QORXN_VERSION) + "\",service=\"" + xn_findServiceName().str() +
         "\"} 1\n";
  // The standard process metrics, under their standard names.
  ko_processFigures p = ko_processMetrics();
  auto real = [&out](const char* name, double v) {
    char text[64];
    std::snprintf(text, sizeof text, "%.3f", v);
    out += std::string(name) + " " + text + "\n";
  };
  // A negative figure leaves out its metric altogether, header lines included, so a monitor sees
  // no series instead of a false value. Zero is a real figure and is written. The five checks
  // below work the same way.
  if (p.startTimeSeconds >= 0) {
    family(&out, "process_start_time_seconds", "gauge", "Start time of the process since the Unix epoch.");
    real("process_start_time_seconds", p.startTimeSeconds);
  }
  if (p.cpuSeconds >= 0) {
    family(&out, "process_cpu_seconds_total", "counter", "User and system CPU time spent.");
    real("process_cpu_seconds_total", p.cpuSeconds);
  }
  if (p.residentBytes >= 0) {
    family(&out, "process_resident_memory_bytes", "gauge", "Resident memory size.");
    sample("process_resident_memory_bytes", p.residentBytes);
  }
  if (p.virtualBytes >= 0) {
    family(&out, "process_virtual_memory_bytes", "gauge", "Virtual memory size.");
    sample("process_virtual_memory_bytes", p.virtualBytes);
  }
  if (p.openFds >= 0) {
    family(&out, "process_open_fds", "gauge", "Open file descriptors.");
    sample("process_open_fds", p.openFds);
  }
  if (p.maxFds >= 0) {
    family(&out, "process_max_fds", "gauge", "The most file descriptors the process may open.");
    sample("process_max_fds", p.maxFds);
  }
  return out;
}
