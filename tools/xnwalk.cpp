// xnwalk: walks a remote enumerator, or one on each of several servers at
// once, and prints its crefs one per line.
//
//   xnwalk [options] [--server ADDR]... ENUM [PARAM...]
//   xnwalk --list [--server ADDR]...
//
// Exit status: 0 after a complete walk, 1 when a server or the connection
// failed, 2 for a bad command line, 130 when interrupted.
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "client/xn_client.h"
#include "client/xn_clientMerge.h"
#include "client/xn_credentials.h"
#include "enum/xn_enum.h"
#include "kernel/ko_secretFile.h"
#include "kernel/ko_service.h"
#include "kernel/ko_terminal.h"
#include "kernel/ko_tls.h"
#include "kernel/kt_asyncProcessBox.h"
#include "kernel/ku_VecT.h"
#include "protocol/xn_protocol.h"
#include "tools/xn_cliArgs.h"
#include "tools/xn_crefWriter.h"
#include "tools/xn_enumListing.h"
#include "tools/xn_parentFile.h"
#include "tools/xn_reportCollector.h"
#include "tools/xn_serverList.h"
#include "tools/xn_serverWatch.h"
#include "tools/xn_splitRange.h"
#include "tools/xn_statusLine.h"
#include "tools/xn_version.h"
#include "tools/xn_walkClient.h"
#include "tools/xn_walkControl.h"
#include "tools/xn_walkPlan.h"
#include "tools/xn_walkTicker.h"

namespace {

const char kProgram[] = "xnwalk";
const char kDefaultServer[] = "127.0.0.1:7300";
const double kDefaultTimeout = 30;
const int kExitFailure = 1;
const int kExitUsage = 2;
const int kExitInterrupted = 130;
// A failure line longer than this is cut (a server's text may be any length).
const size_t kLongestFailure = 4096;
// A password longer than this is not one.
const size_t kMaxPassword = 1024;
// Crefs taken from the enumerator at once: a batch larger than this is taken
// in chunks, each followed by the checks made once per batch.
const int kChunk = 4096;
const int kDefaultPipeline = 256;
const int kMaxPipeline = xn_ClientEnum::xn_kMaxPipelineDepth;
const int kMaxConnections = 64;

// The built-in enumerators that walk the range of their first two
// parameters, ascending: their progress can be told from the crefs.
bool walksARange(std::string const& name) {
  for (const char* r : {"range", "hintRange", "busyRange", "rangeMinusParent", "rangeAndParent"}) {
    if (name == r) return true;
  }
  return false;
}

const char kUsage[] =
    "usage: xnwalk [options] [-s ADDR]... [--servers-file FILE]... ENUM [PARAM...]\n"
    "       xnwalk --list [-s ADDR]... [--servers-file FILE]...\n"
    "\n"
    "Walks the enumerator ENUM of an xnserve (or any server of the enumeration\n"
    "service) and prints its crefs, one per line. The PARAMs are ints that the\n"
    "server's factory for ENUM reads, in order (\"range 1 100\": first and last).\n"
    "With several servers the servers are walked in parallel and the crefs come\n"
    "in the order their batches arrive.\n"
    "\n"
    "  -s, --server ADDR    a server: HOST:PORT, HOST (port 7300) or [V6ADDR]:PORT;\n"
    "                       repeat for several; tls://HOST:PORT speaks TLS to it;\n"
    "                       or a fleet named in DNS, looked up at each walk:\n"
    "                       dns:NAME[:PORT] every address of NAME (A and AAAA,\n"
    "                       sorted), each with PORT (default 7300); srv:NAME the\n"
    "                       servers and ports of NAME's SRV records, by priority\n"
    "                       then weight (heaviest first), each target's addresses\n"
    "                       sorted; also in --servers-file and XN_SERVERS\n"
    "  --servers-file FILE  the servers listed in FILE, one address per line\n"
    "                       (blank lines and # comments skipped); may be repeated\n"
    "                       and combined with --server, in the order given\n"
    "  --split              with several servers: divide the first two PARAMs,\n"
    "                       taken as first and last cref, into contiguous equal\n"
    "                       parts, one per server (the other PARAMs go to each)\n"
    "  -b, --batch N        crefs per batch request (default 20)\n"
    "  --ordered            merge the servers' crefs into one ascending walk\n"
    "                       (each server's enumerator must ascend)\n"
    "  --distinct           as --ordered, and each cref once\n"
    "  --pipeline K         batch requests kept in flight on each connection,\n"
    "                       1 to 512 (default 256); a walk with a parent uses 1\n"
    "                       unless the parent flows (see --no-parent-flow)\n"
    "  --connections N      walk each server over N connections at once (1 to 64,\n"
    "                       default 1), dividing the first two PARAMs, taken as\n"
    "                       first and last cref, among them (with --split: among\n"
    "                       all the connections of all the servers); the crefs\n"
    "                       come in the order their batches arrive\n"
    "  --no-compress        offer no packed batches: every batch comes as the\n"
    "                       base protocol's counted ints (by default a server that\n"
    "                       grants packing sends them packed)\n"
    "  --hints              ask for the hints too; prints \"cref frag conf map\"\n"
    "  --format F           how the crefs are printed: lines (the default), csv\n"
    "                       (a header line, then one row per cref) or json (one\n"
    "                       object per line: {\"cref\":5}, with --hints\n"
    "                       {\"cref\":5,\"frag\":0,\"conf\":5,\"map\":5})\n"
    "  --parent-range A:B[:STEP]\n"
    "                       a local parent enumerator: the crefs A..B (every\n"
    "                       STEP-th of them from A, with STEP)\n"
    "  --parent-file FILE   a local parent enumerator: the crefs of FILE, one per\n"
    "                       line (sorted and freed of repeats); - is standard input\n"
    "  --skip-to C          start at the first cref not below C (one server, or\n"
    "                       --ordered)\n"
    "  -c, --count          print only the number of crefs (in the --format), and\n"
    "                       a summary on standard error\n"
    "  --no-parent-flow     answer each ask of the server for parent crefs, as\n"
    "                       without the extension, rather than stream the parent\n"
    "                       ahead where the server grants it\n"
    "  --summary            print a summary on standard error at the end\n"
    "  --timeout S          give up when connecting, or one step of the walk,\n"
    "                       takes more than S seconds (default 30; 0: no limit)\n"
    "  --connect-timeout S  give up connecting after S seconds instead\n"
    "  -q, --quiet          show no progress line and no notes\n"
    "  --tls                speak TLS to every server, checking its certificate\n"
    "                       against the system's trusted CAs and the name dialled\n"
    "  --tls-ca FILE        trust the CAs of FILE (PEM) instead (implies --tls)\n"
    "  --tls-cert FILE      show the client certificate of FILE (PEM), with\n"
    "  --tls-key FILE       its key, to servers that ask for one (implies --tls)\n"
    "  --user NAME          authenticate as NAME to servers that admit users only;\n"
    "                       the password comes from XN_PASSWORD, else from\n"
    "                       ~/.xnpass (lines HOST:PORT:USER:PASSWORD, * for any;\n"
    "                       ignored unless mode 0600 or stricter), else from a\n"
    "                       prompt on the terminal; never from the command line\n"
    "  --list               print the enumerators each server offers, one per\n"
    "                       line with the PARAMs it takes and what it walks (with\n"
    "                       --format json: one JSON object per server), and walk\n"
    "                       nothing\n"
    "  -h, --help           this text\n"
    "  --version            the version of the program and of the service\n"
    "\n"
    "A parent is the client's own enumerator that the server consumes while it\n"
    "serves ENUM (rangeMinusParent subtracts it). With several servers and\n"
    "--split, each server is given the parent crefs of its own part; without\n"
    "--split the servers share the parent, each cref going to one of them.\n"
    "\n"
    "A server that lists its enumerators is asked first: a walk of an ENUM it\n"
    "does not offer, or whose PARAMs do not fit what it declares for ENUM (their\n"
    "number, or a count and that many values), is refused before it begins\n"
    "(exit status 2).\n"
    "\n"
    "The servers: those of --server and --servers-file, in the order given; when\n"
    "there are none, those of the environment variable XN_SERVERS (addresses\n"
    "separated by commas); when it is unset or empty, 127.0.0.1:7300. Without\n"
    "--split or --ordered, several servers each walk ENUM with the same PARAMs\n"
    "and every server's crefs are printed; a note on standard error says so.\n"
    "A fleet (dns:, srv:) stands for its addresses in its place, so --split\n"
    "divides among them; one that does not resolve, or has no address, ends the\n"
    "program before any connection (exit status 1).\n"
    "\n"
    "On a terminal, a walk that lasts shows its progress on standard error, on a\n"
    "line of its own that is erased before crefs go to the same terminal: the\n"
    "crefs so far, the rate and, when the range walked is known (--split,\n"
    "--connections, or range, hintRange, busyRange, rangeMinusParent and\n"
    "rangeAndParent, whose first two PARAMs are the first and last cref), the\n"
    "share done and the time left. Ctrl-C ends the walk (exit status 130).\n"
    "\n"
    "Examples:\n"
    "  xnwalk --server 127.0.0.1:7300 range 1 10\n"
    "  xnwalk --hints --format csv hintRange 1000 1005\n"
    "  XN_SERVERS=10.0.0.1:7300,10.0.0.2:7300 xnwalk --split -c range 1 1000000\n"
    "  xnwalk -s dns:xnserve.walk.svc.cluster.local --split -c range 1 1000000\n"
    "  xnwalk --servers-file servers.txt --split --connections 4 -b 10000 -c \\\n"
    "         range 1 100000000\n"
    "  xnwalk --server 127.0.0.1:7301 --server 127.0.0.1:7302 --split --batch 500 \\\n"
    "         --parent-file every7th.txt --count rangeMinusParent 1 1000000\n";

struct Options {
  std::vector<std::string> servers;
  std::string enumName;
  std::vector<int> params;
  int batch = 20;
  bool hints = false;
  bool split = false;
  bool ordered = false;   // the servers merged in ascending order
  bool distinct = false;  // ordered, each cref once
  bool hasParentRange = false;
  int parentFirst = 0;
  int parentLast = -1;
  int parentStep = 1;  // --parent-range A:B:STEP
  std::string parentFile;
  bool hasSkip = false;
  int skipTo = 0;
  bool countOnly = false;
  bool summary = false;
  bool noParentFlow = false;  // --no-parent-flow
  int pipeline = kDefaultPipeline;
  bool pipelineGiven = false;
  bool quiet = false;           // no progress line, no notes
  double connectTimeout = -1;   // -1: as --timeout
  bool defaultServer = false;  // no server was named: 127.0.0.1:7300
  bool formatGiven = false;
  int connections = 1;
  xn_crefFormat format = xn_crefFormat::lines;
  double timeout = kDefaultTimeout;
  bool list = false;
  bool tls = false;
  ko_tlsClientOptions tlsOptions;
  std::string user;  // --user; empty: no authentication
  bool compress = true;  // --no-compress turns packed batches off
};

xn_walkControl* gControl = nullptr;
kt_asyncProcessBox gKillBox;

// Set while a connection is being opened: the kernel's connect does not look
// at the walk's control, so an interrupt then ends the program at once.
std::atomic<bool> gConnecting{false};

void onInterrupt(int sig) {
  if (gConnecting.load()) {
    std::signal(sig, SIG_DFL);
    std::raise(sig);
    return;
  }
  if (gControl != nullptr) gControl->interrupt();
  gKillBox.kt_asyncKill();
}

// --- Who walks: --user, and where the password comes from ---

// The user of the walk, for failure texts (set once, before any connection).
std::string gAuthUser;

// A server's refusal of a client without a user, said as what to do about it.
std::string mentionUser(std::string const& server) {
  return gAuthUser.empty() ? server + " requires a user (give --user)"
                           : server + " refused user '" + gAuthUser + "' without authentication";
}

// One field of a ~/.xnpass line: up to an unescaped ':', with "\:" and "\\" unescaped.
bool passField(std::string const& line, size_t* at, bool last, std::string* field) {
  field->clear();
  while (*at < line.size()) {
    char c = line[(*at)++];
    if (c == '\\' && *at < line.size()) {
      *field += line[(*at)++];
    } else if (c == ':' && !last) {
      return true;
    } else {
      *field += c;
    }
  }
  return last;
}

// The password of the first line of `text` that matches host, port and user
// (each field itself or "*"), as .pgpass has it. Blank lines and lines
// beginning with '#' are skipped.
bool passwordFromPassFile(std::string const& text, std::string const& host, int port, std::string const& user,
                          std::string* password) {
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(start, end - start);
    start = end + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    size_t at = 0;
    std::string h, p, u, pw;
    if (!passField(line, &at, false, &h) || !passField(line, &at, false, &p) || !passField(line, &at, false, &u) ||
        !passField(line, &at, true, &pw)) {
      continue;
    }
    auto matches = [](std::string const& field, std::string const& value) { return field == "*" || field == value; };
    if (matches(h, host) && matches(p, std::to_string(port)) && matches(u, user)) {
      *password = pw;
      return true;
    }
  }
  return false;
}

// Sets the credentials of every connection from --user: the password from
// XN_PASSWORD, else the first line of ~/.xnpass that matches one of the
// servers (one password serves the whole walk), else a prompt. Nothing
// without --user. False, with the reason in *why, when no password is found.
bool setCredentials(Options const& o, std::string* why) {
  gAuthUser = o.user;
  if (o.user.empty()) return true;
  std::string password;
  bool found = false;
  if (const char* env = std::getenv("XN_PASSWORD")) {
    password = env;
    found = true;
  }
  const char* home = std::getenv("HOME");
  std::string passFile = home != nullptr && *home ? std::string(home) + "/.xnpass" : std::string();
  if (!found && !passFile.empty() && ::access(passFile.c_str(), F_OK) == 0) {
    std::string text, refused;
    if (!ko_readSecretFile(passFile, 1 << 20, &text, &refused)) {
      std::fprintf(stderr, "%s: warning: %s ignored: %s\n", kProgram, passFile.c_str(),
                   xn_printable(refused).c_str());
    } else {
      for (std::string const& server : o.servers) {
        ku_str host;
        int port = 7300;
        if (!ko_parseAddress(ku_str(server.c_str()), 7300, &host, &port)) continue;
        if (passwordFromPassFile(text, host.str(), port, o.user, &password)) {
          found = true;
          break;
        }
      }
    }
    std::fill(text.begin(), text.end(), '\0');
  }
  if (!found) {
    std::string unused;
    found = ko_readHiddenLine(("Password for " + o.user + ": ").c_str(), kMaxPassword, &password, &unused);
  }
  if (!found) {
    *why = "no password for user '" + o.user + "' (set XN_PASSWORD, add it to ~/.xnpass, or run on a terminal)";
    return false;
  }
  xn_setCredentials(o.user, password);
  std::fill(password.begin(), password.end(), '\0');
  return true;
}

// --- (end of --user) ---

// Texts here may carry a server's words: control characters never reach the terminal raw.
int fail(int status, std::string const& text) {
  std::fprintf(stderr, "%s: %s\n", kProgram, xn_printable(text, kLongestFailure).c_str());
  return status;
}

int usageError(std::string const& text) { return fail(kExitUsage, text + " (see xnwalk --help)"); }

// This program's command line with --skip-to C in place of any it had.
std::string resumeCommand(int argc, char** argv, int from) {
  std::string out = kProgram;
  out += " --skip-to " + std::to_string(from);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--skip-to" && i + 1 < argc) {
      ++i;
      continue;
    }
    if (a.compare(0, 10, "--skip-to=") == 0) continue;
    bool plain = !a.empty() && a.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.:/=,@[]+") ==
                                   std::string::npos;
    std::string quoted;
    for (char ch : a) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
    out += " " + (plain ? a : "'" + quoted + "'");
  }
  return out;
}

// Said of a server that failed when no server was named: it was the default.
std::string aboutDefault(Options const& o) {
  if (!o.defaultServer) return std::string();
  return std::string(" (") + kDefaultServer + " is the default server: name one with -s, --servers-file or XN_SERVERS)";
}

// Parses the command line; false with the reason in args.failure().
bool parse(xn_cliArgs& args, Options* o) {
  bool positionalOnly = false;
  while (!args.done() && !args.failed()) {
    std::string value;
    std::string why;
    if (!positionalOnly && args.endOfOptions()) {
      positionalOnly = true;
    } else if (!positionalOnly && args.isOption()) {
      if (args.option("--server", &value) || args.option("-s", &value)) {
        if (!args.failed() && value.empty()) args.fail("--server needs an address");
        o->servers.push_back(value);
      } else if (args.option("--servers-file", &value)) {
        if (!args.failed() && value.empty()) args.fail("--servers-file needs a file name");
        if (!args.failed() && !xn_readServersFile(value, &o->servers, &why)) args.fail("--servers-file: " + why);
      } else if (args.option("--format", &value)) {
        o->formatGiven = true;
        if (!args.failed() && !xn_parseCrefFormat(value, &o->format, &why)) args.fail("--format: " + why);
      } else if (args.option("--batch", &value) || args.option("-b", &value)) {
        if (!args.failed() && !xn_parseCount(value, 1, &o->batch, &why)) args.fail("--batch: " + why);
      } else if (args.flag("--no-compress")) {
        o->compress = false;
      } else if (args.flag("--hints")) {
        o->hints = true;
      } else if (args.flag("--split")) {
        o->split = true;
      } else if (args.flag("--ordered")) {
        o->ordered = true;
      } else if (args.flag("--distinct")) {
        o->ordered = o->distinct = true;
      } else if (args.option("--parent-range", &value)) {
        // A:B, or A:B:STEP: the step follows the last ':' after B's first character.
        std::string range = value;
        size_t second = value.find(':', 1);
        second = second == std::string::npos ? second : value.find(':', second + 2);
        if (!args.failed() && second != std::string::npos) {
          range = value.substr(0, second);
          if (!xn_parseInt(value.substr(second + 1), &o->parentStep, &why) || o->parentStep < 1) {
            args.fail("--parent-range: the step of " + value + " is not a count from 1");
          }
        }
        if (!args.failed() && !xn_parseCrefRange(range, &o->parentFirst, &o->parentLast, &why)) {
          args.fail("--parent-range: " + why);
        }
        // An empty parent is a typing mistake far more often than a wish.
        if (!args.failed() && o->parentFirst > o->parentLast) {
          args.fail("--parent-range: " + value + " holds no cref (" + std::to_string(o->parentFirst) + " is above " +
                    std::to_string(o->parentLast) + ")");
        }
        o->hasParentRange = true;
      } else if (args.option("--parent-file", &value)) {
        if (!args.failed() && value.empty()) args.fail("--parent-file needs a file name");
        o->parentFile = value;
      } else if (args.option("--skip-to", &value)) {
        if (!args.failed() && !xn_parseInt(value, &o->skipTo, &why)) args.fail("--skip-to: " + why);
        o->hasSkip = true;
      } else if (args.option("--pipeline", &value)) {
        o->pipelineGiven = true;
        if (!args.failed() && (!xn_parseCount(value, 1, &o->pipeline, &why) ||
                               o->pipeline > kMaxPipeline)) {
          args.fail("--pipeline: give 1 to " + std::to_string(kMaxPipeline) +
                    (why.empty() ? std::string() : " (" + why + ")"));
        }
      } else if (args.option("--connections", &value)) {
        if (!args.failed() && (!xn_parseCount(value, 1, &o->connections, &why) || o->connections > kMaxConnections)) {
          args.fail("--connections: give 1 to " + std::to_string(kMaxConnections) +
                    (why.empty() ? std::string() : " (" + why + ")"));
        }
      } else if (args.flag("--count") || args.flag("-c")) {
        o->countOnly = true;
      } else if (args.flag("--quiet") || args.flag("-q")) {
        o->quiet = true;
      } else if (args.option("--connect-timeout", &value)) {
        if (!args.failed() && !xn_parseSeconds(value, &o->connectTimeout, &why)) {
          args.fail("--connect-timeout: " + why);
        }
      } else if (args.flag("--no-parent-flow")) {
        o->noParentFlow = true;
      } else if (args.flag("--summary")) {
        o->summary = true;
      } else if (args.flag("--list")) {
        o->list = true;
      } else if (args.flag("--tls")) {
        o->tls = true;
      } else if (args.option("--tls-ca", &value)) {
        o->tls = true;
        o->tlsOptions.caFile = value;
      } else if (args.option("--tls-cert", &value)) {
        o->tls = true;
        o->tlsOptions.certFile = value;
      } else if (args.option("--tls-key", &value)) {
        o->tls = true;
        o->tlsOptions.keyFile = value;
      } else if (args.option("--user", &value)) {
        if (!args.failed() && value.empty()) args.fail("--user needs a name");
        o->user = value;
      } else if (args.option("--timeout", &value)) {
        if (!args.failed() && !xn_parseSeconds(value, &o->timeout, &why)) args.fail("--timeout: " + why);
      } else {
        args.fail(args.unknownOption());
      }
    } else if (o->enumName.empty()) {
      o->enumName = args.take();
    } else {
      std::string word = args.take();
      int v = 0;
      if (!xn_parseInt(word, &v, &why)) {
        args.fail("parameter " + std::to_string(o->params.size() + 1) + ": " + why);
      }
      o->params.push_back(v);
    }
  }
  if (args.failed()) return false;
  if (o->list && !o->enumName.empty()) return args.fail("--list takes no enumerator");
  if (o->enumName.empty() && !o->list) return args.fail("no enumerator named");
  if (o->hasParentRange && !o->parentFile.empty()) {
    return args.fail("--parent-range and --parent-file exclude each other");
  }
  if (o->list && o->formatGiven && o->format == xn_crefFormat::csv) {
    return args.fail("--list prints text or json: --format csv applies to crefs, not to the listing");
  }
  // What is used otherwise than asked is said once, never silently.
  if (o->batch > XN_MAX_BATCH_CREFS) {
    if (!o->quiet) std::fprintf(stderr, "%s: note: --batch %d: a server sends at most %d crefs a batch, so %d are asked for\n",
                 kProgram, o->batch, XN_MAX_BATCH_CREFS, XN_MAX_BATCH_CREFS);
    o->batch = XN_MAX_BATCH_CREFS;
  }
  bool parent = o->hasParentRange || !o->parentFile.empty();
  // A parent that flows walks at the depth given; only one asked for keeps one.
  if (parent && o->noParentFlow && o->pipelineGiven && o->pipeline > 1 && !o->quiet) {
    std::fprintf(stderr,
                 "%s: note: --pipeline %d: a walk with a parent keeps one batch request in flight (its parent "
                 "exchanges come in the middle of the replies)\n",
                 kProgram, o->pipeline);
  }
  // The command line wins; the environment's list stands in for it. A
  // mistake in either is named by where it was made.
  const char* from = "--server";
  if (o->servers.empty()) {
    const char* listed = std::getenv("XN_SERVERS");
    if (listed != nullptr) o->servers = xn_splitServerList(listed);
    from = "XN_SERVERS";
  }
  if (o->servers.empty()) {
    o->servers.push_back(kDefaultServer);
    o->defaultServer = true;
  }
  for (std::string const& entry : o->servers) {
    std::string why;
    if (!xn_checkServerEntry(entry, &why)) {
      // A fleet's mistake names the fleet; an address's says where it was given.
      if (xn_isFleetEntry(entry)) return args.fail(why);
      std::string hint = std::string(from) == "XN_SERVERS" ? " (its servers are separated by commas)" : "";
      return args.fail(std::string(from) + ": " + why + hint);
    }
  }
  if (o->hasSkip && (o->servers.size() > 1 || o->connections > 1) && !o->ordered) {
    return args.fail("--skip-to needs a single server and one connection, or --ordered (a parallel walk cannot skip)");
  }
  return true;
}

// The local parent of each server, or null for none. A range stays a range;
// a file's crefs are sorted and freed of repeats. A split walk gives each
// server the parent crefs of its own part: a parent shared by the servers
// would give each cref to whichever server asked first.
bool buildParents(Options const& o, std::vector<std::vector<int>> const& params, bool split,
                  std::vector<std::unique_ptr<xn_Enum>>* owned, std::vector<xn_Enum*>* parentOf, std::string* why) {
  size_t n = params.size();
  parentOf->assign(n, nullptr);
  std::vector<int> crefs;
  if (o.hasParentRange && o.parentStep > 1) {
    // Every STEP-th cref: a list, as a file's would be.
    for (long long c = o.parentFirst; c <= o.parentLast; c += o.parentStep) crefs.push_back(static_cast<int>(c));
  } else if (o.hasParentRange) {
    if (!split) {
      owned->emplace_back(xn_cEnumDummy(nullptr, o.parentFirst, o.parentLast));
      parentOf->assign(n, owned->back().get());
      return true;
    }
    for (size_t i = 0; i < n; ++i) {
      owned->emplace_back(xn_cEnumDummy(nullptr, std::max(o.parentFirst, params[i][0]),
                                        std::min(o.parentLast, params[i][1])));
      (*parentOf)[i] = owned->back().get();
    }
    return true;
  }
  if (!o.hasParentRange && o.parentFile.empty()) return true;
  if (!o.hasParentRange && !xn_readCrefFile(o.parentFile, &crefs, why)) return false;
  owned->emplace_back(xn_cEnumArray(nullptr, crefs.data(), static_cast<int>(crefs.size()), 0, 0));
  xn_Enum* whole = owned->back().get();
  if (!split) {
    parentOf->assign(n, whole);
    return true;
  }
  const int* begin = whole->array();
  const int* end = begin + whole->size();
  for (size_t i = 0; i < n; ++i) {
    const int* from = std::lower_bound(begin, end, params[i][0]);
    const int* to = std::upper_bound(from, end, params[i][1]);
    std::vector<int> part(from, to);
    owned->emplace_back(xn_cEnumArray(nullptr, part.data(), static_cast<int>(part.size()), 1, 0));
    (*parentOf)[i] = owned->back().get();
  }
  return true;
}

struct Walked {
  long long crefs = 0;
  long long batches = 0;
  bool anyCref = false;  // lastCref holds the last cref taken
  int lastCref = 0;
  double seconds = 0;
  bool outputFailed = false;
};

std::string summaryLine(Walked const& w, size_t servers, size_t connections) {
  char text[256];
  double rate = w.seconds > 0 ? w.crefs / w.seconds : 0;
  std::string over = connections > servers ? " over " + std::to_string(connections) + " connections" : "";
  std::snprintf(text, sizeof text, "%lld crefs from %zu server%s%s in %lld batches, %.3f s, %.0f crefs/s", w.crefs,
                servers, servers == 1 ? "" : "s", over.c_str(), w.batches, w.seconds, rate);
  return text;
}

// Why a client's connection broke, or empty when it did not.
std::string lostConnection(xn_ClientEnum* c) {
  int error = c->xn_lostError();
  ko_File* f = dynamic_cast<ko_File*>(c->stream);
  if (f != nullptr && (f->readFailed() || f->writeFailed())) error = f->lastError();
  if (error < 0) return std::string();
  if (error == 0) return "the server closed the connection";
  return std::string("the connection broke: ") + std::strerror(error);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc && std::string(argv[i]) != "--"; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    }
    if (a == "--version") {
      std::printf("%s %s (service %s)\n", kProgram, xn_toolsVersion(), xn_serviceText().c_str());
      return 0;
    }
  }
  Options o;
  xn_cliArgs args(argc, argv, "sb");
  if (!parse(args, &o)) return usageError(args.failure());
  if (o.noParentFlow) xn_setParentFlow(false);
  // The fleets named in DNS stand for the addresses they have now, at this
  // walk; the rest of the program sees only addresses.
  {
    const size_t entries = o.servers.size();
    std::string why;
    if (!xn_expandServers(o.servers, &o.servers, &why)) return fail(kExitFailure, why);
    if (o.hasSkip && o.servers.size() > entries && !o.ordered) {
      return usageError("--skip-to needs a single server and one connection, or --ordered (the fleets gave " +
                        std::to_string(o.servers.size()) + " servers)");
    }
  }

  {
    std::string why;
    if (!setCredentials(o, &why)) return fail(kExitUsage, why);
  }
  if (o.tls) {
    std::string why;
    std::shared_ptr<ko_tlsContext> tls = ko_tlsClientContext(o.tlsOptions, &why);
    if (!tls) return usageError("--tls: " + why);
    ko_setConnectTls(tls);
  }

  xn_setCompression(o.compress);

  xn_reportCollector reports;
  xn_walkControl control(o.timeout);
  gControl = &control;
  std::signal(SIGINT, onInterrupt);
  std::signal(SIGTERM, onInterrupt);
  // Connecting has its own limit when given; otherwise a step's.
  double connectSeconds = o.connectTimeout >= 0 ? o.connectTimeout : o.timeout;
  if (connectSeconds > 0) ko_setConnectTimeout(static_cast<long>(connectSeconds * 1e6));
  if (o.list) {
    gConnecting.store(true);
    return xn_printServerListings(o.servers, o.timeout, stdout, kProgram, o.format == xn_crefFormat::json);
  }

  // One part per connection: the server it goes to and its parameters.
  xn_walkRequest request;
  request.servers = static_cast<int>(o.servers.size());
  request.params = o.params;
  request.split = o.split;
  request.connections = o.connections;
  request.rangeEnumerator = walksARange(o.enumName);
  std::vector<xn_walkPart> plan;
  std::string why;
  if (!xn_planWalk(request, &plan, &why)) return usageError(why);
  const size_t n = plan.size();
  const bool parallel = n > 1;
  const bool divided = (o.split && o.servers.size() > 1) || o.connections > 1;
  std::vector<std::vector<int>> params;
  for (auto const& part : plan) params.push_back(part.params);
  if (o.servers.size() > 1 && !o.split && !o.ordered && !o.quiet) {
    std::string walked = o.enumName;
    for (int v : o.params) walked += " " + std::to_string(v);
    std::fprintf(stderr, "%s: note: the %zu servers each walk %s (no --split), and the crefs of every server are printed\n",
                 kProgram, o.servers.size(), walked.c_str());
  }
  auto serverOf = [&](size_t part) -> std::string const& { return o.servers[static_cast<size_t>(plan[part].server)]; };

  std::vector<std::unique_ptr<xn_Enum>> parents;
  std::vector<xn_Enum*> parentOf;
  if (!buildParents(o, params, divided, &parents, &parentOf, &why)) return usageError(why);
  // A parallel walk learns from the parent which servers are at work.
  xn_serverWatch watch(static_cast<int>(n));
  if (parallel && parentOf[0] != nullptr) {
    xn_Enum* shared = divided ? nullptr : new xn_watchedParent(parentOf[0], &watch, -1);
    if (shared != nullptr) parents.emplace_back(shared);
    for (size_t i = 0; i < n; ++i) {
      if (shared == nullptr) {
        parents.emplace_back(new xn_watchedParent(parentOf[i], &watch, static_cast<int>(i)));
        parentOf[i] = parents.back().get();
      } else {
        parentOf[i] = shared;
      }
    }
  }

  std::vector<xn_ClientEnum*> clients;
  auto destroyClients = [&]() {
    for (xn_ClientEnum*& c : clients) {
      xn_Enum* e = c;
      xn_kEnum(e);
      c = nullptr;
    }
    clients.clear();
  };

  // Before any create: the servers that list their enumerators say whether
  // they have ENUM and whether it takes these parameters; their connections
  // then carry the walk.
  xn_walkPreflight preflight;
  gConnecting.store(true);
  // A user's listing (by name or by certificate) leaves out what the user may
  // not create: the server's refusal says why better than "no enumerator".
  const bool namesComplete = o.user.empty() && o.tlsOptions.certFile.empty();
  xn_walkPreflight::Outcome checked = preflight.run(o.servers, o.enumName, o.params, o.timeout, namesComplete);
  gConnecting.store(false);
  if (checked != xn_walkPreflight::kReady) {
    bool refused = checked == xn_walkPreflight::kRefused;
    return fail(refused ? kExitUsage : kExitFailure, preflight.text() + (refused ? "" : aboutDefault(o)));
  }

  for (size_t i = 0; i < n; ++i) {
    control.beginStep();
    gConnecting.store(true);
    ko_File* f = preflight.take(static_cast<size_t>(plan[i].server));
    if (f == nullptr) f = xn_connectToService(ku_str(serverOf(i).c_str()));
    gConnecting.store(false);
    if (f == nullptr) {
      destroyClients();
      if (control.interrupted()) return fail(kExitInterrupted, "interrupted");
      return fail(kExitFailure,
                  (reports.any() ? reports.firstText() : "cannot connect to " + serverOf(i)) + aboutDefault(o));
    }
    ku_str name(o.enumName.c_str());
    xn_Enum* p = parentOf[i];
    xn_ClientEnum* c = o.hints ? static_cast<xn_ClientEnum*>(new xn_walkHintClient(f, p, name, &control))
                               : static_cast<xn_ClientEnum*>(new xn_walkPlainClient(f, p, name, &control));
    clients.push_back(c);
    // Ctrl-C ends any wait of the client at once.
    c->xn_SetKillBox(&gKillBox);
    for (int v : params[i]) f->writeInt(v);
    control.beginStep();
    c->xn_DoneClientInfo();
    if (c->slot < 0 || reports.any()) {
      std::string text = control.interrupted()  ? std::string("interrupted")
                         : control.timedOut()   ? "no answer within " + xn_secondsText(o.timeout)
                         : reports.any()        ? reports.firstText()
                                                : std::string("the create request failed");
      // The server stops reading where the factory stopped, so a count of
      // parameters it did not expect shows as a create it could not read.
      bool unread = !control.interrupted() && !control.timedOut() && reports.any() &&
                    reports.firstKind() == ku_errKind::badRequest;
      if (unread) {
        text += " (the server's enumerator takes another number of parameters than the " +
                std::to_string(params[i].size()) + " given, or has no such name)";
      }
      // A server that admits users only refuses the create (the first request).
      bool wantsUser = !control.interrupted() && !control.timedOut() && reports.any() &&
                       reports.firstKind() == ku_errKind::unauthenticated;
      control.giveUp();
      destroyClients();
      if (wantsUser) return fail(kExitFailure, mentionUser(serverOf(i)));
      return fail(control.interrupted() ? kExitInterrupted : kExitFailure, serverOf(i) + ": " + text);
    }
    c->xn_SetBufferSize(o.batch);
    // A walk with a parent that does not flow answers the server's parent
    // requests in the middle of its replies: the library keeps it at one
    // batch request at a time.
    c->xn_SetPipelineDepth(o.pipeline);
  }

  xn_crefWriter out(stdout, o.format, o.hints);
  if (!o.countOnly) out.begin();
  Walked walked;
  // Progress goes to standard error on a terminal; when standard output is a
  // terminal too, the crefs erase the progress line before they are written.
  const bool errIsTerminal = ko_isTerminal(2);
  const bool outIsTerminal = ko_isTerminal(1);
  xn_statusLine progressLine(stderr);
  if (errIsTerminal && outIsTerminal) out.shareTerminal(&progressLine);
  auto started = std::chrono::steady_clock::now();
  {
    std::unique_ptr<xn_ClientArrayEnum> all;
    // --ordered: the merge stands in for the parallel walk, on any number of servers.
    std::unique_ptr<xn_ClientMergeEnum> merge;
    xn_Enum* e = clients[0];
    if (parallel || o.ordered) {
      ku_VecT<xn_ClientEnum*> handed;
      for (xn_ClientEnum* c : clients) {
        // The parallel enumerator polls for replies; the clients' time-out
        // bounds a reply cut short, and is the walk's own (a kill, made by the
        // ticker for a silent server or by Ctrl-C, ends any wait sooner).
        c->timeout = static_cast<int>(xn_timeoutUs(o.timeout));
        handed.ku_append(c);
      }
      if (o.ordered) {
        merge.reset(new xn_ClientMergeEnum(&handed, &gKillBox, o.distinct));
        e = merge.get();
      } else {
        all.reset(new xn_ClientArrayEnum(&handed, &gKillBox));
        e = all.get();
      }
      clients.clear();  // the parallel enumerator owns them now
    }
    // A parallel walk ends when a server that owes an answer stays silent too long.
    std::atomic<int> silentServer{-1};
    const int64_t timeoutNs = static_cast<int64_t>(o.timeout * 1e9);
    xn_walkTicker::Setup tick;
    tick.shouldEnd = [&]() {
      if (control.interrupted()) return true;
      // A merge leaves a server's answer unread while its crefs wait their
      // turn; it bounds its own waits.
      if (timeoutNs <= 0 || merge) return false;
      int silent = watch.silentFor(timeoutNs);
      if (silent < 0) return false;
      silentServer.store(silent);
      control.markTimedOut();
      return true;
    };
    tick.killBox = parallel || merge ? &gKillBox : nullptr;
    // A terminal sees the crefs of a walk that waits within a tick.
    if (outIsTerminal && !o.countOnly) tick.onTick = [&out] { out.flush(); };
    tick.progress = errIsTerminal && !o.quiet ? &progressLine : nullptr;
    // The progress of each part: how much of its span lies behind the last
    // cref it gave (its parameters say the span; the crefs come ascending).
    std::vector<long long> partDone(n, 0);
    long long spanDone = 0;
    for (auto const& part : plan) {
      if (!part.spanKnown) {
        tick.span = 0;
        break;
      }
      tick.span += xn_spanOf(part.first, part.last);
    }
    const bool spanKnown = tick.span > 0;
    auto advance = [&](size_t part, long long done) {
      long long span = xn_spanOf(plan[part].first, plan[part].last);
      done = std::max(0LL, std::min(done, span));
      if (done > partDone[part]) {
        spanDone += done - partDone[part];
        partDone[part] = done;
      }
    };
    xn_walkTicker ticker(std::move(tick));
    watch.heardAll();
    control.beginStep();
    short ok = e->first();
    if (ok && o.hasSkip) {
      control.beginStep();
      ok = e->skipCref(o.skipTo);
    }
    // Scratch rows: the crefs (and hints) of a chunk of a batch.
    std::vector<int> rows(kChunk);
    std::vector<int> frags, confs, maps;
    if (o.hints) {
      frags.resize(kChunk);
      confs.resize(kChunk);
      maps.resize(kChunk);
    }
    // Everything but the crefs themselves is looked at once per batch (or
    // per chunk of a large one): the clock, the interrupt, the progress.
    while (ok) {
      const size_t at = merge ? static_cast<size_t>(merge->currentClient())
                              : parallel ? static_cast<size_t>(all->current) : 0;
      xn_ClientEnum* from = merge ? merge->client(static_cast<int>(at)) : parallel ? all->clients[at] : clients[0];
      // A merge counts the batches it takes itself.
      if (!merge && from->batchPos == 0) {
        ++walked.batches;
        if (all) {
          watch.heard(all->current);
          for (int i = 0; i < all->clientCount; ++i) {
            if (all->doneFlags[i] == 0) continue;
            watch.finished(i);
            if (spanKnown) advance(static_cast<size_t>(i), xn_spanOf(plan[i].first, plan[i].last));
          }
        }
      }
      int lastCref = 0;
      // The enumerator stands on a cref; the rest of its batch comes without
      // another exchange, so it is taken whole before the next one is asked
      // for. A merge takes its crefs from every server's batch in turn: it is
      // walked a chunk at a time.
      long long rest = merge ? kChunk - 1 : static_cast<long long>(from->batchCount) - from->batchPos - 1;
      const bool oneByOne = o.hints;
      bool ended = false;
      bool first = true;
      do {
        int want = static_cast<int>(std::min<long long>(rest < 0 ? 0 : rest, kChunk - (first ? 1 : 0)));
        int got = 0;
        if (first) rows[got++] = e->cref();
        if (oneByOne) {
          if (first && o.hints) {
            frags[0] = e->fragIndex();
            confs[0] = e->confIndex();
            maps[0] = e->mapIndex();
          }
          for (int k = 0; k < want; ++k) {
            if (!e->next()) {
              ended = true;
              break;
            }
            rows[got] = e->cref();
            if (o.hints) {
              frags[got] = e->fragIndex();
              confs[got] = e->confIndex();
              maps[got] = e->mapIndex();
            }
            ++got;
          }
        } else {
          int filled = want > 0 ? e->fillCrefs(rows.data() + got, want) : 0;
          if (filled < want) ended = true;
          got += filled;
        }
        rest -= got - (first ? 1 : 0);
        first = false;
        if (got > 0) {
          lastCref = rows[static_cast<size_t>(got - 1)];
          walked.anyCref = true;
          walked.lastCref = lastCref;
        }
        walked.crefs += got;
        if (!o.countOnly) {
          if (o.hints) {
            out.crefsWithHints(rows.data(), frags.data(), confs.data(), maps.data(), got);
          } else {
            out.crefs(rows.data(), got);
          }
        }
      } while (rest > 0 && !ended);
      if (spanKnown) {
        // A merge's chunk ends on a cref of whichever server it then stands on.
        size_t of = merge && merge->currentClient() >= 0 ? static_cast<size_t>(merge->currentClient()) : at;
        advance(of, static_cast<long long>(lastCref) - plan[of].first + 1);
      }
      ticker.setProgress(walked.crefs, spanDone);
      if (!o.countOnly && out.failed()) break;
      if (control.interrupted()) break;
      // A fill that stopped short met the end of the walk (or its failure).
      if (ended) {
        ok = 0;
        break;
      }
      control.beginStep();
      ok = e->next();
    }
    if (merge) walked.batches = merge->batchesTaken();
    walked.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    ticker.stop();
    out.flush();
    walked.outputFailed = out.failed();

    // A walk that ended in 0 is complete unless it failed (the enumerator
    // says so, and which server it was).
    bool walkFailed = merge ? merge->failed() : parallel ? all->failed() : clients[0]->failed();
    bool reportedInWalk = reports.any();
    bool complete = !ok && !control.interrupted() && !control.timedOut() && !walkFailed && !reportedInWalk &&
                    !walked.outputFailed;
    if (!complete) control.giveUp();
    std::string failure = reports.any() ? reports.firstText() : std::string();
    std::string failedServer = parallel ? std::string() : serverOf(0);
    if (walkFailed) {
      int at = merge ? merge->failedClient() : parallel ? all->failedClient() : 0;
      xn_ClientEnum* c = merge ? merge->client(at) : parallel ? all->clients[at] : clients[0];
      failure = (merge ? merge->failedText() : parallel ? all->failedText() : c->failedText()).str();
      failedServer = serverOf(static_cast<size_t>(at));
      // A broken connection says more than the protocol error it caused, and
      // a reply cut short at the time-out is a server that did not answer.
      std::string lost = lostConnection(c);
      if (!lost.empty()) failure = lost;
      if ((parallel || merge) && c->xn_lostError() == ETIMEDOUT) {
        silentServer.store(at);
        control.markTimedOut();
      }
    }
    // The destroy exchanges: any report they cause comes after the walk's own.
    all.reset();
    merge.reset();
    destroyClients();
    // A destroy the server refused leaves its enumerator behind: not a clean end.
    if (complete && !reportedInWalk && reports.any()) {
      failure = "the enumerator was not destroyed: " + reports.firstText();
    }

    if (control.interrupted()) {
      return fail(kExitInterrupted, "interrupted after " + std::to_string(walked.crefs) + " crefs");
    }
    if (control.timedOut()) {
      int silent = silentServer.load();
      std::string who = !parallel ? serverOf(0) : silent >= 0 ? serverOf(static_cast<size_t>(silent))
                                                                : std::string("the servers");
      return fail(kExitFailure, "no answer from " + who + " within " + xn_secondsText(o.timeout) + " (after " +
                                    std::to_string(walked.crefs) + " crefs)");
    }
    if (!failure.empty()) {
      std::string line = failedServer.empty() ? failure : failedServer + ": " + failure;
      // How far it got, and, where a walk in ascending order can go on from
      // there (one server, or the merge), the command that does.
      if (!complete) {
        line += " (after " + std::to_string(walked.crefs) + " crefs";
        bool resumable = (n == 1 || merge) && walked.anyCref && walked.lastCref < INT_MAX && !o.countOnly;
        if (resumable) line += "; resume with: " + resumeCommand(argc, argv, walked.lastCref + 1);
        line += ")";
      }
      return fail(kExitFailure, line);
    }
    if (walked.outputFailed) return fail(kExitFailure, "cannot write the crefs to standard output");
  }

  if (o.countOnly) {
    xn_crefWriter result(stdout, o.format, false);
    result.count(walked.crefs);
    if (!result.flush()) return fail(kExitFailure, "cannot write the count to standard output");
  }
  if (o.countOnly || o.summary) std::fprintf(stderr, "%s: %s\n", kProgram, summaryLine(walked, o.servers.size(), n).c_str());
  return 0;
}
