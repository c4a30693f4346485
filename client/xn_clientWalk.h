// Internal to the client side: what the walks over several clients, the
// parallel walk (xn_ClientArrayEnum) and the ordered merge
// (xn_ClientMergeEnum), do alike with their clients.
#pragma once

#include <chrono>
#include <memory>
#include <vector>

#include "client/xn_client.h"
#include "enum/xn_enum.h"
#include "kernel/ku_str.h"

// The message texts of a failed client: an error reply whose text could not
// be read, and a reply that could not be read or placed.
extern const char xn_kNoMessage[];
extern const char xn_kProtocolFailure[];
// The text of a protocol failure: xn_kProtocolFailure, or, for a packed
// block the codec refused, "Protocol error between client and server: "
// and the codec's reason.
ku_str xn_protocolFailureText(const char* blockFailure);

// The steady clock, in nanoseconds.
inline long long xn_clientNowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// Readies client `c` for a walk's first request: a client walked before
// raises xn_tagInitError about it; the parent flag is cleared and the batch
// buffers sized to bufferSize.
void xn_readyForWalk(xn_ClientEnum* c);

// Starts each parent once, for all the clients that share it. A client with
// a parent of its own (each server given the part of a parent that concerns
// it) has it started alone; a client without a parent answers parent
// requests with no crefs. The parent's exception passes through.
void xn_startParents(xn_ClientEnum* const* clients, int count);
// Starts the parent flow (where granted) of each client whose parent no
// other client of the walk shares: a shared parent's crefs go to whichever
// server asks, so it is answered as asked. After xn_startParents.
void xn_startParentFlows(xn_ClientEnum* const* clients, int count);
// Some client of the walk may flow: its parent must start before its first request.
bool xn_anyParentFlow(xn_ClientEnum* const* clients, int count);

// No more crefs of `parent`, for every client that shares it.
void xn_endParent(xn_ClientEnum* const* clients, int count, xn_Enum* parent);

// True once client `c` has waited its time-out since `sinceNs`; a time-out
// of 0 or less sets no bound.
bool xn_waitedPastTimeout(xn_ClientEnum* c, long long sinceNs);
// The text of that failure.
ku_str xn_timeoutText(xn_ClientEnum* c);

// Sends the message of client `i`'s failure (about it), and keeps the first
// failure of the walk in the five fields failed() and its getters report.
// The message has the failure's kind.
void xn_sendWalkFailure(xn_ClientEnum* c, int i, ku_str const& text, ku_errKind kind, int& failedClient,
                        ku_errKind& failedKind, ku_str& failedTag, ku_str& failedText, ku_str& failedServer);

// What the parallel walk keeps for each client beside its public arrays,
// and the source of the parts its connections move on to. Owned by the
// walk; used by its one thread.
struct xn_arrayWalkState {
  struct Client {
    long long waitingSinceNs = 0;  // when the client began to wait for its server's answer
    bool hints = false;            // an xn_ClientHintEnum: looked up once, not at every visit
    bool library = false;          // xn_walksAsLibrary(), looked up once
    bool parent = false;           // has a parent (which may flow)
    // Moves to the next part whose replies are still due, in the order
    // they come: the replies of the part left (dropped after its end; its
    // last crefs before it), then the destroy's and the create's.
    struct Move {
      int drain = 0;         // replies of the part left still due
      bool ended = false;    // the part left had sent its empty batch
      long long crefs = -1;  // the crefs it was to give (-1: not known)
      long long got = 0;     // and those it gave
      int control = 2;       // the destroy's and the create's replies still due
    };
    std::vector<Move> moves;  // few at a time: the front one is erased
    int drained = 0;          // the drains of the moves together
    bool unsent = false;      // a move written and not yet flushed
    void clearMoves() {
      moves.clear();
      drained = 0;
    }
    // The part walked now: the crefs it gives (-1: not known, it ends with
    // its empty batch), those asked for and those that came.
    long long partCrefs = -1;
    long long asked = 0;
    long long got = 0;
    bool noMoreParts = false;  // the source had none left
  };
  std::vector<Client> clients;
  ku_str partName;
  xn_ClientArrayEnum::xn_NextPart nextPart;
  std::vector<int> params;  // scratch: the next part's parameters
  // Scratch for the waits over every stream.
  std::vector<ko_rawFile*> waiting;
  std::unique_ptr<bool[]> writing;
};
