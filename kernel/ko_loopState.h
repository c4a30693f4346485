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
#include "kernel/ko_service.h"
#include "kernel/ko_tls.h"

namespace ko_loop {

// Process-wide by design: ko_stopServices (from a signal handler too) and
// ko_registerClient (from any thread) reach the loop through these, before,
// during and between runs. Atomics, but for pendingClients, which
// pendingLock guards.
extern std::atomic<bool> stopRequested;
extern std::atomic<bool> running;
extern std::atomic<int> wakeFd;
// ko_setStopGrace.
extern std::atomic<long> stopGraceUs;
// A run left threads blocked: the next one takes its turns from a new gate.
extern std::atomic<bool> turnsAbandoned;
// Clients handed over from threads outside the loop.
extern std::mutex pendingLock;
extern std::vector<std::pair<ko_File*, ko_client*>> pendingClients;
extern std::atomic<int> handoffFd;

class Loop;
// The loop this thread serves for, while it does.
extern thread_local Loop* currentLoop;
// Clients handed over with ko_registerClient by the serve running on this thread.
extern thread_local std::vector<std::pair<ko_File*, ko_client*>>* handedHere;

// Tags of the descriptors that are not connections.
extern char listenerTag, wakeTag, handoffTag, timerTag, readyTag;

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
  int fd = -1;                        // the socket, for the sweep's shutdown
  long long handshakeEndNs = 0;       // accept plus the handshake time-out (0: none)
  long idleTimeoutUs = 0;             // between requests (0: none)
  std::unique_ptr<ko_handshakeParser> handshake;  // until the handshake is whole
  ko_service* function = nullptr;     // the one the handshake named, until it is accepted
  bool tlsDone = false;               // its TLS handshake is over (with TLS on)
  bool draining = false;              // refused: its peer's bytes are read and dropped
  long long drainEndNs = 0;
  PeerSlot peer;
};

// Why a connection whose serve is over ends, as the log says it.
const char* endReason(Connection* c);

class Loop {
 public:
  Loop(int listenFd, int wake, int handoff) : listenFd_(listenFd), wakeFd_(wake), handoffFd_(handoff) {}
  ~Loop();
  // 0 after a stop; -1 when the event set cannot be built or waited on.
  // *abandoned is set when the run left threads blocked in host code past
  // the stop grace: the loop, its connections and its descriptors are then
  // theirs to touch whenever they wake, and the last of them to end deletes
  // the loop; the caller must not touch it any more.
  int run(bool* abandoned);

 private:
  // A run is abandoned: the idle connections are shut down (their peers see
  // the end), nothing is freed. Called with poolLock_ held.
  void abandon();

  static void* threadMain(void* self);
  // A stop came: the run that this loop serves is ending.
  bool stopped() const { return stopping_.load() || stopRequested.load(); }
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

  bool watch(int fd, void* tag, uint32_t events, int op);
  void add(ko_File* stream, ko_client* client, bool accepted);
  // Why a connection just accepted is over a cap (empty: it is not); takes its peer's slot.
  std::string overCap(Connection* c, std::string const& host, size_t held);
  // The connection goes to rest in the event set: when the rest runs out.
  void rest(Connection* c);
  void arm(Connection* c, bool toWrite = false);
  // Before serve's work on a connection the event set handed out: false when
  // there is none to do now (it expired and is closed, its handshake is not
  // whole yet, it was refused).
  bool admit(Connection* c);
  // Reads what has come of the handshake without waiting; true when it is
  // whole and names a service function.
  bool readHandshake(Connection* c);
  // The TLS handshake of a connection, a step at a time as its bytes come;
  // false when it is not over (the connection rests, or is finished).
  bool stepTls(Connection* c);
  // Reads and drops what a refused peer sends, until it closes.
  void drainRefused(Connection* c);
  // Expires the connections at rest whose time is up (on the timer's tick).
  void sweep();
  void finish(Connection* c, const char* why);
  void acceptAll();
  void pauseAccepting();
  void resumeAccepting();
  void takeHandoffs();
  // `queuedTurn`: taken from the ready queue, where it waited its turn
  // already served and admitted (not at rest, so never expired there).
  void serve(Connection* c, bool queuedTurn);
  bool handshake(Connection* c);
  // Answers the refusal and lets the peer read it: writing is shut down and
  // the connection is to drain, at rest, until the peer closes. False when
  // the answer could not be sent (the connection is finished then).
  bool refuse(Connection* c, std::string reason);
  // The same for a connection that the event set handed out: it rests again.
  void refuseHere(Connection* c, std::string reason) {
    if (refuse(c, std::move(reason))) arm(c);
  }
  // Connections that the serve just made handed over; false when `c` lost its stream.
  void placeHanded(std::vector<std::pair<ko_File*, ko_client*>>& handed, Connection* c);
  bool callServe(ko_service* s, Connection* c);
  // Connections with a request already buffered wait here for their next
  // go, in turn with the events of the set.
  void pushReady(Connection* c);
  Connection* popReady();
  // Something besides the connection being served is ready to be taken up.
  bool othersReady();

  int listenFd_;
  int wakeFd_;
  int handoffFd_;
  int epfd_ = -1;
  int timerFd_ = -1;
  int readyFd_ = -1;
  std::atomic<bool> acceptPaused_{false};
  int descriptorRoom_ = 1 << 30;  // connections the descriptor limit leaves room for (read at the start)
  PeerCounts peerCounts_;
  int turns_ = 1;
  std::shared_ptr<ko_tlsContext> tls_;  // null: plain TCP (read as the run starts)
  int maxThreads_ = 1;

  bool oneAtATime_ = true;  // one turn: the leader and followers
  // Guards the counts below and failed_; threadsDone_ tells of a thread's
  // end, followerWake_ of free leadership.
  std::mutex poolLock_;
  std::condition_variable threadsDone_;
  std::condition_variable followerWake_;
  int threads_ = 0;  // alive, the one that runs the loop included
  int idle_ = 0;     // several turns: waiting on the event set, or about to
  bool leaderPresent_ = false;  // one turn: a thread leads (waits on the set or serves)
  int followers_ = 0;           // one turn: threads waiting to lead
  // Threads in a stream wait: they wait for a peer, and do not count
  // against the cap on requests in progress, which bounds those that compute.
  int waiting_ = 0;
  bool failed_ = false;
  std::atomic<bool> busyReported_{false};
  // Set once the stop is seen; unlike the process's stop it stays set, for
  // threads that wake after their run ended.
  std::atomic<bool> stopping_{false};
  std::atomic<bool> abandoned_{false};

  // Guards conns_ (every connection the loop holds, served or idle) and
  // serving_ (those a thread serves now).
  std::mutex connsLock_;
  std::unordered_set<Connection*> conns_;
  std::unordered_set<Connection*> serving_;

  // Guards ready_ and readySignalled_ (readyFd_ has a count while ready_ is not empty).
  std::mutex readyLock_;
  std::deque<Connection*> ready_;
  bool readySignalled_ = false;
};

}  // namespace ko_loop
