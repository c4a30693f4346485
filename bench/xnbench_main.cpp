// xnbench: starts the servers, measures every case in interleaved runs (so
// that drift of the machine touches all cases alike), and prints the table.
#include <unistd.h>
#include <algorithm>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "bench/xnbench.h"
#include "kernel/ko_scram.h"

namespace {

const long long kMaxCount = 1LL << 30;
// Batch requests in flight per server for the pipelined parallel walk.
const int kParallelDepth = 4;

struct Case {
  std::string name;
  int batch = 0;
  xnb_WalkFn walk;
  std::string section;              // also matched by --only
  const Case* reference = nullptr;  // the ideal this case is set against
  const Case* base = nullptr;       // the same walk on one server, with one client, ...
  std::string baseName;             // ... as the ratio to it is labelled
  long long count = 0;
  int set = 0;          // cases of one set are measured in the same interleaved runs
  bool always = false;  // run even when --only leaves it out (a yardstick)
  std::vector<double> rates;
  xnb_Stats stats;
};

// Finds a count for which one walk takes about `aim` seconds.
bool calibrate(Case& c, double aim, std::string& error) {
  long long count = std::max<long long>(1000, 4LL * c.batch);
  for (int attempt = 0; attempt < 8; ++attempt) {
    xnb_Walk w;
    if (!c.walk(count, w, error)) return false;
    double scale = aim / std::max(w.seconds, 1e-6);
    if (w.seconds >= aim / 3 || count >= kMaxCount) {
      count = static_cast<long long>(static_cast<double>(count) * scale);
      break;
    }
    count = static_cast<long long>(static_cast<double>(count) * std::min(scale, 16.0));
    count = std::min(count, kMaxCount);
  }
  c.count = std::max<long long>(std::min(count, kMaxCount), std::max(1000, 4 * c.batch));
  return true;
}

bool measured(const Case* c) { return c && !c->rates.empty(); }

// Whether --only chooses the case (its name or its section holds the text).
bool chosen(Case const& c, xnb_Options const& o) {
  return o.only.empty() || c.name.find(o.only) != std::string::npos || c.section.find(o.only) != std::string::npos;
}

// How c compares with ref. Cases measured in the same interleaved runs are
// compared run by run (each ratio taken from two runs next to each other in
// time, so that a slow moment of the machine touches both), and the median
// of those ratios is given; otherwise the ratio of the medians.
double ratio(Case const& c, Case const& ref) {
  if (c.set == ref.set && c.rates.size() == ref.rates.size()) {
    std::vector<double> ratios;
    for (size_t r = 0; r < c.rates.size(); ++r) ratios.push_back(c.rates[r] / ref.rates[r]);
    return xnb_stats(ratios).median;
  }
  return c.stats.median / ref.stats.median;
}

// Calibrates every case, then runs them in turn, `runs` times over. With
// --only, only the chosen cases and those they are set against are run.
bool measure(std::vector<std::unique_ptr<Case>>& cases, xnb_Options const& o, std::string& error) {
  std::vector<const Case*> wanted;
  for (auto& c : cases) {
    if (c->always) wanted.push_back(c.get());
    if (chosen(*c, o)) {
      wanted.push_back(c.get());
      wanted.push_back(c->reference);
      wanted.push_back(c->base);
    }
  }
  std::vector<Case*> run;
  for (auto& c : cases) {
    if (std::find(wanted.begin(), wanted.end(), c.get()) != wanted.end()) run.push_back(c.get());
  }
  for (Case* c : run) {
    if (!calibrate(*c, o.runSeconds, error)) {
      error = c->name + ", batch " + std::to_string(c->batch) + ": " + error;
      return false;
    }
  }
  for (int r = 0; r < o.runs; ++r) {
    for (Case* c : run) {
      xnb_Walk w;
      if (!c->walk(c->count, w, error)) {
        error = c->name + ", batch " + std::to_string(c->batch) + ": " + error;
        return false;
      }
      c->rates.push_back(static_cast<double>(w.crefs) / std::max(w.seconds, 1e-9));
    }
  }
  for (Case* c : run) c->stats = xnb_stats(c->rates);
  return true;
}

std::string cpuModel() {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, 10, "model name") == 0) {
      size_t colon = line.find(':');
      if (colon != std::string::npos) return line.substr(colon + 2);
    }
  }
  return "unknown CPU";
}

void printRow(Case const& c) {
  if (!measured(&c) || c.batch == 0) return;
  std::printf("  %-34s %6d %9s %9s %9s", c.name.c_str(), c.batch, xnb_rateText(c.stats.median).c_str(),
              xnb_rateText(c.stats.min).c_str(), xnb_rateText(c.stats.max).c_str());
  if (measured(c.reference) && c.reference != &c) {
    std::printf("   %5.2fx %s", ratio(c, *c.reference), c.reference->name.c_str());
  }
  if (measured(c.base) && c.base != &c) {
    std::printf("   %5.2fx %s", ratio(c, *c.base), c.baseName.c_str());
  }
  std::printf("\n");
}

void printHead(const char* title) {
  std::printf("\n%s\n  %-34s %6s %9s %9s %9s   %s\n", title, "walk", "batch", "median", "min", "max", "ratio");
}

const char* verdict(bool met) { return met ? "met" : "NOT MET"; }

// The client sections' batch, and how late the slow client's parent answers.
const int kClientsBatch = 1000;
const int kSlowParentUs = 1000;

// A server of the client sections, and how many threads run its requests.
struct Mode {
  xnb_Child* server;
  std::string threads;
};

// One run of every section: the servers it starts, the cases of each section
// with their figures, and the targets drawn from them at the end. The members
// go in the order they are made, so that the servers stop after the cases
// that walk them.
class Bench {
 public:
  explicit Bench(xnb_Options const& options) : o(options) {}
  Bench(const Bench&) = delete;
  Bench& operator=(const Bench&) = delete;

  // Every section, then the targets; the exit status.
  int run();

 private:
  int cpuFor(int server) const { return pinned ? cpus[static_cast<size_t>(server) + 1] : -1; }
  bool startServers();
  void addYardsticks();
  void addOneServerCases();
  bool oneServerSection();
  void addParallelCases();
  void addOneServerParallelCases(int b, const Case* idealRef, const Case* oneServer);
  bool parallelSection();
  void addClientCases();
  void addSlowClientCases();
  bool anyChosen(std::vector<std::unique_ptr<Case>> const& cs) const;
  bool clientSections();
  bool memorySection();
  void authSection();
  const Case* find(std::vector<std::unique_ptr<Case>>& cs, std::string const& prefix, int batch) const;
  void oneServerTargets();
  void parallelTargets();
  void otherTargets();

  xnb_Options const& o;
  std::string error;
  std::vector<int> cpus;
  bool pinned = false;
  xnb_Child ideal;
  std::vector<std::unique_ptr<xnb_Child>> servers;
  std::vector<std::string> addresses;
  std::string one;  // the first server's address
  int idealPort = 0;
  std::vector<std::unique_ptr<Case>> single;
  Case* pingCase = nullptr;
  Case* streamCase = nullptr;
  Case* localCase[2] = {nullptr, nullptr};
  std::string xnwalk;      // the command-line walker beside this program; empty: none
  double callSeconds = 0;  // the two calls a cref, next()/cref() less fillCrefs
  std::vector<std::unique_ptr<Case>> parallel;
  int cpuCount = 0;
  std::string wide;  // "N threads", one per CPU
  xnb_Child wideServer, narrowServer;
  std::vector<Mode> modes;
  std::vector<std::unique_ptr<Case>> clients;
  std::vector<std::unique_ptr<Case>> slow;
  xnb_Memory mem;
  bool memory = false;
  double tlsRatio = -1;
  double authSeconds = -1;
};

int Bench::run() {
  if (!startServers() || !oneServerSection() || !parallelSection() || !clientSections() || !memorySection()) {
    return 1;
  }
  if ((o.only.empty() || o.only == "tls") && !xnb_tlsSection(o, tlsRatio)) tlsRatio = -1;
  authSection();
  if (o.only.empty() || std::string("hostile neighbours").find(o.only) != std::string::npos) {
    if (!xnb_hostileSection(o)) return 1;
  }

  // The targets, as ratios within this run.
  std::printf("\ntargets\n");
  oneServerTargets();
  parallelTargets();
  otherTargets();
  return 0;
}

// The servers of the one-server and parallel sections, and the head of the table.
bool Bench::startServers() {
  xnb_raiseFileLimit();
  std::signal(SIGPIPE, SIG_IGN);
  xnb_watchLibraryErrors();

  // One CPU per process when there are enough: left to itself, the scheduler
  // wakes a server on the CPU of the client that woke it, and takes tens of
  // milliseconds to spread them again after every pause.
  int serverCount = *std::max_element(o.serverCounts.begin(), o.serverCounts.end());
  cpus = xnb_allowedCpus();
  // The minimal protocol's server shares the first server's CPU: they never
  // run at once, and the two are then compared on the same CPU.
  pinned = o.pin && static_cast<int>(cpus.size()) >= serverCount + 1 && xnb_pinTo(cpus[0]);

  if (!ideal.start({"--serve-ideal"}, error, cpuFor(0))) {
    std::fprintf(stderr, "xnbench: the ideal server: %s\n", error.c_str());
    return false;
  }
  for (int i = 0; i < serverCount; ++i) {
    servers.emplace_back(new xnb_Child);
    if (!servers.back()->start({"--serve"}, error, cpuFor(i))) {
      std::fprintf(stderr, "xnbench: server %d: %s\n", i + 1, error.c_str());
      return false;
    }
    addresses.push_back(servers.back()->address());
  }
  one = addresses[0];
  idealPort = ideal.port();

  std::printf(
      "xnbench%s: %s, %ld cores; one client (several in the client sections), servers "
      "on 127.0.0.1\n",
      o.quick ? " --quick" : "", cpuModel().c_str(), sysconf(_SC_NPROCESSORS_ONLN));
  std::printf(
      "crefs per second: median of %d runs of about %.0f ms each (min, max); %s\n", o.runs, o.runSeconds * 1000,
      pinned ? "client and servers on CPUs of their own (in the client sections: on any)" : "processes not pinned");
  return true;
}

// The yardsticks of the one-server section: the bare round trip, the
// streaming ideal and the cost of next()/cref() themselves.
void Bench::addYardsticks() {
  // One server. The bare round trip is measured among these cases, so that
  // a batch round trip is set against ping-pongs of the same moments.
  single.emplace_back(new Case);
  Case& ping = *single.back();
  pingCase = &ping;
  ping.name = "ping-pong, 1 byte each way";
  ping.set = 1;
  ping.always = true;
  ping.walk = [=](long long rounds, xnb_Walk& w, std::string& e) {
    double perRound = 0;
    if (!xnb_pingPong(idealPort, static_cast<int>(rounds), perRound, e)) return false;
    w.crefs = rounds;
    w.seconds = perRound * static_cast<double>(rounds);
    return true;
  };
  // The streaming ideal: one request, every int of the range in one go.
  single.emplace_back(new Case);
  Case& stream = *single.back();
  streamCase = &stream;
  stream.name = "streaming ideal, one request";
  stream.set = 1;
  stream.always = true;
  stream.walk = [=](long long n, xnb_Walk& w, std::string& e) { return xnb_streamWalk(idealPort, n, w, e); };
  // The cost of next()/cref() themselves: a local list, by the two calls a
  // cref and by fillCrefs. The walks' bounds below are drawn from them.
  for (bool bulk : {false, true}) {
    single.emplace_back(new Case);
    Case& c = *single.back();
    c.name = bulk ? "local list, by fillCrefs" : "local list, next()/cref()";
    c.set = 1;
    c.always = true;
    c.walk = [=](long long n, xnb_Walk& w, std::string& e) { return xnb_localListWalk(bulk, n, w, e); };
    localCase[bulk ? 1 : 0] = &c;
  }
}

// The walks of one server, at each batch size.
void Bench::addOneServerCases() {
  // The command-line walker, when it was built beside this program.
  xnwalk = xnb_findXnwalk();
  for (int b : o.batches) {
    auto add = [&](std::string name, xnb_WalkFn fn, const Case* ref) {
      single.emplace_back(new Case);
      Case& c = *single.back();
      c.name = std::move(name);
      c.set = 1;
      c.batch = b;
      c.walk = std::move(fn);
      c.reference = ref ? ref : &c;
      return &c;
    };
    const Case* ideal1 = add(
        "ideal", [=](long long n, xnb_Walk& w, std::string& e) { return xnb_idealWalk(idealPort, b, n, 1, w, e); },
        nullptr);
    const Case* ideal4 = add(
        "ideal, 4 ints/cref",
        [=](long long n, xnb_Walk& w, std::string& e) { return xnb_idealWalk(idealPort, b, n, 4, w, e); }, nullptr);
    const Case* plain = add(
        "plain", [=](long long n, xnb_Walk& w, std::string& e) { return xnb_plainWalk(one, b, n, w, e); }, ideal1);
    add(
        "plain, by fillCrefs",
        [=](long long n, xnb_Walk& w, std::string& e) { return xnb_plainFillWalk(one, b, n, w, e); }, ideal1);
    // Packed batches against the counted ints of the base protocol.
    const Case* unpacked = add(
        "unpacked, by fillCrefs",
        [=](long long n, xnb_Walk& w, std::string& e) { return xnb_packingFillWalk(one, b, n, false, w, e); }, ideal1);
    add(
        "packed, by fillCrefs",
        [=](long long n, xnb_Walk& w, std::string& e) { return xnb_packingFillWalk(one, b, n, true, w, e); }, unpacked);
    // The server's share: the minimal protocol's client on our server.
    add(
        "minimal client, our server",
        [=](long long n, xnb_Walk& w, std::string& e) { return xnb_minimalClientOnServerWalk(one, b, n, w, e); },
        ideal1);
    if (!xnwalk.empty()) {
      add(
          "xnwalk --count",
          [=](long long n, xnb_Walk& w, std::string& e) { return xnb_xnwalkWalk(xnwalk, one, b, n, w, e); }, plain);
    }
    add(
        "hints", [=](long long n, xnb_Walk& w, std::string& e) { return xnb_hintWalk(one, b, n, w, e); }, ideal4);
    add(
        "parent 1/" + std::to_string(o.parentEvery) + " subtracted",
        [=](long long n, xnb_Walk& w, std::string& e) { return xnb_parentWalk(one, b, n, o.parentEvery, w, e); },
        ideal1);
    add(
        "parent 1/" + std::to_string(o.parentEvery) + " subtracted, no parent flow",
        [=](long long n, xnb_Walk& w, std::string& e) { return xnb_parentWalk(one, b, n, o.parentEvery, w, e, false); },
        ideal1);
    add(
        "skip +" + std::to_string(o.skipGap) + " every " + std::to_string(o.skipEvery),
        [=](long long n, xnb_Walk& w, std::string& e) { return xnb_skipWalk(one, b, n, o.skipEvery, o.skipGap, w, e); },
        ideal1);
  }
}

bool Bench::oneServerSection() {
  addYardsticks();
  addOneServerCases();
  Case& ping = *pingCase;
  Case& stream = *streamCase;
  if (!measure(single, o, error)) {
    std::fprintf(stderr, "xnbench: %s\n", error.c_str());
    return false;
  }
  std::printf("\n%s: round trip %.1f us (%.1f .. %.1f)\n", ping.name.c_str(), 1e6 / ping.stats.median,
              1e6 / ping.stats.max, 1e6 / ping.stats.min);
  std::printf("%s: %s ints/s (%s .. %s)\n", stream.name.c_str(), xnb_rateText(stream.stats.median).c_str(),
              xnb_rateText(stream.stats.min).c_str(), xnb_rateText(stream.stats.max).c_str());
  // The two calls a cref, in seconds: next()/cref() less fillCrefs.
  if (measured(localCase[0]) && measured(localCase[1])) {
    callSeconds = std::max(0.0, 1 / localCase[0]->stats.median - 1 / localCase[1]->stats.median);
    std::printf(
        "local list of 10000, no server: %s crefs/s by next()/cref(), %s by fillCrefs: "
        "the two calls cost %.2f ns a cref\n",
        xnb_rateText(localCase[0]->stats.median).c_str(), xnb_rateText(localCase[1]->stats.median).c_str(),
        callSeconds * 1e9);
  }
  printHead("one server");
  for (auto& c : single) printRow(*c);
  return true;
}

// Several servers, one walk over all of them.
void Bench::addParallelCases() {
  for (int b : o.batches) {
    const Case* idealRef = nullptr;
    for (auto& c : single) {
      if (c->batch == b && c->name == "ideal") idealRef = c.get();
    }
    for (int busy : {0, o.busyNs}) {
      const Case* oneServer = nullptr;
      for (int n : o.serverCounts) {
        std::vector<std::string> use(addresses.begin(), addresses.begin() + n);
        parallel.emplace_back(new Case);
        Case& c = *parallel.back();
        c.name = std::string("parallel, ") + (busy ? "busy " + std::to_string(busy) + " ns" : std::string("range")) +
                 ", " + std::to_string(n) + (n == 1 ? " server" : " servers");
        c.set = 2;
        c.batch = b;
        c.reference = idealRef;
        c.walk = [=](long long count, xnb_Walk& w, std::string& e) {
          return xnb_parallelWalk(use, b, count, busy, w, e);
        };
        if (n == o.serverCounts.front()) oneServer = &c;
        c.base = oneServer;
        c.baseName = "1 server";
      }
      // The same over one server taking its crefs with fillCrefs.
      if (busy == 0 && oneServer != nullptr && o.serverCounts.front() == 1) {
        addOneServerParallelCases(b, idealRef, oneServer);
      }
    }
  }
}

// The parallel walk over one server taking its crefs with fillCrefs, and
// with batch requests sent ahead.
void Bench::addOneServerParallelCases(int b, const Case* idealRef, const Case* oneServer) {
  parallel.emplace_back(new Case);
  Case& c = *parallel.back();
  c.name = "parallel, fillCrefs, 1 server";
  c.set = 2;
  c.batch = b;
  c.reference = idealRef;
  c.base = oneServer;
  c.baseName = "next()/cref()";
  std::vector<std::string> use(addresses.begin(), addresses.begin() + 1);
  c.walk = [=](long long count, xnb_Walk& w, std::string& e) { return xnb_parallelWalk(use, b, count, 0, w, e, true); };
  // And with batch requests sent ahead (the clients' pipeline depth).
  for (bool bulk : {false, true}) {
    parallel.emplace_back(new Case);
    Case& d = *parallel.back();
    d.name =
        std::string("parallel, depth ") + std::to_string(kParallelDepth) + (bulk ? ", fillCrefs" : "") + ", 1 server";
    d.set = 2;
    d.batch = b;
    d.reference = idealRef;
    d.base = oneServer;
    d.baseName = "depth 1";
    d.walk = [=](long long count, xnb_Walk& w, std::string& e) {
      return xnb_parallelWalk(use, b, count, 0, w, e, bulk, kParallelDepth);
    };
  }
}

bool Bench::parallelSection() {
  addParallelCases();
  if (!measure(parallel, o, error)) {
    std::fprintf(stderr, "xnbench: %s\n", error.c_str());
    return false;
  }
  printHead("parallel walk (one connection per server)");
  for (auto& c : parallel) printRow(*c);
  if (!xnb_mergeSection(o, addresses)) return false;
  return true;
}

// Several clients on one server, each on a connection and a thread of its
// own, against a server that runs requests in parallel (one serving thread
// per CPU) and one that runs them one at a time (the default). These
// servers, and the clients' threads, may run on every CPU: a parallel
// server needs more than one.
void Bench::addClientCases() {
  cpuCount = static_cast<int>(cpus.size());
  wide = std::to_string(cpuCount) + (cpuCount == 1 ? " thread" : " threads");
  modes = {{&wideServer, wide}, {&narrowServer, "1 thread"}};

  for (Mode const& m : modes) {
    const Case* oneClient = nullptr;
    for (int n : o.clientCounts) {
      clients.emplace_back(new Case);
      Case& c = *clients.back();
      c.section = "many clients";
      c.name = std::to_string(n) + (n == 1 ? " client, " : " clients, ") + m.threads;
      c.set = 3;
      c.batch = kClientsBatch;
      xnb_Child* server = m.server;
      int busy = o.clientsBusyNs;
      c.walk = [=](long long count, xnb_Walk& w, std::string& e) {
        return xnb_clientsWalk(server->address(), n, kClientsBatch, count, busy, cpus, w, e);
      };
      if (!oneClient) oneClient = &c;
      c.base = oneClient;
      int first = o.clientCounts.front();
      c.baseName = std::to_string(first) + (first == 1 ? " client" : " clients");
    }
  }
}

// A slow client beside good ones, on either server.
void Bench::addSlowClientCases() {
  for (Mode const& m : modes) {
    const Case* alone = nullptr;
    for (bool withSlow : {false, true}) {
      slow.emplace_back(new Case);
      Case& c = *slow.back();
      c.section = "one slow client";
      c.name = std::to_string(o.goodClients) + " good" + (withSlow ? " + 1 slow, " : ", ") + m.threads;
      c.set = 4;
      c.batch = kClientsBatch;
      xnb_Child* server = m.server;
      int good = o.goodClients, every = o.parentEvery;
      c.walk = [=](long long count, xnb_Walk& w, std::string& e) {
        return xnb_slowClientWalk(server->address(), good, kClientsBatch, count, withSlow, every, kSlowParentUs, cpus,
                                  w, e);
      };
      if (!withSlow) alone = &c;
      c.base = alone;
      c.baseName = "alone";
    }
  }
}

bool Bench::anyChosen(std::vector<std::unique_ptr<Case>> const& cs) const {
  for (auto& c : cs) {
    if (chosen(*c, o)) return true;
  }
  return false;
}

bool Bench::clientSections() {
  addClientCases();
  addSlowClientCases();
  if (anyChosen(clients) || anyChosen(slow)) {
    if (!wideServer.start({"--serve", "--serve-threads", std::to_string(cpuCount)}, error, cpus) ||
        !narrowServer.start({"--serve"}, error, cpus)) {
      std::fprintf(stderr, "xnbench: the servers of the client sections: %s\n", error.c_str());
      return false;
    }
  }
  // A batch of the busy walk holds the server for a millisecond or more: a
  // run must hold a good number of them per client for the start and the
  // last client's end not to weigh on the figure, even in a quick run.
  xnb_Options longer = o;
  longer.runSeconds = std::max(o.runSeconds, 0.05);
  std::string runNote;
  if (longer.runSeconds > o.runSeconds) {
    runNote = "; runs of about " + std::to_string(std::lround(longer.runSeconds * 1000)) + " ms";
  }
  if (!measure(clients, longer, error) || !measure(slow, longer, error)) {
    std::fprintf(stderr, "xnbench: %s\n", error.c_str());
    return false;
  }
  if (anyChosen(clients)) {
    printHead(("many clients (each on a connection of its own; one server, busy " + std::to_string(o.clientsBusyNs) +
               " ns per cref; requests run on " + wide + " or 1" + runNote + ")")
                  .c_str());
    for (auto& c : clients) printRow(*c);
  }
  if (anyChosen(slow)) {
    printHead(("one slow client (its parent answers " + std::to_string(kSlowParentUs / 1000) +
               " ms late; crefs/s of the good clients, over \"range\"" + runNote + ")")
                  .c_str());
    for (auto& c : slow) printRow(*c);
  }
  return true;
}

bool Bench::memorySection() {
  memory = o.only.empty() || o.only == "memory";
  if (memory) {
    if (!xnb_measureMemory(o.idleConnections, mem, error)) {
      std::fprintf(stderr, "xnbench: memory: %s\n", error.c_str());
      return false;
    }
    std::printf(
        "\nserver memory (VmRSS): %ld KiB at rest, %ld KiB with %d idle connections, "
        "%ld KiB with one live slot on each\n",
        mem.baseKiB, mem.idleKiB, mem.connections, mem.slotsKiB);
    std::printf("  per idle connection %.2f KiB, per live enumerator slot %.2f KiB\n", mem.perIdleKiB, mem.perSlotKiB);
  }
  return true;
}

// Connecting with a user: the handshake, the offer and the SCRAM exchange
// (the client's PBKDF2 of 4096 rounds included), against a server with users.
void Bench::authSection() {
  if (o.only.empty() || o.only == "auth") {
    std::string dir = "/tmp/xnbench_auth_XXXXXX";
    ko_scramVerifier v;
    if (::mkdtemp(&dir[0]) != nullptr && ko_scramMakeVerifier("bench-password", &v)) {
      std::string usersPath = dir + "/users";
      {
        std::ofstream out(usersPath);
        out << "bench " << ko_scramVerifierText(v) << " *\n";
      }
      ::chmod(usersPath.c_str(), 0600);
      ::setenv("XNB_USERS_FILE", usersPath.c_str(), 1);
      xnb_Child authServer;
      bool started = authServer.start({"--serve"}, error, cpuFor(0));
      ::unsetenv("XNB_USERS_FILE");
      if (!started ||
          !xnb_authConnect(authServer.address(), "bench", "bench-password", o.quick ? 5 : 200, authSeconds, error)) {
        std::fprintf(stderr, "xnbench: auth: %s\n", error.c_str());
        authSeconds = -1;
      }
      authServer.stop();
      ::unlink(usersPath.c_str());
      ::rmdir(dir.c_str());
    }
    if (authSeconds >= 0) {
      std::printf("\nconnect and authenticate (SCRAM-SHA-256) on loopback: %.3f ms a connection\n", authSeconds * 1e3);
    }
  }
}

const Case* Bench::find(std::vector<std::unique_ptr<Case>>& cs, std::string const& prefix, int batch) const {
  for (auto& c : cs) {
    if (c->batch == batch && c->name.compare(0, prefix.size(), prefix) == 0) return c.get();
  }
  return nullptr;
}

void Bench::oneServerTargets() {
  Case& ping = *pingCase;
  for (int b : o.batches) {
    // On loopback packing costs CPU and saves no link: it must not cost much.
    const Case* packed = find(single, "packed, by fillCrefs", b);
    if (b == 10000 && measured(packed) && measured(packed->reference)) {
      double r = ratio(*packed, *packed->reference);
      std::printf("  packed walk, batch %5d: %6.3fx unpacked on loopback (>= 0.8)  %s\n", b, r, verdict(r >= 0.8));
    }
  }
  for (int b : o.batches) {
    const Case* plain = find(single, "plain", b);
    if (!measured(plain) || !measured(plain->reference)) continue;
    double r = ratio(*plain, *plain->reference);
    if (b >= 20 && b <= 10000) {
      std::printf("  plain walk, batch %5d: %6.3fx ideal (>= 0.8)  %s\n", b, r, verdict(r >= 0.8));
      // The same exchange taken by fillCrefs, with the two calls a cref added
      // back: what next()/cref() allow on this machine.
      const Case* bulk = find(single, "plain, by fillCrefs", b);
      if (r < 0.8 && callSeconds > 0 && measured(bulk)) {
        double bound = 1 / (1 / bulk->stats.median + callSeconds);
        std::printf("    (by fillCrefs %.3fx; with next()/cref()'s %.2f ns a cref added, at most %.3fx)\n",
                    ratio(*bulk, *plain->reference), callSeconds * 1e9, bound / plain->reference->stats.median);
      }
    }
  }
  const Case* hints10k = find(single, "hints", 10000);
  if (measured(hints10k) && measured(hints10k->reference)) {
    double r = ratio(*hints10k, *hints10k->reference);
    std::printf("  hint walk, batch 10000: %6.3fx ideal, 4 ints/cref (>= 0.7)  %s\n", r, verdict(r >= 0.7));
  }
  const Case* xnwalk10k = find(single, "xnwalk --count", 10000);
  if (measured(xnwalk10k) && measured(xnwalk10k->reference)) {
    double r = ratio(*xnwalk10k, *xnwalk10k->reference);
    std::printf("  xnwalk --count, batch 10000: %6.3fx plain walk (>= 0.9)  %s\n", r, verdict(r >= 0.9));
  } else if (xnwalk.empty()) {
    std::printf("  xnwalk --count, batch 10000: not measured (no xnwalk beside xnbench)\n");
  }
  const Case* plain20 = find(single, "plain", 20);
  if (measured(plain20) && measured(plain20->reference)) {
    double batchRtt = 20 / plain20->stats.median;
    double idealRtt = 20 / plain20->reference->stats.median;
    // A batch round trip over a ping-pong round trip, run by run.
    double vsPing = 20 * ratio(ping, *plain20);
    double idealVsPing = 20 * ratio(ping, *plain20->reference);
    std::printf(
        "  batch round trip, batch 20: %.1f us = %.3fx ping-pong (<= 1.2)  %s"
        "   [ideal: %.1f us = %.2fx]\n",
        batchRtt * 1e6, vsPing, verdict(vsPing <= 1.2), idealRtt * 1e6, idealVsPing);
  }
}

void Bench::parallelTargets() {
  Case& stream = *streamCase;
  const Case* parallel1 = find(parallel, "parallel, range, 1 server", 10000);
  if (measured(parallel1) && measured(&stream)) {
    double r = ratio(*parallel1, stream);
    std::printf("  parallel walk, 1 server, batch 10000: %6.3fx streaming ideal (>= 0.5)  %s\n", r, verdict(r >= 0.5));
    // Walked by next()/cref(), the walk is no faster than the calls alone.
    if (r < 0.5 && callSeconds > 0) {
      std::printf("    (next()/cref() alone, %.2f ns a cref, allow at most %.3fx)\n", callSeconds * 1e9,
                  1 / callSeconds / stream.stats.median);
    }
  }
  const Case* parallelBulk = find(parallel, "parallel, fillCrefs, 1 server", 10000);
  if (measured(parallelBulk) && measured(&stream)) {
    std::printf("    (the same walk taking its crefs with fillCrefs: %.3fx streaming ideal)\n",
                ratio(*parallelBulk, stream));
  }
  for (bool bulk : {false, true}) {
    std::string name =
        std::string("parallel, depth ") + std::to_string(kParallelDepth) + (bulk ? ", fillCrefs" : "") + ", 1 server";
    const Case* deep = find(parallel, name.c_str(), 10000);
    if (measured(deep) && measured(&stream)) {
      double r = ratio(*deep, stream);
      std::printf("  parallel walk, 1 server, depth %d%s, batch 10000: %6.3fx streaming ideal (>= 0.5)  %s\n",
                  kParallelDepth, bulk ? ", fillCrefs" : "", r, verdict(r >= 0.5));
    }
  }

  std::string busyName = "parallel, busy " + std::to_string(o.busyNs) + " ns, 4 servers";
  for (int b : o.batches) {
    const Case* c = find(parallel, busyName, b);
    if (measured(c) && measured(c->base)) {
      double r = ratio(*c, *c->base);
      std::printf("  parallel busy walk, 4 servers, batch %5d: %6.3fx 1 server (>= 3)  %s\n", b, r, verdict(r >= 3));
    }
  }
}

void Bench::otherTargets() {
  const Case* eight = find(clients, "8 clients, " + wide, kClientsBatch);
  if (measured(eight) && measured(eight->base) && eight->baseName == "1 client") {
    double r = ratio(*eight, *eight->base);
    std::printf("  many clients, 8 clients, %s: %6.3fx 1 client (>= 5)  ", wide.c_str(), r);
    if (cpuCount < 8) {
      std::printf("not applicable (%d CPUs)\n", cpuCount);
    } else {
      std::printf("%s\n", verdict(r >= 5));
    }
  }
  for (Mode const& m : modes) {
    std::string name = std::to_string(o.goodClients) + " good + 1 slow, " + m.threads;
    const Case* c = find(slow, name, kClientsBatch);
    if (!measured(c) || !measured(c->base)) continue;
    double r = ratio(*c, *c->base);
    std::printf("  %d good clients beside a slow one, %s: %6.3fx alone (>= 0.8)  %s\n", o.goodClients,
                m.threads.c_str(), r, verdict(r >= 0.8));
  }
  if (memory) {
    std::printf("  server memory per idle connection: %.2f KiB (<= 16)  %s\n", mem.perIdleKiB,
                verdict(mem.perIdleKiB <= 16));
  }
  if (tlsRatio >= 0) {
    std::printf("  TLS walk at batch 10000 against the plain one: %.2fx (>= 0.5)  %s\n", tlsRatio,
                verdict(tlsRatio >= 0.5));
  }
  if (authSeconds >= 0) {
    std::printf("  connect and authenticate on loopback: %.3f ms (<= 5)  %s\n", authSeconds * 1e3,
                verdict(authSeconds <= 0.005));
  }
  if (o.quick) std::printf("(--quick: figures too short to mean anything; nothing is asserted)\n");
}

int runBenchmarks(xnb_Options const& o) {
  Bench bench(o);
  return bench.run();
}

}  // namespace

int main(int argc, char** argv) {
  xnb_Options options;
  std::string mode, error;
  if (!xnb_parseOptions(argc, argv, options, mode, error)) {
    std::fprintf(stderr, "xnbench: %s\n", error.c_str());
    xnb_usage();
    return 2;
  }
  if (mode == "serve") return xnb_serveMain(options.serveThreads);
  if (mode == "serve-ideal") return xnb_serveIdealMain();
  if (mode == "help") {
    xnb_usage();
    return 0;
  }
  return runBenchmarks(options);
}
