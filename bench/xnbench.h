// xnbench: end-to-end walks over loopback, against server processes that the
// program starts itself (its own executable in a hidden serving mode), set
// beside a minimal request/reply protocol of the same shape.
#pragma once

#include <sys/types.h>
#include <functional>
#include <string>
#include <vector>

class xn_ClientEnum;
class xn_Enum;

struct xnb_Options {
  bool quick = false;
  int runs = 7;             // measured runs per case; the median is reported
  double runSeconds = 0.1;  // the aim for one measured run
  std::vector<int> batches{20, 100, 1000, 10000};
  std::vector<int> serverCounts{1, 2, 4, 8};
  int busyNs = 5000;                       // CPU time the busy servers spend per cref
  int idleConnections = 1000;              // connections opened for the memory figures
  int skipEvery = 16;                      // the skip walk skips after this many crefs...
  int skipGap = 16;                        // ...to the current cref plus this
  int parentEvery = 10;                    // the local parent holds every parentEvery-th cref
  bool pin = true;                         // one CPU per process, when there are enough
  std::vector<int> clientCounts{1, 4, 8};  // clients of the many-clients walks
  int clientsBusyNs = 1500;                // CPU time per cref of the many-clients walks
  int goodClients = 4;                     // clients walking beside the slow one
  int serveThreads = 1;                    // serving mode: requests whose code runs at once
  std::string only;                        // when set, only the walks whose names (or sections)
                                           // contain it ("memory" for the memory figures alone)
};

// Mode "bench" (the default), "serve" or "serve-ideal". False with a reason
// for a malformed command line.
bool xnb_parseOptions(int argc, char** argv, xnb_Options& options, std::string& mode, std::string& error);
void xnb_usage();

// One walk: crefs yielded and the time the walk took (set-up excluded).
struct xnb_Walk {
  long long crefs = 0;
  double seconds = 0;
};
// Runs one walk over `count` crefs. False with a reason when the walk failed
// or yielded other crefs than it should.
typedef std::function<bool(long long count, xnb_Walk& walk, std::string& error)> xnb_WalkFn;

// The one way the benchmark starts a program: with its arguments, changes
// to its environment and the CPUs it runs on, standard output (and, when
// asked, standard error) on pipes read here. The child ends when this
// process dies; stop() (or the destructor) ends it with SIGTERM, then
// SIGKILL after a grace period, and reaps it.
class xnb_Process {
 public:
  xnb_Process() = default;
  ~xnb_Process();
  xnb_Process(const xnb_Process&) = delete;
  xnb_Process& operator=(const xnb_Process&) = delete;

  // `argv0` is what the program sees as its name; env: "NAME=VALUE" entries set.
  bool start(std::string const& path, std::string const& argv0, std::vector<std::string> const& args,
             std::string& error, std::vector<std::string> const& env = {}, std::vector<int> const& cpus = {},
             bool captureStderr = false);
  // The first line on standard output (without its newline), within timeoutMs;
  // false when it does not come.
  bool firstLine(std::string& line, int timeoutMs, std::string& error);
  // Reads standard output and error to their ends, then reaps the program:
  // its status as waitpid gives it.
  int runToEnd(std::string& out, std::string& err);
  void stop();
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  int outFd_ = -1;
  int errFd_ = -1;
  std::string held_;  // output read past the first line
};

// A child process running this program in a serving mode; it prints its
// port on standard output as "PORT <n>". Stopped and reaped by stop() or the
// destructor; it also ends when this process dies.
class xnb_Child {
 public:
  xnb_Child() = default;
  ~xnb_Child();
  xnb_Child(const xnb_Child&) = delete;
  xnb_Child& operator=(const xnb_Child&) = delete;

  // cpu >= 0: the child runs on that CPU alone.
  bool start(std::vector<std::string> const& args, std::string& error, int cpu = -1);
  // The child runs on `cpus` (none: where this thread runs).
  bool start(std::vector<std::string> const& args, std::string& error, std::vector<int> const& cpus);
  void stop();
  pid_t pid() const { return process_.pid(); }
  int port() const { return port_; }
  std::string address() const;

 private:
  xnb_Process process_;
  int port_ = -1;
};

// The CPUs this process may run on.
std::vector<int> xnb_allowedCpus();
// Keeps the calling thread (and what it starts later) on `cpu` alone; false
// when that is refused.
bool xnb_pinTo(int cpu);
// The same on the CPUs of `cpus`.
bool xnb_pinTo(std::vector<int> const& cpus);
// Raises this process's descriptor limit to its hard limit (children inherit it).
void xnb_raiseFileLimit();
// The resident set of a process in KiB (VmRSS), or -1.
long xnb_rssKiB(pid_t pid);
// Seconds on a monotonic clock.
double xnb_now();

// The serving modes.
int xnb_serveMain(int serveThreads);  // a real host with the built-in factories
int xnb_serveIdealMain();             // the minimal protocol and the ping-pong

// The minimal protocol: batches of `intsPerCref` ints per cref (1: crefs
// only; 4: crefs and three hints) over first..count, one round trip per batch.
bool xnb_idealWalk(int port, int batch, long long count, int intsPerCref, xnb_Walk& walk, std::string& error);
// The minimal client's walk against a real server: batch requests for `slot`
// on the connected socket `fd` (the create done), each reply read with the
// minimal protocol's own decoding; the crefs must be 1..count.
bool xnb_minimalClientWalk(int fd, int slot, int batch, long long count, xnb_Walk& walk, std::string& error);
// The same over a fresh connection to the server at `address`, "range" 1..count.
bool xnb_minimalClientOnServerWalk(std::string const& address, int batch, long long count, xnb_Walk& walk,
                                   std::string& error);
// The streaming ideal: one request, and all `count` ints of 1..count in one
// stream, read into an array and walked.
bool xnb_streamWalk(int port, long long count, xnb_Walk& walk, std::string& error);
// One-byte ping-pong: seconds per round trip over `rounds` round trips.
bool xnb_pingPong(int port, int rounds, double& secondsPerRound, std::string& error);

// No server at all: a local list of 10000 crefs walked again and again until
// `count` crefs have gone by, by next()/cref() or, with `bulk`, by
// fillCrefs. What the two calls a cref cost on this machine, beside a walk.
bool xnb_localListWalk(bool bulk, long long count, xnb_Walk& walk, std::string& error);

// A remote enumerator `name` with `params` on a fresh connection to `address`
// (host:port), created and asking `batch` crefs per batch; null with the reason.
// `packed`: the connection offers packed batches (the library's default).
xn_ClientEnum* xnb_openEnum(std::string const& address, xn_Enum* parent, const char* name, bool hints,
                            std::vector<int> const& params, int batch, std::string& error, bool packed = true);

// Walks through the library, on the server at `address` (host:port).
bool xnb_plainWalk(std::string const& address, int batch, long long count, xnb_Walk& walk, std::string& error);
// The plain walk taking its crefs with fillCrefs, many at a time.
bool xnb_plainFillWalk(std::string const& address, int batch, long long count, xnb_Walk& walk, std::string& error);
// The same on a connection that offers packed batches or not, for the two
// set against each other.
bool xnb_packingFillWalk(std::string const& address, int batch, long long count, bool packed, xnb_Walk& walk,
                         std::string& error);
bool xnb_hintWalk(std::string const& address, int batch, long long count, xnb_Walk& walk, std::string& error);
// With `flow` false the parent is answered as asked, as without parent-flow.
bool xnb_parentWalk(std::string const& address, int batch, long long count, int parentEvery, xnb_Walk& walk,
                    std::string& error, bool flow = true);
bool xnb_skipWalk(std::string const& address, int batch, long long count, int skipEvery, int skipGap, xnb_Walk& walk,
                  std::string& error);
// The xnwalk program beside this executable, or empty when there is none.
std::string xnb_findXnwalk();
// `program --server address --batch batch --count range 1 count`, timed by
// the summary it prints; fails unless it counted exactly `count` crefs.
bool xnb_xnwalkWalk(std::string const& program, std::string const& address, int batch, long long count, xnb_Walk& walk,
                    std::string& error);
// The parallel walk over `addresses`, each server walking its share of
// count; busyNs > 0 uses the busy servers' enumerator; `bulk` takes the
// crefs with fillCrefs after first() instead of next() and cref(); `depth`
// is each client's pipeline depth (batch requests in flight per server).
bool xnb_parallelWalk(std::vector<std::string> const& addresses, int batch, long long count, int busyNs, xnb_Walk& walk,
                      std::string& error, bool bulk = false, int depth = 1);
// Several clients on one server, each on a connection and a thread of its
// own (on `cpus`; none: where the caller runs), started together; the walk
// lasts until the last one ends. Each walks its share of count over "range",
// or over "busyRange" when busyNs > 0.
bool xnb_clientsWalk(std::string const& address, int clients, int batch, long long count, int busyNs,
                     std::vector<int> const& cpus, xnb_Walk& walk, std::string& error);
// `goodClients` clients walking their shares of "range" as above; with
// `slow`, beside one more client that walks "rangeMinusParent" with a parent
// of every parentEvery-th cref that is slow to answer (each of the server's
// requests for parent crefs is answered slowParentUs late). The slow client
// walks from before the others start until they end; the walk counts the
// others' crefs alone.
bool xnb_slowClientWalk(std::string const& address, int goodClients, int batch, long long count, bool slow,
                        int parentEvery, int slowParentUs, std::vector<int> const& cpus, xnb_Walk& walk,
                        std::string& error);
// The sorted-set section: the ordered merge over 4 servers (the first 4 of
// `addresses`, or servers it starts) against the parallel walk, and the
// forwarding difference's skips; prints its table and targets. False after
// printing why it failed.
bool xnb_mergeSection(xnb_Options const& options, std::vector<std::string> const& addresses);
// The hostile neighbours: an xnserve holding parent requests by trickle,
// stalled handshakes and idle connections (a tenth under --quick), a walk
// timed beside them, and the server's memory, also over one very long parent
// answer; prints its figures and targets. False after printing why it failed.
bool xnb_hostileSection(xnb_Options const& options);
// The same bulk walk against a plain server and a TLS one; *ratio is TLS's share.
bool xnb_tlsSection(xnb_Options const& options, double& ratio);
// Routes the library's errors and messages to standard error and remembers
// that one came; xnb_takeLibraryError() gives and clears the first text.
void xnb_watchLibraryErrors();
bool xnb_takeLibraryError(std::string& text);

// Memory of a server: per idle connection (handshake done) and per live
// enumerator slot (created, one batch served), in KiB.
struct xnb_Memory {
  int connections = 0;
  long baseKiB = 0, idleKiB = 0, slotsKiB = 0;
  double perIdleKiB = 0, perSlotKiB = 0;
};
bool xnb_measureMemory(int connections, xnb_Memory& memory, std::string& error);

// Connecting and authenticating: `rounds` connections to the server at
// `address` opened one after another with the credentials given (the
// SCRAM-SHA-256 exchange after the handshake) and closed; the median seconds
// per connection. The serving mode admits the users of the file named by the
// environment variable XNB_USERS_FILE when it is set.
bool xnb_authConnect(std::string const& address, std::string const& user, std::string const& password, int rounds,
                     double& secondsPerConnect, std::string& error);

// Median, least and greatest of a set of samples.
struct xnb_Stats {
  double median = 0, min = 0, max = 0;
};
xnb_Stats xnb_stats(std::vector<double> samples);
// "1.23M", "456k", "789" for a rate.
std::string xnb_rateText(double perSecond);
