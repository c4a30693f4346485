// xnbench's sorted-set section: the ascending merge over four servers set
// against the parallel walk (arrival order) over the same shards, and a
// skip-heavy walk on the difference that forwards its skips set against the
// difference that skips through next(). Runs of the two sides of each ratio
// alternate, and the ratio is the median of the run-by-run ratios.
#include <algorithm>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "bench/xnbench.h"
#include "client/xn_client.h"
#include "client/xn_clientMerge.h"
#include "enum/xn_setAlgebra.h"
#include "kernel/ku_VecT.h"

namespace {

const int kServers = 4;
const int kMergeBatches[] = {1000, 10000};
const int kSkipGap = 1000;       // crefs per skip of the skip-heavy walk
const int kSubtrahendEvery = 7;  // the subtrahend holds every 7th cref
const long long kMaxMergeCount = 1LL << 24;
const long long kMaxSkipCount = 1LL << 28;

const char* verdict(bool met) { return met ? "met" : "NOT MET"; }

// The set 1..count, sharded. Dealt: server k holds k+1, k+1+kServers, ...,
// and a merge takes from each in turn, the lowest changing at every cref.
// In ranges: server k holds the k-th quarter, as a set split by cref range
// is, and a merge takes whole runs from one server.
bool openShards(std::vector<std::string> const& addresses, int batch, long long count, bool dealt,
                ku_VecT<xn_ClientEnum*>& clients, std::string& error) {
  long long per = (count + kServers - 1) / kServers;
  for (int k = 0; k < kServers; ++k) {
    std::vector<int> params{0};
    if (dealt) {
      for (long long c = k + 1; c <= count; c += kServers) params.push_back(static_cast<int>(c));
    } else {
      for (long long c = k * per + 1; c <= std::min(count, (k + 1) * per); ++c) params.push_back(static_cast<int>(c));
    }
    params[0] = static_cast<int>(params.size() - 1);
    xn_ClientEnum* e = xnb_openEnum(addresses[static_cast<size_t>(k)], nullptr, "list", false, params, batch, error);
    if (e == nullptr) {
      for (int i = 0; i < clients.ku_size(); ++i) {
        xn_Enum* dead = clients.ku_at(i);
        xn_kEnum(dead);
      }
      return false;
    }
    clients.ku_append(e);
  }
  return true;
}

// One walk over the shards, in arrival order or merged; the merged walk
// must ascend.
bool shardWalk(std::vector<std::string> const& addresses, int batch, long long count, bool dealt, bool merged,
               xnb_Walk& walk, std::string& error) {
  ku_VecT<xn_ClientEnum*> clients;
  if (!openShards(addresses, batch, count, dealt, clients, error)) return false;
  xn_Enum* all = merged ? static_cast<xn_Enum*>(new xn_ClientMergeEnum(&clients, nullptr, false))
                        : static_cast<xn_Enum*>(new xn_ClientArrayEnum(&clients, nullptr));
  long long sum = 0, yielded = 0, descents = 0;
  int last = 0;
  double start = xnb_now();
  // One loop for both walks, so that both pay for the order check; only the
  // merge must pass it.
  for (short ok = all->first(); ok; ok = all->next()) {
    int c = all->cref();
    descents += c <= last;
    last = c;
    sum += c;
    ++yielded;
  }
  bool ascending = !merged || descents == 0;
  walk.seconds = xnb_now() - start;
  walk.crefs = yielded;
  xn_kEnum(all);
  if (xnb_takeLibraryError(error)) return false;
  if (yielded != count || sum != count * (count + 1) / 2 || !ascending) {
    error = std::string(merged ? "the merge" : "the parallel walk") + " yielded other crefs than expected";
    return false;
  }
  return true;
}

// first(), then skipCref(cref() + kSkipGap) to the end, on range 1..count
// minus every kSubtrahendEvery-th cref. A walk counts its skips.
bool skipWalk(long long count, bool forwarding, long long& checksum, xnb_Walk& walk) {
  std::vector<int> removed;
  for (long long c = kSubtrahendEvery; c <= count; c += kSubtrahendEvery) removed.push_back(static_cast<int>(c));
  xn_Enum* a = xn_cEnumDummy(nullptr, 1, static_cast<int>(count));
  xn_Enum* b = xn_cEnumArray(nullptr, removed.data(), static_cast<int>(removed.size()), 0, 0);
  xn_Enum* e =
      forwarding ? static_cast<xn_Enum*>(xn_cEnumForwardSubtract(a, b)) : static_cast<xn_Enum*>(xn_cEnumSubtract(a, b));
  long long sum = 0, skips = 0;
  double start = xnb_now();
  for (short ok = e->first(); ok; ok = e->skipCref(e->cref() + kSkipGap)) {
    sum += e->cref();
    ++skips;
  }
  walk.seconds = xnb_now() - start;
  walk.crefs = skips;
  xn_krEnum(e);
  checksum = sum;
  return true;
}

struct Pair {
  std::string name, refName, layout;
  int batch = 0;
  std::vector<double> rates, refRates;
};

// A count for which one walk of `fn` takes about `aim` seconds.
template <class Fn>
bool calibrate(Fn fn, long long start, long long most, double aim, long long& count, std::string& error) {
  count = start;
  for (int attempt = 0; attempt < 10; ++attempt) {
    xnb_Walk w;
    if (!fn(count, w, error)) return false;
    double scale = aim / std::max(w.seconds, 1e-6);
    if (w.seconds >= aim / 3 || count >= most) {
      count = static_cast<long long>(static_cast<double>(count) * scale);
      break;
    }
    count = std::min(most, static_cast<long long>(static_cast<double>(count) * std::min(scale, 16.0)));
  }
  count = std::max(start, std::min(count, most));
  return true;
}

double medianRatio(Pair const& p) {
  std::vector<double> r;
  for (size_t i = 0; i < p.rates.size() && i < p.refRates.size(); ++i) r.push_back(p.rates[i] / p.refRates[i]);
  return xnb_stats(r).median;
}

void printPair(Pair const& p, const char* unit) {
  xnb_Stats ref = xnb_stats(p.refRates), own = xnb_stats(p.rates);
  std::printf("  %-34s %6d %9s %9s %9s   %s\n", p.refName.c_str(), p.batch, xnb_rateText(ref.median).c_str(),
              xnb_rateText(ref.min).c_str(), xnb_rateText(ref.max).c_str(), unit);
  std::printf("  %-34s %6d %9s %9s %9s   %5.2fx %s\n", p.name.c_str(), p.batch, xnb_rateText(own.median).c_str(),
              xnb_rateText(own.min).c_str(), xnb_rateText(own.max).c_str(), medianRatio(p), p.refName.c_str());
}

}  // namespace

bool xnb_mergeSection(xnb_Options const& o, std::vector<std::string> const& given) {
  const std::string mergeSection = "ordered merge", skipSection = "forwarding skips";
  auto chosen = [&](std::string const& text) { return o.only.empty() || text.find(o.only) != std::string::npos; };
  const std::string skipName = "forwarding difference", skipRefName = "difference through next()";
  // A case runs when its section or either of its walks' names contains --only.
  auto mergeName = [](std::string const& layout) { return "ordered merge, 4 servers, " + layout; };
  auto parallelName = [](std::string const& layout) { return "parallel, 4 servers, " + layout; };
  auto mergeChosen = [&](std::string const& layout) {
    return chosen(mergeSection) || chosen(mergeName(layout)) || chosen(parallelName(layout));
  };
  bool merges = mergeChosen("ranges") || mergeChosen("dealt");
  bool skips = chosen(skipSection) || chosen(skipName) || chosen(skipRefName);
  if (!merges && !skips) return true;
  std::string error;

  std::vector<Pair> merged;
  std::vector<std::unique_ptr<xnb_Child>> own;  // servers this section starts when too few were given
  std::vector<std::string> addresses(
      given.begin(), given.begin() + static_cast<std::ptrdiff_t>(std::min<size_t>(given.size(), kServers)));
  while (merges && addresses.size() < static_cast<size_t>(kServers)) {
    own.emplace_back(new xnb_Child);
    if (!own.back()->start({"--serve"}, error)) {
      std::fprintf(stderr, "xnbench: %s: a server: %s\n", mergeSection.c_str(), error.c_str());
      return false;
    }
    addresses.push_back(own.back()->address());
  }
  for (int k = 0; merges && k < 4; ++k) {
    // Both layouts, each at both batch sizes.
    bool dealt = k >= 2;
    int b = kMergeBatches[k % 2];
    if (!mergeChosen(dealt ? "dealt" : "ranges")) continue;
    Pair p;
    p.batch = b;
    p.layout = dealt ? "dealt" : "ranges";
    p.name = mergeName(p.layout);
    p.refName = parallelName(p.layout);
    long long count = 0;
    auto parallelFn = [&](long long n, xnb_Walk& w, std::string& e) {
      return shardWalk(addresses, b, n, dealt, false, w, e);
    };
    bool ok = calibrate(parallelFn, std::max(1000LL, 4LL * kServers * b), kMaxMergeCount, o.runSeconds, count, error);
    for (int r = 0; ok && r < o.runs; ++r) {
      xnb_Walk ref, mine;
      ok = shardWalk(addresses, b, count, dealt, false, ref, error) &&
           shardWalk(addresses, b, count, dealt, true, mine, error);
      if (!ok) break;
      p.refRates.push_back(static_cast<double>(ref.crefs) / std::max(ref.seconds, 1e-9));
      p.rates.push_back(static_cast<double>(mine.crefs) / std::max(mine.seconds, 1e-9));
    }
    if (!ok) {
      std::fprintf(stderr, "xnbench: %s, batch %d: %s\n", mergeSection.c_str(), b, error.c_str());
      return false;
    }
    merged.push_back(p);
  }

  Pair skip;
  if (skips) {
    skip.batch = kSkipGap;
    skip.name = skipName;
    skip.refName = skipRefName;
    long long count = 0;
    long long checksum = 0;
    auto specified = [&](long long n, xnb_Walk& w, std::string&) { return skipWalk(n, false, checksum, w); };
    calibrate(specified, 100LL * kSkipGap, kMaxSkipCount, o.runSeconds, count, error);
    for (int r = 0; r < o.runs; ++r) {
      xnb_Walk ref, mine;
      long long refSum = 0, mineSum = 0;
      skipWalk(count, false, refSum, ref);
      skipWalk(count, true, mineSum, mine);
      if (refSum != mineSum || ref.crefs != mine.crefs) {
        std::fprintf(stderr, "xnbench: %s: the two differences landed on other crefs\n", skipSection.c_str());
        return false;
      }
      skip.refRates.push_back(static_cast<double>(ref.crefs) / std::max(ref.seconds, 1e-9));
      skip.rates.push_back(static_cast<double>(mine.crefs) / std::max(mine.seconds, 1e-9));
    }
  }

  if (merges) {
    std::printf(
        "\n%s (1..n over 4 servers as \"list\": in ranges, a quarter each; dealt, every 4th cref each;"
        " crefs per second)\n  %-34s %6s %9s %9s %9s   %s\n",
        mergeSection.c_str(), "walk", "batch", "median", "min", "max", "ratio");
    for (Pair const& p : merged) printPair(p, "");
  }
  if (skips) {
    std::printf(
        "\n%s (range minus every %dth cref, local; skips of %d crefs per second)\n"
        "  %-34s %6s %9s %9s %9s   %s\n",
        skipSection.c_str(), kSubtrahendEvery, kSkipGap, "walk", "skip", "median", "min", "max", "ratio");
    printPair(skip, "");
  }
  std::printf("\ntargets (sorted sets)\n");
  for (Pair const& p : merged) {
    double r = medianRatio(p);
    std::printf("  %s, batch %5d: %6.3fx parallel walk (>= 0.7)  %s\n", p.name.c_str(), p.batch, r, verdict(r >= 0.7));
  }
  if (skips) {
    double r = medianRatio(skip);
    std::printf("  forwarding difference, skips of %d crefs: %6.2fx difference through next() (>= 10)  %s\n", kSkipGap,
                r, verdict(r >= 10));
  }
  return true;
}
