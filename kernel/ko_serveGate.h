// Turns at running request code on a server.
//
// The server loop takes a turn on a thread before it calls a service function
// or a client's serve, and gives it back afterwards. A stream that has to wait
// for its peer gives the turn away for the length of the wait, so a request
// that waits never holds another one. With one turn (the default) the code of
// only one request runs at any moment; with n turns, up to n requests run at
// once. A thread that finds no turn free spins a moment, then sleeps; a turn
// that comes free goes to whichever thread asks first.
//
// Both scope objects do nothing on a thread that takes no part in serving
// (a client process, a test thread): only a thread that holds a turn gives it away.
#pragma once

// Sets the number of turns (at least 1). Takes effect at once for turns taken
// from then on; the server loop sets it when it starts.
void ko_serveGateSetTurns(int turns);

// Holds a turn on this thread while it lives.
class ko_serveTurn {
 public:
  ko_serveTurn();
  ~ko_serveTurn();
  ko_serveTurn(const ko_serveTurn&) = delete;
  ko_serveTurn& operator=(const ko_serveTurn&) = delete;
};

// Gives this thread's turn away while it lives, and takes a turn again after.
class ko_serveYield {
 public:
  ko_serveYield();
  ~ko_serveYield();
  ko_serveYield(const ko_serveYield&) = delete;
  ko_serveYield& operator=(const ko_serveYield&) = delete;

 private:
  bool gaveAway_;
  bool hooked_;
};

// True when this thread holds a turn.
bool ko_holdsServeTurn();

// Kernel internal, for the server loop: a notice that fires (once, then is
// cleared) the first time this thread is about to wait on a stream, so that
// the loop can hand its own waiting on the event set to another thread.
typedef void (*ko_waitNoticeFn)(void* arg);
void ko_setWaitNotice(ko_waitNoticeFn fn, void* arg);
// Clears this thread's notice; true when it was still set (it never fired).
bool ko_clearWaitNotice();
// Kernel internal, for the server loop: called on this thread each time a
// stream wait begins (`begins`, before the wait notice and before the turn
// is given away) and when it is over (`ends`, before the turn is taken
// again), whether or not the thread holds a turn. Null: none.
void ko_setWaitHooks(ko_waitNoticeFn begins, ko_waitNoticeFn ends, void* arg);
// Kernel internal, for the server loop: turns are taken from a new gate with
// `turns` turns from now on. A thread that holds a turn of the old gate (one
// a stop left blocked in host code) gives it back there, so it can never hold
// up the requests of a later run.
void ko_serveGateRenew(int turns);
