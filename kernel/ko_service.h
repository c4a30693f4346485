// Services: announcing a service, service functions, clients, the server loop,
// and connecting to a service.
//
// Handshake, before any message of the service function: the client writes
// three strings (service name, function name, function version) and flushes;
// the server answers the short 1 (accepted), or the short 0 and a string with
// the reason (refused) and closes. A string is an int length then the bytes;
// the empty text is the int -1. The reasons: "unknown service 'S'",
// "unknown service function 'F'", "service function 'F' has no version 'V'",
// "handshake text too long (N bytes)" (over 4096), "malformed handshake (...)",
// and, at accept, "too many connections (limit N)" and "too many connections
// from ADDR (limit N)" (ko_setMaxConnections, ko_setMaxConnectionsPerPeer).
// The handshake's bytes are read as they arrive, with no thread held between
// them. A peer that has not sent its whole handshake within the handshake
// time-out of its accept, or that sends nothing for the idle limit, is closed
// unanswered.
//
// A host: register service functions, ko_registerService(name) (which binds
// the address set with ko_setServiceAddress), then ko_runServices().
//
// Connections are served independently: while one waits for its peer's bytes
// (the handshake, a request's items, an answer in the middle of a request, a
// full send buffer), the others are served. Requests of one connection are
// served strictly in order, and a connection whose requests are already
// buffered gives way to the other ready connections after a short while. An
// idle connection (between requests) holds no thread; a request in progress
// runs on a thread of the loop from its start to its end. With one serving
// thread (the default) the code of only one request runs at any moment
// (clients' destructors included): requests give way to each other only while
// they wait on their streams, so host code must hold no lock of its own across
// a stream read. With ko_setServeThreads(n) requests of
// different connections run at the same time on up to n threads, and the
// service functions must then be safe for that.
#pragma once

#include <memory>

#include "kernel/ko_File.h"
#include "kernel/ku_str.h"

class ko_service {
 public:
  ko_service(ku_str const& functionName, ku_str const& functionVersion);
  virtual ~ko_service();
  ko_service(const ko_service&) = delete;
  ko_service& operator=(const ko_service&) = delete;

  // Called by the kernel: on a service function, once per accepted connection;
  // on a client, once per ready request. True ends the connection.
  virtual bool serve(ko_File* stream) = 0;

  ku_str const& ko_functionName() const { return functionName_; }
  ku_str const& ko_functionVersion() const { return functionVersion_; }

 private:
  ku_str functionName_;
  ku_str functionVersion_;
};

// The object the kernel hands every later request of one connection.
class ko_client : public ko_service {
 public:
  ko_client() : ko_service(ku_str(), ku_str()) {}
};

enum ko_clientKind { ko_dedicatedService = 1 };

// Sets where ko_registerService listens ("host:port"; default "127.0.0.1:7300").
void ko_setServiceAddress(ku_str const& address);
// Announces this process's service under `name` and binds the service address
// (once; later calls only rename). False, after raising "koListenError", when
// the address cannot be bound.
bool ko_registerService(ku_str const& name);
// The port bound by ko_registerService, or -1.
int ko_servicePort();
// The address bound by ko_registerService as the socket has it, "HOST:PORT"
// ("0.0.0.0:7300", "[::]:7300", "127.0.0.1:41783"), or empty.
ku_str ko_serviceBoundAddress();
// The local address of a bound socket in that form, or empty on failure.
ku_str ko_localAddressText(int fd);
// Adds a service function (kept for the life of the process). A function
// registered under the name and version of an earlier one takes its place for
// new connections, so a host may put a wrapper in front of a library's service.
void ko_registerServFunc(ko_service* function);
// Hands `stream` to `client`: from now on every ready request on it goes to
// client->serve. When that returns true, or the peer is gone, the kernel
// closes the stream and deletes both the stream and the client.
void ko_registerClient(ko_File* stream, ko_client* client, ko_clientKind kind);
// Serves until ko_stopServices(); 0 after a stop, -1 when nothing is bound
// (or another thread runs the loop). On return every connection is closed and
// its stream and client deleted (but those that a stop abandoned, see
// ko_setStopGrace); it may be run again later.
int ko_runServices();
// Async-signal-safe and thread-safe: the loop ends after the requests in
// progress (within the stop grace); a request that is waiting for its peer
// when the stop comes, or waits afterwards, is cut short.
// A stop requested while no loop runs ends the next run at once (so a stop that
// races with the start is never lost); ask once per run.
void ko_stopServices();
// How long a stopped loop waits for its requests in progress to end
// (microseconds; default 5 s; negative: for ever). Past it ko_runServices
// returns anyway: threads still inside host code (blocked on a lock, or
// waiting for the turn such a thread holds) are abandoned with what they
// hold, their connections left open and nothing of the run freed, and the
// other connections are shut down; should the last of those threads ever
// return, it closes the run's connections (their clients' destructors in a
// turn) and frees what the run held.
void ko_setStopGrace(long us);
// The server-side idle limit on one read or write of a connection (microseconds;
// default 30 s; negative: none). Applies to connections accepted from then on.
void ko_setIdleLimit(long us);
// The server-side request limit: the most time a connection may keep the
// server waiting, in all, within one exchange step (a request up to the
// server's first flush, or an answer it asked for), however steadily the
// peer trickles (microseconds; default 60 s; negative: none). Applies to
// connections accepted from then on.
void ko_setRequestLimit(long us);
// Budgets of a connection, for a server facing untrusted peers. Each applies
// to connections accepted from then on, and each counts in ko_loopMetrics
// when it bites (and logs one warning a second at most).
//
// The time from accept to the end of the handshake (microseconds; default
// 10 s; negative: none). Past it the connection is closed unanswered.
void ko_setHandshakeTimeout(long us);
// The most connections the loop holds at once (default 10000; never more
// than the descriptor limit, RLIMIT_NOFILE, less a reserve of 32, as it is
// when ko_runServices starts). A connection beyond is accepted, answered with the
// refusal "too many connections (limit N)", and closed.
void ko_setMaxConnections(int n);
// The most connections from one peer address (default 0: no bound, since the
// clients behind one NAT or on loopback share an address). Beyond it the
// refusal is "too many connections from ADDR (limit N)".
void ko_setMaxConnectionsPerPeer(int n);
// How long a connection may sit between requests before it is closed
// (microseconds; default 0: no limit). Unlike the idle limit, which bounds one
// wait inside a request, this one bounds the time no request is in progress.
void ko_setIdleTimeout(long us);
// The wall-clock time from a request's first byte to its last reply byte
// (microseconds; default 60 s; negative: none). No flush and no exchange with
// the peer in the middle of the request starts it again: once it passes,
// every wait of the request fails (ETIMEDOUT) and the connection is closed.
void ko_setRequestDeadline(long us);
// TLS for the connections the server accepts (a context made by
// ko_tlsServerContext, kernel/ko_tls.h; null, the default: plain TCP). Each
// connection's TLS handshake runs before the kernel's, without holding a
// thread, within the handshake time-out; a peer that speaks no TLS is refused
// in plain text ("this server speaks only TLS: ..."). Read when
// ko_runServices starts.
void ko_setServiceTls(std::shared_ptr<ko_tlsContext> context);
std::shared_ptr<ko_tlsContext> ko_serviceTls();
// How many requests may run their code at the same time (at least 1; default
// 1: one at a time). Read when ko_runServices starts.
void ko_setServeThreads(int n);
int ko_serveThreads();
// The most requests in progress that compute at once (each holds a thread of
// the loop while it runs or waits; default 1024). Requests waiting on their
// peers do not count: the idle and request limits bound those. Beyond it,
// ready connections wait their turn; the first time that happens in a run,
// the error sink is told once ("koRequestsWaiting"). Read when
// ko_runServices starts.
void ko_setMaxRequestsInProgress(int n);
int ko_maxRequestsInProgress();
// The most enumerators (slots) one connection may hold at once (at least 1;
// default 1024). Read at every create: a create beyond it is refused.
void ko_setMaxSlots(int n);
int ko_maxSlots();
// Number of connections the loop holds (accepted and not yet finished).
int ko_connectionCount();
// What the server loop has done in this process, for a host's metrics: the
// connections it holds now and has accepted in all, and the bytes its
// accepted streams have read and written (handshakes included). Counted with
// relaxed atomics: each figure is exact, the set is not one instant's.
struct ko_loopMetrics {
  long long connectionsOpen;
  long long connectionsTotal;
  long long bytesReceived;
  long long bytesSent;
  // Connections refused at accept, over the cap in all or per peer address.
  long long refusedMaxConnections;
  long long refusedMaxConnectionsPerPeer;
  // Connections closed by a budget of time.
  long long closedHandshakeDeadline;
  long long closedIdleTimeout;
  long long closedRequestDeadline;
};
ko_loopMetrics ko_serverLoopMetrics();

// Opens a connection to `server` and runs the handshake. Null, after raising a
// kernel error that carries the reason ("koConnectError", "koServiceRefused"),
// when either fails.
ko_File* ko_connectToService(ku_str const& server, ku_str const& service, ku_str const& function,
                             ku_str const& version);
// Time limit for the connect and the handshake answer (microseconds; default 10 s).
void ko_setConnectTimeout(long us);
// TLS (kernel/ko_tls.h) on a connection: the same, through a context made by
// ko_tlsClientContext; the server's certificate must be for the host part of
// `server`. A failed TLS handshake raises "koConnectError" with its reason
// ("the server's certificate has expired", "the server does not speak TLS
// (it answered in plain text)", ...).
ko_File* ko_connectToService(ku_str const& server, ku_str const& service, ku_str const& function, ku_str const& version,
                             std::shared_ptr<ko_tlsContext> const& tls);
// The TLS of every ko_connectToService without a context of its own (null,
// the default: plain TCP). An address "tls://HOST:PORT" runs TLS whatever is
// set, with the context set or else the system's trusted CAs.
void ko_setConnectTls(std::shared_ptr<ko_tlsContext> context);
