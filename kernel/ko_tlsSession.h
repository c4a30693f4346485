// Internal to the kernel: one TLS connection over a connected socket, for
// ko_File. Every call returns at once: when TLS must wait for the socket it
// says which way (kWantRead, kWantWrite), and the stream waits with its own
// limits before calling again.
#pragma once

#include <cstddef>
#include <string>

#include "kernel/ko_tls.h"

class ko_tlsSession {
 public:
  enum Step { kDone, kWantRead, kWantWrite, kEnd, kFailed };

  // Null, with *why, when OpenSSL cannot make the connection's state. A
  // client verifies the server against `name` (a DNS name or an IP address).
  static ko_tlsSession* client(ko_tlsContext const& context, int fd, std::string const& name, std::string* why);
  static ko_tlsSession* server(ko_tlsContext const& context, int fd, std::string* why);
  ~ko_tlsSession();
  ko_tlsSession(const ko_tlsSession&) = delete;
  ko_tlsSession& operator=(const ko_tlsSession&) = delete;

  // One step of the handshake: kDone once it is complete; kFailed with *why
  // saying what went wrong, in words for the user (a certificate that has
  // expired, is not for the name, is not signed by a trusted CA; a peer that
  // does not speak TLS).
  Step handshake(std::string* why);
  // kDone with *got > 0; kEnd when the peer closed; kFailed with errorNumber().
  Step read(void* dst, size_t max, size_t* got);
  // kDone with *put > 0; kFailed with errorNumber().
  Step write(const void* src, size_t n, size_t* put);
  // Bytes TLS has decrypted and not yet given out: input the socket will not show.
  bool hasPending() const;
  // The errno of the last failure (EPROTO for a TLS error, 0 for an end).
  int errorNumber() const { return errno_; }
  // The verified peer certificate's common name (empty: none shown).
  std::string peerCommonName() const;
  // Sends close_notify if it can at once; never waits.
  void shutdown();

  struct State;

 private:
  explicit ko_tlsSession(State* state) : state_(state) {}
  State* state_;
  int errno_ = 0;
};
