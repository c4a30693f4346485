// xnserve: a server host for the built-in enumerators.
//
//   xnserve [--listen ADDR] [--threads N] [--idle-limit S] [--request-limit S]
//           [--max-requests N] [--stop-grace S] [--parent-batch N] [--bench-enums] [--load PLUGIN]...
//           [--handshake-timeout S] [--max-connections N] [--max-connections-per-peer N]
//           [--idle-timeout S] [--request-deadline S]
//           [--quiet | --verbose] [--log-level L] [--log-format text|json]
//           [--metrics ADDR] [--plugin-dir DIR] [--max-slots N]
//           [--max-connection-memory BYTES] [--max-memory BYTES] [--users FILE]
//           [--config FILE] [--log-file PATH] [--no-compress]
//
// Registers the built-in factories (and with --bench-enums the benchmark
// one, busyRange), announces the enumeration service on ADDR
// (default 127.0.0.1:7300; port 0 picks a free port), prints
// "listening on HOST:PORT" on standard output, and serves until SIGINT or
// SIGTERM; it then ends after the requests in progress (waiting for them no
// longer than the stop grace) and exits 0. Requests
// of different connections run in parallel on up to N threads (default: the
// number of CPUs). SIGHUP reopens the log file and reads the users file
// and the metrics token file again.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "kernel/ko_File.h"
#include "kernel/ko_http.h"
#include "kernel/ko_library.h"
#include "kernel/ko_log.h"
#include "kernel/ko_memoryBudget.h"
#include "kernel/ko_secretFile.h"
#include "kernel/ko_service.h"
#include "kernel/ko_signalWatch.h"
#include "kernel/ko_tls.h"
#include "kernel/ku_assert.h"
#include "kernel/ku_str.h"
#include "server/xn_builtins.h"
#include "server/xn_metrics.h"
#include "server/xn_plugin.h"
#include "server/xn_server.h"
#include "server/xn_serverUsers.h"
#include "tools/xn_cliArgs.h"
#include "tools/xn_configFile.h"
#include "tools/xn_connectionLog.h"
#include "tools/xn_reportCollector.h"
#include "tools/xn_version.h"

namespace {

const char kProgram[] = "xnserve";
// Far beyond the cores of any machine this serves on: a larger count is a typing mistake.
const int kMaxThreads = 1024;
const char kDefaultAddress[] = "127.0.0.1:7300";
// Fills in the port when --metrics gives only a host, both when the option is checked and when the
// page is started.
const int kDefaultMetricsPort = 9300;

const char kUsage[] =
    "usage: xnserve [--listen ADDR] [--threads N] [--idle-limit S] [--request-limit S]\n"
    "               [--max-requests N] [--stop-grace S] [--parent-batch N] [--bench-enums]\n"
    "               [--no-parent-flow] [--parent-flow-window N] [--no-compress]\n"
    "               [--load PLUGIN]... [--handshake-timeout S] [--max-connections N]\n"
    "               [--max-connections-per-peer N] [--idle-timeout S] [--request-deadline S]\n"
    "               [--quiet | --verbose] [--log-level L] [--log-format text|json]\n"
    "               [--metrics ADDR] [--plugin-dir DIR] [--max-slots N]\n"
    "               [--max-connection-memory BYTES] [--max-memory BYTES]\n"
    "               [--users FILE] [--config FILE] [--log-file PATH]\n"
    "\n"
    "Serves the built-in enumerators to remote clients until SIGINT or SIGTERM.\n"
    "\n"
    "  --listen ADDR    where to listen: HOST:PORT, HOST (port 7300), [V6ADDR]:PORT,\n"
    "                   or :PORT (every interface); default 127.0.0.1:7300;\n"
    "                   port 0 picks a free port\n"
    "  --threads N      run requests of different connections at the same time on\n"
    "                   up to N threads, 1 to 1024 (default: the number of CPUs;\n"
    "                   1: one request at a time)\n"
    "  --idle-limit S   drop a connection that stalls in the middle of a request\n"
    "                   for more than S seconds (default 30; 0: no limit)\n"
    "  --request-limit S\n"
    "                   drop a connection that keeps a request waiting for more\n"
    "                   than S seconds in all, however slowly it trickles\n"
    "                   (default 60; 0: no limit)\n"
    "  --max-requests N at most N requests in progress that compute at once (those\n"
    "                   waiting on their clients do not count); beyond them ready\n"
    "                   connections wait their turn (default 1024)\n"
    "  --stop-grace S   after SIGINT or SIGTERM wait at most S seconds for the\n"
    "                   requests in progress, then exit anyway, leaving behind\n"
    "                   host code that does not return (default 5; 0: no limit)\n"
    "  --handshake-timeout S\n"
    "                   close, unanswered, a connection that has not sent its whole\n"
    "                   handshake S seconds after it was accepted (default 10;\n"
    "                   0: no limit)\n"
    "  --max-connections N\n"
    "                   hold at most N connections (default 10000, and always\n"
    "                   below the descriptor limit); one beyond is refused with\n"
    "                   \"too many connections (limit N)\"\n"
    "  --max-connections-per-peer N\n"
    "                   hold at most N connections from one address (default 0:\n"
    "                   no limit; clients behind one NAT share an address)\n"
    "  --idle-timeout S close a connection that sits between requests for more\n"
    "                   than S seconds (default 0: never)\n"
    "  --request-deadline S\n"
    "                   end a request, and its connection, S seconds after it\n"
    "                   began, however its peer keeps it going (default 60;\n"
    "                   0: no limit)\n"
    "  --parent-batch N ask a client's parent for up to N crefs in one exchange,\n"
    "                   doubling from 20 within each request (20 to 65536;\n"
    "                   default 20)\n"
    "  --no-parent-flow never grant parent-flow: every client's parent is asked\n"
    "                   for, as without the extension\n"
    "  --parent-flow-window N\n"
    "                   the crefs a client may stream ahead of the asks, per\n"
    "                   parent (1 to 1048576; default 65536); the server holds\n"
    "                   4 bytes a cref of it, counted in the memory budgets\n"
    "  --bench-enums    also serve the benchmark enumerator busyRange (below)\n"
    "  --load PLUGIN    also serve the enumerators of a plugin: a shared library\n"
    "                   whose xn_registerPlugin() registers them (repeatable).\n"
    "                   PLUGIN is an absolute path, or a bare name in the\n"
    "                   --plugin-dir folder; it is refused unless it and every\n"
    "                   folder above it are owned by root or this user and\n"
    "                   writable by neither group nor others\n"
    "  --plugin-dir DIR the folder (an absolute path) where --load finds a bare\n"
    "                   name (default: none, a bare name is refused)\n"
    "  --quiet          log nothing but failures of the server itself (neither\n"
    "                   --quiet nor --verbose goes with the event log's options)\n"
    "  --verbose        also log each connection as it opens, and every request\n"
    "                   answered, with its time\n"
    "  --log-level L    log the library's events instead, from level L up: error,\n"
    "                   warn, info (connections opened and closed), debug (every\n"
    "                   request); one line each, with a time stamp, connection id\n"
    "                   and peer address\n"
    "  --log-format F   the format of those lines: text (the default) or json, one\n"
    "                   object per line (alone: --log-level info)\n"
    "  --metrics ADDR   serve the server's figures for Prometheus over HTTP on\n"
    "                   ADDR (HOST:PORT, port 0 picks a free one): GET /metrics\n"
    "  --tls-cert FILE  speak TLS to every client, showing the certificate chain\n"
    "                   of FILE (PEM), with --tls-key\n"
    "  --tls-key FILE   the key of --tls-cert (PEM)\n"
    "  --tls-client-ca FILE\n"
    "                   ask every client for a certificate signed by a CA of FILE\n"
    "                   (PEM), and refuse one without\n"
    "  --metrics-tls-cert FILE, --metrics-tls-key FILE\n"
    "                   serve the metrics page over TLS (https) with this pair\n"
    "                   (default: the pair of --tls-cert and --tls-key, if given)\n"
    "  --metrics-token-file FILE\n"
    "                   answer the metrics page only to a request that carries\n"
    "                   the bearer token in FILE (mode 0600 or stricter)\n"
    "  --insecure-open  listen beyond this machine (and serve the metrics page\n"
    "                   there) without any way to tell who connects; refused\n"
    "                   otherwise, naming the options that fix it\n"
    "  --max-slots N    at most N enumerators at once on one connection; a create\n"
    "                   beyond them gets an error reply (default 1024)\n"
    "  --max-connection-memory BYTES\n"
    "                   the most memory one connection may hold (batch buffers,\n"
    "                   parent answers, lists); a request beyond it gets an error\n"
    "                   reply (default 256MiB)\n"
    "  --max-memory BYTES\n"
    "                   the most memory all connections together may hold\n"
    "                   (default: half the machine's physical memory)\n"
    "                   BYTES: digits with K, M, G (1000s) or KiB, MiB, GiB (1024s)\n"
    "  --users FILE     admit only the users of FILE (0600 or stricter; lines\n"
    "                   NAME VERIFIER PATTERN... from xnpasswd, or NAME cert\n"
    "                   PATTERN...): a client authenticates first (xnwalk\n"
    "                   --user) and creates only enumerators its PATTERNs match\n"
    "  --no-compress    never grant packed batches: every batch reply is the\n"
    "                   base protocol's counted ints, whatever a client offers\n"
    "                   (by default a client that offers packing gets it)\n"
    "  --config FILE    read settings from FILE: the long options above, one a\n"
    "                   line as NAME = VALUE (NAME without the dashes; a flag\n"
    "                   alone, or NAME = true / false), # comments; an option\n"
    "                   given on the command line wins over the file's\n"
    "  --log-file PATH  append the log to PATH instead of standard error;\n"
    "                   SIGHUP opens PATH again (after a rotation)\n"
    "  --help           this text\n"
    "  --version        the version of the program and of the service\n"
    "\n"
    "Once it listens it prints one line on standard output, with the address\n"
    "and port it is bound to (0.0.0.0:PORT or [::]:PORT for every interface):\n"
    "  listening on HOST:PORT\n"
    "and with --metrics a second one:\n"
    "  metrics on HOST:PORT\n"
    "The log goes to standard error (or --log-file): one line per connection\n"
    "(when it closes) and one per error reply. SIGHUP never ends the server: it\n"
    "opens the log file again and reads the --users and --metrics-token-file\n"
    "files again (a file that fails keeps what was read before).\n"
    "\n"
    "Enumerators (parameters are ints, in this order):\n"
    "  range first last            first..last\n"
    "  list count c1 c2 ...        the crefs given, sorted, without repeats\n"
    "  rangeMinusParent first last first..last without the client's parent crefs\n"
    "  rangeAndParent first last   the crefs of first..last the client's parent holds\n"
    "  rangeOrParent first last    first..last and the client's parent crefs, once each\n"
    "  hintRange first last        first..last with frag, conf and map hints\n"
    "  browse                      a browse marker\n"
    "With --bench-enums, also:\n"
    "  busyRange first last ns     first..last, spending ns of CPU per cref\n"
    "                              (ns 0 to 1000000)\n"
    "\n"
    "Example:\n"
    "  xnserve --listen 127.0.0.1:0 &\n"
    "  xnwalk --server 127.0.0.1:PORT range 1 10\n";

// sysconf() returns -1 when it cannot tell; that becomes 1, so the default is a usable thread
// count in any case.
int onlineCpus() {
  long n = sysconf(_SC_NPROCESSORS_ONLN);
  return n < 1 ? 1 : static_cast<int>(n);
}

// The text goes through %s, so a percent sign in an address or a path is printed as it stands.
// Also handed to the connection log as its output function.
void logLine(std::string const& line) { std::fprintf(stderr, "%s: %s\n", kProgram, line.c_str()); }

// Returns the exit status for main() to pass on: 2 marks a bad command line, where failures to
// start or to serve give 1.
int usageError(std::string const& text) {
  std::fprintf(stderr, "%s: %s (see %s --help)\n", kProgram, text.c_str(), kProgram);
  return 2;
}

// The words of a command line, as xn_cliArgs reads them (after the program's name).
xn_cliArgs argsOf(std::vector<std::string> const& words) {
  std::vector<char*> argv{const_cast<char*>(kProgram)};
  for (std::string const& w : words) argv.push_back(const_cast<char*>(w.c_str()));
  return xn_cliArgs(static_cast<int>(argv.size()), argv.data());
}

// The setting an option word of the command line gives: "--listen=X" is
// listen, -q quiet; "" for anything else.
std::string settingOf(std::string const& word) {
  if (word == "-q") return "quiet";
  if (word == "-v") return "verbose";
  if (word.size() > 2 && word.compare(0, 2, "--") == 0) return word.substr(2, word.find('=') - 2);
  return "";
}

// The settings of a file that one of the command line's leaves out, beyond its
// own name: the log's kinds exclude each other, and the command line's choice wins.
std::vector<std::string> displacedBy(std::string const& setting) {
  if (setting == "quiet" || setting == "verbose") return {"quiet", "verbose", "log-level", "log-format"};
  if (setting == "log-level" || setting == "log-format") return {"quiet", "verbose", setting};
  return {setting};
}

// A parser's text about an option, told of a setting: "--threads: ..." as
// "threads: ...", "unknown option --lisen (did you mean --listen?)" as
// "unknown setting lisen (did you mean listen?)".
std::string asSettingText(std::string text) {
  const std::string unknown = "unknown option --";
  if (text.compare(0, unknown.size(), unknown) == 0) text = "unknown setting " + text.substr(unknown.size());
  for (size_t at = text.find("--"); at != std::string::npos; at = text.find("--", at)) {
    bool starts = at == 0 || text[at - 1] == ' ' || text[at - 1] == '(';
    if (starts && at + 2 < text.size() && text[at + 2] >= 'a' && text[at + 2] <= 'z') {
      text.erase(at, 2);
    } else {
      at += 2;
    }
  }
  return text;
}

// The bearer token of the metrics page: the first line of FILE, a secret file.
bool readMetricsToken(std::string const& file, std::string* token, std::string* why) {
  std::string text;
  if (!ko_readSecretFile(file, 4096, &text, why)) {
    *why = "--metrics-token-file: " + *why;
    return false;
  }
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  if (text.empty()) {
    *why = "--metrics-token-file: " + file + " holds no token";
    return false;
  }
  *token = std::move(text);
  return true;
}

// Opens PATH for appending and makes it standard error, where every line of
// the log goes. False, with *why, leaving standard error as it was.
bool openLogFile(std::string const& path, std::string* why) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
  if (fd < 0) {
    *why = "cannot open " + path + ": " + std::strerror(errno);
    return false;
  }
  // dup2 swaps the file under standard error at once: a line written
  // meanwhile goes whole to the old file or the new one.
  bool moved = ::dup2(fd, STDERR_FILENO) >= 0;
  if (!moved) *why = "cannot log to " + path + ": " + std::strerror(errno);
  ::close(fd);
  return moved;
}

// The server: its settings (from the command line, then the config file),
// and the steps from them to a stopped service. One object for the process,
// on main's stack; after the start, only the signal watch and the main
// thread touch it (the watch the log file, the users and the token).
struct Server {
  std::string listen = kDefaultAddress;
  double idleSeconds = -1;
  double requestSeconds = -1;
  double stopGraceSeconds = -1;
  int threads = onlineCpus();
  int maxRequests = -1;
  int parentBatch = -1;
  int parentFlowWindow = -1;  // 0: --no-parent-flow
  int maxSlots = -1;
  long long maxConnectionMemory = -1;
  long long maxMemory = -1;
  double handshakeSeconds = -1;
  int maxConnections = -1;
  int maxPerPeer = -1;
  double idleTimeoutSeconds = -1;
  double deadlineSeconds = -1;
  std::vector<std::string> plugins;
  std::string usersFile;
  std::string metrics;
  ko_tlsServerOptions tls;         // the service's (empty: plain TCP)
  ko_tlsServerOptions metricsTls;  // the metrics page's (empty: the service's pair)
  std::string metricsTokenFile;
  bool insecureOpen = false;
  xn_logLevel level = xn_logNormal;
  bool benchEnums = false;
  bool compress = true;  // --no-compress: grant no packed batches
  bool eventLog = false;
  ko_logLevel eventLevel = ko_logInfo;
  ko_logFormat eventFormat = ko_logFormatText;

  std::string configFile;
  std::string logFile;
  bool showHelp = false;
  bool showVersion = false;

  // What the kernel reports becomes one line of this program's log, from
  // setUpLog() to the end.
  std::unique_ptr<xn_reportCollector> reports;
  std::shared_ptr<ko_tlsContext> serviceTls;
  std::shared_ptr<ko_tlsContext> pageTls;
  std::string metricsToken;
  std::unique_ptr<ko_httpPage> page;  // the metrics page, apart from the server loop

  // One option at the place of `args`: the command line's, then each of the
  // config file's, so that the two take the same settings.
  void takeOption(xn_cliArgs& args) {
    std::string value;
    std::string why;
    if (args.flag("--help") || args.flag("-h")) {
      showHelp = true;
    } else if (args.flag("--version")) {
      showVersion = true;
    } else if (args.option("--config", &value)) {
      if (!args.failed() && value.empty()) args.fail("--config needs a file");
      configFile = value;
    } else if (args.option("--log-file", &value)) {
      if (!args.failed() && value.empty()) args.fail("--log-file needs a path");
      logFile = value;
    } else if (args.option("--listen", &value)) {
      if (value.empty()) args.fail("--listen needs an address");
      listen = value;
    } else if (args.option("--threads", &value)) {
      if (!args.failed() && !xn_parseCount(value, 1, &threads, &why)) args.fail("--threads: " + why);
      if (!args.failed() && threads > kMaxThreads) {
        args.fail("--threads: give 1 to " + std::to_string(kMaxThreads));
      }
    } else if (args.option("--request-limit", &value)) {
      if (!args.failed() && !xn_parseSeconds(value, &requestSeconds, &why)) args.fail("--request-limit: " + why);
    } else if (args.option("--stop-grace", &value)) {
      if (!args.failed() && !xn_parseSeconds(value, &stopGraceSeconds, &why)) args.fail("--stop-grace: " + why);
    } else if (args.option("--max-requests", &value)) {
      if (!args.failed() && !xn_parseCount(value, 1, &maxRequests, &why)) args.fail("--max-requests: " + why);
    } else if (args.option("--handshake-timeout", &value)) {
      if (!args.failed() && !xn_parseSeconds(value, &handshakeSeconds, &why)) args.fail("--handshake-timeout: " + why);
    } else if (args.option("--max-connections", &value)) {
      if (!args.failed() && !xn_parseCount(value, 1, &maxConnections, &why)) args.fail("--max-connections: " + why);
    } else if (args.option("--max-connections-per-peer", &value)) {
      if (!args.failed() && !xn_parseCount(value, 0, &maxPerPeer, &why)) {
        args.fail("--max-connections-per-peer: " + why);
      }
    } else if (args.option("--idle-timeout", &value)) {
      if (!args.failed() && !xn_parseSeconds(value, &idleTimeoutSeconds, &why)) args.fail("--idle-timeout: " + why);
    } else if (args.option("--request-deadline", &value)) {
      if (!args.failed() && !xn_parseSeconds(value, &deadlineSeconds, &why)) args.fail("--request-deadline: " + why);
    } else if (args.flag("--no-parent-flow")) {
      parentFlowWindow = 0;
    } else if (args.option("--parent-flow-window", &value)) {
      if (!args.failed() && !xn_parseCount(value, 1, &parentFlowWindow, &why))
        args.fail("--parent-flow-window: " + why);
      if (!args.failed() && parentFlowWindow > 1048576) {
        args.fail("--parent-flow-window: at most 1048576");
      }
    } else if (args.option("--parent-batch", &value)) {
      if (!args.failed() && !xn_parseCount(value, 20, &parentBatch, &why)) args.fail("--parent-batch: " + why);
      if (!args.failed() && parentBatch > 65536) args.fail("--parent-batch: at most 65536");
    } else if (args.option("--max-slots", &value)) {
      if (!args.failed() && !xn_parseCount(value, 1, &maxSlots, &why)) args.fail("--max-slots: " + why);
    } else if (args.option("--max-connection-memory", &value)) {
      if (!args.failed() && !ko_parseBytes(value, 1, &maxConnectionMemory, &why)) {
        args.fail("--max-connection-memory: " + why);
      }
    } else if (args.option("--max-memory", &value)) {
      if (!args.failed() && !ko_parseBytes(value, 1, &maxMemory, &why)) args.fail("--max-memory: " + why);
    } else if (args.option("--idle-limit", &value)) {
      if (!args.failed() && !xn_parseSeconds(value, &idleSeconds, &why)) args.fail("--idle-limit: " + why);
    } else if (args.option("--users", &value)) {
      if (!args.failed() && value.empty()) args.fail("--users needs a file name");
      usersFile = value;
    } else if (args.flag("--no-compress")) {
      compress = false;
    } else if (args.flag("--bench-enums")) {
      benchEnums = true;
    } else if (args.option("--load", &value)) {
      if (!args.failed() && value.empty()) args.fail("--load needs the path of a shared library");
      plugins.push_back(value);
    } else if (args.option("--plugin-dir", &value)) {
      if (!args.failed() && (value.empty() || value[0] != '/')) args.fail("--plugin-dir needs an absolute path");
      ko_setPluginDirectory(ku_str(value.c_str()));
    } else if (args.option("--metrics", &value)) {
      ku_str host;
      int port = 0;
      bool parsed = !value.empty() && ko_parseAddress(ku_str(value.c_str()), kDefaultMetricsPort, &host, &port);
      if (!args.failed() && !parsed) args.fail("--metrics needs an address HOST:PORT");
      metrics = value;
    } else if (args.option("--tls-cert", &value)) {
      tls.certFile = value;
    } else if (args.option("--tls-key", &value)) {
      tls.keyFile = value;
    } else if (args.option("--tls-client-ca", &value)) {
      tls.clientCaFile = value;
    } else if (args.option("--metrics-tls-cert", &value)) {
      metricsTls.certFile = value;
    } else if (args.option("--metrics-tls-key", &value)) {
      metricsTls.keyFile = value;
    } else if (args.option("--metrics-token-file", &value)) {
      if (!args.failed() && value.empty()) args.fail("--metrics-token-file needs a file");
      metricsTokenFile = value;
    } else if (args.flag("--insecure-open")) {
      insecureOpen = true;
    } else if (args.option("--log-level", &value)) {
      if (!args.failed() && !ko_parseLogLevel(value, &eventLevel)) {
        args.fail("--log-level: '" + value + "' is none of error, warn, info, debug");
      }
      eventLog = true;
    } else if (args.option("--log-format", &value)) {
      if (value == "json") {
        eventFormat = ko_logFormatJson;
      } else if (value != "text" && !args.failed()) {
        args.fail("--log-format: '" + value + "' is neither text nor json");
      }
      eventLog = true;
    } else if (args.flag("--quiet") || args.flag("-q")) {
      if (level == xn_logVerbose && !args.failed()) args.fail("--quiet and --verbose exclude each other");
      level = xn_logQuiet;
    } else if (args.flag("--verbose") || args.flag("-v")) {
      if (level == xn_logQuiet && !args.failed()) args.fail("--quiet and --verbose exclude each other");
      level = xn_logVerbose;
    } else {
      args.fail(args.isOption() ? args.unknownOption() : "unexpected argument '" + args.word() + "'");
    }
  }

  bool readSettings(int argc, char** argv, int* status);
  bool readConfigFile(xn_cliArgs& args, std::vector<std::string> const& given);
  bool setUpLog();
  void say(const char* event, std::string const& line, std::vector<ko_logField> fields) const;
  bool registerEnums();
  void applyLimits() const;
  bool secure();
  bool startService();
  bool startMetricsPage();
  void reload();
  int serve();
};

// The command line, then the config file it names; --help and --version
// answered. False, with the exit status in *status, when the server is not
// to start.
bool Server::readSettings(int argc, char** argv, int* status) {
  xn_cliArgs args(argc, argv);
  std::vector<std::string> given;  // the settings the command line gives
  while (!args.done() && !args.failed() && !showHelp && !showVersion) {
    given.push_back(settingOf(args.word()));
    takeOption(args);
  }
  if (showHelp) {
    std::fputs(kUsage, stdout);
    *status = 0;
    return false;
  }
  if (showVersion) {
    std::printf("%s %s (service %s)\n", kProgram, xn_toolsVersion(), xn_serviceText().c_str());
    *status = 0;
    return false;
  }
  if (!args.failed() && !configFile.empty()) readConfigFile(args, given);
  // The event log replaces the plain one: --quiet and --verbose say nothing of it.
  if (!args.failed() && eventLog && level != xn_logNormal) {
    args.fail(std::string(level == xn_logQuiet ? "--quiet" : "--verbose") +
              " and --log-level/--log-format exclude each other (the event log has its own levels)");
  }
  if (args.failed()) {
    *status = usageError(args.failure());
    return false;
  }
  return true;
}

// The settings of the config file, but those the command line gave; false,
// with the reason in `args`, at the first that does not fit.
bool Server::readConfigFile(xn_cliArgs& args, std::vector<std::string> const& given) {
  // Every option, as the parser knows it: what a word that matches none was compared with.
  xn_cliArgs catalogue = argsOf({"--?"});
  takeOption(catalogue);
  std::vector<std::string> displaced;
  for (std::string const& setting : given) {
    for (std::string const& d : displacedBy(setting)) displaced.push_back(d);
  }
  std::vector<xn_configSetting> settings;
  std::string why;
  if (!xn_readConfigFile(configFile, {"load"}, &settings, &why)) args.fail(why);
  for (xn_configSetting const& s : settings) {
    if (args.failed()) break;
    std::string place = xn_configPlace(configFile, s.line);
    std::string option = "--" + s.name;
    bool isFlag = catalogue.askedFlag(option);
    bool known = isFlag || catalogue.askedOption(option);
    if (!known || s.name == "config" || s.name == "help" || s.name == "version") {
      // The parser names the closest option when one is close.
      xn_cliArgs unknown = argsOf({option});
      if (known) {
        unknown.fail("unknown option " + option);
      } else {
        takeOption(unknown);
      }
      args.fail(place + asSettingText(unknown.failure()));
      break;
    }
    std::vector<std::string> words;
    if (!xn_configWords(s, isFlag, &words, &why)) {
      args.fail(place + why);
      break;
    }
    if (std::find(displaced.begin(), displaced.end(), s.name) != displaced.end()) continue;
    xn_cliArgs fromFile = argsOf(words);
    while (!fromFile.done() && !fromFile.failed()) takeOption(fromFile);
    if (fromFile.failed()) args.fail(place + asSettingText(fromFile.failure()));
  }
  return !args.failed();
}

// The log: its file, the event log or the plain lines, the library's
// assertions in it, and the kernel's reports. False after a line that says
// why it cannot be.
bool Server::setUpLog() {
  if (!logFile.empty()) {
    std::string why;
    if (!openLogFile(logFile, &why)) {
      logLine("--log-file: " + why);
      return false;
    }
  }
  // The library's event log replaces the connection log: every line is then
  // one of its events, so that a reader of JSON gets nothing else.
  if (eventLog) {
    ko_setLogLevel(eventLevel);
    ko_setLogFormat(eventFormat);
    level = xn_logQuiet;
  } else {
    // Its warnings reach this log through the error sink already.
    ko_setLogLevel(ko_logError);
  }
  // The library's assertions (a client that asks a browse enumerator for
  // crefs makes one, and may ask again and again) are this program's log
  // lines too, held back when they repeat: with the event log, its
  // "assertion" events; otherwise one line each, none with --quiet.
  if (eventLog) {
    ku_setAssertHook(ku_logAssertion);
  } else if (level == xn_logQuiet) {
    ku_setAssertHook([](ku_str const&) {});
  } else {
    ku_setAssertHook([](ku_str const& text) {
      // Never destroyed: an assertion while the process exits still finds it.
      static ko_logRateLimit* limit = new ko_logRateLimit;
      long long nowMs =
          std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
              .count();
      long long heldBack = 0;
      if (!limit->admit(text.str(), nowMs, &heldBack)) return;
      std::string more;
      if (heldBack > 0) more = " (" + std::to_string(heldBack) + " held back since the last)";
      logLine("assertion failed: " + xn_printable(text.str()) + more);
    });
  }
  // What the kernel reports (a failed bind, errors of the server side) becomes
  // one line of this program's log.
  const xn_logLevel logLevel = level;
  const bool events = eventLog;
  reports.reset(
      new xn_reportCollector([logLevel, events](std::string const& tag, std::string const& text, bool isError) {
        if (events) {
          ko_log(isError ? ko_logError : ko_logInfo, "report", {ko_field("tag", tag), ko_field("text", text)});
        } else if (isError || logLevel >= xn_logVerbose) {
          logLine(xn_printable(text));
        }
      }));
  return true;
}

// One event of the server's life: an event of the event log, or a line.
void Server::say(const char* event, std::string const& line, std::vector<ko_logField> fields) const {
  if (eventLog) {
    ko_log(ko_logInfo, event, std::move(fields));
  } else {
    logLine(line);
  }
}

// The built-in enumerators, the plugins' and the users who may walk them.
bool Server::registerEnums() {
  xn_registerBuiltinEnums();
  if (benchEnums) xn_registerBenchEnums();
  for (std::string const& plugin : plugins) {
    // A refused registration is reported here, in one line, not as an assertion.
    ku_assertHook previous = ku_setAssertHook([](ku_str const&) {});
    ku_str why;
    bool loaded = xn_loadEnumPlugin(ku_str(plugin.c_str()), &why);
    ku_setAssertHook(previous);
    if (!loaded) {
      logLine("--load " + xn_printable(plugin) + ": " + why.str());
      return false;
    }
  }
  if (!usersFile.empty()) {
    std::string why;
    if (!xn_serveUsersFile(usersFile, &why)) {
      logLine("--users: " + xn_printable(why));
      return false;
    }
  }
  return true;
}

// The kernel's settings and budgets, where given.
void Server::applyLimits() const {
  xn_installConnectionLog(level, logLine);
  if (idleSeconds >= 0) ko_setIdleLimit(idleSeconds == 0 ? -1 : static_cast<long>(idleSeconds * 1e6));
  if (requestSeconds >= 0) ko_setRequestLimit(requestSeconds == 0 ? -1 : static_cast<long>(requestSeconds * 1e6));
  if (maxRequests > 0) ko_setMaxRequestsInProgress(maxRequests);
  if (stopGraceSeconds >= 0) ko_setStopGrace(stopGraceSeconds == 0 ? -1 : static_cast<long>(stopGraceSeconds * 1e6));
  if (handshakeSeconds >= 0) {
    ko_setHandshakeTimeout(handshakeSeconds == 0 ? -1 : static_cast<long>(handshakeSeconds * 1e6));
  }
  if (maxConnections > 0) ko_setMaxConnections(maxConnections);
  if (maxPerPeer >= 0) ko_setMaxConnectionsPerPeer(maxPerPeer);
  if (idleTimeoutSeconds >= 0) ko_setIdleTimeout(static_cast<long>(idleTimeoutSeconds * 1e6));
  if (deadlineSeconds >= 0) ko_setRequestDeadline(deadlineSeconds == 0 ? -1 : static_cast<long>(deadlineSeconds * 1e6));
  if (parentBatch > 0) xn_setParentBatchMax(parentBatch);
  if (parentFlowWindow >= 0) xn_setParentFlowWindow(parentFlowWindow);
  xn_setServeCompression(compress);
  if (maxSlots > 0) ko_setMaxSlots(maxSlots);
  if (maxConnectionMemory > 0) ko_setMaxConnectionMemory(maxConnectionMemory);
  if (maxMemory > 0) ko_setMaxMemory(maxMemory);
}

// Who may connect: protected mode, TLS and the metrics token. False after a
// line that says why the server does not start.
bool Server::secure() {
  // Protected mode: beyond loopback, nobody is served unless the server can
  // tell who connects, or its operator says so in so many words.
  if (!insecureOpen && !ko_isLoopbackAddress(ku_str(listen.c_str())) && tls.clientCaFile.empty() && usersFile.empty()) {
    logLine("refusing to listen on " + listen + ", beyond this machine, with no way to tell who connects: give " +
            "--users FILE or --tls-client-ca FILE, or --insecure-open to serve whoever can reach it");
    return false;
  }
  if (!insecureOpen && !metrics.empty() && !ko_isLoopbackAddress(ku_str(metrics.c_str())) && metricsTokenFile.empty()) {
    logLine("refusing to serve metrics on " + metrics + ", beyond this machine, to anyone: give " +
            "--metrics-token-file FILE, or --insecure-open");
    return false;
  }
  // TLS: a file that cannot serve is one line before anything listens.
  if (!tls.certFile.empty() || !tls.keyFile.empty() || !tls.clientCaFile.empty()) {
    std::string why;
    serviceTls = ko_tlsServerContext(tls, &why);
    if (!serviceTls) {
      logLine("--tls-cert: " + why);
      return false;
    }
    ko_setServiceTls(serviceTls);
  }
  pageTls = serviceTls;
  if (!metricsTls.certFile.empty() || !metricsTls.keyFile.empty()) {
    std::string why;
    pageTls = ko_tlsServerContext(metricsTls, &why);
    if (!pageTls) {
      logLine("--metrics-tls-cert: " + why);
      return false;
    }
  }
  if (!metricsTokenFile.empty()) {
    std::string why;
    if (!readMetricsToken(metricsTokenFile, &metricsToken, &why)) {
      logLine(why);
      return false;
    }
  }
  return true;
}

// Binds the service's address and announces the service.
bool Server::startService() {
  ko_setServeThreads(threads);
  ko_setServiceAddress(ku_str(listen.c_str()));
  xn_startEnumService();
  int port = ko_servicePort();
  if (port <= 0) {
    // The kernel said why (already in the log) when it could raise; say it plainly too.
    if (!reports->any()) logLine("cannot listen on " + listen);
    return false;
  }
  return true;
}

// Apart from the server loop: a page that stays up however busy the service is.
bool Server::startMetricsPage() {
  if (metrics.empty()) return true;
  ku_str host;
  int metricsPort = kDefaultMetricsPort;
  ko_parseAddress(ku_str(metrics.c_str()), kDefaultMetricsPort, &host, &metricsPort);
  std::string bind = host.str().find(':') != std::string::npos ? "[" + host.str() + "]" : host.str();
  ku_str why;
  page.reset(ko_httpPage::start(
      ku_str((bind + ":" + std::to_string(metricsPort)).c_str()), "/metrics",
      "text/plain; version=0.0.4; charset=utf-8", [] { return xn_metricsText(xn_serverMetrics()); }, &why, metricsToken,
      pageTls));
  if (!page) {
    logLine("cannot serve metrics on " + metrics + ": " + why.str());
    return false;
  }
  return true;
}

// SIGHUP: the log file opened again (after a rotation moved it away) and
// the users and the metrics token read again. Nothing but the signal watch
// touches the log's file descriptor, or reads those files, after the start.
void Server::reload() {
  std::string done;
  if (!logFile.empty()) {
    std::string why;
    if (openLogFile(logFile, &why)) {
      done = "log file reopened";
    } else {
      logLine("--log-file: " + why + " (logging on where it was)");
    }
  }
  if (!usersFile.empty()) {
    std::string why;
    if (xn_serveUsersFile(usersFile, &why)) {
      done += std::string(done.empty() ? "" : ", ") + "users read from " + usersFile;
    } else {
      logLine("--users: " + xn_printable(why) + " (serving by the users read before)");
    }
  }
  if (page && !metricsTokenFile.empty()) {
    std::string token;
    std::string why;
    if (readMetricsToken(metricsTokenFile, &token, &why)) {
      page->setBearerToken(std::move(token));
      done += std::string(done.empty() ? "" : ", ") + "metrics token read from " + metricsTokenFile;
    } else {
      logLine(why + " (answering with the token read before)");
    }
  }
  if (done.empty()) done = "nothing to reload";
  if (level >= xn_logNormal || eventLog) say("reload", "SIGHUP: " + done, {ko_field("done", done)});
}

// The server a SIGHUP reloads: set while it serves. Owned by main;
// reloadLock guards it, so that a hang-up never meets a server that is
// ending.
std::mutex reloadLock;
Server* reloading = nullptr;

// Serves until a stop, reloading at each SIGHUP; the exit status.
int Server::serve() {
  {
    std::lock_guard<std::mutex> guard(reloadLock);
    reloading = this;
  }
  // Where the sockets are bound, as they say: ":0" binds every interface
  // and is told as 0.0.0.0:PORT or [::]:PORT.
  std::string bound = ko_serviceBoundAddress().str();
  std::printf("listening on %s\n", bound.c_str());
  if (page) std::printf("metrics on %s\n", page->address().c_str());
  std::fflush(stdout);
  if (level >= xn_logNormal || eventLog) {
    say("serving", "serving " + xn_serviceText() + " on " + bound,
        {ko_field("service", xn_serviceText()), ko_field("address", bound)});
  }
  int rc = ko_runServices();
  {
    std::lock_guard<std::mutex> guard(reloadLock);
    reloading = nullptr;
  }
  if (rc != 0) {
    logLine("the server loop failed");
    return 1;
  }
  if (level >= xn_logNormal || eventLog) say("stopped", "stopped", {});
  return 0;
}

// Before any thread starts, so that every thread leaves them to the watch:
// a stop, and a hang-up (a terminal gone, a service manager's reload), which
// reloads a serving server and never ends one.
bool takeSignals() {
  bool watched = ko_watchSignals({SIGTERM, SIGINT, SIGHUP}, [](int sig) {
    if (sig != SIGHUP) {
      ko_stopServices();
      return;
    }
    std::lock_guard<std::mutex> guard(reloadLock);
    if (reloading != nullptr) reloading->reload();
  });
  if (!watched) std::fprintf(stderr, "xnserve: cannot watch for signals\n");
  return watched;
}

}  // namespace

int main(int argc, char** argv) {
  if (!takeSignals()) return 1;
  Server server;
  int status = 0;
  if (!server.readSettings(argc, argv, &status)) return status;
  if (!server.setUpLog() || !server.registerEnums()) return 1;
  server.applyLimits();
  if (!server.secure() || !server.startService() || !server.startMetricsPage()) return 1;
  return server.serve();
}
