// The client end of the handshake.
#include <atomic>
#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>
#include <string>

#include "kernel/ko_posix.h"
#include "kernel/ko_service.h"
#include "kernel/ko_text.h"
#include "kernel/ko_threadSafety.h"
#include "kernel/ko_tls.h"
#include "kernel/ku_err.h"

namespace {

// Atomic, so one thread may change it while others connect. It is loaded anew for each connection.
std::atomic<long> connectTimeoutUs{10L * 1000000L};

// The TLS of connections made without one of their own: set by a program at
// its start, read by every connect. connectTlsLock guards both.
ko_mutex connectTlsLock;
std::shared_ptr<ko_tlsContext> connectTls GUARDED_BY(connectTlsLock);
// Made on first use, for "tls://" addresses when no context is set.
std::shared_ptr<ko_tlsContext> systemTls GUARDED_BY(connectTlsLock);

const char kTlsScheme[] = "tls://";

// A refusal longer than this is not a reason but a confused or hostile peer.
constexpr int kMaxReasonLength = 64 * 1024;
constexpr int kNoLength = INT_MIN;

void registerTemplates() {
  ku_setTagTemplate("koConnectError", "Cannot connect to %s: %s");
  ku_setTagTemplate("koServiceRefused", "Service %s at %s refused the connection: %s");
}

// The comma expression runs the registration while this file's statics are initialised, then
// yields true.
const bool templatesRegistered = (registerTemplates(), true);

// The kind of the failure failureText tells.
ku_errKind failureKind(ko_File* f) {
  return f->lastError() == ETIMEDOUT ? ku_errKind::timeout : ku_errKind::disconnected;
}

std::string failureText(ko_File* f, long limit) {
  // With no error recorded, a failed read or write is taken as the end of the stream. The limit
  // serves only to word the time-out.
  if (f->lastError() == 0) return "the server closed the connection";
  if (f->lastError() == ETIMEDOUT) return "no answer within " + ko_durationText(limit);
  return ko_errnoText(f->lastError());
}

enum Outcome { kAccepted, kRefused, kFailed };

// Runs the handshake; on anything but acceptance *reason says why, and
// *kind what kind of failure it is.
Outcome handshake(ko_File* f, ku_str const& service, ku_str const& function, ku_str const& version, long limit,
                  std::string* reason, ku_errKind* kind) {
  *kind = ku_errKind::refused;
  if (!(ko_writeText(f, service.c_str(), static_cast<size_t>(service.length())) &&
        ko_writeText(f, function.c_str(), static_cast<size_t>(function.length())) &&
        ko_writeText(f, version.c_str(), static_cast<size_t>(version.length())) && f->flush())) {
    *reason = "cannot send the handshake: " + failureText(f, limit);
    *kind = failureKind(f);
    return kFailed;
  }
  short answer = 0;
  if (!f->readInt(answer)) {
    *reason = "no handshake answer: " + failureText(f, limit);
    *kind = failureKind(f);
    return kFailed;
  }
  if (answer == 1) return kAccepted;
  if (answer != 0) {
    *reason = "unexpected handshake answer " + std::to_string(answer);
    *kind = ku_errKind::protocol;
    return kFailed;
  }
  // Unset until the reason's length has been read.
  int length = kNoLength;
  std::string text;
  switch (ko_readText(f, &text, kMaxReasonLength, &length)) {
    case ko_textOk: *reason = text.empty() ? "no reason given" : text; return kRefused;
    case ko_textFailed:
      *reason = length == kNoLength ? "no reason given (" + failureText(f, limit) + ")"
                                    : "unreadable reason (" + failureText(f, limit) + ")";
      return kRefused;
    default: *reason = "unreadable reason (a text of " + std::to_string(length) + " bytes)"; return kRefused;
  }
}

}  // namespace

void ko_setConnectTimeout(long us) { connectTimeoutUs.store(us); }

long ko_connectTimeoutSetting() { return connectTimeoutUs.load(); }

void ko_setConnectTls(std::shared_ptr<ko_tlsContext> context) {
  ko_lockGuard guard(connectTlsLock);
  connectTls = std::move(context);
}

ko_File* ko_connectToService(ku_str const& server, ku_str const& service, ku_str const& function,
                             ku_str const& version) {
  std::shared_ptr<ko_tlsContext> tls;
  {
    ko_lockGuard guard(connectTlsLock);
    tls = connectTls;
  }
  return ko_connectToService(server, service, function, version, tls);
}

ko_File* ko_connectToService(ku_str const& server, ku_str const& service, ku_str const& function, ku_str const& version,
                             std::shared_ptr<ko_tlsContext> const& tlsGiven) {
  (void)templatesRegistered;
  ku_err kernelErr(0, 0);
  std::shared_ptr<ko_tlsContext> tls = tlsGiven;
  ku_str address = server;
  if (server.str().compare(0, sizeof kTlsScheme - 1, kTlsScheme) == 0) {
    address = ku_str(server.str().substr(sizeof kTlsScheme - 1));
    if (!tls) {
      ko_lockGuard guard(connectTlsLock);
      std::string why;
      if (!systemTls) systemTls = ko_tlsClientContext(ko_tlsClientOptions(), &why);
      tls = systemTls;
      if (!tls) {
        kernelErr.ku_raiseErr("koConnectError") << server << ku_str(why);
        return nullptr;
      }
    }
  }
  ku_str why;
  ku_errKind kind = ku_errKind::failed;
  ko_File* f = ko_File::connectTcp(address, &why, &kind);
  if (!f) {
    kernelErr.ku_raiseErr("koConnectError", kind) << server << why;
    return nullptr;
  }
  f->setPeerName(server);
  long limit = ko_connectTimeoutSetting();
  // The handshake is bounded by the connect time-out; the caller's stream has no limit.
  f->setIdleLimit(limit);
  std::string reason;
  Outcome outcome = kAccepted;
  if (tls) {
    // The certificate must be for the name dialled, as the caller wrote it.
    ku_str host;
    int port = 0;
    ko_parseAddress(address, 7300, &host, &port);
    if (!f->startTlsClient(tls, host.str(), &reason)) {
      if (reason.empty()) {
        reason = "no TLS handshake: " + failureText(f, limit);
        kind = failureKind(f);
      }
      outcome = kFailed;
    }
  }
  if (outcome == kAccepted) outcome = handshake(f, service, function, version, limit, &reason, &kind);
  if (outcome == kAccepted) {
    f->setIdleLimit(-1);
    return f;
  }
  // Everything is released before the raise: it may end in an exception.
  f->close();
  delete f;
  if (outcome == kRefused)
    kernelErr.ku_raiseErr("koServiceRefused", ku_errKind::refused) << service << server << ku_str(std::move(reason));
  else
    kernelErr.ku_raiseErr("koConnectError", kind) << server << ku_str(std::move(reason));
  return nullptr;
}
