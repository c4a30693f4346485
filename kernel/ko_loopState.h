// Internal to the server loop: its state, one Loop object per run that its
// parts are given (the accept, the handshake's steps, the serve turns, the
// worker pool, the idle sweep, the stop), and what the process keeps between
// runs.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kernel/ko_File.h"
#include "kernel/ko_connectionCaps.h"
#include "kernel/ko_handshake.h"
#include "kernel/ko_log.h"
#include "kernel/ko_loopMetrics.h"
#include "kernel/ko_service.h"
#include "kernel/ko_threadSafety.h"
#include "kernel/ko_tls.h"

namespace ko_loop {

// What the process keeps of the server loop across its runs: one object,
// process(), made on first use and never destroyed, since threads that an
// abandoned run left blocked may still reach it as the process exits.
// Process-wide by design: ko_stopServices (from a signal handler too) and
// ko_registerClient (from any thread) reach the loop through it before,
// during and between runs. Its owner is the kernel's service code
// (ko_serverLoop.cpp); its fields are atomics, but for pendingClients, which
// pendingLock guards.
//
// The settings a run reads (the ko_set* calls of ko_service.h, set before
// serving) are process-wide too, and stay with their owner, ko_service.cpp:
// atomics, read as a run starts or a connection is accepted.
struct Process {
  // ko_stopServices asked for a stop; used up as the run it ended returns.
  std::atomic<bool> stopRequested{false};
  // A run is going on (one at a time).
  std::atomic<bool> running{false};
  // Eventfds made by the first run and kept for the life of the process:
  // ko_stopServices and ko_registerClient may write to them at any time.
  std::atomic<int> wakeFd{-1};
  std::atomic<int> handoffFd{-1};
  // ko_setStopGrace.
  std::atomic<long> stopGraceUs{5L * 1000000L};
  // A run left threads blocked: the next one takes its turns from a new gate.
  std::atomic<bool> turnsAbandoned{false};
  // Clients handed over from threads outside the loop, taken up by the run
  // (or by the next one). Guarded by pendingLock.
  ko_mutex pendingLock;
  std::vector<std::pair<ko_File*, ko_client*>> pendingClients GUARDED_BY(pendingLock);
  Counts counts;
};
Process& process();

// Clients handed over with ko_registerClient by the serve running on this
// thread: the request's own list, on its serve's stack (callServe), which
// ko_registerClient, called by host code without the loop at hand, finds
// here. Null outside a serve.
extern thread_local std::vector<std::pair<ko_File*, ko_client*>>* handedHere;

inline long long usToNs(long us) { return static_cast<long long>(us) * 1000LL; }
// Empties an eventfd (or a timerfd) without waiting.
void drainEventFd(int fd);

// How the sweep and the threads agree on a connection: its state is a kind
// (the low two bits) and the number of its rests above them, so that the
// sweep, which expires only a connection at rest in the event set, never
// mistakes a later rest for the one it looked at.
enum RestKind : unsigned { kAtRest = 0, kServed = 1, kExpired = 2 };

struct Connection {
  // Passed from the thread that arms the connection to the one the event set
  // hands it to: epoll orders the two, this tells the race detector so.
  std::atomic<unsigned> handoff{0};
  ko_File* stream;
  ko_client* client = nullptr;  // owned; null until a service function hands one over
  bool accepted = false;        // the handshake is done
  ko_logConnection log;

  // The budgets. Written by the thread that holds the connection, except
  // `state` (the sweep may turn a rest into kExpired) and `expiredWhy`
  // (written by the sweep before it does so).
  std::atomic<unsigned> state{kServed};
  std::atomic<long long> restEndNs{0};        // when the current rest runs out (0: never)
  std::atomic<const char*> restWhy{nullptr};  // what the close then says
  std::atomic<const char*> expiredWhy{nullptr};
  int fd = -1;                                    // the socket, for the sweep's shutdown
  long long handshakeEndNs = 0;                   // accept plus the handshake time-out (0: none)
  long idleTimeoutUs = 0;                         // between requests (0: none)
  std::unique_ptr<ko_handshakeParser> handshake;  // until the handshake is whole
  ko_service* function = nullptr;                 // the one the handshake named, until it is accepted
  bool tlsDone = false;                           // its TLS handshake is over (with TLS on)
  bool draining = false;                          // refused: its peer's bytes are read and dropped
  long long drainEndNs = 0;
  PeerSlot peer;
};

// Why a connection whose serve is over ends, as the log says it.
const char* endReason(Connection* c);

// One run of the loop: its event set, its connections, its threads. Made by
// ko_runServices for each run and given to every part of the loop (each of
// its members below says which file holds it); `process` outlives it.
class Loop {
 public:
  Loop(Process& process, int listenFd)
      : process_(process),
        counts_(process.counts),
        listenFd_(listenFd),
        wakeFd_(process.wakeFd.load()),
        handoffFd_(process.handoffFd.load()) {}
  ~Loop();
  // 0 after a stop; -1 when the event set cannot be built or waited on.
  // *abandoned is set when the run left threads blocked in host code past
  // the stop grace: the loop, its connections and its descriptors are then
  // theirs to touch whenever they wake, and the last of them to end deletes
  // the loop; the caller must not touch it any more.
  int run(bool* abandoned);

 private:
  // ko_serverLoop.cpp: the run, its end, the event set.
  // A run is abandoned: the idle connections are shut down (their peers see
  // the end), nothing is freed. Called with poolLock_ held.
  void abandon() REQUIRES(poolLock_);
  // A stop came: the run that this loop serves is ending.
  bool stopped() const { return stopping_.load() || process_.stopRequested.load(); }
  bool watch(int fd, void* tag, uint32_t events, int op);

  // ko_workerPool.cpp: the threads.
  static void* threadMain(void* self);
  // A serving thread's stream wait begins and ends (ko_setWaitHooks).
  static void waitBegins(void* self);
  static void waitEnds(void* self);
  void work(bool leader);
  bool startThread();
  // Several turns: called by a thread that has taken an event; keeps one thread waiting.
  void tookEvent();
  bool retireAfterWork();
  // One turn: waits as a follower until the leadership is free; false on a
  // stop or when this thread is one too many.
  bool becomeLeader();
  // One turn: the leader is about to wait on a stream.
  static void passLeadership(void* self);
  void wakeFollowersForStop();
  void reportBusyOnce();

  // ko_acceptLoop.cpp: connections joining the loop.
  void add(ko_File* stream, ko_client* client, bool accepted);
  void acceptAll();
  void pauseAccepting();
  void takeHandoffs();
  // Connections that the serve just made handed over; false when `c` lost its stream.
  void placeHanded(std::vector<std::pair<ko_File*, ko_client*>>& handed, Connection* c);

  // ko_connectionCaps.cpp.
  // Why a connection just accepted is over a cap (empty: it is not); takes its peer's slot.
  std::string overCap(Connection* c, std::string const& host, size_t held);

  // ko_idleSweep.cpp: rests and the timer's tick.
  // The connection goes to rest in the event set: when the rest runs out.
  void rest(Connection* c);
  // Expires the connections at rest whose time is up (on the timer's tick).
  void sweep();
  void resumeAccepting();

  // ko_acceptTls.cpp.
  // The TLS handshake of a connection, a step at a time as its bytes come;
  // false when it is not over (the connection rests, or is finished).
  bool stepTls(Connection* c);

  // ko_handshake.cpp: the handshake's server steps.
  // Reads what has come of the handshake without waiting; true when it is
  // whole and names a service function.
  bool readHandshake(Connection* c);
  bool handshake(Connection* c);
  // Answers the refusal and lets the peer read it: writing is shut down and
  // the connection is to drain, at rest, until the peer closes. False when
  // the answer could not be sent (the connection is finished then).
  bool refuse(Connection* c, std::string reason);
  // The same for a connection that the event set handed out: it rests again.
  void refuseHere(Connection* c, std::string reason) {
    if (refuse(c, std::move(reason))) arm(c);
  }
  // Reads and drops what a refused peer sends, until it closes.
  void drainRefused(Connection* c);

  // ko_serveTurn.cpp: a connection's turn with a thread.
  void arm(Connection* c, bool toWrite = false);
  // Before serve's work on a connection the event set handed out: false when
  // there is none to do now (it expired and is closed, its handshake is not
  // whole yet, it was refused).
  bool admit(Connection* c);
  // `queuedTurn`: taken from the ready queue, where it waited its turn
  // already served and admitted (not at rest, so never expired there).
  void serve(Connection* c, bool queuedTurn);
  bool callServe(ko_service* s, Connection* c);
  void finish(Connection* c, const char* why);

  // ko_readyQueue.cpp.
  // Connections with a request already buffered wait here for their next
  // go, in turn with the events of the set.
  void pushReady(Connection* c);
  Connection* popReady();
  // Something besides the connection being served is ready to be taken up.
  bool othersReady();

  Process& process_;
  Counts& counts_;  // process_.counts
  int listenFd_;
  int wakeFd_;
  int handoffFd_;
  int epfd_ = -1;
  int timerFd_ = -1;
  int readyFd_ = -1;
  // Tags of the descriptors that are not connections, in the event set's
  // data: only their addresses count.
  char listenerTag_ = 0, wakeTag_ = 0, handoffTag_ = 0, timerTag_ = 0, readyTag_ = 0;
  std::atomic<bool> acceptPaused_{false};
  int descriptorRoom_ = 1 << 30;  // connections the descriptor limit leaves room for (read at the start)
  PeerCounts peerCounts_;
  int turns_ = 1;
  std::shared_ptr<ko_tlsContext> tls_;  // null: plain TCP (read as the run starts)
  int maxThreads_ = 1;

  bool oneAtATime_ = true;  // one turn: the leader and followers
  // poolLock_ guards the counts below and failed_; threadsDone_ tells of a
  // thread's end, followerWake_ of free leadership.
  ko_mutex poolLock_;
  std::condition_variable threadsDone_;
  std::condition_variable followerWake_;
  int threads_ GUARDED_BY(poolLock_) = 0;             // alive, the one that runs the loop included
  int idle_ GUARDED_BY(poolLock_) = 0;                // several turns: waiting on the event set, or about to
  bool leaderPresent_ GUARDED_BY(poolLock_) = false;  // one turn: a thread leads (waits on the set or serves)
  int followers_ GUARDED_BY(poolLock_) = 0;           // one turn: threads waiting to lead
  // Threads in a stream wait: they wait for a peer, and do not count
  // against the cap on requests in progress, which bounds those that compute.
  int waiting_ GUARDED_BY(poolLock_) = 0;
  bool failed_ GUARDED_BY(poolLock_) = false;
  std::atomic<bool> busyReported_{false};
  // Set once the stop is seen; unlike the process's stop it stays set, for
  // threads that wake after their run ended.
  std::atomic<bool> stopping_{false};
  std::atomic<bool> abandoned_{false};

  // connsLock_ guards conns_ (every connection the loop holds, served or
  // idle) and serving_ (those a thread serves now).
  ko_mutex connsLock_;
  std::unordered_set<Connection*> conns_ GUARDED_BY(connsLock_);
  std::unordered_set<Connection*> serving_ GUARDED_BY(connsLock_);

  // readyLock_ guards ready_ and readySignalled_ (readyFd_ has a count while
  // ready_ is not empty).
  ko_mutex readyLock_;
  std::deque<Connection*> ready_ GUARDED_BY(readyLock_);
  bool readySignalled_ GUARDED_BY(readyLock_) = false;
};

}  // namespace ko_loop
