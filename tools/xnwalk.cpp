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
#include <deque>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "client/xn_client.h"
#include "client/xn_clientMerge.h"
#include "client/xn_credentials.h"
#include "client/xn_serverWalk.h"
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
#include "tools/xn_walkSingle.h"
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
// Parts of a server's share for each of its connections, handed out as the
// connections come free (--connections N > 1): more parts even out a
// connection that lags; each move to the next part costs that connection a
// round trip with nothing to do.
const int kPartsPerConnection = 4;

// The crefs a part gives where its enumerator walks exactly its range (the
// built-in range enumerators; a parent takes crefs away); else -1.
long long crefsOfPart(std::string const& name, xn_walkPart const& part) {
  const bool exact = name == "range" || name == "hintRange" || name == "busyRange";
  return exact && part.spanKnown ? xn_spanOf(part.first, part.last) : -1;
}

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
    "                       all the connections of all the servers) in 4 parts\n"
    "                       a connection, each connection taking its server's\n"
    "                       next part as its own ends (one part a connection\n"
    "                       with a parent or --ordered); the crefs come in the\n"
    "                       order their batches arrive\n"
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
  bool quiet = false;          // no progress line, no notes
  double connectTimeout = -1;  // -1: as --timeout
  bool defaultServer = false;  // no server was named: 127.0.0.1:7300
  bool formatGiven = false;
  int connections = 1;
  xn_crefFormat format = xn_crefFormat::lines;
  double timeout = kDefaultTimeout;
  bool list = false;
  bool tls = false;
  ko_tlsClientOptions tlsOptions;
  std::string user;      // --user; empty: no authentication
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
      std::fprintf(stderr, "%s: warning: %s ignored: %s\n", kProgram, passFile.c_str(), xn_printable(refused).c_str());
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

// A word of a command line as a POSIX shell reads it back: as it is when it
// holds nothing the shell would take otherwise, else in single quotes.
std::string shellWord(std::string const& a) {
  bool plain =
      !a.empty() && a.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789-_.:/=,@[]+") ==
                        std::string::npos;
  std::string quoted;
  for (char ch : a) quoted += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return plain ? a : "'" + quoted + "'";
}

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
    out += " " + shellWord(a);
  }
  return out;
}

// Seconds as an option takes them back: "30", "0.5".
std::string secondsWord(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", seconds);
  std::string t = text;
  while (!t.empty() && t.back() == '0') t.pop_back();
  if (!t.empty() && t.back() == '.') t.pop_back();
  return t;
}

// The command that walks one part of a divided walk alone, on its server and
// with the options that shape what it prints and how it connects, and, with
// `skip`, from cref `from` on. The options that divide (--split,
// --connections) and those that name other servers are left out.
std::string partCommand(Options const& o, std::string const& server, std::vector<int> const& params, bool skip,
                        int from) {
  const Options defaults;
  std::vector<std::string> w{"-s", server};
  auto add = [&w](std::string const& option, std::string const& value) {
    w.push_back(option);
    w.push_back(value);
  };
  const bool tlsFiles = !o.tlsOptions.caFile.empty() || !o.tlsOptions.certFile.empty() || !o.tlsOptions.keyFile.empty();
  if (o.tls && !tlsFiles) w.push_back("--tls");
  if (!o.tlsOptions.caFile.empty()) add("--tls-ca", o.tlsOptions.caFile);
  if (!o.tlsOptions.certFile.empty()) add("--tls-cert", o.tlsOptions.certFile);
  if (!o.tlsOptions.keyFile.empty()) add("--tls-key", o.tlsOptions.keyFile);
  if (!o.user.empty()) add("--user", o.user);
  if (o.batch != defaults.batch) add("-b", std::to_string(o.batch));
  if (o.hints) w.push_back("--hints");
  if (o.formatGiven) {
    add("--format", o.format == xn_crefFormat::csv ? "csv" : o.format == xn_crefFormat::json ? "json" : "lines");
  }
  if (!o.compress) w.push_back("--no-compress");
  if (o.pipelineGiven) add("--pipeline", std::to_string(o.pipeline));
  if (o.hasParentRange) {
    add("--parent-range", std::to_string(o.parentFirst) + ":" + std::to_string(o.parentLast) +
                              (o.parentStep > 1 ? ":" + std::to_string(o.parentStep) : std::string()));
  }
  if (!o.parentFile.empty()) add("--parent-file", o.parentFile);
  if (o.noParentFlow) w.push_back("--no-parent-flow");
  if (o.timeout != defaults.timeout) add("--timeout", secondsWord(o.timeout));
  if (o.connectTimeout >= 0) add("--connect-timeout", secondsWord(o.connectTimeout));
  if (o.countOnly) w.push_back("-c");
  if (o.summary) w.push_back("--summary");
  if (o.quiet) w.push_back("-q");
  // A name that looks like an option follows "--", and the skip goes before it.
  const bool dashed = !o.enumName.empty() && o.enumName[0] == '-';
  if (skip && dashed) add("--skip-to", std::to_string(from));
  if (dashed) w.push_back("--");
  w.push_back(o.enumName);
  for (int v : params) w.push_back(std::to_string(v));
  if (skip && !dashed) add("--skip-to", std::to_string(from));
  std::string out = kProgram;
  for (std::string const& word : w) out += " " + shellWord(word);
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
        if (!args.failed() && (!xn_parseCount(value, 1, &o->pipeline, &why) || o->pipeline > kMaxPipeline)) {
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
    if (!o->quiet)
      std::fprintf(stderr, "%s: note: --batch %d: a server sends at most %d crefs a batch, so %d are asked for\n",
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
      owned->emplace_back(
          xn_cEnumDummy(nullptr, std::max(o.parentFirst, params[i][0]), std::min(o.parentLast, params[i][1])));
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
  double rate = w.seconds > 0 ? static_cast<double>(w.crefs) / w.seconds : 0;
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

// --- The program: the options, then connect, walk and report ---

// --help and --version are answered before anything else is looked at.
bool answeredAtOnce(int argc, char** argv) {
  for (int i = 1; i < argc && std::string(argv[i]) != "--"; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::fputs(kUsage, stdout);
      return true;
    }
    if (a == "--version") {
      std::printf("%s %s (service %s)\n", kProgram, xn_toolsVersion(), xn_serviceText().c_str());
      return true;
    }
  }
  return false;
}

// What the options ask of the process before any connection: the fleets
// resolved, the credentials, TLS and packing. False, with the exit status in
// *status, when the walk cannot begin.
bool prepare(Options* o, int* status) {
  if (o->noParentFlow) xn_setParentFlow(false);
  std::string why;
  // The fleets named in DNS stand for the addresses they have now, at this
  // walk; the rest of the program sees only addresses.
  const size_t entries = o->servers.size();
  if (!xn_expandServers(o->servers, &o->servers, &why)) {
    *status = fail(kExitFailure, why);
    return false;
  }
  if (o->hasSkip && o->servers.size() > entries && !o->ordered) {
    *status = usageError("--skip-to needs a single server and one connection, or --ordered (the fleets gave " +
                         std::to_string(o->servers.size()) + " servers)");
    return false;
  }
  if (!setCredentials(*o, &why)) {
    *status = fail(kExitUsage, why);
    return false;
  }
  if (o->tls) {
    std::shared_ptr<ko_tlsContext> tls = ko_tlsClientContext(o->tlsOptions, &why);
    if (!tls) {
      *status = usageError("--tls: " + why);
      return false;
    }
    ko_setConnectTls(tls);
  }
  xn_setCompression(o->compress);
  return true;
}

// Ctrl-C and SIGTERM go to the walk's control; connecting has its own limit
// when given, otherwise a step's.
void watchSignals(Options const& o, xn_walkControl* control) {
  gControl = control;
  std::signal(SIGINT, onInterrupt);
  std::signal(SIGTERM, onInterrupt);
  double connectSeconds = o.connectTimeout >= 0 ? o.connectTimeout : o.timeout;
  if (connectSeconds > 0) ko_setConnectTimeout(static_cast<long>(connectSeconds * 1e6));
}

// One walk from its plan to its end: the parts, their parents, the
// connections and the walk over them. Members go in reverse: the walk (or
// the clients not yet handed to it), the parents, the watch they tell, the
// listed connections not taken.
struct Session {
  explicit Session(Options const& options) : o(options) {}
  ~Session() { destroyClients(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  std::string const& serverOf(size_t part) const { return o.servers[static_cast<size_t>(plan[part].server)]; }
  // The clients not handed to a walk, each with its destroy exchange.
  void destroyClients() {
    for (xn_ClientEnum*& c : clients) {
      xn_Enum* e = c;
      xn_kEnum(e);
      c = nullptr;
    }
    clients.clear();
  }

  Options const& o;
  std::vector<xn_walkPart> plan;  // one part per connection: the one it walks now
  // The parts still to be walked, taken by each server's connections as
  // their own parts end (empty unless the parts are handed out so).
  xn_partQueue rest;
  bool handedOut = false;
  std::vector<std::vector<int>> params;
  bool parallel = false;  // more than one part
  bool divided = false;   // the parts divide the range among them
  // The clients are walked by a walk that polls them (the parallel walk or
  // the merge), not each by its own waits.
  bool pooled = false;
  xn_walkPreflight preflight;
  std::unique_ptr<xn_serverWatch> watch;
  std::vector<std::unique_ptr<xn_Enum>> parents;
  std::vector<xn_Enum*> parentOf;
  std::vector<xn_ClientEnum*> clients;  // until the walk takes them
  std::unique_ptr<xn_serverWalk> walk;
};

// The parts, one per connection, and the parent of each. False, with the
// exit status in *status, for a plan that makes no sense.
bool planParts(Session* s, int* status) {
  Options const& o = s->o;
  xn_walkRequest request;
  request.servers = static_cast<int>(o.servers.size());
  request.params = o.params;
  request.split = o.split;
  request.connections = o.connections;
  request.rangeEnumerator = walksARange(o.enumName);
  // Several connections to a server walk its share in parts handed out as
  // each connection comes free, so that one that lags holds up one part,
  // not the walk. A parent's crefs are cut to each part and the merge walks
  // its parts in order: those keep one part per connection.
  const bool hasParent = o.hasParentRange || !o.parentFile.empty();
  s->handedOut = o.connections > 1 && !o.ordered && !hasParent;
  if (s->handedOut) request.partsPerConnection = kPartsPerConnection;
  std::string why;
  if (!xn_planWalk(request, &s->plan, &s->rest, &why)) {
    *status = usageError(why);
    return false;
  }
  const size_t n = s->plan.size();
  s->parallel = n > 1;
  s->divided = (o.split && o.servers.size() > 1) || o.connections > 1;
  s->pooled = s->parallel || o.ordered;
  for (auto const& part : s->plan) s->params.push_back(part.params);
  if (o.servers.size() > 1 && !o.split && !o.ordered && !o.quiet) {
    std::string walked = o.enumName;
    for (int v : o.params) walked += " " + std::to_string(v);
    std::fprintf(stderr,
                 "%s: note: the %zu servers each walk %s (no --split), and the crefs of every server are printed\n",
                 kProgram, o.servers.size(), walked.c_str());
  }
  if (!buildParents(o, s->params, s->divided, &s->parents, &s->parentOf, &why)) {
    *status = usageError(why);
    return false;
  }
  // A parallel walk learns from the parent which servers are at work.
  s->watch.reset(new xn_serverWatch(static_cast<int>(n)));
  if (s->parallel && s->parentOf[0] != nullptr) {
    xn_Enum* shared = s->divided ? nullptr : new xn_watchedParent(s->parentOf[0], s->watch.get(), -1);
    if (shared != nullptr) s->parents.emplace_back(shared);
    for (size_t i = 0; i < n; ++i) {
      if (shared == nullptr) {
        s->parents.emplace_back(new xn_watchedParent(s->parentOf[i], s->watch.get(), static_cast<int>(i)));
        s->parentOf[i] = s->parents.back().get();
      } else {
        s->parentOf[i] = shared;
      }
    }
  }
  return true;
}

// The create request of part i gave no slot, or a report: the exit status,
// after destroying the clients so far.
int createFailed(Session* s, size_t i, xn_walkControl& control, xn_reportCollector& reports) {
  std::string text = control.interrupted() ? std::string("interrupted")
                     : control.timedOut()  ? "no answer within " + xn_secondsText(s->o.timeout)
                     : reports.any()       ? reports.firstText()
                                           : std::string("the create request failed");
  // The server stops reading where the factory stopped, so a count of
  // parameters it did not expect shows as a create it could not read.
  bool unread =
      !control.interrupted() && !control.timedOut() && reports.any() && reports.firstKind() == ku_errKind::badRequest;
  if (unread) {
    text += " (the server's enumerator takes another number of parameters than the " +
            std::to_string(s->params[i].size()) + " given, or has no such name)";
  }
  // A server that admits users only refuses the create (the first request).
  bool wantsUser = !control.interrupted() && !control.timedOut() && reports.any() &&
                   reports.firstKind() == ku_errKind::unauthenticated;
  control.giveUp();
  s->destroyClients();
  if (wantsUser) return fail(kExitFailure, mentionUser(s->serverOf(i)));
  return fail(control.interrupted() ? kExitInterrupted : kExitFailure, s->serverOf(i) + ": " + text);
}

// Opens the connection of part i (a listed one where the preflight kept it)
// and creates its enumerator there. False, with the exit status in *status,
// after destroying the clients so far.
bool connectPart(Session* s, size_t i, xn_walkControl& control, xn_reportCollector& reports, int* status) {
  Options const& o = s->o;
  control.beginStep();
  gConnecting.store(true);
  ko_File* f = s->preflight.take(static_cast<size_t>(s->plan[i].server));
  if (f == nullptr) f = xn_connectToService(ku_str(s->serverOf(i).c_str()));
  gConnecting.store(false);
  if (f == nullptr) {
    s->destroyClients();
    *status = control.interrupted()
                  ? fail(kExitInterrupted, "interrupted")
                  : fail(kExitFailure, (reports.any() ? reports.firstText() : "cannot connect to " + s->serverOf(i)) +
                                           aboutDefault(o));
    return false;
  }
  ku_str name(o.enumName.c_str());
  xn_Enum* p = s->parentOf[i];
  xn_ClientEnum* c = o.hints ? static_cast<xn_ClientEnum*>(new xn_walkHintClient(f, p, name, &control))
                             : static_cast<xn_ClientEnum*>(new xn_walkPlainClient(f, p, name, &control));
  s->clients.push_back(c);
  // Ctrl-C ends any wait of the client at once.
  c->xn_SetKillBox(&gKillBox);
  for (int v : s->params[i]) f->writeInt(v);
  control.beginStep();
  c->xn_DoneClientInfo();
  if (c->slot < 0 || reports.any()) {
    *status = createFailed(s, i, control, reports);
    return false;
  }
  c->xn_SetBufferSize(o.batch);
  // A walk with a parent that does not flow answers the server's parent
  // requests in the middle of its replies: the library keeps it at one
  // batch request at a time.
  c->xn_SetPipelineDepth(o.pipeline);
  // A range says how many batches its walk takes: a long one starts with the
  // depth in flight rather than growing to it over several round trips, and
  // a short one asks for no more than its batches and the empty one after.
  const long long crefs = crefsOfPart(o.enumName, s->plan[i]);
  if (crefs >= 0 && o.batch > 0) {
    const long long batches = (crefs + o.batch - 1) / o.batch;
    const long long start = std::min<long long>(batches + 1, o.pipeline);
    if (start > xn_ClientEnum::xn_kFirstDepth) c->xn_SetPipelineStart(static_cast<int>(start));
  }
  return true;
}

// Before any create: the servers that list their enumerators say whether
// they have ENUM and whether it takes these parameters; their connections
// then carry the walk. Then the enumerator of every part is created. False,
// with the exit status in *status, when the walk cannot begin.
bool connectAll(Session* s, xn_walkControl& control, xn_reportCollector& reports, int* status) {
  Options const& o = s->o;
  gConnecting.store(true);
  // A user's listing (by name or by certificate) leaves out what the user may
  // not create: the server's refusal says why better than "no enumerator".
  const bool namesComplete = o.user.empty() && o.tlsOptions.certFile.empty();
  xn_walkPreflight::Outcome checked = s->preflight.run(o.servers, o.enumName, o.params, o.timeout, namesComplete);
  gConnecting.store(false);
  if (checked != xn_walkPreflight::kReady) {
    bool refused = checked == xn_walkPreflight::kRefused;
    *status = fail(refused ? kExitUsage : kExitFailure, s->preflight.text() + (refused ? "" : aboutDefault(o)));
    return false;
  }
  for (size_t i = 0; i < s->plan.size(); ++i) {
    if (!connectPart(s, i, control, reports, status)) return false;
  }
  return true;
}

// Where the crefs go, and the walk's progress line. Progress goes to
// standard error on a terminal; when standard output is a terminal too, the
// crefs erase the progress line before they are written.
struct Output {
  explicit Output(Options const& o)
      : crefs(stdout, o.format, o.hints),
        errIsTerminal(ko_isTerminal(2)),
        outIsTerminal(ko_isTerminal(1)),
        progressLine(stderr) {
    if (errIsTerminal && outIsTerminal) crefs.shareTerminal(&progressLine);
  }

  xn_crefWriter crefs;
  const bool errIsTerminal;
  const bool outIsTerminal;
  xn_statusLine progressLine;
};

// How a walk ended, for the report.
struct Ending {
  bool complete = false;        // every cref walked, written, and the enumerators destroyed
  bool reportedInWalk = false;  // a report came before the destroy exchanges
  std::string failure;          // empty: none
  std::string failedServer;     // the server the failure is about; empty: none named
  int silentServer = -1;        // the part whose server stayed silent, or -1
  // What each part of a divided walk (not merged) gave, for the lines that
  // go on from where it stopped; empty for other walks.
  struct Part {
    xn_walkPart part;
    bool started = false;  // a connection took it
    bool done = false;     // its server said it had no more
    long long crefs = 0;
    bool anyCref = false;  // lastCref holds the last cref it gave
    int lastCref = 0;
  };
  std::vector<Part> parts;  // in the order of the range
  int lostPart = -1;        // the part the failure is about, or -1
};

// The walk over the session's clients, from the first cref to the destroy
// exchanges. Runs on the program's thread; the ticker's thread reads the
// control, the watch and silentServer_ (an atomic), nothing else of it.
class WalkRun {
 public:
  WalkRun(Session* s, xn_walkControl& control, Output* out, Walked* walked)
      : s_(s), o_(s->o), control_(control), out_(out), walked_(walked), rows_(kChunk) {
    if (o_.hints) {
      frags_.resize(kChunk);
      confs_.resize(kChunk);
      maps_.resize(kChunk);
    }
  }

  // Walks to the end, an interrupt or a failure, says how it ended in *end,
  // then destroys the walk with its clients.
  void run(xn_reportCollector& reports, Ending* end);

 private:
  void makeWalk();
  xn_walkTicker::Setup tickerSetup();
  void heardBatch(int at);
  bool takeBatch(int* lastCref);
  int takeWithHints(bool first, int want, int got, bool* ended);
  void advance(size_t part, long long done);
  bool nextPart(int client, std::vector<int>* params, long long* crefs);
  long long exactCrefs(xn_walkPart const& part) const;
  void judge(short ok, xn_reportCollector& reports, Ending* end);
  void trackParts();
  Ending::Part* partOf(int client, int cref);
  int unfinishedPartOf(int client) const;

  Session* s_;
  Options const& o_;
  xn_walkControl& control_;
  Output* out_;
  Walked* walked_;
  // A parallel walk ends when a server that owes an answer stays silent too long.
  std::atomic<int> silentServer_{-1};
  // The progress of each part: how much of its span lies behind the last
  // cref it gave (its parameters say the span; the crefs come ascending).
  std::vector<long long> partDone_;
  long long spanDone_ = 0;
  bool spanKnown_ = false;
  long long batchesSeen_ = 0;  // the walk's batchesTaken() at the last look
  // What each part gave (a divided walk, not merged: each batch comes whole
  // from one part), in the order of the range; the parts each connection
  // took, in the order it took them; the parts still queued for each
  // server, in the order the queue hands them out.
  std::vector<Ending::Part> parts_;
  std::vector<std::vector<size_t>> taken_;
  std::vector<std::deque<size_t>> queued_;
  // Scratch rows: the crefs (and hints) of a chunk of a batch.
  std::vector<int> rows_;
  std::vector<int> frags_, confs_, maps_;
};

// The walk that fits the plan takes the clients: the merge for --ordered,
// the parallel walk for several parts, one server's walk otherwise.
void WalkRun::makeWalk() {
  std::vector<xn_ClientEnum*>& clients = s_->clients;
  if (!s_->pooled) {
    s_->walk.reset(new xn_singleWalk(clients[0]));
    clients.clear();
    return;
  }
  ku_VecT<xn_ClientEnum*> handed;
  for (xn_ClientEnum* c : clients) {
    // The parallel enumerator polls for replies; the clients' time-out
    // bounds a reply cut short, and is the walk's own (a kill, made by the
    // ticker for a silent server or by Ctrl-C, ends any wait sooner).
    c->timeout = static_cast<int>(xn_timeoutUs(o_.timeout));
    handed.ku_append(c);
  }
  if (o_.ordered) {
    s_->walk.reset(new xn_ClientMergeEnum(&handed, &gKillBox, o_.distinct));
  } else {
    auto* array = new xn_ClientArrayEnum(&handed, &gKillBox);
    s_->walk.reset(array);
    if (s_->handedOut) {
      array->xn_SetNextPart(
          ku_str(o_.enumName.c_str()),
          [this](int client, std::vector<int>* params, long long* crefs) { return nextPart(client, params, crefs); });
      for (size_t i = 0; i < s_->plan.size(); ++i) array->xn_SetPartCrefs(static_cast<int>(i), exactCrefs(s_->plan[i]));
    }
  }
  clients.clear();  // the walk owns them now
}

xn_walkTicker::Setup WalkRun::tickerSetup() {
  const int64_t timeoutNs = static_cast<int64_t>(o_.timeout * 1e9);
  xn_walkTicker::Setup tick;
  tick.shouldEnd = [this, timeoutNs]() {
    if (control_.interrupted()) return true;
    // A merge leaves a server's answer unread while its crefs wait their
    // turn; it bounds its own waits.
    if (timeoutNs <= 0 || o_.ordered) return false;
    int silent = s_->watch->silentFor(timeoutNs);
    if (silent < 0) return false;
    silentServer_.store(silent);
    control_.markTimedOut();
    return true;
  };
  tick.killBox = s_->pooled ? &gKillBox : nullptr;
  // A terminal sees the crefs of a walk that waits within a tick.
  xn_crefWriter* crefs = &out_->crefs;
  if (out_->outIsTerminal && !o_.countOnly) tick.onTick = [crefs] { crefs->flush(); };
  tick.progress = out_->errIsTerminal && !o_.quiet ? &out_->progressLine : nullptr;
  partDone_.assign(s_->plan.size(), 0);
  for (auto const& part : s_->plan) {
    if (!part.spanKnown) {
      tick.span = 0;
      break;
    }
    tick.span += xn_spanOf(part.first, part.last);
  }
  if (tick.span > 0) {
    for (auto const& queue : s_->rest.waiting)
      for (auto const& part : queue) tick.span += xn_spanOf(part.first, part.last);
  }
  spanKnown_ = tick.span > 0;
  return tick;
}

void WalkRun::advance(size_t part, long long done) {
  long long span = xn_spanOf(s_->plan[part].first, s_->plan[part].last);
  done = std::max(0LL, std::min(done, span));
  if (done > partDone_[part]) {
    spanDone_ += done - partDone_[part];
    partDone_[part] = done;
  }
}

// Connection `client` has walked its part: the next one of its server, if
// any is left. Its part's span counts as done.
bool WalkRun::nextPart(int client, std::vector<int>* params, long long* crefs) {
  const size_t at = static_cast<size_t>(client);
  xn_walkPart part;
  const int server = s_->plan[at].server;
  if (!s_->rest.take(server, &part)) return false;
  if (!parts_.empty()) {
    // A part whose size is not known moves on only at its end.
    if (exactCrefs(s_->plan[at]) < 0 && !taken_[at].empty()) parts_[taken_[at].back()].done = true;
    auto& queue = queued_[static_cast<size_t>(server)];
    if (!queue.empty()) {
      parts_[queue.front()].started = true;
      taken_[at].push_back(queue.front());
      queue.pop_front();
    }
  }
  if (spanKnown_) {
    advance(at, xn_spanOf(s_->plan[at].first, s_->plan[at].last));
    partDone_[at] = 0;
  }
  s_->plan[at] = part;
  *params = part.params;
  *crefs = exactCrefs(part);
  return true;
}

long long WalkRun::exactCrefs(xn_walkPart const& part) const { return crefsOfPart(o_.enumName, part); }

// Every part of the walk, the connections' first ones taken and the rest
// queued, in the order of the range (the plan's and the queues' parts
// ascend within each server, and the servers' shares follow each other).
void WalkRun::trackParts() {
  struct From {
    xn_walkPart part;
    int client;  // the connection that has it, or -1: queued
  };
  std::vector<From> all;
  for (size_t i = 0; i < s_->plan.size(); ++i) all.push_back({s_->plan[i], static_cast<int>(i)});
  for (auto const& queue : s_->rest.waiting)
    for (auto const& part : queue) all.push_back({part, -1});
  const bool known = std::all_of(all.begin(), all.end(), [](From const& f) { return f.part.spanKnown; });
  if (known) {
    std::stable_sort(all.begin(), all.end(), [](From const& a, From const& b) {
      return a.part.server != b.part.server ? a.part.server < b.part.server : a.part.first < b.part.first;
    });
  }
  parts_.assign(all.size(), Ending::Part());
  taken_.assign(s_->plan.size(), std::vector<size_t>());
  queued_.assign(s_->rest.waiting.size(), std::deque<size_t>());
  for (size_t k = 0; k < all.size(); ++k) {
    parts_[k].part = all[k].part;
    if (all[k].client >= 0) {
      parts_[k].started = true;
      taken_[static_cast<size_t>(all[k].client)].push_back(k);
    } else {
      queued_[static_cast<size_t>(all[k].part.server)].push_back(k);
    }
  }
}

// The part a batch of connection `client` that ended on `cref` came from: a
// connection may have asked for its next part before the crefs of the one
// before are all in, and the range says which; else the one it took last.
Ending::Part* WalkRun::partOf(int client, int cref) {
  std::vector<size_t> const& took = taken_[static_cast<size_t>(client)];
  if (took.empty()) return nullptr;
  for (size_t k : took) {
    xn_walkPart const& part = parts_[k].part;
    if (!parts_[k].done && exactCrefs(part) >= 0 && cref >= part.first && cref <= part.last) return &parts_[k];
  }
  return &parts_[took.back()];
}

// The first part connection `client` took and did not finish, or -1.
int WalkRun::unfinishedPartOf(int client) const {
  if (client < 0 || static_cast<size_t>(client) >= taken_.size()) return -1;
  for (size_t k : taken_[static_cast<size_t>(client)])
    if (!parts_[k].done) return static_cast<int>(k);
  return -1;
}

// When the walk has taken a batch since the last look: the server of client
// `at` is alive, and those that sent their last are done.
void WalkRun::heardBatch(int at) {
  xn_serverWalk* walk = s_->walk.get();
  long long taken = walk->batchesTaken();
  if (taken == batchesSeen_) return;
  batchesSeen_ = taken;
  if (at >= 0) s_->watch->heard(at);
  for (int i = 0; i < walk->clientCount(); ++i) {
    if (!walk->clientDone(i)) continue;
    s_->watch->finished(i);
    if (spanKnown_)
      advance(static_cast<size_t>(i),
              xn_spanOf(s_->plan[static_cast<size_t>(i)].first, s_->plan[static_cast<size_t>(i)].last));
  }
}

// Up to `want` crefs more with their hints, one next() at a time, after the
// `got` rows already filled; the rows filled then.
int WalkRun::takeWithHints(bool first, int want, int got, bool* ended) {
  xn_serverWalk* e = s_->walk.get();
  if (first) {
    frags_[0] = e->fragIndex();
    confs_[0] = e->confIndex();
    maps_[0] = e->mapIndex();
  }
  for (int k = 0; k < want; ++k) {
    if (!e->next()) {
      *ended = true;
      break;
    }
    const size_t row = static_cast<size_t>(got);
    rows_[row] = e->cref();
    frags_[row] = e->fragIndex();
    confs_[row] = e->confIndex();
    maps_[row] = e->mapIndex();
    ++got;
  }
  return got;
}

// Takes and writes the crefs from the one the walk stands on to the end of
// the batch it stands in (a chunk at a time), or one chunk of a merge; true
// when the walk ended on the way.
bool WalkRun::takeBatch(int* lastCref) {
  xn_serverWalk* e = s_->walk.get();
  // The rest of a batch comes without another exchange, so it is taken whole
  // before the next one is asked for. A merge takes its crefs from every
  // server's batch in turn: it is walked a chunk at a time.
  long long rest = e->batchRest();
  if (rest < 0) rest = kChunk - 1;
  bool ended = false;
  bool first = true;
  do {
    int want = static_cast<int>(std::min<long long>(rest < 0 ? 0 : rest, kChunk - (first ? 1 : 0)));
    int got = 0;
    if (first) rows_[static_cast<size_t>(got++)] = e->cref();
    if (o_.hints) {
      got = takeWithHints(first, want, got, &ended);
    } else {
      int filled = want > 0 ? e->fillCrefs(rows_.data() + got, want) : 0;
      if (filled < want) ended = true;
      got += filled;
    }
    rest -= got - (first ? 1 : 0);
    first = false;
    if (got > 0) {
      *lastCref = rows_[static_cast<size_t>(got - 1)];
      walked_->anyCref = true;
      walked_->lastCref = *lastCref;
    }
    walked_->crefs += got;
    if (!o_.countOnly) {
      if (o_.hints) {
        out_->crefs.crefsWithHints(rows_.data(), frags_.data(), confs_.data(), maps_.data(), got);
      } else {
        out_->crefs.crefs(rows_.data(), got);
      }
    }
  } while (rest > 0 && !ended);
  return ended;
}

void WalkRun::run(xn_reportCollector& reports, Ending* end) {
  auto started = std::chrono::steady_clock::now();
  makeWalk();
  xn_serverWalk* walk = s_->walk.get();
  xn_walkTicker ticker(tickerSetup());
  s_->watch->heardAll();
  control_.beginStep();
  if (s_->divided && !o_.ordered) trackParts();
  short ok = walk->first();
  if (ok && o_.hasSkip) {
    control_.beginStep();
    ok = walk->skipCref(o_.skipTo);
  }
  // Everything but the crefs themselves is looked at once per batch (or
  // per chunk of a large one): the clock, the interrupt, the progress.
  while (ok) {
    const int at = walk->currentClient();
    heardBatch(at);
    int lastCref = 0;
    const long long before = walked_->crefs;
    const bool ended = takeBatch(&lastCref);
    Ending::Part* part = !parts_.empty() && at >= 0 && walked_->crefs > before ? partOf(at, lastCref) : nullptr;
    if (part != nullptr) {
      part->crefs += walked_->crefs - before;
      part->anyCref = true;
      part->lastCref = lastCref;
      const long long exact = exactCrefs(part->part);
      if (exact >= 0 && part->crefs >= exact) part->done = true;
    }
    if (spanKnown_) {
      // A merge's chunk ends on a cref of whichever server it then stands on.
      const int now = walk->currentClient();
      const size_t of = static_cast<size_t>(now >= 0 ? now : at);
      advance(of, static_cast<long long>(lastCref) - s_->plan[of].first + 1);
    }
    ticker.setProgress(walked_->crefs, spanDone_);
    if (!o_.countOnly && out_->crefs.failed()) break;
    if (control_.interrupted()) break;
    // A fill that stopped short met the end of the walk (or its failure).
    if (ended) {
      ok = 0;
      break;
    }
    control_.beginStep();
    ok = walk->next();
  }
  walked_->batches = walk->batchesTaken();
  walked_->seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
  ticker.stop();
  out_->crefs.flush();
  walked_->outputFailed = out_->crefs.failed();
  judge(ok, reports, end);
  // The destroy exchanges: any report they cause comes after the walk's own.
  s_->walk.reset();
  s_->destroyClients();
  // A destroy the server refused leaves its enumerator behind: not a clean end.
  if (end->complete && !end->reportedInWalk && reports.any()) {
    end->failure = "the enumerator was not destroyed: " + reports.firstText();
  }
}

// A walk that ended in 0 is complete unless it failed (the walk says so, and
// which server it was).
void WalkRun::judge(short ok, xn_reportCollector& reports, Ending* end) {
  xn_serverWalk* walk = s_->walk.get();
  const bool walkFailed = walk->failed();
  end->reportedInWalk = reports.any();
  end->complete = !ok && !control_.interrupted() && !control_.timedOut() && !walkFailed && !end->reportedInWalk &&
                  !walked_->outputFailed;
  if (!end->complete) control_.giveUp();
  end->failure = reports.any() ? reports.firstText() : std::string();
  end->failedServer = s_->parallel ? std::string() : s_->serverOf(0);
  if (walkFailed) {
    const int at = walk->failedClient();
    xn_ClientEnum* c = walk->client(at);
    end->failure = walk->failedText().str();
    end->failedServer = s_->serverOf(static_cast<size_t>(at));
    // A broken connection says more than the protocol error it caused, and
    // a reply cut short at the time-out is a server that did not answer.
    std::string lost = lostConnection(c);
    if (!lost.empty()) end->failure = lost;
    if (s_->pooled && c->xn_lostError() == ETIMEDOUT) {
      silentServer_.store(at);
      control_.markTimedOut();
    }
  }
  end->silentServer = silentServer_.load();
  if (!parts_.empty()) {
    // A connection that is done has walked every part it took.
    for (size_t i = 0; i < taken_.size(); ++i) {
      if (!walk->clientDone(static_cast<int>(i))) continue;
      for (size_t k : taken_[i]) parts_[k].done = true;
    }
    end->lostPart = unfinishedPartOf(walkFailed ? walk->failedClient() : end->silentServer);
    end->parts = parts_;
  }
}

// One line for each part of a divided walk that its failure left unwalked
// (the part that failed, and those still walking when the walk stopped): the
// crefs it gave, and the command that walks the rest of it alone. A part
// ascends when its enumerator walks the range of its first two parameters
// ascending (the built-in ones); the rest of any other is not known, so it
// is walked again whole.
void reportParts(Session const& s, Ending const& end) {
  Options const& o = s.o;
  const bool ascends = walksARange(o.enumName);
  for (size_t i = 0; i < end.parts.size(); ++i) {
    Ending::Part const& p = end.parts[i];
    xn_walkPart const& part = p.part;
    // A part that gave its last cref has nothing left, said or not.
    if (p.done || (ascends && p.anyCref && p.lastCref >= part.last)) continue;
    std::string what = o.enumName;
    for (int v : part.params) what += " " + std::to_string(v);
    const std::string server = o.servers[static_cast<size_t>(part.server)];
    const std::string of = " of " + std::to_string(end.parts.size());
    if (!p.started) {
      // The parts of a server that no connection took follow each other in
      // the range: one command walks them all.
      size_t j = i;
      while (part.spanKnown && part.params.size() >= 2 && j + 1 < end.parts.size()) {
        xn_walkPart const& next = end.parts[j + 1].part;
        if (end.parts[j + 1].started || next.server != part.server || !next.spanKnown ||
            next.params.size() != part.params.size() ||
            !std::equal(part.params.begin() + 2, part.params.end(), next.params.begin() + 2))
          break;
        ++j;
      }
      std::vector<int> params = part.params;
      if (j > i) {
        params[1] = end.parts[j].part.last;
        what = o.enumName;
        for (int v : params) what += " " + std::to_string(v);
      }
      const std::string which = j > i ? "parts " + std::to_string(i + 1) + " to " + std::to_string(j + 1) + of + " (" +
                                            what + " on " + server + ") were not started; walk them with: "
                                      : "part " + std::to_string(i + 1) + of + " (" + what + " on " + server +
                                            ") was not started; walk it with: ";
      fail(kExitFailure, which + partCommand(o, server, params, false, 0));
      i = j;
      continue;
    }
    std::string line = "part " + std::to_string(i + 1) + of + " (" + what + " on " + server + ") " +
                       (static_cast<int>(i) == end.lostPart ? "was lost" : "stopped with the walk") + " after " +
                       std::to_string(p.crefs) + " crefs";
    if (ascends) {
      line += "; resume with: " + partCommand(o, server, part.params, true, p.anyCref ? p.lastCref + 1 : part.first);
    } else {
      line += "; " + o.enumName + " is not known to give its crefs in ascending order: walk the part again with: " +
              partCommand(o, server, part.params, false, 0);
    }
    fail(kExitFailure, line);
  }
}

// The exit status, with the line that says why the walk did not end well,
// or the count and the summary of one that did.
int report(Session const& s, xn_walkControl& control, Ending const& end, Walked const& walked, int argc, char** argv) {
  Options const& o = s.o;
  if (control.interrupted()) {
    return fail(kExitInterrupted, "interrupted after " + std::to_string(walked.crefs) + " crefs");
  }
  if (control.timedOut()) {
    std::string who = !s.parallel             ? s.serverOf(0)
                      : end.silentServer >= 0 ? s.serverOf(static_cast<size_t>(end.silentServer))
                                              : std::string("the servers");
    const int status = fail(kExitFailure, "no answer from " + who + " within " + xn_secondsText(o.timeout) +
                                              " (after " + std::to_string(walked.crefs) + " crefs)");
    reportParts(s, end);
    return status;
  }
  if (!end.failure.empty()) {
    std::string line = end.failedServer.empty() ? end.failure : end.failedServer + ": " + end.failure;
    // How far it got, and, where a walk in ascending order can go on from
    // there (one server, or the merge), the command that does.
    if (!end.complete) {
      line += " (after " + std::to_string(walked.crefs) + " crefs";
      bool resumable = (s.plan.size() == 1 || o.ordered) && walked.anyCref && walked.lastCref < INT_MAX && !o.countOnly;
      if (resumable) line += "; resume with: " + resumeCommand(argc, argv, walked.lastCref + 1);
      line += ")";
    }
    const int status = fail(kExitFailure, line);
    if (!end.complete) reportParts(s, end);
    return status;
  }
  if (walked.outputFailed) return fail(kExitFailure, "cannot write the crefs to standard output");
  if (o.countOnly) {
    xn_crefWriter result(stdout, o.format, false);
    result.count(walked.crefs);
    if (!result.flush()) return fail(kExitFailure, "cannot write the count to standard output");
  }
  if (o.countOnly || o.summary) {
    std::fprintf(stderr, "%s: %s\n", kProgram, summaryLine(walked, o.servers.size(), s.plan.size()).c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (answeredAtOnce(argc, argv)) return 0;
  Options o;
  xn_cliArgs args(argc, argv, "sb");
  if (!parse(args, &o)) return usageError(args.failure());
  int status = 0;
  if (!prepare(&o, &status)) return status;

  xn_reportCollector reports;
  xn_walkControl control(o.timeout);
  watchSignals(o, &control);
  if (o.list) {
    gConnecting.store(true);
    return xn_printServerListings(o.servers, o.timeout, stdout, kProgram, o.format == xn_crefFormat::json);
  }

  Session session(o);
  if (!planParts(&session, &status)) return status;
  if (!connectAll(&session, control, reports, &status)) return status;

  Output out(o);
  if (!o.countOnly) out.crefs.begin();
  Walked walked;
  Ending end;
  WalkRun(&session, control, &out, &walked).run(reports, &end);
  return report(session, control, end, walked, argc, argv);
}
