// The service handshake on the server's side: its parser (ko_handshake.h),
// and the loop's steps with it, from the bytes as they come to the accept or
// the refusal. The client's side is in ko_connect.cpp.
#include "kernel/ko_handshake.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "kernel/ko_countingStream.h"
#include "kernel/ko_log.h"
#include "kernel/ko_loopMetrics.h"
#include "kernel/ko_loopState.h"
#include "kernel/ko_posix.h"
#include "kernel/ko_serviceState.h"
#include "kernel/ko_text.h"

size_t ko_handshakeParser::wanted() const {
  if (partial_.size() < 4) return 4 - partial_.size();
  // The length was judged as it came in: within the limit and above zero here.
  const unsigned char* p = reinterpret_cast<const unsigned char*>(partial_.data());
  size_t declared = (size_t(p[0]) << 24) | (size_t(p[1]) << 16) | (size_t(p[2]) << 8) | size_t(p[3]);
  return 4 + declared - partial_.size();
}

size_t ko_handshakeParser::held() const {
  return partial_.size() + texts_[0].size() + texts_[1].size() + texts_[2].size();
}

ko_handshakeParser::Status ko_handshakeParser::feed(const unsigned char* data, size_t n, size_t* used) {
  *used = 0;
  while (status_ == kNeedMore && *used < n) {
    // Only what the text begun needs: the rest is not ours to keep.
    size_t take = std::min(wanted(), n - *used);
    partial_.append(reinterpret_cast<const char*>(data + *used), take);
    *used += take;
    std::string text;
    size_t took = 0;
    int length = 0;
    switch (ko_parseText(reinterpret_cast<const unsigned char*>(partial_.data()), partial_.size(), &text, kMaxText,
                         &took, &length)) {
      case ko_textOk:
        texts_[count_++] = std::move(text);
        partial_.clear();
        if (count_ == 3) status_ = kTexts;
        break;
      case ko_textNegative:
        refusal_ = "malformed handshake (text length " + std::to_string(length) + ")";
        status_ = kRefused;
        break;
      case ko_textTooLong:
        refusal_ = "handshake text too long (" + std::to_string(length) + " bytes)";
        status_ = kRefused;
        break;
      default: break;  // more bytes of this text to come
    }
  }
  if (status_ == kRefused) partial_.clear();
  return status_;
}

// The server's steps of the handshake in the loop: read as it comes, then
// accepted (the service function serves) or refused (the answer, then the
// drain until the peer closes).
namespace ko_loop {

// A refused connection is read and dropped until its peer closes, at most
// this long, so that closing it does not reset the answer away.
constexpr long long kRefusalDrainNs = 500LL * 1000 * 1000;
// Read at once in the handshake: what follows the handshake must fit in the
// stream's read buffer.
constexpr size_t kHandshakeReadBytes = 4096;

bool Loop::readHandshake(Connection* c) {
  ko_handshakeParser& parser = *c->handshake;
  auto* counted = dynamic_cast<CountedFile*>(c->stream);
  unsigned char bytes[kHandshakeReadBytes];
  for (;;) {
    ssize_t k = c->stream->readUnbuffered(bytes, sizeof bytes);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The rest of it may come later: the connection waits in the event set, not on a thread.
      arm(c, c->stream->tlsWantsWrite());
      return false;
    }
    if (k <= 0) {
      // Gone before its handshake was whole: nobody to answer.
      finish(c, k == 0 || errno == ECONNRESET ? "peer left" : "stream error");
      return false;
    }
    counts_.bytesReceived.fetch_add(k, std::memory_order_relaxed);
    if (counted != nullptr) counted->bytesIn += k;
    size_t used = 0;
    ko_handshakeParser::Status status = parser.feed(bytes, static_cast<size_t>(k), &used);
    if (status == ko_handshakeParser::kNeedMore) continue;
    if (status == ko_handshakeParser::kRefused) {
      refuseHere(c, parser.refusal());
      return false;
    }
    // What came after the handshake (a client that sends its first request
    // with it) is the service function's to read.
    if (!c->stream->holdInput(bytes + used, static_cast<size_t>(k) - used)) {
      finish(c, "stream error");
      return false;
    }
    break;
  }
  std::string const& service = parser.text(0);
  std::string const& function = parser.text(1);
  std::string const& version = parser.text(2);
  if (ku_str(service) != ko_announcedServiceName()) {
    refuseHere(c, "unknown service '" + service + "'");
    return false;
  }
  switch (ko_findServFunc(ku_str(function), ku_str(version), &c->function)) {
    case ko_funcUnknown: refuseHere(c, "unknown service function '" + function + "'"); return false;
    case ko_funcNoSuchVersion:
      refuseHere(c, "service function '" + function + "' has no version '" + version + "'");
      return false;
    case ko_funcFound: break;
  }
  c->handshake.reset();
  return true;
}

void Loop::drainRefused(Connection* c) {
  unsigned char bytes[4096];
  // A bounded amount each time, so that a peer that never stops sending shares the thread.
  for (int i = 0; i < 16; ++i) {
    ssize_t k = recv(c->fd, bytes, sizeof bytes, MSG_DONTWAIT);
    if (k > 0) continue;
    if (k < 0 && errno == EINTR) continue;
    if (k < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
    finish(c, "refused");
    return;
  }
  arm(c);
}

// The handshake read whole (admit) names c->function: the accept, then the
// function's serve. True when the connection is finished (gone, or its
// service function is done with it).
bool Loop::handshake(Connection* c) {
  ko_File* stream = c->stream;
  ko_service* fn = c->function;
  if (!stream->writeInt(static_cast<short>(1)) || !stream->flush()) return true;
  c->accepted = true;
  c->function = nullptr;
  bool done = callServe(fn, c);
  // Nobody was given the stream: the service function has finished with it.
  return done || !c->client;
}

bool Loop::refuse(Connection* c, std::string reason) {
  ko_File* stream = c->stream;
  c->log.endReason = "refused";
  c->handshake.reset();
  ko_logAbout(ko_logInfo, c->log.id, c->log.peer, "refused", {ko_field("reason", reason)});
  // A fresh socket's send buffer takes the answer whole, without a wait.
  if (!stream->writeInt(static_cast<short>(0)) || !ko_writeText(stream, reason) || !stream->flush()) {
    finish(c, "refused");
    return false;
  }
  ::shutdown(c->fd, SHUT_WR);
  c->draining = true;
  c->drainEndNs = ko_monotonicNs() + kRefusalDrainNs;
  return true;
}

}  // namespace ko_loop
