// ko_File: a buffered stream over a connected TCP socket (TCP_NODELAY).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "kernel/ko_rawFile.h"
#include "kernel/kt_asyncProcessBox.h"
#include "kernel/ku_errKind.h"
#include "kernel/ku_str.h"

class ko_tlsContext;
class ko_tlsSession;

class ko_File : public ko_rawFile {
 public:
  // Takes ownership of a connected socket.
  explicit ko_File(int fd);
  ~ko_File() override;

  // With an idle limit (microseconds; negative: none, the default) the peer
  // must make progress within every window of that length: move at least
  // kIdleProgressBytes through the stream, or all that is waited for. A read
  // or write still waiting on it when the window ends fails. A window opens
  // with setIdleLimit, with startRequest (the server loop calls it before
  // each request), with every flush (the peer now has something to answer),
  // and after every kIdleProgressBytes moved. So a peer that trickles its
  // bytes holds the stream no longer than one that stops.
  void setIdleLimit(long us) {
    idleLimitUs_ = us;
    restartIdleWindow();
  }
  void restartIdleWindow();
  static constexpr size_t kIdleProgressBytes = 4096;
  // With a request limit (microseconds; negative: none, the default) the time
  // spent waiting for the peer in one exchange step adds up to at most that
  // limit, however steadily the peer trickles: a step runs from startRequest,
  // or from a flush, to the next flush. Time spent computing does not count.
  void setRequestLimit(long us) {
    requestLimitUs_ = us;
    stepWaitedNs_ = 0;
  }
  long requestLimit() const { return requestLimitUs_; }
  // With a request deadline (microseconds; negative: none, the default) a
  // request ends within that much wall-clock time of its start (setRequestDeadline
  // or startRequest): every wait is bounded by what is left of it, a transfer
  // still waiting when it passes fails with ETIMEDOUT, and neither a flush,
  // nor progress, nor the stall handler gives any of it back.
  void setRequestDeadline(long us) {
    requestDeadlineUs_ = us;
    armDeadline();
  }
  bool requestDeadlinePassed() const;
  // A new request begins: a new idle window, a new exchange step and a new deadline.
  void startRequest() {
    restartIdleWindow();
    stepWaitedNs_ = 0;
    armDeadline();
  }
  // A wait of this stream also ends, failing with ECANCELED, once `fd` is
  // readable (the server loop passes the descriptor that tells of a stop).
  void setCancelFd(int fd) { cancelFd_ = fd; }
  // For a client: asked when the request limit passes in the middle of a
  // read or write. True waits for another whole limit; false (or no
  // handler) fails the transfer with ETIMEDOUT. The handler may close the
  // stream only by returning false first.
  void setStallHandler(std::function<bool()> handler) { onStall_ = std::move(handler); }
  // Every wait of this stream (waitForInput included) also ends within
  // kKillPollUs once `box` reports a kill: a transfer then fails with
  // ECANCELED, and waitForInput reports input so that the read that follows
  // fails at once. The box is not owned; null: none.
  void setKillBox(const kt_asyncProcessBox* box) { killBox_ = box; }
  static constexpr long kKillPollUs = 20000;
  // The kill box has reported a kill.
  bool killRequested() const { return killed(); }
  // The address this stream was connected to, as the caller gave it (empty
  // for an accepted stream).
  ku_str const& peerName() const { return peerName_; }
  void setPeerName(ku_str const& name) { peerName_ = name; }
  // What the protocol above this stream agreed with its peer (bits that
  // layer defines; 0, the default: nothing beyond its base protocol). The
  // stream only carries them, from the connect that agreed to its user.
  unsigned agreedFeatures() const { return agreedFeatures_; }
  void setAgreedFeatures(unsigned bits) { agreedFeatures_ = bits; }
  bool flush() override;
  long idleLimit() const { return idleLimitUs_; }
  int fd() const { return fd_; }
  // Why the last raw transfer failed: an errno value (ETIMEDOUT when the idle
  // limit, the request limit or the request deadline passed, ECANCELED after
  // a stop), or 0 when the peer ended the stream.
  int lastError() const { return lastError_; }
  // Frees the buffers while nothing is buffered (the server does so for idle connections).
  void trimBuffers() { releaseIdleBuffers(); }

  // TLS (see kernel/ko_tls.h). From a successful handshake on, every
  // transfer of the stream goes through TLS, under the same limits.
  // As a client, within the stream's limits: false with *why in words for
  // the user (a certificate refused, a server that speaks no TLS), or with
  // *why empty when a wait failed (lastError() says how: ETIMEDOUT...).
  bool startTlsClient(std::shared_ptr<ko_tlsContext> const& context, std::string const& serverName, std::string* why);
  // As a server, one step that never blocks: 1 when the handshake is done,
  // 0 when it waits for the peer (call again once the socket is ready; see
  // tlsWantsWrite), -1 when it failed (*why says why).
  int stepTlsServer(std::shared_ptr<ko_tlsContext> const& context, std::string* why);
  // The last step waits to write, not to read.
  bool tlsWantsWrite() const { return tlsWantsWrite_; }
  // The same to the end, within the stream's limits (a peer accepted one at a time).
  bool acceptTls(std::shared_ptr<ko_tlsContext> const& context, std::string* why);
  bool isTls() const { return tls_ != nullptr; }
  // The common name of the certificate the peer showed, once verified (empty: none).
  std::string tlsPeerName() const;
  // Input held here or inside TLS, which the socket no longer shows.
  bool hasPendingInput() const;
  // Bytes the peer has sent, read now without waiting and without this
  // stream's buffer (through TLS once it is up): the count read, 0 at the end
  // of the stream, or -1 with errno (EAGAIN: nothing yet; see tlsWantsWrite).
  long readUnbuffered(void* dst, size_t max);
  // Sends what the socket takes now of n bytes, without waiting, after what
  // the stream's buffer holds (which is flushed first, and may wait): the
  // count sent (0 when the socket is full), or -1 with errno (ENOTSUP on
  // TLS, whose records cannot be cut where the socket stops).
  long writeUnbuffered(const void* src, size_t n);

  // A plain TCP connection to `address` ("host:port", "host", "[v6]:port"),
  // with no handshake. Every address the resolver gives is tried in turn, each
  // for at most the connect time-out (ko_setConnectTimeout). Null on failure,
  // with the reason in *reason when given ("Connection refused", the resolver's text...).
  static ko_File* connectTcp(ku_str const& address, ku_str* reason);
  // The same, with the kind of a failure in *kind when given: timeout when an
  // address timed out, refused when every address refused, else failed.
  static ko_File* connectTcp(ku_str const& address, ku_str* reason, ku_errKind* kind);

 protected:
  long rawRead(void* dst, size_t max) override;
  long rawWrite(const void* src, size_t n) override;
  bool rawWait(long timeout_us) override;
  long rawWaitAndRead(void* dst, size_t max, long timeout_us) override;
  void rawClose() override;

 private:
  int fd_;
  // The limit of one wait: what is left of the idle window and of the step.
  long waitLimitUs();
  // Waits for the socket to be ready for `events`; false, with lastError_
  // set, when a limit passed, a stop came or the poll failed.
  bool waitReady(short events);
  // True when a transfer must not block in the system call itself.
  bool limited() const;
  void madeProgress(long bytes);
  bool killed() const { return killBox_ != nullptr && killBox_->kt_asyncKillCheck() != 0; }
  void armDeadline();
  bool requestLimitPassed() const {
    return requestLimitUs_ >= 0 && stepWaitedNs_ >= static_cast<long long>(requestLimitUs_) * 1000LL;
  }
  std::function<bool()> onStall_;
  const kt_asyncProcessBox* killBox_ = nullptr;
  ku_str peerName_;

  // One read or write through TLS, waiting (within the limits) as TLS asks.
  long tlsTransfer(bool reading, void* data, size_t n);
  // Waits as the last TLS step asked; false (lastError_ set) when the wait failed.
  bool tlsWait(int step);
  ko_tlsSession* tls_ = nullptr;  // owned
  std::shared_ptr<ko_tlsContext> tlsContext_;
  bool tlsWantsWrite_ = false;

  long idleLimitUs_ = -1;
  long requestLimitUs_ = -1;
  long long stepWaitedNs_ = 0;
  long requestDeadlineUs_ = -1;
  long long deadlineNs_ = 0;  // when the request deadline passes (monotonic)
  int cancelFd_ = -1;
  long long windowEndNs_ = 0;
  long recvTimeoutUs_ = 0;  // the socket's SO_RCVTIMEO (0: none)
  size_t windowBytes_ = 0;
  int lastError_ = 0;
  unsigned agreedFeatures_ = 0;
};

// A listening TCP socket, for hosts and for test peers that play a server.
class ko_listener {
 public:
  // Null on failure, with the reason in *reason when given. Port 0 picks a free port.
  static ko_listener* open(ku_str const& address, ku_str* reason);
  ~ko_listener();
  ko_listener(const ko_listener&) = delete;
  ko_listener& operator=(const ko_listener&) = delete;

  int port() const { return port_; }
  int fd() const { return fd_; }
  // The next connection, or null when none arrived within timeout_us (negative: no limit).
  ko_File* accept(long timeout_us);

 private:
  ko_listener(int fd, int port) : fd_(fd), port_(port) {}
  int fd_;
  int port_;
};

// Splits "host:port", "host" (default port) or "[v6addr]:port". False when malformed.
bool ko_parseAddress(ku_str const& address, int defaultPort, ku_str* host, int* port);
// True when every address `address` names (as a listener would bind it) is a
// loopback one (127.0.0.0/8, ::1): nobody beyond this machine can reach it.
// ":PORT" (every interface), a name that does not resolve, and a malformed
// address are not.
bool ko_isLoopbackAddress(ku_str const& address);
