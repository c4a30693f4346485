// Hostile clients of an enumeration server, speaking raw bytes, for soak
// tests and benchmarks.
//
//   xnt_ParentTricklers trick(server.address(), 8, 2000);
//   xnt_StalledHandshakes stalled(server.address(), 50);
//   ASSERT_TRUE(trick.start() && stalled.start());
//   ASSERT_TRUE(trick.waitReady(8, 30000));   // every request is held
//   ... walk beside them ...
//                                            // destructors close every socket
//
// Each object drives its connections on one thread of its own (so that any
// number of them run beside each other and beside the test), keeps up its
// misbehaviour until it is stopped or destroyed, and opens again, after a
// pause, a connection the server drops. Nothing here uses the library's
// streams: the bytes are those of docs/protocol.md, written by hand.
//
// A peer is "ready" once its misbehaviour is in place (a trickler holds a
// parent request, an idle connection is past its handshake, ...);
// waitReady() waits for a number of them on a condition.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class xnt_HostilePeers {
 public:
  virtual ~xnt_HostilePeers();
  xnt_HostilePeers(const xnt_HostilePeers&) = delete;
  xnt_HostilePeers& operator=(const xnt_HostilePeers&) = delete;

  // Starts the connections and the thread; false when the address is not
  // an IPv4 "HOST:PORT" or the thread cannot start.
  bool start();
  // Ends the thread and closes every socket (the destructor does too).
  void stop();

  // Waits until at least n peers are ready, or timeoutMs passes.
  bool waitReady(int n, int timeoutMs);
  int ready() const;
  int peers() const { return count_; }

  // Figures since start(), for reports and assertions.
  long long connects() const { return connects_.load(); }
  long long closedByServer() const { return closedByServer_.load(); }
  long long okReplies() const { return okReplies_.load(); }
  long long errorReplies() const { return errorReplies_.load(); }
  long long bytesSent() const { return bytesSent_.load(); }
  long long bytesReceived() const { return bytesReceived_.load(); }
  // The distinct texts of the error replies seen (at most a few dozen).
  std::vector<std::string> errorTexts() const;
  // True when one of the error texts contains `word`.
  bool sawError(std::string const& word) const;

 protected:
  xnt_HostilePeers(std::string address, int count);

  // One connection. The members belong to the peers' thread.
  struct Peer {
    int index = 0;
    int fd = -1;
    bool connecting = false;
    bool reading = true;  // false: input is left unread (only a hang-up is seen)
    bool readyMarked = false;
    int stage = 0;    // the misbehaviour's own progress
    long long n = 0;  // a counter of the misbehaviour's own
    int slot = -1;
    std::string in;   // input not yet parsed
    std::string out;  // output not yet written
    size_t outAt = 0;
    // Called when `out` has been written whole; appends the next piece of a
    // long message to `out` and returns true, or returns false when done.
    std::function<bool(std::string&)> more;
    long long wakeAtMs = 0;  // 0: no timer
  };

  // A fresh connection has connected (its handshake not yet sent).
  virtual void begin(Peer& p) = 0;
  // New bytes are in p.in.
  virtual void input(Peer&) {}
  // p.wakeAtMs has passed.
  virtual void timer(Peer&) {}

  // Called on the peers' thread only.
  void send(Peer& p, std::string const& bytes);
  void sendHandshake(Peer& p);
  void markReady(Peer& p);
  // At stage 0: true (and stage 1) once the handshake's answer is there and
  // accepted; a refusal closes the peer. True at once past stage 0.
  bool handshakeAccepted(Peer& p);
  void wakeIn(Peer& p, long long ms);
  // Closes the connection; it opens again after reopenMs.
  void closePeer(Peer& p, bool byServer);
  void noteReply(bool ok, std::string const& errorText = std::string());
  static long long nowMs();

  // Parsing of replies at the head of p.in. Each returns the length of a
  // whole reply there, or 0 when it has not all arrived; the status and the
  // first int or the cref count are given, an error's text too.
  struct Reply {
    int status = -1;
    int value = 0;  // slot, browse flag, wanted count of a parent request, or cref count
    std::string text;
  };
  // A reply whose OK payload is `intsAfter(value)` ints after one int.
  static size_t parseReply(std::string const& in, Reply& r, int intsPerCref);
  // Removes n bytes from the head of p.in.
  static void consume(Peer& p, size_t n);

  int reopenMs_ = 200;

 private:
  void run();
  void open(Peer& p);
  void readFrom(Peer& p);
  void writeTo(Peer& p);

  std::string host_;
  int port_ = 0;
  int count_ = 0;
  std::vector<Peer> peers_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  int wake_[2] = {-1, -1};

  // ready_ and errorTexts_ are shared with the test's threads: lock_ guards them.
  mutable std::mutex lock_;
  std::condition_variable readyChanged_;
  int ready_ = 0;
  std::vector<std::string> errorTexts_;

  std::atomic<long long> connects_{0}, closedByServer_{0}, okReplies_{0}, errorReplies_{0};
  std::atomic<long long> bytesSent_{0}, bytesReceived_{0};
};

// Pipelines batch requests on one slot in writes of 64 KiB, each ending in
// the middle of a request, and never stops; replies are read and counted.
// Over "range" 1..2147483646 (greedy) or on a browse slot (a browse flood).
// Ready once the first writes are out.
class xnt_GreedyPipeliner : public xnt_HostilePeers {
 public:
  enum Target { overRange, onBrowse };
  xnt_GreedyPipeliner(std::string address, int connections = 1, int wanted = 100, Target target = overRange);
  ~xnt_GreedyPipeliner() override { stop(); }

 private:
  void begin(Peer& p) override;
  void input(Peer& p) override;
  int wanted_;
  Target target_;
};

// Batch requests on a browse slot, pipelined as above.
class xnt_BrowseFlood : public xnt_GreedyPipeliner {
 public:
  explicit xnt_BrowseFlood(std::string address, int connections = 1)
      : xnt_GreedyPipeliner(std::move(address), connections, 1000, onBrowse) {}
  // Stops before the pipeliner's part is taken down under the running thread.
  ~xnt_BrowseFlood() override { stop(); }
};

// Each creates "rangeMinusParent" 1..2000000000 with a parent, asks a batch
// of 1000, and answers every parent request with one cref (1, 2, 3, ...:
// each removes the next cref, so the batch never fills) everyMs after it
// came. Ready while it holds a parent request.
class xnt_ParentTricklers : public xnt_HostilePeers {
 public:
  xnt_ParentTricklers(std::string address, int connections, int everyMs);
  ~xnt_ParentTricklers() override { stop(); }
  long long parentRequests() const { return parentRequests_.load(); }

 private:
  void begin(Peer& p) override;
  void input(Peer& p) override;
  void timer(Peer& p) override;
  int everyMs_;
  std::atomic<long long> parentRequests_{0};
};

// Parent answers that break the exchange, one round per connection: a
// create, a batch request, a bad answer to the first parent request, then
// (the reply read) a browse request on the slot, which shows whether the
// connection goes on; then it closes and starts over.
//   moreThanAsked: an answer of `crefs` crefs (more than the server asked,
//     streamed 64 KiB at a time, so that 100000000 costs this side nothing);
//   otherSlot: an answer naming another slot, one the connection holds
//     without a parent (even rounds) or one it does not hold (odd rounds).
class xnt_BadParentAnswers : public xnt_HostilePeers {
 public:
  enum Kind { moreThanAsked, otherSlot };
  xnt_BadParentAnswers(std::string address, int connections, Kind kind, long long crefs = 21, bool once = false);
  ~xnt_BadParentAnswers() override { stop(); }
  // Rounds whose bad answer was sent whole, and those whose reply to it came.
  long long answersSent() const { return answersSent_.load(); }
  long long answered() const { return answered_.load(); }
  // Of those replies, the error replies; and the rounds where the browse
  // request after it was answered (the connection went on).
  long long answeredWithError() const { return answeredWithError_.load(); }
  long long wentOn() const { return wentOn_.load(); }

 private:
  void begin(Peer& p) override;
  void input(Peer& p) override;
  void timer(Peer& p) override;
  Kind kind_;
  long long crefs_;
  bool once_;
  std::atomic<long long> answersSent_{0}, answered_{0}, answeredWithError_{0}, wentOn_{0};
};

// Sockets that send the first byte of a handshake and nothing more. Ready
// once the byte is out.
class xnt_StalledHandshakes : public xnt_HostilePeers {
 public:
  xnt_StalledHandshakes(std::string address, int connections);
  ~xnt_StalledHandshakes() override { stop(); }

 private:
  void begin(Peer& p) override;
  void input(Peer& p) override;
};

// Connections that complete the handshake and then do nothing. Ready once
// accepted.
class xnt_IdleConnections : public xnt_HostilePeers {
 public:
  xnt_IdleConnections(std::string address, int connections);
  ~xnt_IdleConnections() override { stop(); }

 private:
  void begin(Peer& p) override;
  void input(Peer& p) override;
};

// Memory hogs, in rounds: each round holds its memory for holdMs, then the
// connection closes and the next round starts.
//   lists: `slots` creates of "list" with `crefs` crefs each (streamed);
//   hintBatches: `slots` slots of "hintRange" 1..2000000000, then a full
//     hint batch (65536 crefs and their hints) asked of every slot at once,
//     and none of the replies read.
// Ready once a round's requests are all out (lists: answered).
class xnt_MemoryHogs : public xnt_HostilePeers {
 public:
  enum Kind { lists, hintBatches };
  xnt_MemoryHogs(std::string address, int connections, Kind kind, int slots, int crefs = 0, int holdMs = 2000);
  ~xnt_MemoryHogs() override { stop(); }
  long long slotsMade() const { return slotsMade_.load(); }

 private:
  void begin(Peer& p) override;
  void input(Peer& p) override;
  void timer(Peer& p) override;
  Kind kind_;
  int slots_, crefs_, holdMs_;
  std::atomic<long long> slotsMade_{0};
};

// Creates "range" slots, 64 at a time, until the server refuses one (or
// `cap` of them are made), and holds them. Ready then.
class xnt_SlotHogs : public xnt_HostilePeers {
 public:
  xnt_SlotHogs(std::string address, int connections, int cap);
  ~xnt_SlotHogs() override { stop(); }
  long long slotsMade() const { return slotsMade_.load(); }
  // Connections whose creates met a refusal.
  long long refused() const { return refused_.load(); }

 private:
  void begin(Peer& p) override;
  void input(Peer& p) override;
  int cap_;
  std::atomic<long long> slotsMade_{0}, refused_{0};
};

// Connections to a metrics page (or any TCP port) that send nothing. Ready
// once connected.
class xnt_SilentPeers : public xnt_HostilePeers {
 public:
  xnt_SilentPeers(std::string address, int connections);
  ~xnt_SilentPeers() override { stop(); }

 private:
  void begin(Peer& p) override;
  void input(Peer& p) override;
};
