// The command line of xnbench.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bench/xnbench.h"

namespace {

// Turns the argument vector into an xnb_Options and a mode string, and prints the help text.
// xnb_parseOptions goes over the arguments twice, first for --quick and then for the rest, and
// lets parseInt and parseList write straight into the options, so these are usable only after a
// true result. A number counts only when the text up to its end is decimal and lies between the
// caller's lower bound and 1000000000; "5x", an empty text and a value too large for a long, which
// strtol clamps, are refused.
bool parseInt(const char* text, int low, int& value) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0' || v < low || v > 1000000000) return false;
  value = static_cast<int>(v);
  return true;
}

// Splits at commas and needs a number of at least 1 in each place. For "20,100" the first comma is
// at 2, so "20" is stored and start becomes 3; the next search finds no comma, so "100" is stored
// and the loop ends. The old list is cleared first, so a refused text leaves just the items before
// the bad one.
bool parseList(const char* text, std::vector<int>& values) {
  values.clear();
  std::string all(text);
  size_t start = 0;
  // With <= an empty text or a trailing comma still yields one last empty item, which parseInt
  // refuses: "20," fails instead of passing as "20".
  while (start <= all.size()) {
    size_t comma = all.find(',', start);
    std::string item = all.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    int v = 0;
    if (!parseInt(item.c_str(), 1, v)) return false;
    values.push_back(v);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return !values.empty();
}

}  // namespace

void xnb_usage() {
  std::printf(
      "usage: xnbench [--quick] [--runs N] [--run-ms MS] [--batches 20,100,...]\n"
      "               [--servers 1,2,4,8] [--busy-ns NS] [--connections N] [--only TEXT]\n"
      "               [--clients 1,4,8] [--clients-busy-ns NS] [--good-clients N] [--no-pin]\n"
      "  Starts its servers on 127.0.0.1, walks from one client (from several, each on a\n"
      "  connection of its own, in the client sections) and prints crefs per second\n"
      "  (median of the runs, with min and max), each set beside a minimal request/reply\n"
      "  protocol over the same loopback (and one streaming request that carries every\n"
      "  int at once), and the servers' memory.\n"
      "  --quick     a small version that runs in seconds\n"
      "  --runs      measured runs per case (default 7)\n"
      "  --run-ms    the aim for one run in milliseconds (default 100)\n"
      "  --batches   batch sizes (default 20,100,1000,10000)\n"
      "  --servers   server counts of the parallel walk (default 1,2,4,8)\n"
      "  --busy-ns   CPU time per cref of the busy servers (default 5000)\n"
      "  --clients   client counts of the many-clients walks (default 1,4,8)\n"
      "  --clients-busy-ns  CPU time per cref of the many-clients walks (default 1500)\n"
      "  --good-clients  clients walking beside the slow one (default 4)\n"
      "  --connections  idle connections for the memory figures (default 1000)\n"
      "  --only      only the walks whose names or sections contain TEXT (\"memory\": the\n"
      "              memory alone; \"many clients\", \"one slow client\", \"hostile\n"
      "              neighbours\": those sections),\n"
      "              for profiling one case\n"
      "  --no-pin    let the system place the processes (by default, when there are\n"
      "              enough CPUs, the client and each server get a CPU of their own)\n");
}

bool xnb_parseOptions(int argc, char** argv, xnb_Options& o, std::string& mode, std::string& error) {
  mode = "bench";
  // --quick sets smaller defaults; explicit settings win wherever they stand.
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--quick")) {
      o.quick = true;
      o.runs = 3;
      o.runSeconds = 0.01;
      o.idleConnections = 100;
    }
  }
  for (int i = 1; i < argc; ++i) {
    const char* a = argv[i];
    // Null for the last argument, so an option that needs a value cannot match there and ends in
    // the error branch. A value that does not parse takes the same way, and the error then names
    // the option, not the value.
    const char* value = i + 1 < argc ? argv[i + 1] : nullptr;
    int ms = 0;
    if (!std::strcmp(a, "--serve")) {
      // Parsing goes on after a mode argument, so the last one given wins.
      mode = "serve";
    } else if (!std::strcmp(a, "--serve-ideal")) {
      mode = "serve-ideal";
    } else if (!std::strcmp(a, "--help") || !std::strcmp(a, "-h")) {
      mode = "help";
    } else if (!std::strcmp(a, "--quick")) {
    } else if (!std::strcmp(a, "--runs") && value && parseInt(value, 1, o.runs)) {
      // Steps over the value just used; the next turn would otherwise take it for an option.
      ++i;
    } else if (!std::strcmp(a, "--run-ms") && value && parseInt(value, 1, ms)) {
      o.runSeconds = ms / 1000.0;
      ++i;
    } else if (!std::strcmp(a, "--batches") && value && parseList(value, o.batches)) {
      ++i;
    } else if (!std::strcmp(a, "--servers") && value && parseList(value, o.serverCounts)) {
      ++i;
    } else if (!std::strcmp(a, "--busy-ns") && value && parseInt(value, 0, o.busyNs)) {
      ++i;
    } else if (!std::strcmp(a, "--clients") && value && parseList(value, o.clientCounts)) {
      ++i;
    } else if (!std::strcmp(a, "--clients-busy-ns") && value && parseInt(value, 0, o.clientsBusyNs)) {
      ++i;
    } else if (!std::strcmp(a, "--good-clients") && value && parseInt(value, 1, o.goodClients)) {
      ++i;
    } else if (!std::strcmp(a, "--serve-threads") && value && parseInt(value, 1, o.serveThreads)) {
      ++i;
    } else if (!std::strcmp(a, "--no-pin")) {
      o.pin = false;
    } else if (!std::strcmp(a, "--only") && value) {
      o.only = value;
      ++i;
    } else if (!std::strcmp(a, "--connections") && value && parseInt(value, 1, o.idleConnections)) {
      ++i;
    } else {
      error = std::string("unknown or malformed argument: ") + a;
      return false;
    }
  }
  return true;
}
