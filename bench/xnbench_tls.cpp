// The price of TLS: the same bulk walk at batch 10000 against a plain server
// and against one that speaks TLS (a certificate made here, trusted by this
// process alone), in one run.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/xnbench.h"
#include "client/xn_client.h"
#include "kernel/ko_service.h"
#include "kernel/ko_tls.h"
#include "tests/support/xn_testCerts.h"

namespace {

// Runs two child servers, the second with certificate paths in its environment, and times the same
// range walk against each in turn. xnb_tlsSection starts the servers and sets the client's trust,
// medianRate repeats the walk, and pipelinedWalk times and checks one of them. A failure travels
// up as text in error and is printed once by the section.
const int kBatch = 10000;
// As a walk over a link is driven (xnwalk's pipeline grows up to 256).
const int kDepth = 64;

// One client's walk of range 1..count, pipelined, taken by fillCrefs.
bool pipelinedWalk(std::string const& address, long long count, double& seconds, std::string& error) {
  xn_ClientEnum* e = xnb_openEnum(address, nullptr, "range", false, {1, static_cast<int>(count)}, kBatch, error);
  if (e == nullptr) return false;
  e->xn_SetPipelineDepth(kDepth);
  std::vector<db_Cref> chunk(1 << 16);
  // The connection, its TLS handshake and the create are behind us here, so the rate covers the
  // transfer of crefs alone.
  double start = xnb_now();
  long long sum = 0, yielded = 0;
  if (e->first()) {
    sum += e->cref();
    ++yielded;
    // A fill shorter than the chunk ends the walk. For 200000 crefs, first() gives 1, three fills
    // give 65536 each, and the fourth gives the remaining 3391.
    for (int n = static_cast<int>(chunk.size()); n == static_cast<int>(chunk.size());) {
      n = e->fillCrefs(chunk.data(), static_cast<int>(chunk.size()));
      for (int i = 0; i < n; ++i) sum += chunk[static_cast<size_t>(i)];
      yielded += n;
    }
  }
  seconds = xnb_now() - start;
  xn_Enum* done = e;
  // Destroyed before the error check, so that an error reported during the destroy fails the walk
  // too.
  xn_kEnum(done);
  if (xnb_takeLibraryError(error)) return false;
  if (yielded != count || sum != count * (count + 1) / 2) {
    error = "the walk yielded other crefs than expected";
    return false;
  }
  return true;
}

// The median of `runs` such walks, in crefs a second.
bool medianRate(std::string const& address, long long count, int runs, double& rate, std::string& error) {
  std::vector<double> rates;
  for (int i = 0; i < runs; ++i) {
    double seconds = 0;
    if (!pipelinedWalk(address, count, seconds, error)) return false;
    rates.push_back(static_cast<double>(count) / seconds);
  }
  rate = xnb_stats(rates).median;
  return true;
}

}  // namespace

bool xnb_tlsSection(xnb_Options const& options, double& ratio) {
  // The caller keeps -1 on every failing return; a real ratio is set once both medians are known.
  ratio = -1;
  xnt::TestCerts certs;
  if (!certs.issue("server", {"127.0.0.1"})) {
    std::fprintf(stderr, "xnbench: tls: %s\n", certs.error().c_str());
    return false;
  }
  std::string error;
  xnb_Child plain, tls;
  if (!plain.start({"--serve"}, error)) {
    std::fprintf(stderr, "xnbench: tls: %s\n", error.c_str());
    return false;
  }
  ::setenv("XNB_TLS_CERT", certs.file("server.crt").c_str(), 1);
  ::setenv("XNB_TLS_KEY", certs.file("server.key").c_str(), 1);
  // The server reads the two paths from the environment it inherits, so they are set just around
  // this start. The plain server is already running without them, and children started later do
  // not get them.
  bool started = tls.start({"--serve"}, error);
  ::unsetenv("XNB_TLS_CERT");
  ::unsetenv("XNB_TLS_KEY");
  if (!started) {
    std::fprintf(stderr, "xnbench: tls: %s\n", error.c_str());
    return false;
  }
  std::string why;
  std::shared_ptr<ko_tlsContext> trust = ko_tlsClientContext({certs.file("ca.crt"), "", ""}, &why);
  if (!trust) {
    std::fprintf(stderr, "xnbench: tls: %s\n", why.c_str());
    return false;
  }
  long long count = options.quick ? 200000 : 4000000;
  int runs = options.quick ? 3 : 7;
  double plainRate = 0, tlsRate = 0;
  bool ok = medianRate(plain.address(), count, runs, plainRate, error);
  if (ok) {
    // This setting holds for the whole process, so it comes after the plain walks and is taken
    // back even when a TLS walk fails.
    ko_setConnectTls(trust);
    ok = medianRate(tls.address(), count, runs, tlsRate, error);
    ko_setConnectTls(nullptr);
  }
  plain.stop();
  tls.stop();
  if (!ok) {
    std::fprintf(stderr, "xnbench: tls: %s\n", error.c_str());
    return false;
  }
  // Below 1 means TLS is slower: 8 million crefs a second against 10 million gives 0.80.
  ratio = tlsRate / plainRate;
  std::printf("\nTLS (one server, batch %d, pipeline %d, fillCrefs, median of %d walks of %lld crefs)\n", kBatch,
              kDepth, runs, count);
  std::printf("  plain %s, TLS %s crefs/s: %.2fx\n", xnb_rateText(plainRate).c_str(), xnb_rateText(tlsRate).c_str(),
              ratio);
  return true;
}
