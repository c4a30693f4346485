// The service's figures: a scripted walk on the real server loop moves each
// counter by what it did (requests by kind, error replies by what failed,
// crefs, bytes, connections, live enumerators, the duration histogram), and
// the exposition text has every family typed and every sample well formed.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "kernel/ko_service.h"
#include "protocol/xn_protocol.h"
#include "qorxn_version.h"
#include "server/xn_metrics.h"
#include "tests/support/xn_wireTest.h"

namespace {

using xnt::Bytes;

// Reads n bytes, high byte first; the caller makes sure that they are there. For n of 2 the value
// is narrowed to 16 bits first, so ff ff gives -1 and not 65535. The unsigned char cast keeps a
// byte such as 0xff from spreading its sign over the higher bits.
int beInt(std::string const& b, size_t at, size_t n) {
  uint32_t v = 0;
  for (size_t i = 0; i < n; ++i) v = (v << 8) | static_cast<unsigned char>(b[at + i]);
  return n == 2 ? static_cast<int16_t>(v) : static_cast<int32_t>(v);
}

// Reads one reply: the status, then what follows it for that request. The bytes read.
std::string readReply(xnt_WireClient& c, int kind) {
  // The stream has no message borders, so the length of a reply follows from the request's kind
  // and from the counts inside the reply. A status cut short is returned as it is, and the
  // caller's check of the size fails.
  std::string status = c.expect(2);
  if (status.size() != 2) return status;
  // An error reply has one form for every kind of request: a length, then the text.
  if (beInt(status, 0, 2) == XN_REPLY_ERROR) {
    std::string len = c.expect(4);
    int n = len.size() == 4 ? beInt(len, 0, 4) : 0;
    // A length of zero or less reads nothing; as a size_t a negative one would become huge.
    return status + len + (n > 0 ? c.expect(static_cast<size_t>(n)) : std::string());
  }
  switch (kind) {
    case xn_reqCreate:
    case xn_reqIsBrowse: return status + c.expect(4);
    case xn_reqSkip: return status + c.expect(2);
    case xn_reqBatch: {
      std::string count = c.expect(4);
      int n = count.size() == 4 ? beInt(count, 0, 4) : 0;
      // Four bytes for each cref.
      return status + count + c.expect(static_cast<size_t>(n) * 4);
    }
    case xn_reqList: {
      // count, then each name (length and bytes) with its parameter count
      std::string reply = status + c.expect(4);
      // Six bytes are the status and the whole count; with fewer there is no count to read.
      int n = reply.size() == 6 ? beInt(reply, 2, 4) : 0;
      for (int i = 0; i < n; ++i) {
        std::string len = c.expect(4);
        reply += len;
        if (len.size() != 4) break;
        // The extra 4 is the parameter count that follows each name, read together with it.
        reply += c.expect(static_cast<size_t>(beInt(len, 0, 4)) + 4);
      }
      return reply;
    }
    // A destroy is answered by its status alone. The walk below also comes here for a hint batch,
    // passing -1, and reads the rest itself.
    default: return status;
  }
}

// Waits (within a bound) until `done` holds. The server counts a request
// after its reply has left, so a client that has the reply may be ahead of
// the count.
template <class Done>
void settle(Done done) {
  // Running out of time is not reported here: the checks after the call then see the old figures
  // and fail.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done() && std::chrono::steady_clock::now() < until) std::this_thread::yield();
}

// The loop holds no connection of an earlier test any more (they end as the
// server sees their peers go).
void waitForNoConnections() {
  // The figure covers the whole server and not one client, so a connection still closing would
  // spoil a test that expects exactly one.
  settle([] { return ko_serverLoopMetrics().connectionsOpen == 0; });
}

class MetricsWireTest : public xnt_ServerSuite {};

TEST_F(MetricsWireTest, AWalkMovesEachCounterByWhatItDid) {
  waitForNoConnections();
  // The counters run on through the whole process, so the checks below compare differences against
  // this snapshot. Only the open connections are compared as a plain number, which the wait above
  // makes possible.
  xn_metrics before = xn_serverMetrics();
  xnt_WireClient c;
  ASSERT_TRUE(c.connect(server->address())) << c.error();
  xn_metrics connected = xn_serverMetrics();
  EXPECT_EQ(connected.connectionsOpen, 1);
  EXPECT_EQ(connected.connectionsTotal, before.connectionsTotal + 1);

  // The range 1 to 30 gives 20 crefs, then 4 with hints, up to 24. The skip to 28 leaves 28, 29
  // and 30, so the next batch of 20 delivers 3. A batch that ends in an error counts no crefs.
  struct Step {
    int kind;
    Bytes request;
    int errorTag;  // -1: answered OK
    long long crefs;
    // A running total and not a change. Refused creates leave it at 1, the three later ones raise
    // it to 4, and the last destroy brings it to 3. An enumerator whose batch failed or threw
    // still counts as live.
    long long liveAfter;  // enumerators of this connection afterwards
  } steps[] = {
      {xn_reqCreate, xnt::createRequest("range", 0, Bytes().i32(1).i32(30)), -1, 0, 1},
      {xn_reqBatch, xnt::batchRequest(0, 20), -1, 20, 1},
      {xn_reqHintBatch, xnt::hintRequest(0, 4), -1, 4, 1},
      {xn_reqSkip, xnt::skipRequest(0, 28), -1, 0, 1},
      {xn_reqBatch, xnt::batchRequest(0, 20), -1, 3, 1},
      {xn_reqIsBrowse, xnt::browseRequest(0), -1, 0, 1},
      {xn_reqList, Bytes().s16(XN_CLIENT_LIST_ENUMS), -1, 0, 1},
      {xn_reqCreate, xnt::createRequest("nosuch", 0), xn_errFactory, 0, 1},
      {xn_reqCreate, xnt::createRequest("failCreate", 0, Bytes().i32(5)), xn_errFactory, 0, 1},
      {xn_reqCreate, xnt::createRequest("throwCreate", 0, Bytes().i32(5)), xn_errException, 0, 1},
      {xn_reqBatch, xnt::batchRequest(7, 20), xn_errSlot, 0, 1},
      {xn_reqDestroy, xnt::destroyRequest(3), xn_errSlot, 0, 1},
      {xn_reqBatch, xnt::batchRequest(0, -1), xn_errProtocol, 0, 1},
      {xn_reqCreate, xnt::createRequest("failAt", 0, Bytes().i32(1).i32(9).i32(3)), -1, 0, 2},
      {xn_reqBatch, xnt::batchRequest(1, 20), xn_errEnumerator, 0, 2},
      {xn_reqCreate, xnt::createRequest("throwAt", 0, Bytes().i32(1).i32(9).i32(2)), -1, 0, 3},
      {xn_reqBatch, xnt::batchRequest(2, 20), xn_errException, 0, 3},
      {xn_reqCreate, xnt::createRequest("flagRange", 0, Bytes().i32(1).i32(9)), -1, 0, 4},
      {xn_reqBatch, xnt::batchRequest(3, 20), xn_errResource, 0, 4},
      {xn_reqDestroy, xnt::destroyRequest(0), -1, 0, 3},
  };
  // The handshake's answer: the short 1.
  long long sent = 2;
  long long received =
      static_cast<long long>(std::string(Bytes().str(xn_findServiceName().str()).str("XnEnumerator").str("4")).size());
  for (auto const& step : steps) {
    // Taken after the previous step has settled, so the differences below belong to this request
    // alone.
    xn_metrics was = xn_serverMetrics();
    std::string request = step.request;
    ASSERT_TRUE(c.send(request));
    std::string reply = readReply(c, step.kind == xn_reqHintBatch ? -1 : step.kind);
    if (step.kind == xn_reqHintBatch) {
      // count, then crefs and their three hints
      reply += c.expect(4);
      // Sixteen bytes each: the cref and its three hints, four bytes apiece. For the 4 crefs of
      // this walk that makes 64 bytes after the count.
      reply += c.expect(static_cast<size_t>(beInt(reply, 2, 4)) * 16);
    }
    ASSERT_GE(reply.size(), 2u);
    EXPECT_EQ(beInt(reply, 0, 2), step.errorTag < 0 ? XN_REPLY_OK : XN_REPLY_ERROR) << xnt::hex(request);
    received += static_cast<long long>(request.size());
    sent += static_cast<long long>(reply.size());
    // The duration count serves as the sign that the server has finished counting this request.
    settle([&] { return xn_serverMetrics().durationCount > was.durationCount; });
    xn_metrics now = xn_serverMetrics();
    // Goes through every kind, so a request counted under a wrong kind, or under two, fails as
    // well.
    for (int k = 0; k < xn_kRequestKinds; ++k) {
      EXPECT_EQ(now.requests[k] - was.requests[k], k == step.kind ? 1 : 0) << xn_requestKindName(k);
    }
    // An errorTag of -1 equals no index, so after an OK reply every error counter must have stood
    // still.
    for (int t = 0; t < xn_kErrorTags; ++t) {
      EXPECT_EQ(now.errorReplies[t] - was.errorReplies[t], t == step.errorTag ? 1 : 0)
          << xn_errorTagName(t) << " after " << xnt::hex(request);
    }
    EXPECT_EQ(now.crefsSent - was.crefsSent, step.crefs) << xnt::hex(request);
    EXPECT_EQ(now.durationCount - was.durationCount, 1);
    // Compared with the start of the walk and not with the previous step, because liveAfter is a
    // total.
    EXPECT_EQ(now.enumeratorsLive - before.enumeratorsLive, step.liveAfter) << xnt::hex(request);
  }
  // Waits with >= so that too many bytes end the wait as well; the exact comparison below then
  // shows the surplus.
  settle([&] { return xn_serverMetrics().bytesSent - before.bytesSent >= sent; });
  xn_metrics after = xn_serverMetrics();
  // The handshake is counted too: the bytes of the loop's streams, whoever moves them.
  EXPECT_EQ(after.bytesReceived - before.bytesReceived, received);
  EXPECT_EQ(after.bytesSent - before.bytesSent, sent);
  const int stepCount = static_cast<int>(sizeof steps / sizeof steps[0]);
  EXPECT_EQ(after.durationCount - before.durationCount, stepCount);
  EXPECT_GE(after.durationSumSeconds, before.durationSumSeconds);
  // Buckets are cumulative, each including the ones before it, so they can never fall. The array
  // has one entry more than there are bounds, and i + 1 reaches that last one, which counts every
  // request.
  for (int i = 0; i < xn_kDurationBuckets; ++i) EXPECT_LE(after.durationBuckets[i], after.durationBuckets[i + 1]);
  EXPECT_EQ(after.durationBuckets[xn_kDurationBuckets], after.durationCount);

  // A peer that leaves with enumerators still in its slots leaves none live.
  c.close();
  // Three enumerators are still live when the client leaves without destroying them; the server
  // has to release them as the connection ends.
  waitForNoConnections();
  xn_metrics gone = xn_serverMetrics();
  EXPECT_EQ(gone.connectionsOpen, 0);
  EXPECT_EQ(gone.enumeratorsLive, before.enumeratorsLive);
  // The total counts connections ever made, so closing one does not lower it.
  EXPECT_EQ(gone.connectionsTotal, before.connectionsTotal + 1);
}

// Every line a comment (# HELP / # TYPE NAME TYPE) or a sample NAME{labels} VALUE;
// every sample of a family declared by # TYPE before it. The samples by name.
std::map<std::string, double> checkExposition(std::string const& text, std::map<std::string, std::string>* types) {
  // Group 1 is the name, group 2 the labels with their braces, or empty, and group 4 the value;
  // group 3 only holds the last repeated label. A label value containing a quote or a backslash
  // does not match.
  static const std::regex sampleLine(
      R"(^([a-zA-Z_:][a-zA-Z0-9_:]*)(\{[a-zA-Z_][a-zA-Z0-9_]*="[^"\\]*"(,[a-zA-Z_][a-zA-Z0-9_]*="[^"\\]*")*\})? )"
      R"(([-+]?[0-9]+(\.[0-9]+)?([eE][-+]?[0-9]+)?|\+Inf|-Inf|NaN)$)");
  static const std::regex typeLine(R"(^# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) (counter|gauge|histogram|summary|untyped)$)");
  static const std::regex helpLine(R"(^# HELP ([a-zA-Z_:][a-zA-Z0-9_:]*) .+$)");
  std::map<std::string, double> samples;
  EXPECT_FALSE(text.empty());
  // The exposition format wants a newline after the last line too, and getline below would not
  // notice a missing one.
  EXPECT_EQ(text.back(), '\n');
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    std::smatch m;
    if (std::regex_match(line, m, typeLine)) {
      // The map is filled as the lines come, so a sample placed before its # TYPE line finds no
      // entry and fails below.
      EXPECT_EQ(types->count(m[1]), 0u) << "typed twice: " << line;
      (*types)[m[1]] = m[2];
      continue;
    }
    if (std::regex_match(line, m, helpLine)) continue;
    if (!std::regex_match(line, m, sampleLine)) {
      ADD_FAILURE() << "not a sample: '" << line << "'";
      continue;
    }
    std::string name = m[1];
    std::string family = name;
    // A histogram's samples carry a suffix that its # TYPE line lacks:
    // qorxn_request_duration_seconds_sum belongs to qorxn_request_duration_seconds. The suffix is
    // cut only if the shorter name is already typed as a histogram, so a counter that merely ends
    // in "_count" keeps its whole name.
    for (const char* suffix : {"_bucket", "_sum", "_count"}) {
      std::string s = suffix;
      if (family.size() > s.size() && family.compare(family.size() - s.size(), s.size(), s) == 0 &&
          types->count(family.substr(0, family.size() - s.size())) &&
          (*types)[family.substr(0, family.size() - s.size())] == "histogram") {
        family.resize(family.size() - s.size());
      }
    }
    EXPECT_EQ(types->count(family), 1u) << "no # TYPE before " << line;
    // The labels are part of the key, so the samples of one family stay apart and only a true
    // repeat is caught.
    EXPECT_EQ(samples.count(name + m.str(2)), 0u) << "twice: " << line;
    samples[name + m.str(2)] = std::stod(m[4]);
  }
  return samples;
}

// The figures are filled in by hand and need no server. Within a family each label gets its own
// value, so two samples that were swapped would show.
TEST(MetricsText, EveryFamilyIsTypedAndEverySampleParses) {
  xn_metrics m{};
  m.connectionsOpen = 2;
  m.connectionsTotal = 9;
  for (int k = 0; k < xn_kRequestKinds; ++k) m.requests[k] = 10 + k;
  for (int t = 0; t < xn_kErrorTags; ++t) m.errorReplies[t] = 20 + t;
  m.crefsSent = 12345;
  m.bytesReceived = 678;
  m.bytesSent = 91011;
  // Cumulative, as a real histogram is: the first bucket holds 1 and the last, for +Inf,
  // xn_kDurationBuckets + 1, which must equal durationCount.
  for (int i = 0; i <= xn_kDurationBuckets; ++i) m.durationBuckets[i] = i + 1;
  m.durationCount = xn_kDurationBuckets + 1;
  m.durationSumSeconds = 0.25;
  m.enumeratorsLive = 3;
  for (int b = 0; b < xn_kBudgets; ++b) m.budgetExceeded[b] = 30 + b;
  m.memoryHeld = 4096;
  m.refusedMaxConnections = 31;
  m.refusedMaxConnectionsPerPeer = 32;
  m.closedHandshakeDeadline = 41;
  m.closedIdleTimeout = 42;
  m.closedRequestDeadline = 43;
  m.authentications[0] = 40;
  m.authentications[1] = 41;
  std::map<std::string, std::string> types;
  auto samples = checkExposition(xn_metricsText(m), &types);
  std::map<std::string, std::string> wantTypes = {
      {"qorxn_connections_open", "gauge"},
      {"qorxn_connections_total", "counter"},
      {"qorxn_requests_total", "counter"},
      {"qorxn_error_replies_total", "counter"},
      {"qorxn_crefs_sent_total", "counter"},
      {"qorxn_received_bytes_total", "counter"},
      {"qorxn_sent_bytes_total", "counter"},
      {"qorxn_request_duration_seconds", "histogram"},
      {"qorxn_enumerators_live", "gauge"},
      {"qorxn_budget_exceeded_total", "counter"},
      {"qorxn_memory_held_bytes", "gauge"},
      {"qorxn_authentications_total", "counter"},
      {"qorxn_connections_refused_total", "counter"},
      {"qorxn_connections_closed_total", "counter"},
      {"qorxn_build_info", "gauge"},
      // The standard process metrics, read from /proc.
      {"process_start_time_seconds", "gauge"},
      {"process_cpu_seconds_total", "counter"},
      {"process_resident_memory_bytes", "gauge"},
      {"process_virtual_memory_bytes", "gauge"},
      {"process_open_fds", "gauge"},
      {"process_max_fds", "gauge"},
  };
  // Compares the whole map, so a family that is added, dropped or typed differently in the text
  // must be changed here too.
  EXPECT_EQ(types, wantTypes);
  // Looking up a missing key with [] adds it with the value 0. A sample that is absent or spelled
  // differently therefore fails here, and it also upsets the size checked further down.
  EXPECT_EQ(samples["qorxn_connections_open"], 2);
  EXPECT_EQ(samples["qorxn_connections_total"], 9);
  for (int k = 0; k < xn_kRequestKinds; ++k) {
    EXPECT_EQ(samples[std::string("qorxn_requests_total{kind=\"") + xn_requestKindName(k) + "\"}"], 10 + k);
  }
  for (int t = 0; t < xn_kErrorTags; ++t) {
    EXPECT_EQ(samples[std::string("qorxn_error_replies_total{reason=\"") + xn_errorTagName(t) + "\"}"], 20 + t);
  }
  EXPECT_EQ(samples["qorxn_crefs_sent_total"], 12345);
  EXPECT_EQ(samples["qorxn_received_bytes_total"], 678);
  EXPECT_EQ(samples["qorxn_sent_bytes_total"], 91011);
  EXPECT_EQ(samples["qorxn_enumerators_live"], 3);
  EXPECT_EQ(samples["qorxn_connections_refused_total{reason=\"max_connections\"}"], 31);
  EXPECT_EQ(samples["qorxn_connections_refused_total{reason=\"max_connections_per_peer\"}"], 32);
  EXPECT_EQ(samples["qorxn_connections_closed_total{reason=\"handshake_deadline\"}"], 41);
  EXPECT_EQ(samples["qorxn_connections_closed_total{reason=\"idle_timeout\"}"], 42);
  EXPECT_EQ(samples["qorxn_connections_closed_total{reason=\"request_deadline\"}"], 43);
  EXPECT_EQ(samples["qorxn_request_duration_seconds_sum"], 0.25);
  EXPECT_EQ(samples["qorxn_request_duration_seconds_count"], xn_kDurationBuckets + 1);
  // The buckets: one per bound, in seconds, then +Inf.
  for (int i = 0; i < xn_kDurationBuckets; ++i) {
    // The label's exact spelling is left open: its seconds are parsed and rounded to microseconds,
    // so "0.001" and "0.0010" both match a bound of 1000. Rounding is needed because most decimal
    // fractions are not exact in a double. The pattern takes digits and dots only, so +Inf is left
    // to the check after the loop.
    bool found = false;
    for (auto const& s : samples) {
      static const std::regex bucket(R"re(qorxn_request_duration_seconds_bucket\{le="([0-9.]+)"\})re");
      std::smatch mm;
      if (std::regex_match(s.first, mm, bucket) && std::llround(std::stod(mm[1]) * 1e6) == xn_durationBoundsUs[i]) {
        EXPECT_EQ(s.second, i + 1);
        found = true;
      }
    }
    EXPECT_TRUE(found) << xn_durationBoundsUs[i];
  }
  EXPECT_EQ(samples["qorxn_request_duration_seconds_bucket{le=\"+Inf\"}"], xn_kDurationBuckets + 1);
  for (int b = 0; b < xn_kBudgets; ++b) {
    EXPECT_EQ(samples[std::string("qorxn_budget_exceeded_total{budget=\"") + xn_budgetName(b) + "\"}"], 30 + b);
  }
  EXPECT_EQ(samples["qorxn_memory_held_bytes"], 4096);
  EXPECT_EQ(samples["qorxn_authentications_total{result=\"ok\"}"], 40);
  EXPECT_EQ(samples["qorxn_authentications_total{result=\"refused\"}"], 41);
  // In order: open and total connections; the kinds; the error tags; crefs, received bytes, sent
  // bytes and live enumerators; the buckets with +Inf, sum and count; the budgets; held memory;
  // two refusals and three closings; two authentication results; the build info; six process
  // metrics.
  EXPECT_EQ(samples.size(),
            2u + xn_kRequestKinds + xn_kErrorTags + 4 + xn_kDurationBuckets + 3 + xn_kBudgets + 1 + 5 + 2 + 1 + 6);
  // The information is in the labels; the value itself is just 1.
  EXPECT_EQ(samples[std::string("qorxn_build_info{version=\"") + QORXN_VERSION + "\",service=\"" +
                    xn_findServiceName().str() + "\"}"],
            1);
  // These describe the running test process and cannot be set through `m`, so they only get lower
  // bounds.
  EXPECT_GT(samples["process_resident_memory_bytes"], 0);
  EXPECT_GT(samples["process_open_fds"], 2);
  EXPECT_GT(samples["process_start_time_seconds"], 1.7e9) << "seconds since the epoch, not since boot";
}

TEST(MetricsText, DurationBoundsAscend) {
  // Strictly rising: with two equal bounds, two buckets would carry the same "le" label.
  for (int i = 1; i < xn_kDurationBuckets; ++i) EXPECT_LT(xn_durationBoundsUs[i - 1], xn_durationBoundsUs[i]);
  std::set<std::string> kinds;
  for (int k = 0; k < xn_kRequestKinds; ++k) kinds.insert(xn_requestKindName(k));
  // These names are the "kind" labels of qorxn_requests_total, so renaming one changes what the
  // exposition offers. A set is compared, so the order of the kinds does not matter.
  EXPECT_EQ(kinds, (std::set<std::string>{"create", "batch", "hintBatch", "skip", "isBrowse", "destroy", "list",
                                          "extensions", "authenticate", "unknown"}));
}

}  // namespace
